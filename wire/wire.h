// The protocol's bytes, shared by matchserver and the game clients: buffers
// and primitives, the frame header, message and error constants, attribute
// lists, member and room records, the room search query and the UDP relay
// header. The streams that layouts run over are in wire/stream.h, the layout
// of every message in wire/messages.h.
//
// Decoding uses a sticky error flag: after the first failure every get is a
// no-op that yields 0 or an empty value, so a caller reads all its fields and
// tests `err` once. Writers behave the same way; a writer with `err` set is
// never sent.
//
// C++20 is needed, as for the client library; an older standard stops at the
// check below with that one error instead of many.
#pragma once

#if (defined(_MSVC_LANG) && _MSVC_LANG < 202002L) || (!defined(_MSVC_LANG) && __cplusplus < 202002L)
#error "wire/wire.h needs C++20: compile with -std=c++20 (CMake: set CMAKE_CXX_STANDARD 20)"
#else

#include <array>
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- limits

// Two limits that happen to be one number, set by two rules:
// - WIRE_MAX_PAYLOAD: what a receiver takes in, the payload alone
//   (wire_parse_header, wire_cut_frame).
// - WIRE_MAX_MESSAGE: what a sender can write, the whole message with its
//   header: the largest capacity that doubling from WIRE_FIRST_CAPACITY
//   reaches without passing WIRE_MAX_CAPACITY. A sent payload is thus at most
//   WIRE_MAX_MESSAGE - WIRE_HEADER_SIZE, 12 bytes short of what is accepted.
constexpr uint32_t WIRE_HEADER_SIZE = 12;
constexpr uint32_t WIRE_MAX_PAYLOAD = 0x40000;                               // 262,144
constexpr uint64_t WIRE_MAX_CAPACITY = WIRE_HEADER_SIZE + WIRE_MAX_PAYLOAD;  // a growth never passes it
constexpr uint64_t WIRE_FIRST_CAPACITY = 1024;
constexpr uint64_t WIRE_MAX_MESSAGE = [] {
    uint64_t cap = WIRE_FIRST_CAPACITY;
    while (2 * cap <= WIRE_MAX_CAPACITY)
        cap *= 2;
    return cap;
}();
static_assert(WIRE_MAX_CAPACITY == 0x4000c && WIRE_MAX_MESSAGE == 0x40000);
constexpr uint32_t WIRE_STRING_MAX = 65535;

constexpr int LIST_MAX_ENTRIES = 8;
constexpr uint32_t ATTR_VALUE_MAX = 1024;
constexpr int ROOM_MAX_MEMBERS = 16;
constexpr int NAME_FIELD_SIZE = 17;  // 16 bytes of text and a NUL

// ---------------------------------------------------------------- message types

// Requests (client to server) and their replies share the range 1..28.
constexpr uint16_t MSG_HELLO = 1;
constexpr uint16_t MSG_HELLO_REPLY = 2;
constexpr uint16_t MSG_OK = 3;
constexpr uint16_t MSG_ERROR = 4;
constexpr uint16_t MSG_WORLD_SUMMARY_REQUEST = 5;
constexpr uint16_t MSG_WORLD_SUMMARY = 6;
constexpr uint16_t MSG_CREATE_ROOM = 7;
constexpr uint16_t MSG_JOIN_ROOM = 8;
constexpr uint16_t MSG_ROOM_REPLY = 9;
constexpr uint16_t MSG_LEAVE_ROOM = 10;
constexpr uint16_t MSG_SEARCH_ROOMS = 11;
constexpr uint16_t MSG_ROOM_LIST = 12;
constexpr uint16_t MSG_GET_ROOMS = 13;
constexpr uint16_t MSG_GET_ROOM = 14;
constexpr uint16_t MSG_GET_MEMBER = 15;
constexpr uint16_t MSG_MEMBER_REPLY = 16;
constexpr uint16_t MSG_UPDATE_ROOM = 17;
constexpr uint16_t MSG_UPDATE_ROOM_SEARCH = 18;
constexpr uint16_t MSG_UPDATE_MEMBER = 19;
constexpr uint16_t MSG_SET_ROOM_PARAMS = 20;
constexpr uint16_t MSG_KICK_MEMBER = 21;
constexpr uint16_t MSG_SEND_ROOM_DATA = 22;
constexpr uint16_t MSG_LATENCY_UPDATE = 23;
constexpr uint16_t MSG_LATENCY_REPLY = 24;
constexpr uint16_t MSG_SET_PLAYER_ATTRIBUTES = 25;
constexpr uint16_t MSG_SET_GAME_PORT = 28;
constexpr uint16_t MSG_REQUEST_LAST = 28;

