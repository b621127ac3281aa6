// The lists a hello is matched against and the admin actions the lobby
// carries out: kicks, the end of a room, the players a new ban matches. Runs
// on the lobby thread with the server mutex held, as the request handlers do.
#include "moderation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core.h"

// Matches player keys and IPv4 addresses against lists, and removes players on demand. A mod_list
// answers match() from indexes that reindex() rebuilds when entries come or go. The lists in force
// are shared pointers to const lists and are replaced whole, so a holder of an old one can go on
// reading it. moderation_admit checks a hello against them; players already in are untouched by a
// new list until moderation_kick_banned is called with it. Kicks and room ends copy a player's
// record before removal, so it can still be reported afterwards.
mod_counters MOD_COUNTERS;

namespace {

// Owner: the lobby thread.
struct lobby_lists {
    // Null means that no ban list is in force, and moderation_admit then skips the ban check.
    std::shared_ptr<const mod_list> bans;
    std::shared_ptr<const mod_list> allow;
    // Kept apart from `allow`: a list may be loaded while the mode is off, and then it refuses
    // nobody.
    bool allow_mode = false;
};
lobby_lists lists;
// Counts every change of the lists in force; never goes back, also at a reset.
uint64_t lists_generation = 0;

bool same_target(const mod_entry& a, const mod_entry& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == MOD_KEY) return a.key == b.key;
    return a.first == b.first && a.prefix == b.prefix;
}

uint32_t host_order(uint32_t network_ipv4) {
    const auto* b = reinterpret_cast<const uint8_t*>(&network_ipv4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// A separate load and store, not an atomic increment: no count is lost as long as one thread
// writes. A second writer would need fetch_add.
void count(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void address_text(uint32_t network_ipv4, char* out, size_t cap) {
    const auto* b = reinterpret_cast<const uint8_t*>(&network_ipv4);
    snprintf(out, cap, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool parse_u64(std::string_view text, int base, uint64_t& out) {
    if (text.empty() || text.size() > (base == 16 ? 16u : 20u)) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9'                 ? c - '0'
                : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return false;
        uint64_t next = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        // A wrapped sum no longer divides back to v. For 18446744073709551616 the last step has v
        // = 1844674407370955161 and d = 6, next wraps to 0, and 0 / 10 is not v.
        if (next / static_cast<uint64_t>(base) != v) return false;  // overflow
        v = next;
    }
    out = v;
    return true;
}

bool parse_virtual_address(std::string_view text, uint16_t& out) {
    if (text.substr(0, 6) != "10.77.") return false;
    text.remove_prefix(6);
    size_t dot = text.find('.');
    uint64_t x = 0, y = 0;
    if (dot == std::string_view::npos || !parse_u64(text.substr(0, dot), 10, x) ||
        !parse_u64(text.substr(dot + 1), 10, y) || x > 255 || y > 255)
        return false;
    out = static_cast<uint16_t>(x << 8 | y);
    return true;
}

// Scans all slots rather than stopping at the first hit, since a second hit must turn the answer
// into `ambiguous`. `out` then still points at the first hit, so a caller may act on it only after
// `found`.
mod_find find_by(bool (*is)(const client_slot&, uint64_t, std::string_view), uint64_t number,
                 std::string_view text, client_slot*& out) {
    int hits = 0;
    for (auto& slot : S.clients) {
        if (!slot.in_use || !slot.said_hello || !is(slot, number, text)) continue;
        if (++hits == 1) out = &slot;
    }
    if (hits == 0) return mod_find::none;
    return hits == 1 ? mod_find::found : mod_find::ambiguous;
}

void log_kick(const mod_kicked& k, const char* by, const char* reason) {
    if (k.room_id != 0) {
        logline("%s kicked %s (key 0x%016llx) from room %llu: %s", by, k.name,
                static_cast<unsigned long long>(k.key), static_cast<unsigned long long>(k.room_id), reason);
    } else {
        logline("%s kicked %s (key 0x%016llx) from the lobby: %s", by, k.name,
                static_cast<unsigned long long>(k.key), reason);
    }
}

}  // namespace

// ---------------------------------------------------------------- mod_list

bool mod_list::put(const mod_entry& e) {
    // A replaced entry keeps its position and its target, so the indexes stay valid without a
    // rebuild, and replacing works even on a full list.
    for (auto& have : entries_) {
        if (!same_target(have, e)) continue;
        have = e;
        return true;
    }
    if (entries_.size() >= MOD_LIST_MAX) return false;
    entries_.push_back(e);
    // Each new entry costs a full rebuild; assign() takes many entries for the price of one.
    reindex();
    return true;
}

bool mod_list::remove(const mod_entry& e) {
    auto it =
        std::find_if(entries_.begin(), entries_.end(), [&](const mod_entry& h) { return same_target(h, e); });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    // Erasing shifts the later entries down, and both indexes hold positions in entries_.
    reindex();
    return true;
}

const mod_entry* mod_list::find_same(const mod_entry& e) const {
    if (e.kind == MOD_KEY) {
        auto it = keys_.find(e.key);
        return it == keys_.end() ? nullptr : &entries_[it->second];
    }
    // Blocks are indexed by address range, not by target, so this is a linear scan.
    for (const auto& have : entries_)
        if (same_target(have, e)) return &have;
    return nullptr;
}

size_t mod_list::remove_ended(uint64_t now_s) {
    size_t before = entries_.size();
    std::erase_if(entries_, [now_s](const mod_entry& e) { return !mod_in_force(e, now_s); });
    if (entries_.size() != before) reindex();
    return before - entries_.size();
}

uint64_t mod_list::next_end() const {
    uint64_t next = 0;
    // A `next` of 0 means nothing found yet, which works because entries with `until` 0 have no
    // end and are skipped.
    for (const auto& e : entries_)
        if (e.until != 0 && (next == 0 || e.until < next)) next = e.until;
    return next;
}

void mod_list::assign(std::vector<mod_entry> entries) {
    entries_ = std::move(entries);
    reindex();
}

void mod_list::reindex() {
    keys_.clear();
    blocks_.clear();
    keys_.reserve(entries_.size());
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        const mod_entry& e = entries_[i];
        if (e.kind == MOD_KEY) {
            keys_[e.key] = i;
        } else {
            blocks_.push_back({e.first, e.last, i, -1});
        }
    }
    // Enclosing blocks first: by first address, the larger block before the smaller.
    std::sort(blocks_.begin(), blocks_.end(), [](const block& a, const block& b) {
        return a.first != b.first ? a.first < b.first : a.last > b.last;
    });
    std::vector<int32_t> open;  // the chain of blocks enclosing the current one
    for (size_t i = 0; i < blocks_.size(); ++i) {
        while (!open.empty() && blocks_[static_cast<size_t>(open.back())].last < blocks_[i].first)
            open.pop_back();
        blocks_[i].parent = open.empty() ? -1 : open.back();
        open.push_back(static_cast<int32_t>(i));
    }
}

// The key is tried first, but an ended key entry does not settle the matter: the address is still
// checked. The result points into entries_, so it holds only while the list is alive and
// unchanged.
const mod_entry* mod_list::match(uint64_t key, uint32_t ipv4, uint64_t now_s) const {
    if (auto it = keys_.find(key); it != keys_.end() && mod_in_force(entries_[it->second], now_s))
        return &entries_[it->second];
    // The last block that starts at or before the address; every block that
    // holds the address encloses it, so the rest lie on its parent chain.
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), ipv4,
                               [](uint32_t a, const block& b) { return a < b.first; });
    int32_t i = static_cast<int32_t>(it - blocks_.begin()) - 1;
    while (i >= 0) {
        const block& b = blocks_[static_cast<size_t>(i)];
        // An inner block that has ended must not hide an enclosing one still in force, so the walk
        // goes on to the parent.
        if (b.last >= ipv4 && mod_in_force(entries_[b.entry], now_s)) return &entries_[b.entry];
        i = b.parent;
    }
    return nullptr;
}

