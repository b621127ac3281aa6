// Reads the tables of docs/protocol.md and walks bytes with its layout tables.
// A table is named by an HTML comment `<!-- table NAME -->` on the line before
// it. Walking the bytes an encoder produced with the table of that message or
// record names every field, checks each offset the table states, and fails
// where table and bytes disagree. The example generator and the documentation
// check share this reader, so the reference has one reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct doc_table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    int line = 0;  // line number of the header row, from 1

    // Index of the column whose header is `name` (case-insensitive), or -1.
    int column(const std::string& name) const;
};

struct protocol_doc {
    std::vector<std::string> lines;
    std::map<std::string, doc_table> tables;

    const doc_table* table(const std::string& name) const;
};

// Empty string on success, else what went wrong.
std::string read_protocol_doc(const std::string& path, protocol_doc& doc);

// The text of a cell without its backticks; the name of a field is its first
// backticked word when it has one, the whole text otherwise.
std::string cell_text(const std::string& cell);
std::string field_name(const std::string& cell);

// One line of a walk: a field with its bytes, or the title of a record, list
// or repetition (`heading`, no bytes of its own).
struct walked_field {
    int depth = 0;
    bool heading = false;
    std::string name;
    std::string label;
    std::string type;   // u8 u16 u32 u64 string blob bytes, or the record's name
    size_t offset = 0;  // from the first byte walked
    size_t size = 0;
    uint64_t value =
        0;  // integers; the byte count of strings, blobs, bytes and records; a repetition's count
};

struct walk_result {
    std::vector<walked_field> fields;
    size_t consumed = 0;
    std::string error;  // empty when the table reads the bytes

    // The first field at depth 0 with this name, or null.
    const walked_field* top(const std::string& name) const;
};

// Walks bytes[0, n) with the layout table `layout`; the bytes need not all be
// consumed (the caller compares `consumed` with what it expects).
walk_result walk_layout(const protocol_doc& doc, const std::string& layout, const uint8_t* bytes, size_t n);
