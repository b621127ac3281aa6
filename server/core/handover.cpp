// The hand-over record (handover.h). S's own fields are written one by one;
// the plain records (a slot, a room, a console budget) go as images of their
// bytes, which the layout fingerprint guards. Reading trusts nothing: every
// length, index, flag and limit is tested before a byte of it is used, then
// core_check() judges the whole, and a fault puts S back as it was.
//
// The body, section by section (u32 tag, u64 length, then):
//   TOTL  S's totals, counters, marks and console budgets, in the order of
//         serialize_totals below, and the hello refusal counters
//   SLOT  u32 count, then per slot in use, in slot order: u32 index, the slot's
//         image (pointers and socket zeroed, output compacted: tx_head 0), its
//         unread input (rx_len bytes), its unsent output (tx_len bytes)
//   ROOM  u32 count, then per room in use: u32 index, the room's image as
//         its runs of bytes other than zero (record_writer::image)
//   RLAY  generation (u32), endpoint (u64), budget (u64), sequence (u32) of
//         every slot, each as an array over the slots
//   FIGS  u32 count, then per slot in use: u32 index and its relay figures
//         (datagrams and bytes from and to, registrations, drops by reason)
//   LIST  u8 flags (1 bans, 2 allow-list, 4 allow mode), then the ban list's
//         and the allow-list's text (u64 length, bytes) as their files hold them;
//         or u8 8 and the u64 generation of the lists sent ahead of the record
//         (handover_encode_lists: u64 generation, then the same flags and texts)
//   HOST  the host's bytes
#include "handover.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <type_traits>

#include "core.h"
#include "moderation.h"
#include "player_stats.h"
#include "relay_view.h"
#include "room_cache.h"
#include "wire/stream.h"

// The slots and the totals' records go out in the machine's own byte order, while the store
// functions around them write little-endian. The two agree only where the machine is
// little-endian.
static_assert(std::endian::native == std::endian::little, "the record's images are little-endian");
// Trivially copyable is what lets memcpy move these records in and out of the byte stream;
// standard layout is what makes offsetof well defined for the layout walk.
static_assert(std::is_trivially_copyable_v<client_slot> && std::is_standard_layout_v<client_slot>);
static_assert(std::is_trivially_copyable_v<room_slot> && std::is_standard_layout_v<room_slot>);
static_assert(std::is_trivially_copyable_v<recent_drop> && std::is_standard_layout_v<recent_drop>);
static_assert(std::is_trivially_copyable_v<address_log_budget> &&
              std::is_standard_layout_v<address_log_budget>);
static_assert(std::is_trivially_copyable_v<rate_budget> && std::is_standard_layout_v<rate_budget>);

namespace {

// The wire's little-endian byte order, which the record and the channel share.
using wire_detail::load_u16;
using wire_detail::load_u32;
using wire_detail::load_u64;
using wire_detail::store_u16;
using wire_detail::store_u32;
using wire_detail::store_u64;

// The header as handover_encode and handover_seal fill it: these 8 bytes at 0, the format (u32) at
// 8, the header's size (u32) at 12, the layout fingerprint (u64) at 16, the body's length (u64) at
// 24 and the body's checksum (u64) at 32.
constexpr uint8_t MAGIC[8] = {'M', 'S', 'H', 'A', 'N', 'D', 'O', 'V'};
constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325;
constexpr uint64_t FNV_PRIME = 0x100000001b3;
// Separate bits that add up to at most 7, so the value 8 in the same first byte can mark the other
// form of the section.
constexpr uint8_t LIST_BANS = 1, LIST_ALLOW = 2, LIST_ALLOW_MODE = 4;
// The lists are those read ahead of the record; a u64 generation follows.
constexpr uint8_t LIST_SENT = 8;

// FNV-1a 64: the header has room for 64 bits, it needs no table, and it
// guards against a record cut or damaged on its way, not against a forger
// (the record comes from the server's own previous process).
uint64_t fnv1a(const uint8_t* p, size_t n, uint64_t h = FNV_OFFSET) {
    // Passing an earlier result as h carries the hash on: hashing two pieces in turn gives the
    // same value as hashing them joined. With n of 0 the result is h itself.
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= FNV_PRIME;
    }
    return h;
}

// ---------------------------------------------------------------- layouts

// Walks the fields of the records copied as images: their names, offsets and
// sizes make the fingerprint, and the offsets of a slot's bool fields are
// where a reader must find 0 or 1. A field added to one of these records
// belongs here too. Arrays of records are walked at their first element
// (none of them holds a bool).
struct layout_walk {
    uint64_t hash = FNV_OFFSET;
    // Null when just the fingerprint is wanted; slot_bool_offsets sets it to collect offsets
    // during the same walk.
    std::vector<size_t>* bools = nullptr;

    // A number goes in as eight bytes whatever the caller's type, so the hash does not depend on
    // the width of size_t.
    void mix(uint64_t v) {
        uint8_t b[8];
        store_u64(b, v);
        hash = fnv1a(b, 8, hash);
    }
    // The record's whole size is mixed in besides its fields, so a change in the padding after the
    // last field changes the fingerprint too.
    void record(const char* name, size_t size) {
        hash = fnv1a(reinterpret_cast<const uint8_t*>(name), strlen(name), hash);
        mix(size);
    }
    // The offset counts from the start of the outermost record, not of the nested one, so a
    // collected bool offset can index a slot's raw image directly. Renaming a field changes the
    // hash even when no byte moves.
    void field(const char* name, size_t offset, size_t size, bool is_bool) {
        hash = fnv1a(reinterpret_cast<const uint8_t*>(name), strlen(name), hash);
        mix(offset);
        mix(size);
        if (is_bool && bools) bools->push_back(offset);
    }
};

