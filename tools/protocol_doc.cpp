// The reader of docs/protocol.md's named tables and the walker that reads
// bytes with a layout table. Layout rows are Offset | Type | Field [| ...]:
//   Offset  a number (checked against the bytes), "then" or an expression with
//           a length in it (not checked), "A + B·i" (row of a group repeated
//           once per entry, checked), "then, X times" (first row of a group
//           repeated X times; its further rows have an empty Offset)
//   Type    u8 u16 u32 u64 string blob, "N bytes", "bytes" (the rest), the name
//           of another table (a record), or "X × T" (T repeated X times)
#include "protocol_doc.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

// Strips spaces and tabs only; a string made of nothing else comes back empty.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Cuts one table line into trimmed cells, so "| a | b |" gives "a" and "b". Empty cells are kept,
// so that later cells stay under their header. A line that does not start with a bar gives no
// cells at all, which is how read_protocol_doc finds the end of a table.
std::vector<std::string> split_row(const std::string& line) {
    std::vector<std::string> cells;
    std::string t = trim(line);
    if (t.size() < 2 || t.front() != '|') return cells;
    t = t.substr(1);
    // The closing bar is optional. Left in place, it would add an empty cell at the end of the
    // row.
    if (!t.empty() && t.back() == '|') t.pop_back();
    std::string cell;
    for (char c : t) {
        if (c == '|') {
            cells.push_back(trim(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    cells.push_back(trim(cell));
    return cells;
}

// True for the dashes-and-colons row under a header. A line that is not a table row has no cells
// and must give false, hence the last test.
bool is_separator(const std::vector<std::string>& cells) {
    for (const auto& c : cells)
        if (c.empty() || c.find_first_not_of("-: ") != std::string::npos) return false;
    return !cells.empty();
}

// Reads a cell that is a number and nothing else: "1,024" gives 1024, and base 0 also admits 0x.
// "12 bytes" is refused because stoull stops after two characters, but v has been overwritten by
// then, so use v only when this returns true.
bool parse_number(const std::string& s, uint64_t& v) {
    if (s.empty()) return false;
    std::string digits;
    for (char c : s)
        if (c != ',') digits += c;
    size_t used = 0;
    // stoull throws when there are no digits, as for "then", and when the number does not fit;
    // both just mean that the cell is not a number.
    try {
        v = std::stoull(digits, &used, 0);
    } catch (...) {
        return false;
    }
    return used == digits.size();
}

// "A + B·i" (the middle dot in UTF-8) or "B·i".
bool parse_group_offset(const std::string& s, uint64_t& a, uint64_t& b) {
    static const std::string DOT = "\xC2\xB7i";
    size_t dot = s.find(DOT);
    // The dot and i must end the cell. "4 + 6·i" then leaves "4 + 6" to split into a = 4 and b =
    // 6, while "6·i" keeps a at 0.
    if (dot == std::string::npos || dot + DOT.size() != s.size()) return false;
    std::string left = trim(s.substr(0, dot));
    size_t plus = left.find('+');
    a = 0;
    if (plus != std::string::npos) {
        if (!parse_number(trim(left.substr(0, plus)), a)) return false;
        left = trim(left.substr(plus + 1));
    }
    return parse_number(left, b);
}

// One table row as the walker needs it. The type has lost its backticks so that it compares
// directly with type and table names; the field keeps them because field_name looks for them.
struct layout_row {
    std::string offset;
    std::string type;
    std::string field;
};

// Walks the bytes by mutual recursion: layout turns a table into rows, walk_rows and walk_group
// step through them, and field reads one value or calls layout again for a record. A false return
// means that the error is set, and each level passes it straight up.
class walker {
  public:
    walker(const protocol_doc& doc, const uint8_t* p, size_t n, walk_result& out)
        : doc_(doc), p_(p), n_(n), out_(out) {}

    bool layout(const std::string& name, int depth) {
        const doc_table* t = doc_.table(name);
        if (!t) return fail("no table named " + name);
        int oc = t->column("offset"), tc = t->column("type"), fc = t->column("field");
        if (tc < 0 || fc < 0) return fail("table " + name + " has no Type or Field column");
        std::vector<layout_row> rows;
        for (const auto& r : t->rows) {
            // A missing Offset column or a short row reads as an empty cell. An empty offset is
            // not checked, so a table may leave that column out.
            auto at = [&](int c) { return c >= 0 && c < static_cast<int>(r.size()) ? r[c] : std::string(); };
            rows.push_back({at(oc), cell_text(at(tc)), at(fc)});
        }
        return walk_rows(name, rows, depth);
    }

    size_t position() const { return pos_; }

  private:
    bool fail(const std::string& what) {
        // The first message stays. Returning false lets a caller report and give up in one
        // statement.
        if (out_.error.empty()) out_.error = what;
        return false;
    }

    bool walk_rows(const std::string& table, const std::vector<layout_row>& rows, int depth) {
        // Offsets in a table count from its own first byte, so a record's table holds wherever the
        // record lies.
        size_t start = pos_;
        // Values of the fields read so far in this table, by name, for later rows that use one as
        // a count. A nested table starts with its own empty scope.
        std::map<std::string, uint64_t> scope;
        // A group with "A + B·i" offsets names no counter; it repeats as often as the value of the
        // last plain row before it. After a u16 count of 2, a u32 row at "2 + 4·i" is read twice,
        // at offsets 2 and 6.
        uint64_t last_scalar = 0;
        for (size_t i = 0; i < rows.size();) {
            uint64_t a = 0, b = 0;
            const std::string& off = rows[i].offset;
            bool dotted = parse_group_offset(off, a, b);
            // Twelve is the length of "then, " and " times" together, so a longer cell has a
            // counter name between them.
            bool times = off.rfind("then, ", 0) == 0 && off.size() > 12 &&
                         off.compare(off.size() - 6, 6, " times") == 0;
            if (dotted || times) {
                size_t end = i + 1;
                // The group takes in the following rows of its own kind: those with a dotted
                // offset, or those with an empty one. The a and b set here are not used;
                // walk_group parses them again for each row.
                while (end < rows.size() &&
                       (dotted ? parse_group_offset(rows[end].offset, a, b) : rows[end].offset.empty()))
                    ++end;
                uint64_t count = last_scalar;
                if (times) {
                    std::string counter = field_name(off.substr(6, off.size() - 12));
                    if (!scope.count(counter))
                        return fail(table + ": no field " + counter + " before its group");
                    count = scope[counter];
                }
                if (!walk_group(table, rows, i, end, count, start, depth)) return false;
                i = end;
                continue;
            }
            uint64_t stated = 0;
            // Only a plain number is compared. "then" or an expression fails to parse and leaves
            // the row unchecked.
            if (parse_number(off, stated) && stated != pos_ - start)
                return fail(table + ": " + field_name(rows[i].field) + " is at offset " +
                            std::to_string(pos_ - start) + ", the table says " + off);
            uint64_t value = 0;
            if (!field(table, rows[i], depth, scope, value)) return false;
            scope[field_name(rows[i].field)] = value;
            last_scalar = value;
            ++i;
        }
        return true;
    }

    bool walk_group(const std::string& table, const std::vector<layout_row>& rows, size_t first, size_t end,
                    uint64_t count, size_t start, int depth) {
        // The limit holds whatever the width of the counter, so a u32 above 65535 is an error
        // here.
        if (count > 65535) return fail(table + ": group count " + std::to_string(count));
        for (uint64_t k = 0; k < count; ++k) {
            heading(depth, "entry " + std::to_string(k + 1), "entry");
            // Each entry has a fresh scope, so a repetition inside a group can be counted only by
            // a field of the same entry, not by one before the group.
            std::map<std::string, uint64_t> scope;
            for (size_t i = first; i < end; ++i) {
                uint64_t a = 0, b = 0;
                // k counts from 0 though the labels count from 1: with "2 + 6·i", entry 2 must
                // have that field at 2 + 6 * 1 = 8. The distance is from the start of the table,
                // not of the entry.
                if (parse_group_offset(rows[i].offset, a, b) && a + b * k != pos_ - start)
                    return fail(table + ": " + field_name(rows[i].field) + " of entry " +
                                std::to_string(k + 1) + " is at offset " + std::to_string(pos_ - start) +
                                ", the table says " + std::to_string(a + b * k));
                uint64_t value = 0;
                if (!field(table, rows[i], depth + 1, scope, value)) return false;
                scope[field_name(rows[i].field)] = value;
            }
        }
        return true;
    }

    // Adds a title line at the current position without moving it. Callers that have a count or
    // size to show fill in the value afterwards.
    void heading(int depth, const std::string& label, const std::string& type) {
        walked_field f;
        f.depth = depth;
        f.heading = true;
        f.name = label;
        f.label = label;
        f.type = type;
        f.offset = pos_;
        out_.fields.push_back(f);
    }

    // Checks that k bytes remain but does not consume them. Since pos_ never passes n_, the
    // subtraction cannot wrap, whereas pos_ + k could for a huge k.
    bool take(size_t k, const std::string& what) {
        if (n_ - pos_ < k)
            return fail("the bytes end inside " + what + " (offset " + std::to_string(pos_) + ", " +
                        std::to_string(k) + " bytes wanted, " + std::to_string(n_ - pos_) + " left)");
        return true;
    }

    // Little-endian: the bytes 34 12 give 0x1234. There is no bounds check here, so take must have
    // succeeded for the width first.
    uint64_t load(size_t at, int width) const {
        uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | p_[at + i];
        return v;
    }

    // The one place where pos_ advances. The caller must already know that size bytes remain, and
    // the offset is recorded before the move.
    void leaf(int depth, const layout_row& row, const std::string& type, size_t size, uint64_t value) {
        walked_field f;
        f.depth = depth;
        f.name = field_name(row.field);
        f.label = cell_text(row.field);
        f.type = type;
        f.offset = pos_;
        f.size = size;
        f.value = value;
        out_.fields.push_back(f);
        pos_ += size;
    }

    // Reads one row according to its type and sets value to what later rows may use as a count.
    // Table names are tried last, so a table named like a built-in type would not be reached
    // through a type cell.
    bool field(const std::string& table, const layout_row& row, int depth,
               const std::map<std::string, uint64_t>& scope, uint64_t& value) {
        const std::string& type = row.type;
        std::string what = table + "." + field_name(row.field);
        static const std::map<std::string, int> widths = {{"u8", 1}, {"u16", 2}, {"u32", 4}, {"u64", 8}};
        if (auto w = widths.find(type); w != widths.end()) {
            if (!take(w->second, what)) return false;
            value = load(pos_, w->second);
            leaf(depth, row, type, w->second, value);
            return true;
        }
        if (type == "string" || type == "blob") {
            int width = type == "string" ? 2 : 4;
            // Two checks are needed: the length prefix must be there before it can be read, and
            // only then is the full size known. The string "abc" has size 5 with its 2-byte
            // prefix, but value 3.
            if (!take(width, what)) return false;
            value = load(pos_, width);
            if (!take(width + value, what)) return false;
            leaf(depth, row, type, width + value, value);
            return true;
        }
        if (type == "bytes") {
            value = n_ - pos_;
            leaf(depth, row, type, value, value);
            return true;
        }
        uint64_t fixed = 0;
        if (type.size() > 6 && type.compare(type.size() - 6, 6, " bytes") == 0 &&
            parse_number(type.substr(0, type.size() - 6), fixed)) {
            if (!take(fixed, what)) return false;
            value = fixed;
            leaf(depth, row, "bytes", fixed, fixed);
            return true;
        }
        static const std::string TIMES = " \xC3\x97 ";  // " × "
        // The split is at the first sign, so T may itself be a repetition, which the recursive
        // call below handles.
        if (size_t x = type.find(TIMES); x != std::string::npos) {
            std::string counter = field_name(type.substr(0, x));
            auto it = scope.find(counter);
            if (it == scope.end()) return fail(what + ": no field " + counter + " before it");
            layout_row item = row;
            item.type = type.substr(x + TIMES.size());
            heading(depth, cell_text(row.field), type);
            // This must come before the items are added, while the heading is still the last
            // field.
            out_.fields.back().value = it->second;
            for (uint64_t k = 0; k < it->second; ++k) {
                std::string number = " " + std::to_string(k + 1);
                if (doc_.table(item.type)) {
                    heading(depth + 1, item.type + number, item.type);
                    if (!layout(item.type, depth + 2)) return false;
                    continue;
                }
                uint64_t ignored = 0;
                // Built from row, not item, so the labels run "ids 1", "ids 2" instead of piling
                // up numbers. With the backticks gone, field_name returns the whole text, number
                // included.
                item.field = cell_text(row.field) + number;
                if (!field(table, item, depth + 1, scope, ignored)) return false;
            }
            value = it->second;
            return true;
        }
        if (!doc_.table(type)) return fail(what + ": unknown type " + type);
        heading(depth, cell_text(row.field), type);
        // An index, not a reference: the nested walk appends to the same vector, which may move
        // its elements.
        size_t index = out_.fields.size() - 1, start = pos_;
        if (!layout(type, depth + 1)) return false;
        value = out_.fields[index].value = pos_ - start;  // a record's or list's size
        return true;
    }

    const protocol_doc& doc_;
    const uint8_t* p_;
    size_t n_;
    // Bytes consumed so far; it stays at or below n_.
    size_t pos_ = 0;
    walk_result& out_;
};

}  // namespace

int doc_table::column(const std::string& name) const {
    for (size_t i = 0; i < header.size(); ++i)
        if (lower(header[i]) == lower(name)) return static_cast<int>(i);
    return -1;
}

const doc_table* protocol_doc::table(const std::string& name) const {
    auto it = tables.find(name);
    return it == tables.end() ? nullptr : &it->second;
}

std::string cell_text(const std::string& cell) {
    std::string out;
    for (char c : cell)
        if (c != '`') out += c;
    return trim(out);
}

// For "`id` of the room" this gives "id", where cell_text gives "id of the room". A backtick
// without a partner falls through to cell_text.
std::string field_name(const std::string& cell) {
    size_t b = cell.find('`');
    if (b != std::string::npos) {
        size_t e = cell.find('`', b + 1);
        if (e != std::string::npos) return cell.substr(b + 1, e - b - 1);
    }
    return cell_text(cell);
}

// Expects an empty doc: lines are appended, and the scan below covers them all, so a second read
// into the same doc would meet its tables twice. On failure doc keeps what was read up to then.
std::string read_protocol_doc(const std::string& path, protocol_doc& doc) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path;
    std::string line;
    while (std::getline(in, line))
        doc.lines.push_back(line);

    static const std::string OPEN = "<!-- table ", CLOSE = " -->";
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        std::string t = trim(doc.lines[i]);
        // The marker must fill its line. The length test rejects one without a name, whose single
        // space would otherwise match the end of OPEN and the start of CLOSE at once and make the
        // length below wrap.
        if (t.rfind(OPEN, 0) != 0 || t.size() < OPEN.size() + CLOSE.size() ||
            t.compare(t.size() - CLOSE.size(), CLOSE.size(), CLOSE) != 0)
            continue;
        std::istringstream names(t.substr(OPEN.size(), t.size() - OPEN.size() - CLOSE.size()));
        size_t h = i + 1;
        while (h < doc.lines.size() && trim(doc.lines[h]).empty())
            ++h;
        std::string where = path + ":" + std::to_string(i + 1) + ": ";
        if (h + 1 >= doc.lines.size() || !is_separator(split_row(doc.lines[h + 1])))
            return where + t + " is not followed by a table";
        doc_table table;
        table.header = split_row(doc.lines[h]);
        table.line = static_cast<int>(h + 1);
        for (size_t r = h + 2; r < doc.lines.size(); ++r) {
            auto cells = split_row(doc.lines[r]);
            if (cells.empty()) break;
            // Pads short rows and cuts long ones, so every stored row has as many cells as the
            // header.
            cells.resize(table.header.size());
            table.rows.push_back(cells);
        }
        // One table may describe several messages of the same layout.
        for (std::string name; names >> name;) {
            if (doc.tables.count(name)) return where + "table " + name + " twice";
            doc.tables[name] = table;
        }
    }
    return "";
}

// Headings count too, so a record or repetition in the outermost table can be looked up for its
// size or count.
const walked_field* walk_result::top(const std::string& name) const {
    for (const auto& f : fields)
        if (f.depth == 0 && f.name == name) return &f;
    return nullptr;
}

walk_result walk_layout(const protocol_doc& doc, const std::string& layout, const uint8_t* bytes, size_t n) {
    walk_result out;
    walker w(doc, bytes, n, out);
    // The result can be ignored because a failure is already in out.error. The fields read before
    // it remain, and consumed then tells where the walk stopped.
    w.layout(layout, 0);
    out.consumed = w.position();
    return out;
}
