// Fuzzes the client library's reading of what a server sends. The frame
// reader, fed the stream in pieces (the first byte sets their size), must cut
// the same frames as when fed it whole. Every frame then goes to each of the
// client's decoders: a decoder takes only its own type, and what it decodes,
// encoded again with the same layout, is no longer than the payload it came
// from and decodes to exactly that encoding again.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/wire_fields.h"
#include "fuzz_support.h"

namespace {

struct error_record {
    uint32_t code = 0;
    std::string text;
};

struct removed_record {
    uint64_t room_id = 0;
    uint8_t reason = 0;
};

struct room_id_record {
    uint64_t room_id = 0;
};

struct room_record {
    std::unique_ptr<room_info> room;
};

struct worlds_record {
    std::vector<world_entry> worlds;
};

struct member_record {
    std::unique_ptr<member_info> member = std::make_unique<member_info>();
};

struct latency_record {
    uint32_t latency = 0;
};

// The replies that the client decodes inside its request calls, after their
// type has been checked: the same layout over the same records.
template <class Msg, class Record>
client_result decode_reply(const client_frame& f, Record& out) {
    if (f.type != Msg::TYPE) return {client_status::bad_reply, 0, "another type"};
    wire_buf r;
    wire_reader_init(r, f.payload.data(), f.payload.size());
    wire_get_payload<Msg>(r, out);
    if (r.err) return {client_status::bad_reply, 0, "does not decode"};
    return {};
}

template <class Msg, class Record>
std::vector<uint8_t> encode(const Record& record) {
    return fuzz_encode([&](wire_buf& w) { wire_put_payload<Msg>(w, record); });
}

template <class Msg, class Record, class Decode>
void check_decoder(const client_frame& f, std::initializer_list<uint16_t> types, Decode decode) {
    Record first;
    client_result r = decode(f, first);
    bool own_type = std::find(types.begin(), types.end(), f.type) != types.end();
    if (!r) {
        FUZZ_CHECK(r.status == client_status::bad_reply);
        return;
    }
    FUZZ_CHECK(own_type);
    std::vector<uint8_t> once = encode<Msg>(first);
    FUZZ_CHECK(once.size() <= f.payload.size());
    Record second;
    FUZZ_CHECK(decode(client_frame{f.type, f.request_id, once}, second));
    FUZZ_CHECK(encode<Msg>(second) == once);
}

void check_decoders(const client_frame& f) {
    check_decoder<wire_msg::error, error_record>(
        f, {MSG_ERROR},
        [](const client_frame& in, error_record& out) { return decode_error_reply(in, out.code, out.text); });
    check_decoder<wire_msg::hello_reply, hello_reply>(f, {MSG_HELLO_REPLY}, decode_hello_reply);
    check_decoder<wire_msg::room_reply, room_record>(
        f, {MSG_ROOM_REPLY},
        [](const client_frame& in, room_record& out) { return decode_room_reply(in, out.room); });
    check_decoder<wire_msg::world_summary, worlds_record>(
        f, {MSG_WORLD_SUMMARY}, decode_reply<wire_msg::world_summary, worlds_record>);
    check_decoder<wire_msg::room_list, room_list_reply>(f, {MSG_ROOM_LIST},
                                                        decode_reply<wire_msg::room_list, room_list_reply>);
    check_decoder<wire_msg::member_reply, member_record>(f, {MSG_MEMBER_REPLY},
                                                         decode_reply<wire_msg::member_reply, member_record>);
    check_decoder<wire_msg::latency_reply, latency_record>(
        f, {MSG_LATENCY_REPLY}, decode_reply<wire_msg::latency_reply, latency_record>);
    check_decoder<wire_msg::member_event, member_event>(f, {MSG_MEMBER_JOINED, MSG_MEMBER_LEFT},
                                                        decode_member_event);
    check_decoder<wire_msg::removed_from_room, removed_record>(
        f, {MSG_REMOVED_FROM_ROOM}, [](const client_frame& in, removed_record& out) {
            return decode_removed_from_room(in, out.room_id, out.reason);
        });
    check_decoder<wire_msg::room_destroyed, room_id_record>(
        f, {MSG_ROOM_DESTROYED},
        [](const client_frame& in, room_id_record& out) { return decode_room_destroyed(in, out.room_id); });
    check_decoder<wire_msg::owner_changed, owner_changed_event>(f, {MSG_OWNER_CHANGED}, decode_owner_changed);
    check_decoder<wire_msg::room_updated, room_updated_event>(f, {MSG_ROOM_UPDATED}, decode_room_updated);
    check_decoder<wire_msg::member_updated, member_updated_event>(f, {MSG_MEMBER_UPDATED},
                                                                  decode_member_updated);
    check_decoder<wire_msg::room_data, room_data_event>(f, {MSG_ROOM_DATA}, decode_room_data);
    check_decoder<wire_msg::signaling, signaling_event>(f, {MSG_SIGNALING}, decode_signaling);
}

// Every frame the reader gives after each feed, and whether it failed.
struct cut_result {
    std::vector<client_frame> frames;
    bool failed = false;
    size_t buffered = 0;
};

cut_result cut(const uint8_t* data, size_t size, size_t piece) {
    frame_reader reader;
    cut_result out;
    for (size_t at = 0; at < size; at += piece) {
        reader.feed(data + at, std::min(piece, size - at));
        client_frame f;
        int got;
        while ((got = reader.next(f)) == 1)
            out.frames.push_back(f);
        FUZZ_CHECK(got == 0 || reader.failed());
    }
    out.failed = reader.failed();
    out.buffered = reader.buffered();
    return out;
}

bool same_frames(const std::vector<client_frame>& a, const std::vector<client_frame>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].request_id != b[i].request_id || a[i].payload != b[i].payload)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = data[0] == 0 ? size : data[0];
    ++data;
    --size;
    cut_result whole = cut(data, size, size == 0 ? 1 : size);
    cut_result pieces = cut(data, size, piece);
    FUZZ_CHECK(same_frames(whole.frames, pieces.frames));
    FUZZ_CHECK(whole.failed == pieces.failed);
    if (!whole.failed) FUZZ_CHECK(whole.buffered == pieces.buffered);
    for (const client_frame& f : whole.frames)
        check_decoders(f);
    return 0;
}