// ---------------------------------------------------------------- the lobby's side

std::shared_ptr<const mod_list> moderation_set_bans(std::shared_ptr<const mod_list> bans) {
    // The swap leaves the old list in the parameter, which is then returned; no list is destroyed
    // here.
    lists.bans.swap(bans);
    ++lists_generation;
    return bans;
}

std::shared_ptr<const mod_list> moderation_set_allow(std::shared_ptr<const mod_list> allow, bool allow_mode) {
    lists.allow.swap(allow);
    lists.allow_mode = allow_mode;
    ++lists_generation;
    return allow;
}

std::shared_ptr<const mod_list> moderation_bans() {
    return lists.bans;
}

std::shared_ptr<const mod_list> moderation_allow() {
    return lists.allow;
}

bool moderation_allow_mode() {
    return lists.allow_mode;
}

uint64_t moderation_generation() {
    return lists_generation;
}

void moderation_reset() {
    lists = lobby_lists{};
    // The counter lies outside lobby_lists so that the reset above cannot set it back.
    ++lists_generation;
}

// A ban is checked before the allow-list and wins over it. With allow mode on and no allow-list,
// whoever passes the ban check is refused. `text` is set only on refusal, to a string literal that
// the caller must not free.
bool moderation_admit(const client_slot& slot, uint64_t key, const char* name, const char** text) {
    if (!lists.bans && !lists.allow_mode) return true;
    uint64_t now = S.io.wall_seconds ? S.io.wall_seconds() : system_wall_seconds();
    uint32_t ipv4 = host_order(slot.peer_ipv4);
    char address[24];
    address_text(slot.peer_ipv4, address, sizeof address);
    if (lists.bans && lists.bans->match(key, ipv4, now)) {
        count(MOD_COUNTERS.refused_banned);
        // Asked for by whoever connects, as often as it likes: a line that
        // repeats, so a crowd of them leaves the room lines their reserve.
        logline_repeating("%s refused: banned (key 0x%016llx, %s)", name,
                          static_cast<unsigned long long>(key), address);
        *text = "banned from this server";
        return false;
    }
    if (lists.allow_mode && !(lists.allow && lists.allow->match(key, ipv4, now))) {
        count(MOD_COUNTERS.refused_not_allowed);
        logline_repeating("%s refused: not on the allow-list (key 0x%016llx, %s)", name,
                          static_cast<unsigned long long>(key), address);
        *text = "not on this server's allow-list";
        return false;
    }
    return true;
}

