// The ban list and allow-list as the lobby matches them (keys, nested and
// disjoint address blocks, ends of temporary bans) and the strict reading of
// their files, line by line.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "moderation.h"

namespace {

// Checks the moderation list from two sides: which entry matches a key or address at a given time,
// and how entries, times and free text are written and read back. Each test builds its own
// mod_list, so none depends on another. This helper parses a target as the list file would and
// sets its end, where 0 means that it has none. Matching is checked against fixed cases and then
// against a plain scan of random blocks; the text tests compare exact output or look for a part of
// the fault message.
mod_entry entry(const char* target, uint64_t until = 0) {
    mod_entry e;
    std::string fault;
    EXPECT_TRUE(mod_parse_target(target, e, fault)) << target << ": " << fault;
    e.until = until;
    return e;
}

// Puts the first part in the top byte, so ip(10, 1, 2, 3) is 0x0A010203 and a block is a plain
// numeric range. The casts come before the shifts because a byte promotes to int, and 192 << 24
// does not fit in one.
uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

TEST(ModerationList, NestedAndSeparateBlocksMatchExactlyTheirAddresses) {
    mod_list l;
    // Given out of order: a block, a smaller one inside it that ends, a
    // separate one after it, a single address, and a key.
    ASSERT_TRUE(l.put(entry("10.1.2.0/24", 100)));
    ASSERT_TRUE(l.put(entry("10.0.0.0/8")));
    ASSERT_TRUE(l.put(entry("11.0.0.0/16")));
    ASSERT_TRUE(l.put(entry("192.168.1.7")));
    ASSERT_TRUE(l.put(entry("0x42")));
    struct match_case {
        uint32_t address;
        uint64_t key;
        uint64_t now;
        const char* expect;  // the target that matches, or null
    };
    const match_case cases[] = {
        {ip(10, 1, 2, 3), 0, 50, "10.1.2.0/24"},  // the innermost block in force
        {ip(10, 1, 2, 3), 0, 150, "10.0.0.0/8"},  // it ended: the enclosing one
        {ip(10, 255, 255, 255), 0, 0, "10.0.0.0/8"},
        {ip(11, 0, 255, 1), 0, 0, "11.0.0.0/16"},
        {ip(11, 1, 0, 0), 0, 0, nullptr},
        {ip(9, 255, 255, 255), 0, 0, nullptr},
        {ip(192, 168, 1, 7), 0, 0, "192.168.1.7"},
        {ip(192, 168, 1, 8), 0, 0, nullptr},
        {ip(1, 1, 1, 1), 0x42, 0, "0x0000000000000042"},
        {ip(1, 1, 1, 1), 0x43, 0, nullptr},
    };
    for (const auto& c : cases) {
        const mod_entry* m = l.match(c.key, c.address, c.now);
        if (!c.expect) {
            EXPECT_EQ(m, nullptr) << std::hex << c.address;
            continue;
        }
        ASSERT_NE(m, nullptr) << std::hex << c.address;
        EXPECT_EQ(mod_target_text(*m), c.expect);
    }
    // Only the /24 has an end; the entries with until 0 must not count as the earliest.
    EXPECT_EQ(l.next_end(), 100u);
    EXPECT_EQ(l.remove_ended(150), 1u);
    // A freshly built entry is enough to remove by: the target decides, not the object.
    EXPECT_TRUE(l.remove(entry("10.0.0.0/8")));
    // Asked at time 0, when the /24 would still be in force, so a null shows that it was really
    // removed and not just passed over as ended.
    EXPECT_EQ(l.match(0, ip(10, 1, 2, 3), 0), nullptr);
}

// Against a linear scan over random nested and overlapping blocks.
TEST(ModerationList, LookupAgreesWithALinearScan) {
    // A fixed seed keeps a failing case repeatable.
    std::mt19937 rng(7);
    mod_list l;
    std::vector<mod_entry> all;
    for (int i = 0; i < 400; ++i) {
        mod_entry e;
        e.kind = MOD_ADDRESS;
        // Prefixes run from 8 to 32, as rng() % 25 gives 0 to 24.
        e.prefix = static_cast<uint8_t>(8 + rng() % 25);
        // Prefix 32 is handled apart because shifting a 32-bit value by 32 is undefined. For
        // prefix 8 the shift gives 0x00FFFFFF, and its inverse 0xFF000000 is the mask.
        uint32_t mask = e.prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> e.prefix);
        e.first = (0x0A000000u | (rng() & 0x00FFFFFFu)) & mask;
        e.last = e.first | ~mask;
        // About half have no end. The rest end from 0 to 99, the same range as the lookup times
        // below, so both ended and running blocks turn up; a drawn 0 again means no end.
        e.until = rng() % 2 ? 0 : rng() % 100;
        // Repeated targets are skipped in both places, so the scan and the list hold the same set.
        if (l.find_same(e)) continue;
        ASSERT_TRUE(l.put(e));
        all.push_back(e);
    }
    for (int i = 0; i < 20000; ++i) {
        uint32_t a = 0x0A000000u | (rng() & 0x00FFFFFFu);
        uint64_t now = rng() % 100;
        bool expect = false;
        for (const auto& e : all)
            expect |= a >= e.first && a <= e.last && mod_in_force(e, now);
        const mod_entry* m = l.match(0, a, now);
        // Only whether something matches has to agree. The check below accepts any covering block
        // in force, not just the innermost, which the fixed cases above test.
        ASSERT_EQ(m != nullptr, expect) << std::hex << a;
        if (m) {
            EXPECT_TRUE(a >= m->first && a <= m->last && mod_in_force(*m, now));
        }
    }
}