// The field's name is taken as text and its size from the declared type. For an array field that
// is the size of the whole array, so a changed element count shows in the fingerprint as well.
#define WALK(w, base, T, f) \
    (w).field(#f, (base) + offsetof(T, f), sizeof(T::f), std::is_same_v<decltype(T::f), bool>)

// For the nested walkers, base is where the record begins inside the outermost one. The same
// function serves the log budget of a slot, the hold budget of a room and the budget of an address
// entry.
void walk_budget(layout_walk& w, size_t base) {
    w.record("rate_budget", sizeof(rate_budget));
    WALK(w, base, rate_budget, tokens);
    WALK(w, base, rate_budget, refill_ms);
}

void walk_event_budget(layout_walk& w, size_t base) {
    w.record("event_budget", sizeof(event_budget));
    WALK(w, base, event_budget, credit);
    WALK(w, base, event_budget, earned_ms);
}

void walk_link(layout_walk& w, size_t base) {
    w.record("net_link_info", sizeof(net_link_info));
    WALK(w, base, net_link_info, known);
    WALK(w, base, net_link_info, rtt_us);
    WALK(w, base, net_link_info, rtt_var_us);
    WALK(w, base, net_link_info, rto_ms);
    WALK(w, base, net_link_info, retransmitted);
    WALK(w, base, net_link_info, bytes_acked);
    WALK(w, base, net_link_info, unacked_bytes);
    WALK(w, base, net_link_info, unsent_bytes);
    WALK(w, base, net_link_info, ack_age_known);
    WALK(w, base, net_link_info, since_ack_ms);
}

// The link is a record inside this one, so its base is this base plus its own offset. With the
// watch at offset 400 and the link 16 bytes in, the link's fields are entered from 416 on.
void walk_watch(layout_walk& w, size_t base) {
    w.record("readiness_interest", sizeof(readiness_interest));
    WALK(w, base, readiness_interest, read);
    WALK(w, base, readiness_interest, write);
    WALK(w, base, readiness_interest, link_read_ms);
    walk_link(w, base + offsetof(readiness_interest, link));
    WALK(w, base, readiness_interest, unsent_small);
}

void walk_pace(layout_walk& w, size_t base) {
    w.record("output_pace", sizeof(output_pace));
    WALK(w, base, output_pace, progress_ms);
    WALK(w, base, output_pace, acked);
    WALK(w, base, output_pace, rto_ms);
    WALK(w, base, output_pace, written);
    WALK(w, base, output_pace, window_ms);
    WALK(w, base, output_pace, window_written);
    WALK(w, base, output_pace, rate);
    WALK(w, base, output_pace, windows);
    WALK(w, base, output_pace, slow_since_ms);
    WALK(w, base, output_pace, behind_ms);
    WALK(w, base, output_pace, lagging);
    walk_event_budget(w, base + offsetof(output_pace, events));
    walk_event_budget(w, base + offsetof(output_pace, state_events));
}

// The merge key is nested as well and gets a base of its own; its three fields are entered
// relative to the slot, like at and size.
void walk_mergeable(layout_walk& w, size_t base) {
    w.record("mergeable_frame", sizeof(mergeable_frame));
    size_t key = base + offsetof(mergeable_frame, key);
    WALK(w, key, merge_key, type);
    WALK(w, key, merge_key, member_id);
    WALK(w, key, merge_key, room_id);
    WALK(w, base, mergeable_frame, at);
    WALK(w, base, mergeable_frame, size);
}

// The order of these lines is part of the hash: swapping two of them gives another fingerprint
// though the layout is unchanged, and records written before the swap are then refused.
void walk_slot(layout_walk& w) {
    w.record("client_slot", sizeof(client_slot));
    WALK(w, 0, client_slot, in_use);
    WALK(w, 0, client_slot, socket);
    WALK(w, 0, client_slot, virtual_address);
    WALK(w, 0, client_slot, game_port);
    WALK(w, 0, client_slot, member_id);
    WALK(w, 0, client_slot, relay_token);
    WALK(w, 0, client_slot, player_key);
    WALK(w, 0, client_slot, room_id);
    WALK(w, 0, client_slot, player_kind);
    WALK(w, 0, client_slot, latency);
    WALK(w, 0, client_slot, name);
    WALK(w, 0, client_slot, udp_known);
    // A nested record walked in place rather than by a function of its own, with reg as the base
    // of its fields.
    size_t reg = offsetof(client_slot, registrations);
    w.record("registration_order", sizeof(registration_order));
    WALK(w, reg, registration_order, port_sequence);
    WALK(w, reg, registration_order, latency_sequence);
    WALK(w, reg, registration_order, port_set);
    WALK(w, reg, registration_order, latency_set);
    WALK(w, 0, client_slot, rx_data);
    WALK(w, 0, client_slot, rx_len);
    WALK(w, 0, client_slot, rx_cap);
    WALK(w, 0, client_slot, said_hello);
    WALK(w, 0, client_slot, peer_ipv4);
    WALK(w, 0, client_slot, over_cap);
    WALK(w, 0, client_slot, tx_data);
    WALK(w, 0, client_slot, tx_head);
    WALK(w, 0, client_slot, tx_len);
    WALK(w, 0, client_slot, tx_cap);
    // This line enters the whole array's size, which covers the number of elements; the next one
    // enters the fields of the first element, which covers the shape of them all.
    WALK(w, 0, client_slot, tx_mergeable);
    walk_mergeable(w, offsetof(client_slot, tx_mergeable));
    WALK(w, 0, client_slot, tx_mergeable_count);
    walk_pace(w, offsetof(client_slot, pace));
    walk_watch(w, offsetof(client_slot, watch));
    WALK(w, 0, client_slot, accepted_ms);
    WALK(w, 0, client_slot, accept_seq);
    walk_budget(w, offsetof(client_slot, log_budget));
    WALK(w, 0, client_slot, log_suppressed);
    WALK(w, 0, client_slot, log_summary_ms);
    WALK(w, 0, client_slot, port_announced_ms);
}

// The size of entries covers how many there are, and the fields of the first entry how each is
// laid out; together they fix the place of every attribute in the list.
void walk_bin_list(layout_walk& w, size_t base) {
    w.record("bin_list", sizeof(bin_list));
    WALK(w, base, bin_list, count);
    WALK(w, base, bin_list, entries);
    size_t entry = base + offsetof(bin_list, entries);
    w.record("bin_entry", sizeof(bin_entry));
    WALK(w, entry, bin_entry, key);
    WALK(w, entry, bin_entry, len);
    WALK(w, entry, bin_entry, value);
}

void walk_member(layout_walk& w, size_t base) {
    w.record("member_info", sizeof(member_info));
    WALK(w, base, member_info, member_id);
    WALK(w, base, member_info, virtual_address);
    WALK(w, base, member_info, game_port);
    WALK(w, base, member_info, team);
    WALK(w, base, member_info, member_marker);
    WALK(w, base, member_info, member_flags);
    WALK(w, base, member_info, player_kind);
    WALK(w, base, member_info, latency);
    WALK(w, base, member_info, player_key);
    WALK(w, base, member_info, join_time);
    WALK(w, base, member_info, name);
    walk_bin_list(w, base + offsetof(member_info, member_attrs));
}

// Walked for the fingerprint, where bools is null, so no offsets are collected from a room. What a
// reader demands of a room's values stands in check_room.
void walk_room(layout_walk& w) {
    w.record("room_slot", sizeof(room_slot));
    WALK(w, 0, room_slot, in_use);
    size_t info = offsetof(room_slot, info);
    w.record("room_info", sizeof(room_info));
    WALK(w, info, room_info, room_marker);
    WALK(w, info, room_info, owner_id);
    WALK(w, info, room_info, self_id);
    WALK(w, info, room_info, member_count);
    WALK(w, info, room_info, world);
    WALK(w, info, room_info, slots);
    WALK(w, info, room_info, flags);
    WALK(w, info, room_info, creator_value);
    WALK(w, info, room_info, room_id);
    WALK(w, info, room_info, room_value);
    WALK(w, info, room_info, member_mask);
    WALK(w, info, room_info, password);
    WALK(w, info, room_info, has_password);
    WALK(w, info, room_info, param1);
    WALK(w, info, room_info, param2);
    WALK(w, info, room_info, param3);
    walk_bin_list(w, info + offsetof(room_info, room_attrs));
    walk_bin_list(w, info + offsetof(room_info, extra_attrs));
    walk_bin_list(w, info + offsetof(room_info, search_attrs));
    size_t ints = info + offsetof(room_info, search_ints);
    w.record("int_list", sizeof(int_list));
    WALK(w, ints, int_list, count);
    WALK(w, ints, int_list, entries);
    w.record("int_entry", sizeof(int_entry));
    WALK(w, ints + offsetof(int_list, entries), int_entry, key);
    WALK(w, ints + offsetof(int_list, entries), int_entry, value);
    WALK(w, info, room_info, members);
    // The members are a plain array, so the first one at this offset describes the rest, its
    // attribute list included.
    walk_member(w, info + offsetof(room_info, members));
    WALK(w, 0, room_slot, next_member_id);
    WALK(w, 0, room_slot, member_slots);
    walk_budget(w, offsetof(room_slot, hold));
    WALK(w, 0, room_slot, hold_checked_ms);
}

// S itself is not copied as an image, but arrays of these records are, so they are walked from
// base 0. The array counts are mixed in because a larger MAX_CLIENTS, for example, would shift
// everything behind its array while each record kept its layout.
void walk_totals_records(layout_walk& w) {
    w.record("address_log_budget", sizeof(address_log_budget));
    WALK(w, 0, address_log_budget, ipv4);
    walk_budget(w, offsetof(address_log_budget, budget));
    WALK(w, 0, address_log_budget, suppressed);
    WALK(w, 0, address_log_budget, summary_ms);
    WALK(w, 0, address_log_budget, refusal_quiet_until_ms);
    w.record("recent_drop", sizeof(recent_drop));
    WALK(w, 0, recent_drop, name);
    WALK(w, 0, recent_drop, cause);
    WALK(w, 0, recent_drop, wall_seconds);
    // The counts of S's arrays, which the totals hold one after the other.
    for (uint64_t n :
         {uint64_t{MAX_CLIENTS}, uint64_t{MAX_ROOMS}, uint64_t{RECENT_DROPS}, uint64_t{DROP_CAUSES},
          uint64_t{LOG_BUDGETS}, uint64_t{RELAY_DROP_REASONS}, uint64_t{REFUSED_REASONS}})
        w.mix(n);
}

#undef WALK

// Built on the first call and kept, since the layout cannot change while the process runs. It runs
// the same walk as the fingerprint, so a bool added to walk_slot is tested by flags_of_image
// without further work.
const std::vector<size_t>& slot_bool_offsets() {
    static const std::vector<size_t> offsets = [] {
        std::vector<size_t> out;
        layout_walk w;
        w.bools = &out;
        walk_slot(w);
        return out;
    }();
    return offsets;
}

// ---------------------------------------------------------------- writing and reading

uint64_t word_at(const uint8_t* b, size_t at) {
    // Copied rather than read through a cast pointer, because the offset need not be aligned. The
    // caller must have made sure that at + 8 lies within the record.
    uint64_t v;
    memcpy(&v, b + at, sizeof v);
    return v;
}

// Zero gaps shorter than this stay inside a run: a run's own header is 8 bytes.
constexpr size_t IMAGE_GAP_MIN = 16;

bool zero_gap_at(const uint8_t* b, size_t at, size_t size) {
    // Sixteen zero bytes are tested as two words. Closer to the end than that, the remaining bytes
    // count as a gap when all are zero, so a record's zero tail is dropped however short it is.
    if (at + IMAGE_GAP_MIN <= size) return word_at(b, at) == 0 && word_at(b, at + 8) == 0;
    for (size_t k = at; k < size; ++k)
        if (b[k] != 0) return false;
    return true;
}

// Appends to a vector it does not own. Places to be filled in later are kept as offsets and not as
// pointers, because each append may move the storage.
struct record_writer {
    std::vector<uint8_t>& out;

    // Room for n more bytes at the end.
    uint8_t* grow(size_t n) {
        // The returned pointer holds only until the next append; the callers here store through it
        // at once.
        size_t at = out.size();
        out.resize(at + n);
        return out.data() + at;
    }
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) { store_u16(grow(2), v); }
    void u32(uint32_t v) { store_u32(grow(4), v); }
    void u64(uint64_t v) { store_u64(grow(8), v); }
    void bytes(const void* p, size_t n) {
        // Returns before the pointer is used, so a slot without a buffer can pass null with a
        // length of 0.
        if (n == 0) return;
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    // A record's image as its runs of other bytes than zero: a room holds
    // its fixed lists at their full size, mostly empty, and a full server's
    // rooms would otherwise be some 40 MB to copy while the server holds
    // still. u32 run count, then u32 offset, u32 length and the bytes of each.
    void image(const void* p, size_t size) {
        const auto* b = static_cast<const uint8_t*>(p);
        // The number of runs is known only after the scan, so a zero holds its place and is
        // overwritten at the end.
        size_t count_at = out.size();
        u32(0);
        uint32_t runs = 0;
        size_t i = 0;
        while (i < size) {
            // Zeros are skipped a word at a time, then byte by byte to the exact start of the run.
            // After the word loop fewer than eight single steps remain, since the word at i holds
            // a byte other than zero or crosses the end.
            while (i + 8 <= size && word_at(b, i) == 0)
                i += 8;
            while (i < size && b[i] == 0)
                ++i;
            if (i >= size) break;
            size_t end = i;
            // The byte at i is not zero, so the first test fails and a run is never empty. Take 64
            // bytes with only bytes 5 and 40 set: the first run is 5 to 12, as the 16 bytes from
            // 13 on are zero, and the second 40 to 47. That makes 4 + 2 * (8 + 8) = 36 bytes
            // instead of 64.
            while (end < size && !zero_gap_at(b, end, size))
                end = std::min(size, end + 8);
            u32(static_cast<uint32_t>(i));
            u32(static_cast<uint32_t>(end - i));
            bytes(b + i, end - i);
            ++runs;
            i = end;
        }
        store_u32(out.data() + count_at, runs);
    }
    // Writes the tag and a length of 0 and returns where that length stands. The value must go to
    // end_section once the body is written, otherwise the section claims to be empty.
    size_t begin_section(uint32_t tag) {
        u32(tag);
        size_t at = out.size();
        u64(0);
        return at;
    }
    // The length counts the body alone, hence the 8 taken off for the length word itself: with
    // that word at 44 and the record now ending at 152, it is 152 - 44 - 8 = 100.
    void end_section(size_t at) { store_u64(out.data() + at, out.size() - at - 8); }
};

// Reads from bytes it does not own, which must outlive it. pos never passes n. Once short_read is
// set, every later read fails too and numbers come back as 0, so a caller may read several fields
// and test the flag once, before it uses them.
struct record_reader {
    const uint8_t* p = nullptr;
    size_t n = 0;
    size_t pos = 0;
    bool short_read = false;

    size_t left() const { return n - pos; }
    // Null, and the reader spent, when fewer than k bytes are left.
    const uint8_t* take(uint64_t k) {
        // The length is compared with what is left instead of being added to pos, so a huge 64-bit
        // length from the record cannot wrap round and pass. A length of 0 is allowed even at the
        // very end.
        if (short_read || k > left()) {
            short_read = true;
            return nullptr;
        }
        const uint8_t* at = p + pos;
        pos += static_cast<size_t>(k);
        return at;
    }
    // An image written by record_writer::image into `dst`, which is zeroed
    // first; false when its runs are not in order within `size`.
    bool image(void* dst, size_t size) {
        auto* d = static_cast<uint8_t*>(dst);
        memset(d, 0, size);
        // A false run count costs little: the loop ends at the first short read, and as each run
        // must hold at least one byte past the one before, no more than size runs can pass.
        uint32_t runs = u32();
        size_t end = 0;
        for (uint32_t k = 0; k < runs && !short_read; ++k) {
            uint32_t at = u32();
            uint32_t length = u32();
            // The test of at against size comes before size - at, which would otherwise wrap.
            // Testing at against end refuses runs that overlap or go backwards; a run starting
            // exactly at end is accepted.
            if (short_read || length == 0 || at < end || at > size || length > size - at) return false;
            const uint8_t* bytes = take(length);
            if (!bytes) return false;
            memcpy(d + at, bytes, length);
            end = at + length;
        }
        return !short_read;
    }
    // A missing byte reads as 0, the same as a real 0; only short_read tells them apart. The wider
    // reads below behave alike.
    uint8_t u8() {
        const uint8_t* at = take(1);
        return at ? *at : 0;
    }
    uint16_t u16() {
        const uint8_t* at = take(2);
        return at ? load_u16(at) : 0;
    }
    uint32_t u32() {
        const uint8_t* at = take(4);
        return at ? load_u32(at) : 0;
    }
    uint64_t u64() {
        const uint8_t* at = take(8);
        return at ? load_u64(at) : 0;
    }
};

// One description of the totals serves writing and reading (put_stream and
// get_stream have the same calls).
struct put_stream {
    // The arguments are plain references, though nothing is changed through them, because
    // serialize_totals makes the same calls on get_stream, which assigns to them.
    record_writer& w;
    void value(uint64_t& v) { w.u64(v); }
    void value(uint32_t& v) { w.u32(v); }
    void value(uint16_t& v) { w.u16(v); }
    // A size_t travels as 64 bits whatever its width in memory.
    void size(size_t& v) { w.u64(v); }
    template <class T>
    void image(T& t) {
        w.bytes(&t, sizeof t);
    }
    template <size_t N>
    void bits(std::bitset<N>& b) {
        // Bits are packed eight to a byte with the lowest index in the lowest bit, so bits 0 and 3
        // of a group make 1 + 8 = 9. A size that is no multiple of eight would run past the end of
        // the set in the last group.
        static_assert(N % 8 == 0);
        for (size_t i = 0; i < N; i += 8) {
            uint8_t byte = 0;
            for (size_t j = 0; j < 8; ++j)
                byte = static_cast<uint8_t>(byte | (b[i + j] ? 1u : 0u) << j);
            w.u8(byte);
        }
    }
    template <class T>
    void atomic(std::atomic<T>& a) {
        // The local's type picks the overload of value, and with it the width in the record;
        // get_stream has to pick the same one.
        T v = a.load();
        value(v);
    }
};

struct get_stream {
    record_reader& r;
    void value(uint64_t& v) { v = r.u64(); }
    void value(uint32_t& v) { v = r.u32(); }
    void value(uint16_t& v) { v = r.u16(); }
    void size(size_t& v) { v = static_cast<size_t>(r.u64()); }
    template <class T>
    void image(T& t) {
        // Copies straight over the object, and leaves it untouched when too few bytes are left.
        // The caller learns of that from short_read.
        if (const uint8_t* at = r.take(sizeof t)) memcpy(static_cast<void*>(&t), at, sizeof t);
    }
    template <size_t N>
    void bits(std::bitset<N>& b) {
        for (size_t i = 0; i < N; i += 8) {
            uint8_t byte = r.u8();
            for (size_t j = 0; j < 8; ++j)
                b[i + j] = (byte >> j) & 1;
        }
    }
    template <class T>
    void atomic(std::atomic<T>& a) {
        // The value is stored even after a short read, then as 0; get_totals refuses the record
        // right afterwards.
        T v = 0;
        value(v);
        a.store(v);
    }
};

template <class Stream>
void serialize_totals(Stream& s) {
    // The order of these calls is the format of the section, as the values carry no names. The
    // fingerprint covers the records and the array counts but not this order or the single values,
    // so two builds that differ only here would not be told apart by it. That is left to the
    // format number.
    s.value(S.next_room_id);
    s.value(S.connections_accepted);
    s.value(S.rooms_created);
    s.value(S.datagrams_relayed);
    s.value(S.dead_peer_drops);
    s.value(S.slow_client_drops);
    for (auto& v : S.drops_by_cause)
        s.value(v);
    s.image(S.recent_drops);
    s.value(S.recent_drop_count);
    s.value(S.events_merged);
    for (auto& v : S.log_lines_held_back)
        s.value(v);
    for (auto& v : S.datagrams_dropped)
        s.value(v);
    for (auto& v : S.connections_refused)
        s.value(v);
    for (auto& v : S.slot_addresses)
        s.value(v);
    s.bits(S.tx_pending);
    s.bits(S.drop_marks);
    s.bits(S.paused_slots);
    s.bits(S.port_announcements);
    s.value(S.next_accept_seq);
    s.size(S.resume_first);
    s.image(S.log_by_address);
    s.image(S.log_all);
    s.value(S.log_suppressed_all);
    s.value(S.log_summaries_ms);
    s.value(S.log_checked_ms);
    s.atomic(S.draining);
    s.atomic(S.drain_deadline_ms);
    s.value(S.started_ms);
    // These counters live outside S, which is why host_settings saves them separately for the case
    // that the record is refused.
    s.atomic(MOD_COUNTERS.refused_banned);
    s.atomic(MOD_COUNTERS.refused_not_allowed);
}

std::string tag_text(uint32_t tag) {
    // The tag's lowest byte is its first letter, which is also its first byte in the record:
    // 0x4C544F54 reads as TOTL.
    std::string out(4, ' ');
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(tag >> (8 * i));
    return out;
}

bool terminated(const char* text, size_t cap) {
    // Looks no further than cap, so a name that fills its whole array without a zero is found here
    // before anything treats it as a string.
    return memchr(text, 0, cap) != nullptr;
}

// ---------------------------------------------------------------- encoding

void put_totals(record_writer& w) {
    size_t at = w.begin_section(HANDOVER_TOTALS);
    put_stream s{w};
    serialize_totals(s);
    w.end_section(at);
}

// The output compacted as compact_output leaves it: frames the socket has
// started on can no longer be replaced, the rest move to the front.
client_slot slot_image(const client_slot& slot) {
    client_slot image;
    memcpy(static_cast<void*>(&image), &slot, sizeof image);
    image.socket = INVALID_SOCKET_HANDLE;
    // Buffer addresses and the socket handle mean nothing in another process. The buffers'
    // contents are written after the image, and the sockets are handed over beside the record.
    image.rx_data = image.tx_data = nullptr;
    image.rx_cap = image.tx_cap = 0;
    size_t kept = 0;
    for (size_t k = 0; k < slot.tx_mergeable_count; ++k) {
        mergeable_frame m = slot.tx_mergeable[k];
        // With tx_head at 100, a frame at 60 is already on its way and is left out, while one at
        // 140 stays and moves to 40, its place in the compacted output.
        if (m.at < slot.tx_head) continue;
        m.at -= slot.tx_head;
        image.tx_mergeable[kept++] = m;
    }
    // Entries behind the kept ones are cleared, so the image holds no stale copies of frames that
    // were dropped or moved forward.
    for (size_t k = kept; k < TX_MERGEABLE_MAX; ++k)
        image.tx_mergeable[k] = mergeable_frame{};
    image.tx_mergeable_count = static_cast<uint8_t>(kept);
    image.tx_head = 0;
    // The reader takes exactly tx_len bytes of output after the input, so this must be the number
    // of bytes put_slots writes from tx_head on.
    image.tx_len = queued_output(slot);
    return image;
}

// The SLOT and FIGS sections both open with this number, and a reader compares it with the sockets
// it was given and with the slots it carried.
uint32_t slots_in_use() {
    uint32_t n = 0;
    for (const auto& slot : S.clients)
        n += slot.in_use ? 1 : 0;
    return n;
}

void put_slots(record_writer& w) {
    size_t at = w.begin_section(HANDOVER_SLOTS);
    w.u32(slots_in_use());
    // Ascending slot order is a rule of the format: get_slots refuses any other, and
    // handover_sockets walks the slots the same way, so the k-th image belongs to the k-th socket.
    // No slot may be taken or freed between the two calls.
    for (uint32_t i = 0; i < MAX_CLIENTS; ++i) {
        const client_slot& slot = S.clients[i];
        if (!slot.in_use) continue;
        client_slot image = slot_image(slot);
        w.u32(i);
        w.bytes(&image, sizeof image);
        w.bytes(slot.rx_data, slot.rx_len);
        w.bytes(slot.tx_data ? slot.tx_data + slot.tx_head : nullptr, queued_output(slot));
    }
    w.end_section(at);
}

void put_rooms(record_writer& w) {
    size_t at = w.begin_section(HANDOVER_ROOMS);
    // Counted in a pass of its own because the number stands before the rooms; both passes must
    // use the same test.
    uint32_t n = 0;
    for (const auto& room : S.rooms)
        n += room.in_use ? 1 : 0;
    w.u32(n);
    for (uint32_t i = 0; i < MAX_ROOMS; ++i) {
        if (!S.rooms[i].in_use) continue;
        w.u32(i);
        w.image(&S.rooms[i], sizeof S.rooms[i]);
    }
    w.end_section(at);
}

void put_relay(record_writer& w) {
    size_t at = w.begin_section(HANDOVER_RELAY);
    // On the heap, as it holds four arrays over all the slots. They are written whole, unused
    // slots included, so no indexes are needed and get_relay reads them back by position alone.
    auto words = std::make_unique<relay_view_words>();
    relay_view_export(*words);
    for (uint32_t v : words->generations)
        w.u32(v);
    for (uint64_t v : words->endpoints)
        w.u64(v);
    for (uint64_t v : words->budgets)
        w.u64(v);
    for (uint32_t v : words->sequences)
        w.u32(v);
    w.end_section(at);
}

// The figures' fields in the record's order; one list for both ways.
template <class F, class Visit>
void each_figure(F& f, Visit visit) {
    // The visitor is handed the field itself: put_figures takes it by value and writes it,
    // get_figures takes it by reference and fills it. A field added here therefore goes both ways
    // at once.
    visit(f.datagrams_from);
    visit(f.bytes_from);
    visit(f.datagrams_to);
    visit(f.bytes_to);
    visit(f.registrations);
    for (auto& d : f.dropped)
        visit(d);
}

void put_figures(record_writer& w) {
    size_t at = w.begin_section(HANDOVER_FIGURES);
    w.u32(slots_in_use());
    // The same slots in the same order as in the SLOT section; get_figures matches them one by one
    // against the slots it has carried.
    for (uint32_t i = 0; i < MAX_CLIENTS; ++i) {
        if (!S.clients[i].in_use) continue;
        player_relay_figures f = player_stats_read(i);
        w.u32(i);
        each_figure(f, [&](uint64_t v) { w.u64(v); });
    }
    w.end_section(at);
}

void put_text(record_writer& w, const std::string& text) {
    w.u64(text.size());
    w.bytes(text.data(), text.size());
}

// The flags and the texts of the lists, as a LIST section and the lists
// sent ahead of the record hold them.
void put_list_texts(record_writer& w, const handover_lists& lists) {
    // The flag tells a list that is not in force from one that is in force but empty, which the
    // text alone could not.
    w.u8(static_cast<uint8_t>((lists.bans ? LIST_BANS : 0) | (lists.allow ? LIST_ALLOW : 0) |
                              (lists.allow_mode ? LIST_ALLOW_MODE : 0)));
    // An absent list still writes a text of length 0, so both texts are there whatever the flags
    // say.
    put_text(w, lists.bans ? mod_list_format(*lists.bans, "") : std::string());
    put_text(w, lists.allow ? mod_list_format(*lists.allow, "") : std::string());
}

void put_lists(record_writer& w, uint64_t lists_sent) {
    size_t at = w.begin_section(HANDOVER_LISTS);
    handover_lists lists = handover_lists_in_force();
    // Lists that changed after they were sent have another generation and go in full. If
    // generation 7 was sent and is still in force, the section's body is 1 + 8 = 9 bytes; at
    // generation 8 it holds the flags and both texts.
    if (lists_sent == lists.generation) {
        w.u8(LIST_SENT);
        w.u64(lists_sent);
    } else {
        put_list_texts(w, lists);
    }
    w.end_section(at);
}

// The host's bytes are copied as they are, without a length of their own: the section's length is
// theirs.
void put_host(record_writer& w, const std::vector<uint8_t>& host) {
    size_t at = w.begin_section(HANDOVER_HOST);
    w.bytes(host.data(), host.size());
    w.end_section(at);
}

// ---------------------------------------------------------------- decoding

std::string check_totals() {
    // The cursor is held to the range of a slot index here, since it came from the record as a
    // bare number.
    if (S.resume_first >= MAX_CLIENTS) return "the resume cursor out of range";
    if (S.draining.load() > 1) return "the drain flag out of range";
    for (const recent_drop& r : S.recent_drops) {
        // The whole array of recent drops is tested, not just the part that recent_drop_count
        // covers, because all of it was copied in.
        if (!terminated(r.name, sizeof r.name)) return "a recent drop's name without its end";
        if (r.cause >= DROP_CAUSES) return "a recent drop of no known cause";
    }
    return {};
}

std::string get_totals(record_reader& r) {
    // The values go straight into S and are judged afterwards. On a fault handover_decode resets
    // S, so nothing read here outlives a refused record.
    get_stream s{r};
    serialize_totals(s);
    if (r.short_read) return "the totals end early";
    return check_totals();
}

bool mergeable_within(const client_slot& slot) {
    // The count is tested before it bounds the loop over the fixed array.
    if (slot.tx_mergeable_count > TX_MERGEABLE_MAX) return false;
    for (size_t k = 0; k < slot.tx_mergeable_count; ++k) {
        const mergeable_frame& m = slot.tx_mergeable[k];
        // The start is tested first so that tx_len - m.at cannot wrap. With 100 bytes of output, a
        // frame at 90 of size 20 is refused, as 20 is more than the 10 left. A frame smaller than
        // a wire header cannot be a whole message.
        if (m.at > slot.tx_len || m.size > slot.tx_len - m.at || m.size < WIRE_HEADER_SIZE) return false;
    }
    return true;
}

// A deficit far below any that the events of one request leave, and far
// above where earning credit for years would overflow.
constexpr int64_t EVENT_CREDIT_FLOOR = -(int64_t{1} << 40);

bool credit_within(const event_budget& b, int64_t burst) {
    // The upper bound is the full burst, the lower one the floor above; both ends are allowed.
    return b.credit <= burst && b.credit >= EVENT_CREDIT_FLOOR;
}

// What core_check and the pacing take for granted of a slot, tested before
// they run.
std::string check_slot(const client_slot& slot) {
    // The limits on rx_len and tx_len matter to get_slots at once: it takes bytes and reserves
    // buffers by them right after this returns. tx_head must be 0 because the frames' offsets are
    // then measured against tx_len alone.
    if (slot.in_use != 1) return "a carried slot that is not in use";
    if (slot.said_hello > 1 || slot.udp_known > 1 || slot.over_cap > 1) return "a slot's flag out of range";
    if (!terminated(slot.name, sizeof slot.name)) return "a slot's name without its end";
    if (slot.rx_len > RX_CAPACITY_LIMIT) return "a slot's unread input over its limit";
    if (slot.tx_head != 0) return "a slot's output not compacted";
    if (slot.tx_len > TX_QUEUE_LIMIT) return "a slot's output over its limit";
    if (!mergeable_within(slot)) return "a replaceable event outside the output";
    if (!credit_within(slot.pace.events, EVENT_BURST_BYTES) ||
        !credit_within(slot.pace.state_events, STATE_EVENT_BURST_BYTES))
        return "a slot's event budget out of range";
    return {};
}

std::string flags_of_image(const uint8_t* image) {
    // Tested on the raw bytes before they become a client_slot, because reading a bool that holds
    // anything but 0 or 1 is undefined behaviour, so a test made afterwards could not be relied
    // on.
    for (size_t at : slot_bool_offsets())
        if (image[at] > 1) return "a slot's flag out of range";
    return {};
}

std::string get_slots(record_reader& r, const std::vector<socket_handle>& sockets,
                      std::vector<uint32_t>& carried) {
    // Fills carried with the slot indexes in ascending order. get_figures checks its own indexes
    // against it, and handover_decode uses it to give each slot its socket.
    uint32_t count = r.u32();
    if (r.short_read) return "the slots end early";
    if (count > MAX_CLIENTS) return "more slots than the server has";
    // Sockets are matched to slots by position alone, so with a different number of them no
    // pairing could be relied on.
    if (count != sockets.size())
        return "the record carries " + std::to_string(count) + " connections, " +
               std::to_string(sockets.size()) + " sockets came with it";
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index = r.u32();
        const uint8_t* bytes = r.take(sizeof(client_slot));
        if (!bytes) return "the slots end early";
        if (index >= MAX_CLIENTS) return "a slot index out of range";
        // Each index has to be greater than the last one carried, so comparing with that one is
        // enough to rule out any repeat.
        if (!carried.empty() && index == carried.back()) return "a slot carried twice";
        if (!carried.empty() && index < carried.back()) return "slots out of order";
        if (std::string fault = flags_of_image(bytes); !fault.empty()) return fault;
        client_slot& slot = S.clients[index];
        // The image overwrites the slot's old pointers without freeing them, so the slot must hold
        // no buffers when a record is read.
        memcpy(static_cast<void*>(&slot), bytes, sizeof slot);
        // Nothing of the writer's pointers or socket is kept, so a reset frees nothing it should not.
        slot.socket = INVALID_SOCKET_HANDLE;
        slot.rx_data = slot.tx_data = nullptr;
        slot.rx_cap = slot.tx_cap = 0;
        carried.push_back(index);
        if (std::string fault = check_slot(slot); !fault.empty()) return fault;
        // Both pieces are taken before any buffer is reserved, so a record cut here fails without
        // allocating for this slot. The input comes first, as put_slots wrote it.
        const uint8_t* rx = r.take(slot.rx_len);
        const uint8_t* tx = r.take(slot.tx_len);
        if (!rx || !tx) return "the slots end early";
        if (!reserve_receive_buffer(slot, slot.rx_len) || !reserve_output_buffer(slot, slot.tx_len))
            return "no memory for a slot's buffers";
        // Copied only when there is something to copy, so memcpy is not called on a buffer pointer
        // that may be null for a length of 0.
        if (slot.rx_len) memcpy(slot.rx_data, rx, slot.rx_len);
        if (slot.tx_len) memcpy(slot.tx_data, tx, slot.tx_len);
    }
    return {};
}