// Events (server to client), always with request_id 0.
constexpr uint16_t MSG_MEMBER_JOINED = 256;
constexpr uint16_t MSG_MEMBER_LEFT = 257;
constexpr uint16_t MSG_REMOVED_FROM_ROOM = 258;
constexpr uint16_t MSG_ROOM_DESTROYED = 259;
constexpr uint16_t MSG_OWNER_CHANGED = 260;
constexpr uint16_t MSG_ROOM_UPDATED = 261;
constexpr uint16_t MSG_MEMBER_UPDATED = 262;
constexpr uint16_t MSG_ROOM_DATA = 263;
constexpr uint16_t MSG_SIGNALING = 264;

// ---------------------------------------------------------------- error codes

// A request that cannot be read or is not allowed at that point.
constexpr uint32_t ERR_BAD_REQUEST = 0x80550C03;
// Refusals caused by the state of rooms and players.
constexpr uint32_t ERR_IN_USE = 0x80550D01;     // name already in use, no room left
constexpr uint32_t ERR_ROOM_FULL = 0x80550D08;  // room full, room closed
constexpr uint32_t ERR_WRONG_PASSWORD = 0x80550D09;
constexpr uint32_t ERR_NOT_IN_ROOM = 0x80550D0B;
constexpr uint32_t ERR_NO_SUCH_ROOM = 0x80550D0C;
constexpr uint32_t ERR_ALREADY_IN_ROOM = 0x80550D0E;
constexpr uint32_t ERR_NO_SUCH_MEMBER = 0x80550D11;
constexpr uint32_t ERR_NOT_OWNER = 0x80550D14;

// ---------------------------------------------------------------- flags, reasons and modes

constexpr uint32_t ROOM_FLAG_HANDOVER = 0x80000000;  // owner leaves: ownership passes on
constexpr uint32_t ROOM_FLAG_CLOSED = 0x40000000;    // joins are refused
constexpr uint32_t ROOM_FLAG_FULL = 0x20000000;      // kept by the server: member_count >= slots

constexpr uint32_t MEMBER_FLAG_OWNER = 0x80000000;

constexpr uint8_t LEAVE_REQUESTED = 1;
constexpr uint8_t LEAVE_KICKED = 2;
constexpr uint8_t LEAVE_SERVER_STOP = 4;
constexpr uint8_t LEAVE_CONNECTION_LOST = 5;

// The `mode` of send_room_data: who in the room receives the data.
constexpr uint8_t ROOM_DATA_TO_ALL = 1;         // every other member
constexpr uint8_t ROOM_DATA_TO_LISTED = 2;      // the member ids in `targets`
constexpr uint8_t ROOM_DATA_TO_LISTED_TOO = 3;  // the same as 2
constexpr uint8_t ROOM_DATA_TO_TEAM = 4;        // the members whose team is the first target

// ---------------------------------------------------------------- buffers and primitives

// One record serves as writer (owns a growable buffer) or reader (borrows bytes).
struct wire_buf {
    uint8_t* data;
    uint64_t len;
    uint64_t cap;
    uint64_t pos;
    uint32_t err;
    uint32_t owned;
};

void wire_writer_init(wire_buf& w);
void wire_reader_init(wire_buf& r, const void* bytes, uint64_t n);
void wire_free(wire_buf& b);

void wire_put_bytes(wire_buf& w, const void* src, uint64_t n);
void wire_put_u8(wire_buf& w, uint8_t v);
void wire_put_u16(wire_buf& w, uint16_t v);
void wire_put_u32(wire_buf& w, uint32_t v);
void wire_put_u64(wire_buf& w, uint64_t v);
void wire_put_blob(wire_buf& w, const void* src, uint32_t n);
void wire_put_string(wire_buf& w, const char* text);

int wire_get_bytes(wire_buf& r, void* dst, uint64_t n);
uint8_t wire_get_u8(wire_buf& r);
uint16_t wire_get_u16(wire_buf& r);
uint32_t wire_get_u32(wire_buf& r);
uint64_t wire_get_u64(wire_buf& r);
uint32_t wire_get_blob(wire_buf& r, void* dst, uint32_t capacity);
void wire_get_string(wire_buf& r, char* dst, uint64_t capacity);

