// The launcher's text operations: the command lines of the examples, the
// tail rules and the bounds of the formatting.
#include "launcher/launch_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// The game path for a launcher at C:\Games\Racer\start.exe.
const std::u16string GAME = u"C:\\Games\\Racer\\Vantrel.exe";

// Runs the tail and the formatting together, as the launcher does. The returned string is built up
// to the terminator, so the unused rest of the buffer is dropped.
std::u16string game_command_line(const char16_t* raw) {
    std::vector<char16_t> out(LAUNCH_BUFFER_CHARS);
    launch_format_command_line(out, GAME.c_str(), launch_command_tail(raw));
    return out.data();
}

struct command_case {
    const char* name;
    const char16_t* raw;
    std::u16string expected_tail;
};

TEST(LaunchText, CommandLineTailAndGameCommandLine) {
    // The program name ends at the first blank outside quotes, not at the closing quote. In the
    // case with x y after the quoted path, x therefore still belongs to the name and the tail is
    // y. Blanks and control characters are dropped only between name and tail; from the tail's
    // first unit on, everything is kept.
    const command_case cases[] = {
        {"no raw command line", nullptr, u""},
        {"empty raw command line", u"", u""},
        {"quoted path alone", u"\"C:\\Games\\Racer\\start.exe\"", u""},
        {"arguments kept as they stand", u"start.exe -w  \"a b\"", u"-w  \"a b\""},
        {"blanks after the name dropped", u"\"C:\\Games\\Racer\\start.exe\"   ", u""},
        {"quoted name runs on to the next blank", u"\"C:\\Games\\Racer\\start.exe\"x y", u"y"},
        {"blank inside quotes belongs to the name", u"\"C:\\My Games\\start.exe\" -a", u"-a"},
        {"tabs and control characters after the name dropped", u"start.exe\t\x01 \x1f-a", u"-a"},
        {"trailing blanks of the tail kept", u"start.exe a b  ", u"a b  "},
        {"quotes in the middle of the name toggle", u"C:\\\"My Games\"\\start.exe b", u"b"},
        {"unclosed quote swallows the rest", u"\"C:\\My Games\\start.exe -a", u""},
        {"blank and quote inside an argument kept", u"start.exe \"x \\\"y\\\"\" z", u"\"x \\\"y\\\"\" z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::u16string(launch_command_tail(c.raw)), c.expected_tail);
        // The blank after --play appears only with a tail, so an empty tail leaves no trailing
        // blank.
        const std::u16string expected_line =
            u"\"" + GAME + u"\" --play" + (c.expected_tail.empty() ? u"" : u" " + c.expected_tail);
        EXPECT_EQ(game_command_line(c.raw), expected_line);
    }
}

TEST(LaunchText, TailPointsIntoTheRawLine) {
    const char16_t raw[] = u"start.exe  -a";
    // The name takes 9 units and the blanks 2, hence 11. Comparing pointers shows that the tail is
    // no copy, so it is valid only as long as the raw line.
    EXPECT_EQ(launch_command_tail(raw), raw + 11);
}

// The backslash itself goes too, so a file in the root of a drive leaves C: alone. Without any
// backslash the result is false and the text stays as it was.
TEST(LaunchText, FolderIsCutAtTheLastBackslash) {
    struct folder_case {
        std::u16string path;
        bool cut;
        std::u16string folder;
    };
    const folder_case cases[] = {
        {u"C:\\Games\\Racer\\start.exe", true, u"C:\\Games\\Racer"},
        {u"C:\\My Games\\start.exe", true, u"C:\\My Games"},
        {u"\\\\server\\share\\start.exe", true, u"\\\\server\\share"},
        {u"C:\\start.exe", true, u"C:"},
        {u"start.exe", false, u"start.exe"},
        {u"", false, u""},
    };
    for (const auto& c : cases) {
        // The cut writes a terminator into the text, so each case works on its own copy. The
        // string's size does not change, which is why the check below reads it through c_str().
        std::u16string buffer = c.path;
        EXPECT_EQ(launch_cut_folder(buffer.data()), c.cut);
        EXPECT_EQ(std::u16string(buffer.c_str()), c.folder);
    }
}

TEST(LaunchText, GamePathIsTheFolderAndTheGameFile) {
    std::vector<char16_t> out(LAUNCH_BUFFER_CHARS);
    launch_format_game_path(out, u"C:\\Games\\Racer");
    EXPECT_EQ(std::u16string(out.data()), GAME);
    launch_format_game_path(out, u"D:\\With Blanks\\x");
    EXPECT_EQ(std::u16string(out.data()), u"D:\\With Blanks\\x\\Vantrel.exe");
}

// A buffer with guard units after its usable part: formatting must cut the
// text, terminate it and leave the guard untouched.
struct guarded_buffer {
    static constexpr size_t GUARD = 16;
    std::vector<char16_t> storage;
    size_t usable;

    // The guard follows the usable part in the same allocation, so a write past the end lands on a
    // # unit and is seen instead of corrupting other memory.
    explicit guarded_buffer(size_t n) : storage(n + GUARD, u'#'), usable(n) {}
    std::span<char16_t> span() { return {storage.data(), usable}; }
    bool guard_intact() const {
        for (size_t i = usable; i < storage.size(); ++i)
            if (storage[i] != u'#') return false;
        return true;
    }
};

TEST(LaunchText, OverlongResultsAreCutAndTerminated) {
    {
        // Eight units hold seven characters and the terminator, so the last letter of the folder
        // is lost before the file name is even reached.
        guarded_buffer b(8);
        launch_format_game_path(b.span(), u"C:\\Games");
        EXPECT_EQ(std::u16string(b.storage.data()), u"C:\\Game");
        EXPECT_TRUE(b.guard_intact());
    }
    {
        guarded_buffer b(8);
        launch_format_command_line(b.span(), u"C:\\G\\Vantrel.exe", u"-a");
        EXPECT_EQ(std::u16string(b.storage.data()), u"\"C:\\G\\V");
        EXPECT_TRUE(b.guard_intact());
    }
    {
        // A full-size tail: the command line fills the buffer to its last unit.
        guarded_buffer b(LAUNCH_BUFFER_CHARS);
        // The tail alone is longer than the buffer, so the cut falls inside it and the front must
        // survive whole. The 10 units beside the game path are two quotes, a blank, the six of
        // --play and the blank before the tail.
        const std::u16string tail(LAUNCH_BUFFER_CHARS, u'a');
        launch_format_command_line(b.span(), GAME.c_str(), tail.c_str());
        const std::u16string result(b.storage.data());
        EXPECT_EQ(result.size(), LAUNCH_BUFFER_CHARS - 1);
        EXPECT_EQ(result.substr(0, GAME.size() + 10), u"\"" + GAME + u"\" --play ");
        EXPECT_TRUE(b.guard_intact());
    }
    {
        // The smallest buffer that can hold a result: its only unit goes to the terminator.
        guarded_buffer b(1);
        launch_format_command_line(b.span(), GAME.c_str(), u"");
        EXPECT_EQ(b.storage[0], u'\0');
        EXPECT_TRUE(b.guard_intact());
    }
    {
        // With no usable unit there is no room even for a terminator, and the guard starts at
        // index 0, so nothing at all may be written.
        guarded_buffer b(0);
        launch_format_game_path(b.span(), u"C:");
        EXPECT_TRUE(b.guard_intact());
    }
}

}  // namespace