bool list_within(const bin_list& list) {
    // The count is tested first because it bounds the loop; entries past it are not looked at.
    if (list.count > LIST_MAX_ENTRIES) return false;
    for (size_t i = 0; i < list.count; ++i)
        if (list.entries[i].len > ATTR_VALUE_MAX) return false;
    return true;
}

// What core_check and the room cache take for granted of a room.
std::string check_room(const room_slot& room) {
    const room_info& r = room.info;
    if (room.in_use != 1) return "a carried room that is not in use";
    // Compared with S.next_room_id, which comes from the totals, so the TOTL section must have
    // been read before any room. With next_room_id at 50, ids 1 to 49 pass.
    if (r.room_id == 0 || r.room_id >= S.next_room_id) return "a room id the server has not given yet";
    if (r.member_count > ROOM_MAX_MEMBERS || r.slots > ROOM_MAX_MEMBERS) return "a room's size out of range";
    if (!list_within(r.room_attrs) || !list_within(r.extra_attrs) || !list_within(r.search_attrs) ||
        r.search_ints.count > LIST_MAX_ENTRIES)
        return "a room's attribute list out of range";
    // Only the first member_count members are judged; the count was held to ROOM_MAX_MEMBERS
    // above, so the index stays inside both arrays.
    for (size_t i = 0; i < r.member_count; ++i) {
        const member_info& m = r.members[i];
        if (!terminated(m.name, sizeof m.name)) return "a member's name without its end";
        if (!list_within(m.member_attrs)) return "a member's attribute list out of range";
        if (room.member_slots[i] >= MAX_CLIENTS) return "a member's slot out of range";
    }
    return {};
}