TEST(ModerationText, AWrittenListReadsBackTheSame) {
    mod_list l;
    mod_entry e = entry("0x1234abcd", 1800000000);
    e.at = 1700000000;
    e.by = "alice";
    // The # inside the reason must survive: only the first one on the line starts the reason.
    e.reason = "griefing # in room 3";
    ASSERT_TRUE(l.put(e));
    ASSERT_TRUE(l.put(entry("10.20.0.0/16")));
    std::string text = mod_list_format(l, "# header\n");
    EXPECT_NE(
        text.find("key 0x000000001234abcd until=2027-01-15T08:00:00Z at=2023-11-14T22:13:20Z by=alice # "
                  "griefing # in room 3\n"),
        std::string::npos)
        << text;
    mod_list back;
    std::string fault;
    ASSERT_TRUE(mod_list_parse(text, back, fault)) << fault;
    ASSERT_EQ(back.entries().size(), 2u);
    // Comparing the written lines covers the target, times, name and reason at once.
    EXPECT_EQ(mod_entry_line(back.entries()[0]), mod_entry_line(l.entries()[0]));
    EXPECT_EQ(back.entries()[1].last, ip(10, 20, 255, 255));
}

// Outside text reaches the list file and the console as it is cleaned here:
// no control character (C0, DEL, C1), no bidirectional or invisible format
// character, no line separator, no byte that is not UTF-8, and a cut at the
// limit never splits a character.
TEST(ModerationText, CleanTextLeavesNothingHiddenOrBroken) {
    struct clean_case {
        std::string in;
        // A limit in bytes, not characters: two three-byte characters under a limit of 5 leave
        // just the first.
        size_t max;
        bool single_word;
        std::string out;
    };
    // With a limit of 200 this leaves one byte free, too little for the two-byte character after
    // it, so the result stays at 199.
    const std::string a199(199, 'a');
    // Some literals are split because a hex escape swallows every hex digit after it: \x9b
    // followed by 31 would read as one number. A hidden character becomes one space, each invalid
    // byte its own, and a space at the end is dropped. In a single word, spaces, # and = become
    // underscores. In the last case the cut ends the text: the b after the character that did not
    // fit is not pulled forward.
    const clean_case cases[] = {
        {"x\ny\r\tz\x1b[31m", 200, false, "x y  z [31m"},
        {"c1\xc2\x9b"
         "31m",
         200, false, "c1 31m"},
        {"rtl\xe2\x80\xae"
         "txt",
         200, false, "rtl txt"},
        {"ls\xe2\x80\xa8"
         "next",
         200, false, "ls next"},
        {"zw\xe2\x80\x8b"
         "j",
         200, false, "zw j"},
        {"bad\xff\xfe"
         "end",
         200, false, "bad  end"},
        {"lone\xc3", 200, false, "lone"},
        {a199 + "\xc3\xa9\xc3\xa9", 200, false, a199},
        {"caf\xc3\xa9"
         " ok",
         200, false,
         "caf\xc3\xa9"
         " ok"},
        {"\xe6\x97\xa5\xe6\x9c\xac", 5, false, "\xe6\x97\xa5"},
        {"al ice#=\xc2\x85"
         "x",
         32, true, "al_ice___x"},
        {"b\xc3\xa9"
         "b",
         2, true, "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mod_clean_text(c.in, c.max, c.single_word), c.out) << c.in;
}

TEST(ModerationText, FaultsNameTheLine) {
    struct fault_case {
        const char* text;
        // Part of the expected message; some cases leave out the line number.
        const char* fault;
    };
    const fault_case cases[] = {
        {"key 0x1\nkey\n", "line 2: key needs a value"},
        {"\n# c\nban 0x1\n", "line 3: an entry starts with key or address"},
        {"key 10.0.0.1\n", "line 1: \"10.0.0.1\" is not a key"},
        {"address 0x5\n", "line 1: \"0x5\" is not an address"},
        {"address 10.0.0.1/8\n", "line 1: \"10.0.0.1/8\" has host bits set (the block is 10.0.0.0/8)"},
        {"address 10.0.0.0/40\n", "bad prefix length"},
        {"address 256.0.0.0\n", "is not an IPv4 address"},
        {"address 010.0.0.0\n", "is not an IPv4 address"},
        {"key 0x12345678901234567\n", "is not a player key"},
        {"key 0x1 until=tomorrow\n", "line 1: until must be a time"},
        {"key 0x1 until=2026-02-30T00:00:00Z\n", "until must be a time"},
        {"key 0x1 colour=red\n", "unknown field \"colour\""},
        {"key 0x1 by\n", "is not NAME=VALUE"},
        {"key 0x1\nkey 1\n", "line 2: 0x0000000000000001 is listed twice"},
        {"address 1.2.3.0/24\naddress 1.2.3.0/24 # again\n", "line 2: 1.2.3.0/24 is listed twice"},
    };
    for (const auto& c : cases) {
        // A new list for each case, so that a repeat can only come from the case's own text.
        mod_list l;
        std::string fault;
        EXPECT_FALSE(mod_list_parse(c.text, l, fault)) << c.text;
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.text << " gave: " << fault;
    }
}

TEST(ModerationText, TimesRoundTripOverLeapDaysAndCenturies) {
    // 2000 is a leap year, being divisible by 400, while 2100 is not. The first time is 0 seconds,
    // so success has to be read from the return value, not from the number.
    for (const char* t : {"1970-01-01T00:00:00Z", "2000-02-29T23:59:59Z", "2024-02-29T12:00:00Z",
                          "2100-03-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        uint64_t s = 0;
        ASSERT_TRUE(mod_parse_time(t, s)) << t;
        EXPECT_EQ(mod_time_text(s), t);
    }
    uint64_t s = 0;
    // A day that does not exist is refused, not carried over to 1 March.
    EXPECT_FALSE(mod_parse_time("2100-02-29T00:00:00Z", s));
    // The T between date and time is required; a space does not pass.
    EXPECT_FALSE(mod_parse_time("2026-12-21 11:00:00Z", s));
}

}  // namespace