mod_find moderation_find_player(std::string_view target, client_slot*& out) {
    out = nullptr;
    uint64_t n = 0;
    uint16_t address = 0;
    if (target.substr(0, 3) == "id:") {
        if (!parse_u64(target.substr(3), 10, n)) return mod_find::bad;
        return find_by([](const client_slot& s, uint64_t v, std::string_view) { return s.accept_seq == v; },
                       n, {}, out);
    }
    bool hex = target.substr(0, 2) == "0x" || target.substr(0, 2) == "0X";
    if (hex || target.substr(0, 4) == "key:") {
        bool ok = hex ? parse_u64(target.substr(2), 16, n) : parse_u64(target.substr(4), 10, n);
        if (!ok) return mod_find::bad;
        return find_by([](const client_slot& s, uint64_t v, std::string_view) { return s.player_key == v; },
                       n, {}, out);
    }
    if (parse_virtual_address(target, address))
        return find_by(
            [](const client_slot& s, uint64_t v, std::string_view) { return s.virtual_address == v; },
            address, {}, out);
    if (target.substr(0, 5) == "name:") target.remove_prefix(5);
    if (target.empty() || target.size() >= NAME_FIELD_SIZE) return mod_find::none;
    return find_by(
        [](const client_slot& s, uint64_t, std::string_view name) {
            // strnlen stops at the end of the field, and comparing lengths first keeps "Al" from
            // matching "Alice".
            return strnlen(s.name, sizeof s.name) == name.size() &&
                   memcmp(s.name, name.data(), name.size()) == 0;
        },
        0, target, out);
}

mod_kicked moderation_player_record(const client_slot& slot) {
    mod_kicked k{slot.accept_seq, slot.player_key, slot.room_id, {}};
    memcpy(k.name, slot.name, sizeof k.name);
    return k;
}

mod_kicked moderation_kick(client_slot& slot, const char* by, const char* reason) {
    mod_kicked k = moderation_player_record(slot);
    log_kick(k, by, reason);
    if (slot.room_id != 0) {
        // The slot's room id and member id are needed here, so the player leaves the room before
        // drop_client is given the slot.
        room_slot* room = find_room(slot.room_id);
        if (room) remove_member(*room, slot.member_id, LEAVE_KICKED, true);
    }
    drop_client(slot, LEAVE_KICKED);
    drop_overflowed_clients();
    return k;
}

std::vector<mod_kicked> moderation_kick_banned(const mod_list& bans, const char* by) {
    std::vector<mod_kicked> out;
    uint64_t now = S.io.wall_seconds ? S.io.wall_seconds() : system_wall_seconds();
    for (auto& slot : S.clients) {
        // Tested afresh for each slot, as the kicks made on the way may have changed later ones.
        if (!slot.in_use || !slot.said_hello) continue;
        const mod_entry* e = bans.match(slot.player_key, host_order(slot.peer_ipv4), now);
        if (!e) continue;
        std::string why = "banned" + (e->reason.empty() ? std::string() : ": " + e->reason);
        out.push_back(moderation_kick(slot, by, why.c_str()));
    }
    return out;
}

bool moderation_end_room(uint64_t room_id, const char* by, const char* reason, std::vector<mod_kicked>& out) {
    room_slot* room = find_room(room_id);
    if (!room) return false;
    logline("%s ended room %llu: %s", by, static_cast<unsigned long long>(room_id), reason);
    // The owner last: the room then never passes on or ends early, it goes
    // once it is empty.
    while (room->in_use && room->info.room_id == room_id && room->info.member_count > 0) {
        room_info& info = room->info;
        int pick = 0;
        // Skips the owner while others remain: with members 3, 5, 7 and owner 3, pick is 1 and
        // member 5 goes. With one member left the bound is 0, so the owner is taken.
        while (pick < info.member_count - 1 && info.members[pick].member_id == info.owner_id)
            ++pick;
        uint16_t member_id = info.members[pick].member_id;
        client_slot* conn = find_member_connection(*room, member_id);
        // A member without a connection is still removed, but has no record in `out`.
        if (conn) {
            out.push_back(moderation_player_record(*conn));
        }
        remove_member(*room, member_id, LEAVE_KICKED, true);
    }
    drop_overflowed_clients();
    return true;
}
