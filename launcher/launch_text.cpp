// The launcher's text operations. Formatting goes through a small bounded
// writer instead of the C library's wide printf, whose overflow behaviour
// differs between runtimes: here an overlong result is cut and still ends in
// a terminator inside the buffer.
#include "launcher/launch_text.h"

namespace {

// Appends text to a fixed buffer, keeping room for the terminator and
// dropping whatever does not fit.
class bounded_writer {
  public:
    explicit bounded_writer(std::span<char16_t> out) : out_(out) {
        if (!out_.empty()) out_[0] = u'\0';
    }

    void append(const char16_t* text) {
        if (out_.empty()) return;
        while (*text != u'\0' && used_ + 1 < out_.size())
            out_[used_++] = *text++;
        out_[used_] = u'\0';
    }

  private:
    std::span<char16_t> out_;
    size_t used_ = 0;
};

constexpr char16_t TEXT_QUOTE[] = u"\"";

bool is_blank_or_control(char16_t c) {
    return c >= 1 && c <= 32;
}

}  // namespace

bool launch_cut_folder(char16_t* path) {
    char16_t* last = nullptr;
    for (char16_t* p = path; *p != u'\0'; ++p) {
        if (*p == u'\\') last = p;
    }
    if (last == nullptr) return false;
    *last = u'\0';
    return true;
}

void launch_format_game_path(std::span<char16_t> out, const char16_t* folder) {
    bounded_writer w(out);
    w.append(folder);
    w.append(LAUNCH_GAME_FILE);
}

const char16_t* launch_command_tail(const char16_t* raw) {
    if (raw == nullptr) return u"";
    const char16_t* p = raw;
    bool in_quotes = false;
    while (*p > 32 || (in_quotes && *p != u'\0')) {
        if (*p == u'"') in_quotes = !in_quotes;
        ++p;
    }
    while (is_blank_or_control(*p))
        ++p;
    return p;
}

void launch_format_command_line(std::span<char16_t> out, const char16_t* game_path, const char16_t* tail) {
    bounded_writer w(out);
    w.append(TEXT_QUOTE);
    w.append(game_path);
    w.append(TEXT_QUOTE);
    w.append(LAUNCH_PLAY_SWITCH);
    if (*tail == u'\0') return;
    w.append(LAUNCH_TAIL_SEPARATOR);
    w.append(tail);
}