std::string get_rooms(record_reader& r) {
    uint32_t count = r.u32();
    if (r.short_read) return "the rooms end early";
    if (count > MAX_ROOMS) return "more rooms than the server has";
    // Starts below the first index so that room 0 passes the test for rising order; it is signed
    // for that reason.
    int previous = -1;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index = r.u32();
        if (r.short_read) return "the rooms end early";
        if (index >= MAX_ROOMS) return "a room index out of range";
        if (static_cast<int>(index) <= previous) return "rooms carried twice or out of order";
        previous = static_cast<int>(index);
        room_slot& room = S.rooms[index];
        // The room is zeroed and filled in place in S, then judged. As with the totals, a fault is
        // undone by the reset in handover_decode.
        if (!r.image(static_cast<void*>(&room), sizeof room)) return "a room's image is cut or out of order";
        if (std::string fault = check_room(room); !fault.empty()) return fault;
    }
    // Done once after the last room, as the rooms behind whatever the cache holds have just been
    // rewritten.
    room_cache_reset();
    return {};
}

std::string get_relay(record_reader& r) {
    // Collected in full before the relay sees any of it: the zeros that a short read leaves behind
    // are caught by the test below and do not reach relay_view_import.
    auto words = std::make_unique<relay_view_words>();
    for (uint32_t& v : words->generations)
        v = r.u32();
    for (uint64_t& v : words->endpoints)
        v = r.u64();
    for (uint64_t& v : words->budgets)
        v = r.u64();
    for (uint32_t& v : words->sequences)
        v = r.u32();
    if (r.short_read) return "the relay's words end early";
    // A null result means the words were accepted; otherwise it is the text of the fault.
    const char* fault = relay_view_import(*words);
    return fault ? fault : "";
}

