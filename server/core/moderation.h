// The host's hand on the players, as the lobby sees it: the ban list and the
// allow-list that a hello is matched against, and the actions the lobby
// carries out for the admin channel (take a player out, end a room, put a new
// list in force). Part of the I/O-free core: lists arrive built, through the
// admin channel's queue (admin.cpp), and the text of a list file is read and
// written here without touching a file (moderation_text.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state.h"

enum mod_kind : uint8_t { MOD_KEY, MOD_ADDRESS };

// One line of a list: a player key or an IPv4 block, with who put it there,
// when, until when, and why.
struct mod_entry {
    mod_kind kind = MOD_KEY;
    uint64_t key = 0;
    uint32_t first = 0;  // MOD_ADDRESS: the block, host byte order
    uint32_t last = 0;
    uint8_t prefix = 32;
    uint64_t until = 0;  // Unix seconds; 0: for good
    uint64_t at = 0;     // Unix seconds; 0: not known
    std::string by;
    std::string reason;
};

inline bool mod_in_force(const mod_entry& e, uint64_t now_s) {
    return e.until == 0 || e.until > now_s;
}

// A list and its indexes: keys in a hash map, address blocks sorted by their
// first address with each block's nearest enclosing block, so a lookup is
// one hash probe and one binary search (CIDR blocks nest or are apart).
class mod_list {
  public:
    const std::vector<mod_entry>& entries() const { return entries_; }
    // Adds an entry, or replaces the one with the same target; false (and
    // nothing changed) when the list is at MOD_LIST_MAX.
    bool put(const mod_entry& e);
    // Takes out the entry with the same target as `e`; false when none.
    bool remove(const mod_entry& e);
    // The entry with the same target, or null.
    const mod_entry* find_same(const mod_entry& e) const;
    // Drops the entries that ended by now_s; how many.
    size_t remove_ended(uint64_t now_s);
    // The earliest end of an entry in force; 0 when none ends.
    uint64_t next_end() const;
    // An entry in force at now_s for this key or address (host byte order).
    const mod_entry* match(uint64_t key, uint32_t ipv4, uint64_t now_s) const;
    // Takes a whole list at once (a file read), then builds the indexes;
    // the entries must name distinct targets.
    void assign(std::vector<mod_entry> entries);

  private:
    void reindex();
    struct block {
        uint32_t first;
        uint32_t last;
        uint32_t entry;
        int32_t parent;  // index of the nearest enclosing block; -1: none
    };
    std::vector<mod_entry> entries_;
    std::unordered_map<uint64_t, uint32_t> keys_;
    std::vector<block> blocks_;
};

constexpr size_t MOD_LIST_MAX = 1000000;
constexpr size_t MOD_REASON_MAX = 200;
constexpr size_t MOD_BY_MAX = 32;

// ---------------------------------------------------------------- list text

// Reads a list file's text strictly; false with "line N: fault" otherwise.
bool mod_list_parse(std::string_view text, mod_list& out, std::string& fault);
// The text of a list: a header comment, then one entry a line.
std::string mod_list_format(const mod_list& list, std::string_view header);
// One entry's line, without the line break.
std::string mod_entry_line(const mod_entry& e);
// A target as the admin channel and the files write it: "0x…" (or decimal)
// for a key, "A.B.C.D" or "A.B.C.D/N" for an address block.
bool mod_parse_target(std::string_view text, mod_entry& out, std::string& fault);
std::string mod_target_text(const mod_entry& e);
// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ", and back.
std::string mod_time_text(uint64_t unix_s);
bool mod_parse_time(std::string_view text, uint64_t& unix_s);
// A reason or a name cleaned for a list line and the console: hidden
// characters (control, bidirectional, invisible, line separators), bytes that
// are not UTF-8 and, in `by`, ' ', '#' and '=' become spaces or '_'; cut to
// at most `max` bytes between characters.
std::string mod_clean_text(std::string_view text, size_t max, bool single_word);

// ---------------------------------------------------------------- the lobby's side

// Why hellos were refused; read by the metrics at any time, written by the lobby.
struct mod_counters {
    std::atomic<uint64_t> refused_banned{0};
    std::atomic<uint64_t> refused_not_allowed{0};
};
extern mod_counters MOD_COUNTERS;

// Puts lists in force; a null allow-list means every player may say hello.
// The lobby thread (or the host before the start).
// Each returns the list it replaced, so the caller frees it off the lobby.
std::shared_ptr<const mod_list> moderation_set_bans(std::shared_ptr<const mod_list> bans);
std::shared_ptr<const mod_list> moderation_set_allow(std::shared_ptr<const mod_list> allow, bool allow_mode);
// The lists in force (null when none), for the record of a live upgrade.
std::shared_ptr<const mod_list> moderation_bans();
std::shared_ptr<const mod_list> moderation_allow();
bool moderation_allow_mode();
// Changes with every list put in force: the same number, the same lists.
uint64_t moderation_generation();
// Back to no lists (core_reset's companion for tests).
void moderation_reset();

// Called by hello before the identity check: false when the player may not
// say hello (banned, or not on the allow-list in allow-list mode); the
// refusal has then been counted and logged, and `text` is the error text.
bool moderation_admit(const client_slot& slot, uint64_t key, const char* name, const char** text);

// A player the admin channel names: "id:N" (connection id), "0x…" or
// "key:N" (player key), "10.77.X.Y" (virtual address), "name:TEXT" or any
// other text (player name).
enum class mod_find { found, none, ambiguous, bad };
mod_find moderation_find_player(std::string_view target, client_slot*& out);

// A player taken out, for the admin channel's answer.
struct mod_kicked {
    uint64_t id;
    uint64_t key;
    uint64_t room_id;
    char name[NAME_FIELD_SIZE];
};

// The record of a player as it is now.
mod_kicked moderation_player_record(const client_slot& slot);
// Takes the player out of its room as a kick does (it hears 258, its
// room-mates 257, the room passes on or ends as when an owner leaves) and
// closes its connection. Logs "BY kicked NAME (key 0x…) from room N: REASON".
mod_kicked moderation_kick(client_slot& slot, const char* by, const char* reason);
// Kicks every player that the list matches now; what it took out.
std::vector<mod_kicked> moderation_kick_banned(const mod_list& bans, const char* by);
// Ends a room: its members leave as at a kick, the owner last, so the room
// goes as an empty room does. False when there is no such room.
bool moderation_end_room(uint64_t room_id, const char* by, const char* reason, std::vector<mod_kicked>& out);
