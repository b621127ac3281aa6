// The hand-over record: the whole server as it stands, written by a server
// that is about to hand its sockets to a new process and read by that
// process before it takes over (a live upgrade). Part of the I/O-free core:
// the host moves the bytes and the sockets; here they are only written and
// read.
//
// What travels: the state record S (every slot in use with its unread input
// and its unsent output, its pacing, budgets, registrations and marks; every
// room; the totals and the console budgets), the relay's per-slot words
// (generation, registered endpoint, registration budget and sequence), each
// player's relay figures, the lists in force, and one section the host fills
// as it likes. What does not: pointers, the mutex and threads, the relay's
// tables (made again from S), the host's own addresses (read again).
//
// Sockets are not bytes: the record names each slot's socket by its place in
// handover_sockets(), and the reader is handed the sockets in that order.
//
// The format is checked, not trusted: a header with the format number and a
// fingerprint of the layout of the records it copies, a checksum over the
// body, every length and index tested against the limits of S, and then
// core_check(). A record that fails any test leaves the reader reset, with
// the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "moderation.h"
#include "state.h"

// Raise it with every change to what the record holds or how: a reader of
// another number refuses the record, and the server drains instead.
constexpr uint32_t HANDOVER_FORMAT = 1;

// The header: magic, u32 format, u32 header size, u64 fingerprint, u64 body
// length, u64 FNV-1a 64 checksum of the body; then the body: sections of
// u32 tag, u64 length and the bytes, each exactly once, in this order.
// Little-endian throughout.
constexpr size_t HANDOVER_HEADER_SIZE = 40;
enum handover_section : uint32_t {
    HANDOVER_TOTALS = 0x4c544f54,   // "TOTL": S's own fields, the console budgets
    HANDOVER_SLOTS = 0x544f4c53,    // "SLOT": slots in use with their input and output
    HANDOVER_ROOMS = 0x4d4f4f52,    // "ROOM": rooms in use
    HANDOVER_RELAY = 0x59414c52,    // "RLAY": the relay's words of every slot
    HANDOVER_FIGURES = 0x53474946,  // "FIGS": relay figures of each slot in use
    HANDOVER_LISTS = 0x5453494c,    // "LIST": the ban list and allow-list in force
    HANDOVER_HOST = 0x54534f48,     // "HOST": the host's own bytes
};

// A fingerprint of the layouts the record copies byte for byte (sizes and
// offsets of the slot, room, pace and budget records): two builds that
// differ in them refuse each other even under one format number.
uint64_t handover_fingerprint();

// The sockets of the slots in use, in slot order: the order in which the
// record names them.
std::vector<socket_handle> handover_sockets();

// The record of the server as it stands. Called on the lobby's side with
// S.mutex held and no relay thread running (their effects applied, their
// contexts detached, so their counts are in S's totals). `host` is carried
// as it is.
// `lists_sent`: the generation of the lists a reader already has
// (handover_encode_lists); when they are still the ones in force, the record
// only names them.
constexpr uint64_t HANDOVER_LISTS_NOT_SENT = UINT64_MAX;
std::vector<uint8_t> handover_encode(uint32_t format, const std::vector<uint8_t>& host,
                                     uint64_t lists_sent = HANDOVER_LISTS_NOT_SENT);

// The lists in force travel ahead of the record, while the server still
// serves: a ban list can hold a million entries, whose text takes long to
// write and to read. The record then names them by their generation, or
// carries them itself when they changed in between.
struct handover_lists {
    std::shared_ptr<const mod_list> bans;
    std::shared_ptr<const mod_list> allow;
    bool allow_mode = false;
    uint64_t generation = 0;  // moderation_generation() when they were taken
};
// The lists in force, taken with S.mutex held (they are the lobby's).
handover_lists handover_lists_in_force();
// Their bytes, and the lists read back from them (checked as strictly as a
// record); any thread.
std::vector<uint8_t> handover_encode_lists(const handover_lists& lists);
bool handover_decode_lists(const uint8_t* bytes, size_t n, handover_lists& out, std::string& fault);

// Writes the header's body length and checksum for the bytes behind it: for
// tests and fuzzers that build or change a body.
void handover_seal(std::vector<uint8_t>& record);

// What the reader needs of the record before anything else.
struct handover_header_info {
    uint32_t format;
    uint64_t fingerprint;
    uint64_t body_length;
};
bool handover_peek(const uint8_t* bytes, size_t n, handover_header_info& out);

// Reads a record written under `format` into S, which must be as core_reset
// leaves it (the caller's io installed). `sockets` are the slots' sockets in
// the order of handover_sockets() at the writer. On success the lists are in
// force, the relay's words and figures restored and `host` holds the host's
// section; S.port, tcp_socket and the options are left to the caller. On
// failure S is reset again (with the same io), the sockets are untouched
// (the caller closes them) and `fault` says why.
// `sent`: the lists read ahead of the record, for a record that names them.
bool handover_decode(const uint8_t* bytes, size_t n, uint32_t format,
                     const std::vector<socket_handle>& sockets, std::vector<uint8_t>& host,
                     std::string& fault, const handover_lists* sent = nullptr);