std::string get_figures(record_reader& r, const std::vector<uint32_t>& carried) {
    uint32_t count = r.u32();
    if (r.short_read) return "the relay figures end early";
    // Together with the comparison of each index below, this demands figures for exactly the
    // carried slots, in the same order.
    if (count != carried.size()) return "relay figures for another number of connections";
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index = r.u32();
        player_relay_figures f{};
        each_figure(f, [&](uint64_t& v) { v = r.u64(); });
        if (r.short_read) return "the relay figures end early";
        if (index != carried[k]) return "relay figures of a slot not carried";
        // The figures are stored under the slot's current relay generation, which get_relay has
        // just imported. The RLAY section therefore has to come before this one.
        player_stats_restore(index, relay_generation(static_cast<int>(index)), f);
    }
    return {};
}

std::string get_list(record_reader& r, bool present, const char* what, std::shared_ptr<const mod_list>& out) {
    uint64_t n = r.u64();
    const uint8_t* text = r.take(n);
    if (!text) return "the lists end early";
    // A text without its flag is refused instead of ignored, since flags and texts would
    // contradict each other.
    if (!present)
        return n == 0 ? std::string() : std::string("the text of ") + what + " that is not in force";
    auto list = std::make_shared<mod_list>();
    std::string why;
    if (!mod_list_parse(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(n)), *list,
                        why))
        return std::string(what) + ": " + why;
    // Handed over only after the whole text has parsed, so a faulty list leaves out as it was.
    out = std::move(list);
    return {};
}

