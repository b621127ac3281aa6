// The launcher's whole run over a fake platform: what it hands CreateProcessW,
// when it shows its message box, and which exit code it ends with.
#include "launcher/launch_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launch_text.h"

namespace {

// What the fake platform is told to do, and what the run asked of it.
struct fake_windows {
    // The defaults describe a run that succeeds, so a test sets only what should differ.
    std::u16string module_path = u"C:\\Games\\Racer\\start.exe";
    // Any other value is returned instead of the copied length, which lets a test report a
    // truncated path without building one that long.
    uint32_t module_result = 0;  // 0: the length of module_path
    bool module_fails = false;
    int create_result = 1;
    bool exit_code_readable = true;
    uint32_t game_exit_code = 0;

    // One entry per fake call, in order, so a test can compare the whole sequence, including calls
    // that must not happen.
    std::vector<std::string> calls;
    uint32_t module_size = 0;
    std::u16string application_name;
    std::u16string command_line;
    std::u16string current_directory;
    // This starts as the opposite of what the tests expect, as do the 0xFFFF values below, so a
    // field that was never recorded cannot pass for a correct argument.
    bool inherit_handles = true;
    uint32_t creation_flags = 0xFFFF;
    std::vector<void*> closed;
    void* waited = nullptr;
    uint32_t wait_milliseconds = 0;
    std::u16string box_text;
    std::u16string box_caption;
    uint32_t box_type = 0xFFFF;
};

// The platform table holds plain function pointers with no context argument, so the fakes share
// their state through this global.
fake_windows fake;
// Only the addresses of these two matter: they serve as distinct handles that the tests can
// recognise.
int process_token;
int thread_token;

uint32_t fake_get_module_file_name(char16_t* file_name, uint32_t size) {
    fake.calls.push_back("GetModuleFileNameW");
    fake.module_size = size;
    if (fake.module_fails) return 0;
    // Like the real call, this keeps one unit for the terminator and cuts a longer path. The size
    // must be at least 1, as 0 would wrap around in the subtraction.
    const size_t n = std::min<size_t>(fake.module_path.size(), size - 1);
    fake.module_path.copy(file_name, n);
    file_name[n] = u'\0';
    return fake.module_result != 0 ? fake.module_result : static_cast<uint32_t>(n);
}

int fake_create_process(const char16_t* application_name, char16_t* command_line, bool inherit_handles,
                        uint32_t creation_flags, const char16_t* current_directory,
                        launch_process_info* info) {
    fake.calls.push_back("CreateProcessW");
    // The texts are copied into strings, so the tests can read them after the run's own buffers
    // are gone. All three pointers must be non-null here.
    fake.application_name = application_name;
    fake.command_line = command_line;
    fake.current_directory = current_directory;
    fake.inherit_handles = inherit_handles;
    fake.creation_flags = creation_flags;
    // A failed start records its arguments but leaves the handles unset, as there is no process to
    // wait for or close.
    if (fake.create_result == 0) return 0;
    info->process = &process_token;
    info->thread = &thread_token;
    return fake.create_result;
}

int fake_close_handle(void* handle) {
    // Any handle but the thread's is logged as the process, so tests that care which pointer came
    // in compare the closed list.
    fake.calls.push_back(handle == &thread_token ? "CloseHandle(thread)" : "CloseHandle(process)");
    fake.closed.push_back(handle);
    return 1;
}

uint32_t fake_wait_for_single_object(void* handle, uint32_t milliseconds) {
    fake.calls.push_back("WaitForSingleObject");
    fake.waited = handle;
    fake.wait_milliseconds = milliseconds;
    // 0 is WAIT_OBJECT_0: the game has ended by the time the wait returns.
    return 0;
}

int fake_get_exit_code_process(void* process, uint32_t* exit_code) {
    fake.calls.push_back("GetExitCodeProcess");
    EXPECT_EQ(process, &process_token);
    // Failure leaves the caller's variable untouched, so the run's result then depends on its own
    // fallback.
    if (!fake.exit_code_readable) return 0;
    *exit_code = fake.game_exit_code;
    return 1;
}

int fake_message_box(const char16_t* text, const char16_t* caption, uint32_t type) {
    fake.calls.push_back("MessageBoxW");
    fake.box_text = text;
    fake.box_caption = caption;
    fake.box_type = type;
    return 1;
}

class LaunchRun : public ::testing::Test {
  protected:
    // Replaces the whole fake, settings and records alike. Tests that run several cases call it
    // again between them, otherwise calls would pile up and earlier settings would leak into the
    // next case.
    void SetUp() override { fake = fake_windows{}; }

