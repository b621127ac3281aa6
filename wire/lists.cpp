// Attribute lists: the encoding of bin_list and int_list, and the lookups and
// setters the server applies updates with. Lookups take the first entry whose
// key matches, so duplicate keys from the wire are harmless.
#include <cstring>

#include "wire/stream.h"
#include "wire/wire.h"

using namespace wire_detail;

namespace {

// Lookups see the entries in use; a count above the array means all of them.
template <class List>
auto* find_entry(List& list, uint16_t key) {
    size_t n = list.count < list.entries.size() ? list.count : list.entries.size();
    for (size_t i = 0; i < n; ++i) {
        if (list.entries[i].key == key) return &list.entries[i];
    }
    return static_cast<decltype(&list.entries[0])>(nullptr);
}

}  // namespace

uint64_t wire_bin_list_size(const bin_list& list) {
    return measure([&](auto& s) { bin_list_fields(s, list); });
}

uint64_t wire_int_list_size(const int_list& list) {
    return measure([&](auto& s) { int_list_fields(s, list); });
}

void wire_put_bin_list(wire_buf& w, const bin_list& list) {
    put_measured(w, [&](auto& s) { bin_list_fields(s, list); });
}

void wire_put_int_list(wire_buf& w, const int_list& list) {
    put_measured(w, [&](auto& s) { int_list_fields(s, list); });
}

void wire_get_bin_list(wire_buf& r, bin_list& list) {
    std::memset(&list, 0, sizeof list);
    wire_read_stream s{r};
    bin_list_fields(s, list);
}

void wire_get_int_list(wire_buf& r, int_list& list) {
    std::memset(&list, 0, sizeof list);
    wire_read_stream s{r};
    int_list_fields(s, list);
}

const bin_entry* wire_bin_find(const bin_list& list, uint16_t key) {
    return find_entry(list, key);
}

bin_entry* wire_bin_find(bin_list& list, uint16_t key) {
    return find_entry(list, key);
}

const int_entry* wire_int_find(const int_list& list, uint16_t key) {
    return find_entry(list, key);
}

int_entry* wire_int_find(int_list& list, uint16_t key) {
    return find_entry(list, key);
}

int wire_bin_set(bin_list& list, uint16_t key, const void* bytes, uint32_t length) {
    uint32_t n = length < ATTR_VALUE_MAX ? length : ATTR_VALUE_MAX;
    bin_entry* e = find_entry(list, key);
    if (!e) {
        if (list.count >= LIST_MAX_ENTRIES) return -1;
        e = &list.entries[list.count++];
        e->key = key;
    }
    e->len = n;
    e->value.fill(0);
    if (n > 0 && bytes) std::memcpy(e->value.data(), bytes, n);
    return 0;
}

int wire_int_set(int_list& list, uint16_t key, uint32_t value) {
    int_entry* e = find_entry(list, key);
    if (!e) {
        if (list.count >= LIST_MAX_ENTRIES) return -1;
        e = &list.entries[list.count++];
        e->key = key;
    }
    e->value = value;
    return 0;
}