std::string read_list_texts(record_reader& r, handover_lists& out) {
    uint8_t flags = r.u8();
    if (r.short_read) return "the lists end early";
    // The value 8 is refused here as well, so lists sent ahead of the record cannot themselves
    // point to lists sent earlier.
    if (flags & ~(LIST_BANS | LIST_ALLOW | LIST_ALLOW_MODE)) return "the lists' flags out of range";
    if (std::string fault = get_list(r, flags & LIST_BANS, "the ban list", out.bans); !fault.empty())
        return fault;
    if (std::string fault = get_list(r, flags & LIST_ALLOW, "the allow-list", out.allow); !fault.empty())
        return fault;
    out.allow_mode = (flags & LIST_ALLOW_MODE) != 0;
    return {};
}

std::string get_lists(record_reader& r, const handover_lists* sent) {
    handover_lists lists;
    // Looks at the first byte without taking it, because in the other form that byte is the flags
    // and read_list_texts has to read it. Asking for one byte left keeps an empty section from
    // being read past its end.
    if (r.left() >= 1 && r.p[r.pos] == LIST_SENT) {
        r.u8();
        uint64_t generation = r.u64();
        if (r.short_read) return "the lists end early";
        // The generation has to match as well: lists that arrived but belong to another generation
        // are not the ones the writer meant.
        if (!sent || sent->generation != generation)
            return "the record names lists that were not sent ahead of it";
        lists = *sent;
    } else if (std::string fault = read_list_texts(r, lists); !fault.empty()) {
        return fault;
    }
    // Set only after both lists have been read without a fault, so one bad list does not leave the
    // other in force alone.
    moderation_set_bans(std::move(lists.bans));
    moderation_set_allow(std::move(lists.allow), lists.allow_mode);
    return {};
}