// Frame header: u32 payload length, u16 type, u16 reserved, u32 request_id.
void wire_begin(wire_buf& w, uint16_t type, uint32_t request_id);
void wire_finish(wire_buf& w);
// Returns the payload length, or -1 when it is above WIRE_MAX_PAYLOAD.
int64_t wire_parse_header(const uint8_t* bytes, uint16_t* type, uint32_t* request_id);

// One frame at the front of a byte stream.
struct wire_frame {
    uint16_t type;
    uint32_t request_id;
    const uint8_t* payload;
    uint32_t payload_len;
    uint64_t size;  // header and payload
};

// Cuts the frame at the front of bytes[0, n): 1 when it is there whole, 0
// when more bytes are needed, -1 when its header announces a payload above
// WIRE_MAX_PAYLOAD (the stream cannot go on). Once the header is there and
// within the limit, `f` is filled, so a 0 also says how large the frame is.
int wire_cut_frame(const uint8_t* bytes, uint64_t n, wire_frame& f);

// ---------------------------------------------------------------- attribute lists

struct bin_entry {
    uint16_t key;
    uint32_t len;
    std::array<uint8_t, ATTR_VALUE_MAX> value;
};

struct bin_list {
    uint16_t count;
    std::array<bin_entry, LIST_MAX_ENTRIES> entries;
};

struct int_entry {
    uint16_t key;
    uint32_t value;
};

struct int_list {
    uint16_t count;
    std::array<int_entry, LIST_MAX_ENTRIES> entries;
};

void wire_put_bin_list(wire_buf& w, const bin_list& list);
void wire_get_bin_list(wire_buf& r, bin_list& list);
void wire_put_int_list(wire_buf& w, const int_list& list);
void wire_get_int_list(wire_buf& r, int_list& list);
// Bytes that the puts above write for this list.
uint64_t wire_bin_list_size(const bin_list& list);
uint64_t wire_int_list_size(const int_list& list);

const bin_entry* wire_bin_find(const bin_list& list, uint16_t key);
bin_entry* wire_bin_find(bin_list& list, uint16_t key);
int wire_bin_set(bin_list& list, uint16_t key, const void* bytes, uint32_t length);
const int_entry* wire_int_find(const int_list& list, uint16_t key);
int_entry* wire_int_find(int_list& list, uint16_t key);
int wire_int_set(int_list& list, uint16_t key, uint32_t value);

// ---------------------------------------------------------------- member and room records

struct member_info {
    uint16_t member_id;
    uint16_t virtual_address;
    uint16_t game_port;
    uint8_t team;
    uint8_t member_marker;
    uint32_t member_flags;
    uint32_t player_kind;
    uint32_t latency;
    uint64_t player_key;
    uint64_t join_time;
    char name[NAME_FIELD_SIZE];
    bin_list member_attrs;
};

struct room_info {
    uint16_t room_marker;
    uint16_t owner_id;
    uint16_t self_id;
    uint16_t member_count;
    uint32_t world;
    uint32_t slots;
    uint32_t flags;
    uint64_t creator_value;
    uint64_t room_id;
    uint64_t room_value;
    uint64_t member_mask;
    uint64_t password;
    uint8_t has_password;
    uint8_t param1;
    uint8_t param2;
    uint16_t param3;
    bin_list room_attrs;
    bin_list extra_attrs;
    bin_list search_attrs;
    int_list search_ints;
    std::array<member_info, ROOM_MAX_MEMBERS> members;
};

// What a create_room request (7) carries, as its senders fill it: the new
// room's own fields, then the creator's member attributes. The server reads
// the request straight into the new room instead (see wire_msg::create_room).
struct create_room_params {
    uint32_t world = 1;
    uint32_t slots = 4;
    uint32_t flags = 0;
    uint64_t creator_value = 0;
    uint8_t has_password = 0;
    uint64_t password = 0;
    uint64_t room_value = 0;
    uint8_t param1 = 0;
    uint8_t param2 = 0;
    uint16_t param3 = 0;
    bin_list room_attrs{};
    bin_list extra_attrs{};
    bin_list search_attrs{};
    int_list search_ints{};
    bin_list member_attrs{};
};

void wire_put_member(wire_buf& w, const member_info& m);
void wire_get_member(wire_buf& r, member_info& m);
void wire_put_room(wire_buf& w, const room_info& room);
void wire_get_room(wire_buf& r, room_info& room);

// The form in which the server sends a stored room: encoded as wire_put_room
// would encode a copy whose self_id is `self_id` and whose password is 0,
// without making that copy.
void wire_put_room_copy(wire_buf& w, const room_info& room, uint16_t self_id);

