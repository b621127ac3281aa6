// Fuzzes the reading of a ban list or allow-list file, which a host edits by
// hand: a text that reads writes back to a text that reads to the same
// entries, written as UTF-8 with nothing hidden, and every entry matches its
// own key or first address.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "moderation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    mod_list list;
    std::string fault;
    if (!mod_list_parse(text, list, fault)) {
        FUZZ_CHECK(!fault.empty() && fault.rfind("line ", 0) == 0);
        return 0;
    }
    std::string written = mod_list_format(list, "# again\n");
    // What is written is UTF-8 with nothing hidden in it but its line ends.
    for (size_t at = 0; at < written.size();) {
        uint32_t cp = 0;
        size_t len =
            wire_utf8_decode(reinterpret_cast<const uint8_t*>(written.data()) + at, written.size() - at, cp);
        FUZZ_CHECK(len != 0 && (cp == '\n' || !wire_is_hidden_code_point(cp)));
        at += len ? len : 1;
    }
    mod_list again;
    FUZZ_CHECK(mod_list_parse(written, again, fault));
    FUZZ_CHECK(again.entries().size() == list.entries().size());
    for (size_t i = 0; i < list.entries().size(); ++i) {
        const mod_entry& e = list.entries()[i];
        FUZZ_CHECK(mod_entry_line(e) == mod_entry_line(again.entries()[i]));
        uint64_t key = e.kind == MOD_KEY ? e.key : ~uint64_t{0};
        uint32_t address = e.kind == MOD_ADDRESS ? e.first : 0;
        // Some entry in force matches: this one, or another for the same player.
        if (mod_in_force(e, 0)) FUZZ_CHECK(list.match(key, address, 0) != nullptr);
    }
    return 0;
}