// The next section, which must carry `tag`; `out` reads its bytes.
std::string open_section(record_reader& body, uint32_t tag, record_reader& out) {
    // Tag and length are both read before the test, as short_read stays set once it is raised.
    uint32_t t = body.u32();
    uint64_t n = body.u64();
    if (body.short_read) return "the record ends before its " + tag_text(tag) + " section";
    if (t != tag) return "a " + tag_text(t) + " section where " + tag_text(tag) + " belongs";
    const uint8_t* at = body.take(n);
    if (!at) return "the " + tag_text(tag) + " section runs past the record's end";
    // The section gets a reader bounded to its own bytes, so a wrong length inside it cannot run
    // into the next section.
    out = record_reader{at, static_cast<size_t>(n)};
    return {};
}

std::string close_section(const record_reader& section, uint32_t tag, std::string fault) {
    // A fault found by the section's own reader is the more exact one and goes first. Bytes left
    // over are a fault too, since they mean that writer and reader disagree about the contents.
    if (!fault.empty()) return fault;
    if (section.short_read) return "the " + tag_text(tag) + " section ends early";
    if (section.left() != 0) return "bytes left over in the " + tag_text(tag) + " section";
    return {};
}

std::string check_header(const uint8_t* bytes, size_t n, uint32_t format) {
    handover_header_info info{};
    // The later subtractions of the header's size rely on this test. The format is compared before
    // the fingerprint, so a record of another format is reported as that and not as a different
    // layout.
    if (n < HANDOVER_HEADER_SIZE) return "the record is shorter than its header";
    if (!handover_peek(bytes, n, info)) return "not a hand-over record";
    if (info.format != format)
        return "the record is of format " + std::to_string(info.format) + ", this server reads " +
               std::to_string(format);
    if (info.fingerprint != handover_fingerprint())
        return "the record was written by a build of another layout";
    if (info.body_length != n - HANDOVER_HEADER_SIZE)
        return "the record holds " + std::to_string(n - HANDOVER_HEADER_SIZE) +
               " bytes of body, its header says " + std::to_string(info.body_length);
    // The sum covers the body alone. The header's own fields need no sum, as each is compared with
    // a known or computed value.
    uint64_t sum = load_u64(bytes + 32);
    if (fnv1a(bytes + HANDOVER_HEADER_SIZE, n - HANDOVER_HEADER_SIZE) != sum)
        return "the record's checksum does not match its body";
    return {};
}

std::string read_record(const uint8_t* bytes, size_t n, uint32_t format,
                        const std::vector<socket_handle>& sockets, std::vector<uint8_t>& host,
                        std::vector<uint32_t>& carried, const handover_lists* sent) {
    if (std::string fault = check_header(bytes, n, format); !fault.empty()) return fault;
    // Tested while S is still untouched. INVALID_SOCKET_HANDLE is also what a slot holds until it
    // is given its socket, so such a handle would look like none at all.
    for (socket_handle s : sockets)
        if (s == INVALID_SOCKET_HANDLE) return "an invalid socket among those handed over";
    record_reader body{bytes + HANDOVER_HEADER_SIZE, n - HANDOVER_HEADER_SIZE};
    record_reader section;
    auto step = [&](uint32_t tag, auto read) -> std::string {
        if (std::string fault = open_section(body, tag, section); !fault.empty()) return fault;
        // The section is read while the arguments are evaluated, and close_section takes it by
        // reference, so it sees the position and the flag as the reading left them.
        return close_section(section, tag, read(section));
    };
    // The order is that of handover_encode and cannot be changed freely: rooms are checked against
    // the totals, and figures against the carried slots and the imported generations. After a
    // fault the remaining steps are skipped.
    std::string fault = step(HANDOVER_TOTALS, [](record_reader& r) { return get_totals(r); });
    if (fault.empty())
        fault = step(HANDOVER_SLOTS, [&](record_reader& r) { return get_slots(r, sockets, carried); });
    if (fault.empty()) fault = step(HANDOVER_ROOMS, [](record_reader& r) { return get_rooms(r); });
    if (fault.empty()) fault = step(HANDOVER_RELAY, [](record_reader& r) { return get_relay(r); });
    if (fault.empty())
        fault = step(HANDOVER_FIGURES, [&](record_reader& r) { return get_figures(r, carried); });
    if (fault.empty()) fault = step(HANDOVER_LISTS, [&](record_reader& r) { return get_lists(r, sent); });
    if (fault.empty())
        fault = step(HANDOVER_HOST, [&](record_reader& r) {
            // Takes whatever is left, which may be nothing and cannot fail. The reader is still at
            // its start here, so r.n is the same length.
            const uint8_t* at = r.take(r.left());
            host.assign(at, at + r.n);
            return std::string();
        });
    if (fault.empty() && body.left() != 0) fault = "bytes after the last section";
    return fault;
}