// Bytes that wire_put_member and wire_put_room (or wire_put_room_copy) write.
uint64_t wire_member_size(const member_info& m);
uint64_t wire_room_size(const room_info& room);

// ---------------------------------------------------------------- room search

struct int_filter {
    uint8_t op;
    uint16_t key;
    uint32_t value;
};

struct bin_filter {
    uint8_t op;
    uint16_t key;
    uint32_t len;
    std::array<uint8_t, ATTR_VALUE_MAX> value;
};

constexpr uint8_t SEARCH_OP_EQ = 1;
constexpr uint8_t SEARCH_OP_NE = 2;
constexpr uint8_t SEARCH_OP_LT = 3;
constexpr uint8_t SEARCH_OP_LE = 4;
constexpr uint8_t SEARCH_OP_GT = 5;
constexpr uint8_t SEARCH_OP_GE = 6;

struct room_search {
    uint32_t world;
    uint32_t start;
    uint32_t max_results;
    uint32_t flags_mask;
    uint32_t flags_value;
    uint16_t int_filter_count;
    uint16_t bin_filter_count;
    std::array<int_filter, LIST_MAX_ENTRIES> int_filters;
    std::array<bin_filter, LIST_MAX_ENTRIES> bin_filters;
};

void wire_put_search(wire_buf& w, const room_search& query);
void wire_get_search(wire_buf& r, room_search& query);
uint64_t wire_search_size(const room_search& query);  // bytes that wire_put_search writes
// 1 when the room passes every condition of the query, 0 otherwise. On the
// search path for every room in use: it allocates nothing and stops at the
// first condition that fails. Filter counts above LIST_MAX_ENTRIES count as
// that many, and operators outside 1 to 6 hold for every value.
int wire_room_matches(const room_info& room, const room_search& query);

// ---------------------------------------------------------------- relay header

constexpr uint16_t RELAY_MAGIC = 0x5256;
constexpr uint8_t RELAY_VERSION = 1;
constexpr uint32_t RELAY_HEADER_SIZE = 16;
constexpr uint8_t RELAY_DATA = 0;
constexpr uint8_t RELAY_REGISTER = 1;

struct relay_header {
    uint16_t magic;
    uint16_t src_address;
    uint16_t dst_address;
    uint16_t aux1;
    uint32_t aux2;
    uint16_t aux3;
    uint8_t kind;
    uint8_t version;
};
static_assert(sizeof(relay_header) == RELAY_HEADER_SIZE, "relay_header has no gaps");

void wire_relay_pack(uint8_t* dst, const relay_header& h);
// 1 when magic and version are valid, 0 otherwise; `h` is filled whenever
// at least 16 bytes are given and left untouched otherwise.
int wire_relay_unpack(const uint8_t* src, uint64_t length, relay_header& h);

// ---------------------------------------------------------------- text shown to people

// Length of the well-formed UTF-8 sequence at p (shortest form, no
// surrogates, at most U+10FFFF) with its code point; 0 when there is none.
size_t wire_utf8_decode(const uint8_t* p, size_t n, uint32_t& cp);
// Control characters (C0, DEL, C1), bidirectional and other invisible format
// characters, line and paragraph separators: never shown raw.
bool wire_is_hidden_code_point(uint32_t cp);
// wire_escape_text also doubles backslashes, so the text can be read back.
constexpr unsigned WIRE_ESCAPE_BACKSLASH = 1;
// Makes outside text safe for a terminal or a log: bytes that are not UTF-8
// and hidden one-byte characters become \xNN, other hidden characters
// \u{...}; the rest stays as it is. Reads n bytes (a NUL is \x00), writes
// at most cap - 1 characters and a NUL; returns the length written.
size_t wire_escape_text(const char* in, size_t n, char* out, size_t cap, unsigned flags = 0);
// wire_escape_json also escapes <, > and &, so the text never reads as markup
// in whatever page it lands.
constexpr unsigned WIRE_ESCAPE_MARKUP = 2;
// The inside of a JSON string (no quotes) for outside text: quotes and
// backslashes escaped, every character that wire_escape_text escapes as
// \uXXXX (surrogate pairs above the first plane), a byte that is not UTF-8
// as \ufffd. Same output contract as wire_escape_text; at most 6 characters
// a byte.
size_t wire_escape_json(const char* in, size_t n, char* out, size_t cap, unsigned flags = 0);

#endif  // C++20
