// Frame assembly for the client: the reassembling reader, the payload writer,
// whole-frame building, and the texts of client results.
#include <cstdio>
#include <cstring>

#include "client/client.h"

const char* client_status_name(client_status s) {
    switch (s) {
        case client_status::ok:
            return "ok";
        case client_status::timeout:
            return "timeout";
        case client_status::closed:
            return "closed";
        case client_status::io_error:
            return "network error";
        case client_status::bad_reply:
            return "bad reply";
        case client_status::server_error:
            return "server error";
        case client_status::not_connected:
            return "not connected";
    }
    // Reached when the value matches no enumerator above, such as one cast from an integer, so
    // callers still get a printable string.
    return "unknown";
}

// The code is printed for server_error alone; other statuses drop it. Code 0x12 with text "full"
// gives "server error 0x12: full", while a timeout with no text gives just "timeout".
std::string client_describe(const client_result& r) {
    if (r.status == client_status::server_error) {
        char code[32];
        std::snprintf(code, sizeof code, "%#x", r.code);
        return std::string("server error ") + code + ": " + r.text;
    }
    std::string line = client_status_name(r.status);
    if (!r.text.empty()) line += ": " + r.text;
    return line;
}

void frame_reader::feed(const uint8_t* bytes, size_t n) {
    if (failed_ || n == 0) return;
    // Drop what was consumed before growing, so the buffer stays about one frame long.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536) {
        // Erasing shifts the unread tail to the front, so it waits until more than 64 KiB are
        // consumed; pos_ must then restart at 0.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes, bytes + n);
}

// Returns 1 with a frame, 0 when more bytes are needed and -1 on failure. One feed can complete
// several frames, so call it until it stops returning 1.
int frame_reader::next(client_frame& out) {
    if (failed_) return -1;
    wire_frame frame;
    int cut = wire_cut_frame(buf_.data() + pos_, buf_.size() - pos_, frame);
    // Failure is permanent: once a frame cannot be cut, the start of the next one is unknown.
    if (cut < 0) failed_ = true;
    if (cut <= 0) return cut;
    out.type = frame.type;
    out.request_id = frame.request_id;
    out.payload.assign(frame.payload, frame.payload + frame.payload_len);
    pos_ += frame.size;
    return 1;
}

// The span views the writer's own memory and must not outlive it. A failed writer also yields an
// empty span, so test failed() to tell the two apart.
std::span<const uint8_t> payload_writer::bytes() const {
    if (w_.err || w_.data == nullptr) return {};
    return {w_.data, static_cast<size_t>(w_.len)};
}

std::vector<uint8_t> client_build_frame(uint16_t type, uint32_t request_id,
                                        std::span<const uint8_t> payload) {
    wire_buf w;
    wire_writer_init(w);
    wire_begin(w, type, request_id);
    if (!payload.empty()) wire_put_bytes(w, payload.data(), payload.size());
    wire_finish(w);
    std::vector<uint8_t> frame;
    if (!w.err) frame.assign(w.data, w.data + w.len);
    wire_free(w);
    return frame;
}