// What the host set before the call and core_reset would lose: a refused
// record leaves S as it was.
struct host_settings {
    uint16_t port;
    socket_handle tcp_socket;
    uint32_t quiet;
    char server_name[sizeof S.server_name];
    // Sharing the list keeps it alive while core_reset lets go of the pointer in S.
    std::shared_ptr<const std::vector<uint32_t>> own_addresses;
    bool relay_any_source;
    int relay_threads;
    uint32_t max_per_address;
    uint64_t refused_banned;
    uint64_t refused_not_allowed;
};

host_settings save_host_settings() {
    // The values stand in the order of the struct's fields. The name is left empty and copied
    // below, because an array member cannot be initialised from another array.
    host_settings h{S.port,
                    S.tcp_socket,
                    S.quiet.load(),
                    {},
                    S.own_addresses,
                    S.relay_any_source,
                    S.relay_threads,
                    S.max_per_address,
                    MOD_COUNTERS.refused_banned.load(),
                    MOD_COUNTERS.refused_not_allowed.load()};
    memcpy(h.server_name, S.server_name, sizeof h.server_name);
    return h;
}

void reset_keeping(const host_settings& h) {
    // The io that S already has is handed back to the reset, so it needs no place among the saved
    // settings. The fields below must be written after this call, which would otherwise lose them.
    core_reset(S.io);
    S.port = h.port;
    S.tcp_socket = h.tcp_socket;
    S.quiet.store(h.quiet);
    memcpy(S.server_name, h.server_name, sizeof S.server_name);
    S.own_addresses = h.own_addresses;
    S.relay_any_source = h.relay_any_source;
    S.relay_threads = h.relay_threads;
    S.max_per_address = h.max_per_address;
    // get_totals may already have overwritten these two with the record's counts, so they are put
    // back like the rest.
    MOD_COUNTERS.refused_banned.store(h.refused_banned);
    MOD_COUNTERS.refused_not_allowed.store(h.refused_not_allowed);
}

}  // namespace

uint64_t handover_fingerprint() {
    static const uint64_t fingerprint = [] {
        layout_walk w;
        // The widths of pointers, sizes and socket handles go in first, so that builds which
        // differ in them are told apart directly. The value is computed once and kept.
        w.mix(sizeof(void*));
        w.mix(sizeof(size_t));
        w.mix(sizeof(socket_handle));
        walk_slot(w);
        walk_room(w);
        walk_totals_records(w);
        return w.hash;
    }();
    return fingerprint;
}

std::vector<socket_handle> handover_sockets() {
    // The k-th socket belongs to the k-th slot in use, the order put_slots writes them in. Passing
    // them on in another order would give clients each other's slots.
    std::vector<socket_handle> out;
    for (const auto& slot : S.clients)
        if (slot.in_use) out.push_back(slot.socket);
    return out;
}

handover_lists handover_lists_in_force() {
    // The generation goes along so that put_lists can tell later whether these are still the lists
    // in force.
    return handover_lists{moderation_bans(), moderation_allow(), moderation_allow_mode(),
                          moderation_generation()};
}

std::vector<uint8_t> handover_encode_lists(const handover_lists& lists) {
    // No tag, length or checksum goes with these bytes, so they have to arrive as one exact piece;
    // handover_decode_lists refuses both a cut and anything left over.
    std::vector<uint8_t> out;
    record_writer w{out};
    w.u64(lists.generation);
    put_list_texts(w, lists);
    return out;
}

bool handover_decode_lists(const uint8_t* bytes, size_t n, handover_lists& out, std::string& fault) {
    record_reader r{bytes, n};
    // Decoded into a local and moved out at the end, so a fault leaves out unchanged. On success
    // fault is empty.
    handover_lists lists;
    lists.generation = r.u64();
    fault = r.short_read ? std::string("the lists end early") : read_list_texts(r, lists);
    if (fault.empty() && r.left() != 0) fault = "bytes after the lists";
    if (!fault.empty()) return false;
    out = std::move(lists);
    return true;
}

std::vector<uint8_t> handover_encode(uint32_t format, const std::vector<uint8_t>& host, uint64_t lists_sent) {
    // The header's room is laid down first, filled with zeros; length and checksum stay 0 until
    // handover_seal, which can only run once the body is complete.
    std::vector<uint8_t> out(HANDOVER_HEADER_SIZE);
    memcpy(out.data(), MAGIC, sizeof MAGIC);
    store_u32(out.data() + 8, format);
    store_u32(out.data() + 12, HANDOVER_HEADER_SIZE);
    store_u64(out.data() + 16, handover_fingerprint());
    record_writer w{out};
    // The sections in the one order read_record accepts.
    put_totals(w);
    put_slots(w);
    put_rooms(w);
    put_relay(w);
    put_figures(w);
    put_lists(w, lists_sent);
    put_host(w, host);
    handover_seal(out);
    return out;
}

void handover_seal(std::vector<uint8_t>& record) {
    if (record.size() < HANDOVER_HEADER_SIZE) return;
    // Must be run again after any change to the body, otherwise check_header refuses the record. A
    // record of the header's size plus 100 bytes gets a length of 100. One too short for a header
    // is left alone.
    size_t body = record.size() - HANDOVER_HEADER_SIZE;
    store_u64(record.data() + 24, body);
    store_u64(record.data() + 32, fnv1a(record.data() + HANDOVER_HEADER_SIZE, body));
}

bool handover_peek(const uint8_t* bytes, size_t n, handover_header_info& out) {
    // Judges only the marker and the header's size, not the format, fingerprint or checksum, so it
    // can also tell what a record of another format is. out is written only when the result is
    // true.
    if (n < HANDOVER_HEADER_SIZE || memcmp(bytes, MAGIC, sizeof MAGIC) != 0) return false;
    if (load_u32(bytes + 12) != HANDOVER_HEADER_SIZE) return false;
    out.format = load_u32(bytes + 8);
    out.fingerprint = load_u64(bytes + 16);
    out.body_length = load_u64(bytes + 24);
    return true;
}

bool handover_decode(const uint8_t* bytes, size_t n, uint32_t format,
                     const std::vector<socket_handle>& sockets, std::vector<uint8_t>& host,
                     std::string& fault, const handover_lists* sent) {
    host.clear();
    // Saved before read_record, which begins to overwrite S as soon as the header and the sockets
    // have passed.
    host_settings settings = save_host_settings();
    std::vector<uint32_t> carried;
    fault = read_record(bytes, n, format, sockets, host, carried, sent);
    if (fault.empty()) {
        // core_check comes after all the sections, because ties between slots, rooms and relay
        // cannot be judged while just some of them are in place.
        relay_view_publish();
        if (const char* broken = core_check())
            fault = std::string("the record breaks an invariant: ") + broken;
    }
    if (!fault.empty()) {
        host.clear();
        // Until this point the carried slots hold INVALID_SOCKET_HANDLE, so the reset finds none
        // of the given sockets in them, and after a refusal these still belong to the caller.
        reset_keeping(settings);
        return false;
    }
    // Sockets go in only when nothing can fail any more. Both vectors have the same length, as
    // get_slots demanded, and run in slot order.
    for (size_t k = 0; k < carried.size(); ++k)
        S.clients[carried[k]].socket = sockets[k];
    // The host sets its port and addresses after this; the next publication
    // carries them.
    relay_view_changed();
    return true;
}