    uint32_t run(const char16_t* raw_command_line) {
        // The members are filled by position, so this order must match the declaration of
        // launch_platform.
        const launch_platform platform{
            raw_command_line,  fake_get_module_file_name,   fake_create_process,
            fake_close_handle, fake_wait_for_single_object, fake_get_exit_code_process,
            fake_message_box};
        return launch_run(platform);
    }
};

TEST_F(LaunchRun, StartsTheGameBesideItselfAndPassesItsExitCodeOn) {
    fake.game_exit_code = 3;
    EXPECT_EQ(run(u"\"C:\\Games\\Racer\\start.exe\" -w  \"a b\""), 3u);

    EXPECT_EQ(fake.module_size, LAUNCH_BUFFER_CHARS);
    EXPECT_EQ(fake.application_name, u"C:\\Games\\Racer\\Vantrel.exe");
    EXPECT_EQ(fake.command_line, u"\"C:\\Games\\Racer\\Vantrel.exe\" --play -w  \"a b\"");
    EXPECT_EQ(fake.current_directory, u"C:\\Games\\Racer");
    EXPECT_FALSE(fake.inherit_handles);
    EXPECT_EQ(fake.creation_flags, 0u);
    EXPECT_EQ(fake.waited, &process_token);
    EXPECT_EQ(fake.wait_milliseconds, LAUNCH_WAIT_INFINITE);
    // The thread handle is not needed and goes before the wait. The process handle must stay open
    // until the exit code has been read, so it is closed last.
    const std::vector<std::string> order = {"GetModuleFileNameW",  "CreateProcessW",
                                            "CloseHandle(thread)", "WaitForSingleObject",
                                            "GetExitCodeProcess",  "CloseHandle(process)"};
    EXPECT_EQ(fake.calls, order);
}

TEST_F(LaunchRun, GameExitCodesPassThroughWhole) {
    // 259 is also STILL_ACTIVE in Win32, and the last two have the top bit set. None may be
    // reinterpreted or narrowed on the way out.
    for (const uint32_t code : {0u, 1u, 3u, 259u, 0xC0000005u, 0xFFFFFFFFu}) {
        SetUp();
        fake.game_exit_code = code;
        EXPECT_EQ(run(u"start.exe"), code);
    }
}

TEST_F(LaunchRun, WithoutArgumentsTheGameGetsOnlyTheSwitch) {
    EXPECT_EQ(run(u"\"C:\\Games\\Racer\\start.exe\"   "), 0u);
    EXPECT_EQ(fake.command_line, u"\"C:\\Games\\Racer\\Vantrel.exe\" --play");
    SetUp();
    EXPECT_EQ(run(nullptr), 0u);
    EXPECT_EQ(fake.command_line, u"\"C:\\Games\\Racer\\Vantrel.exe\" --play");
}

// The quotes belong to the command line alone: the application name and the current directory are
// passed bare, blanks included.
TEST_F(LaunchRun, FolderWithBlanksIsQuotedAndGivenWhole) {
    fake.module_path = u"D:\\My Games\\Racer X\\start.exe";
    run(u"\"D:\\My Games\\Racer X\\start.exe\" y");
    EXPECT_EQ(fake.application_name, u"D:\\My Games\\Racer X\\Vantrel.exe");
    EXPECT_EQ(fake.command_line, u"\"D:\\My Games\\Racer X\\Vantrel.exe\" --play y");
    EXPECT_EQ(fake.current_directory, u"D:\\My Games\\Racer X");
}

TEST_F(LaunchRun, UnreadableOwnPathEndsWithOneAndNoMessage) {
    struct path_case {
        const char* name;
        bool fails;
        uint32_t result;
        std::u16string path;
    };
    // A result of 0 keeps the fake's real length. A result equal to the buffer size is how
    // GetModuleFileNameW reports a cut path, so it has to count as failure although the text looks
    // usable.
    const path_case cases[] = {
        {"call fails", true, 0, u"C:\\x\\start.exe"},
        {"path cut at the buffer size", false, static_cast<uint32_t>(LAUNCH_BUFFER_CHARS),
         u"C:\\x\\start.exe"},
        {"more than the buffer size", false, static_cast<uint32_t>(LAUNCH_BUFFER_CHARS) + 1,
         u"C:\\x\\start.exe"},
        {"no backslash to cut at", false, 0, u"start.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fake.module_fails = c.fails;
        fake.module_result = c.result;
        fake.module_path = c.path;
        EXPECT_EQ(run(u"start.exe"), 1u);
        // The run must stop at the first call: no process is started and no box is shown.
        EXPECT_EQ(fake.calls, std::vector<std::string>{"GetModuleFileNameW"});
    }
}

TEST_F(LaunchRun, LongestPathThatFitsStillStartsTheGame) {
    // Three units of prefix and LAUNCH_BUFFER_CHARS - 4 letters make LAUNCH_BUFFER_CHARS - 1
    // units, which leaves exactly one for the terminator. The returned length is therefore one
    // below the value that means truncation.
    fake.module_path = u"C:\\" + std::u16string(LAUNCH_BUFFER_CHARS - 4, u'a');
    EXPECT_EQ(run(u"start.exe"), 0u);
    EXPECT_EQ(fake.current_directory, u"C:");
}

TEST_F(LaunchRun, FailedStartShowsOneMessageBoxThenEndsWithOne) {
    fake.create_result = 0;
    EXPECT_EQ(run(u"start.exe -a"), 1u);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"GetModuleFileNameW", "CreateProcessW", "MessageBoxW"}));
    EXPECT_EQ(fake.box_text, u"Vantrel.exe was not found next to this file.");
    EXPECT_EQ(fake.box_caption, u"Vantrel");
    EXPECT_EQ(fake.box_type, LAUNCH_MB_OK | LAUNCH_MB_ICONERROR);
    // The literal pins the number itself, which the line above would not notice if the constants
    // were wrong.
    EXPECT_EQ(fake.box_type, 0x10u);
    EXPECT_TRUE(fake.closed.empty());
}

TEST_F(LaunchRun, UnreadableGameExitCodeEndsWithZero) {
    fake.exit_code_readable = false;
    // A non-zero code that must not surface: the fake withholds it, and the run ends with 0. Both
    // handles are still closed.
    fake.game_exit_code = 7;
    EXPECT_EQ(run(u"start.exe"), 0u);
    EXPECT_EQ(fake.closed, (std::vector<void*>{&thread_token, &process_token}));
}

}  // namespace
