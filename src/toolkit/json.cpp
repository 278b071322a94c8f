// JSON reader and writer. Reading is a small recursive-descent parser of our
// own: it has to accept NaN and Infinity, keep member order with
// first-position-last-value for repeated keys, keep big integers exactly and
// build DataObject records directly, which no off-the-shelf DOM does at once.
#include "toolkit/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/text.hpp"

namespace qzbp {

namespace {

// Decodes one strict UTF-8 sequence at `i` (no overlong forms, no surrogates,
// nothing above U+10FFFF). Advances `i` on success.
bool decode_utf8(std::string_view s, std::size_t& i, std::uint32_t& cp) {
    // The caller guarantees i < s.size(). The lead byte gives the length, its payload bits and the
    // smallest code point that length may carry; that minimum is what rejects overlong forms: C0
    // 80 decodes to 0, below 0x80.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (c < 0x80) {
        cp = c;
        ++i;
        return true;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // `i` moves only here and in the ASCII branch, so after a failure it still points at the lead
    // byte; callers use that to report the position or to skip one byte.
    i += len;
    return true;
}

}  // namespace

// Picks the shortest form for the code point: 0xE9 becomes C3 A9. Surrogates and values above
// 0x10FFFF are not checked here, so the caller has to keep them out, as parse_string does before
// it calls this.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// All methods share one cursor, pos_. Each parse method starts with it on the first byte of its
// construct and leaves it just past the last one; whitespace between tokens is skipped by the
// callers. A syntax error leaves through fail(), which throws, so no method returns a partial
// value. The text is only viewed and must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, JsonObjects objects) : s_(text), objects_(objects) {}

    Value parse_all() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
        std::size_t pos = 0;
        Value v = parse_prefix(pos);
        skip_ws();
        if (pos_ != s_.size()) fail("Extra data", pos_);
        return v;
    }

    // Reads one value and leaves what follows unread, so values can be taken one after another: on
    // "1 2", pos 0 gives 1 and pos 1, and the next call gives 2 and pos 3. After a failure the
    // caller's pos is unchanged, as it is assigned only once the value is complete.
    Value parse_prefix(std::size_t& pos) {
        pos_ = pos;
        skip_ws();
        Value v = parse_value(0);
        pos = pos_;
        return v;
    }

private:
    [[noreturn]] void fail(std::string_view msg, std::size_t at) const {
        // Position in characters (code points), as users count them.
        at = std::min(at, s_.size());
        std::size_t chars = 0, line = 1, col_start = 0;
        for (std::size_t i = 0; i < at; ++i) {
            const auto c = static_cast<unsigned char>(s_[i]);
            // Continuation bytes belong to a character already counted at its lead byte.
            if ((c & 0xC0) == 0x80) continue;
            if (c == '\n') {
                ++line;
                col_start = chars + 1;
            }
            ++chars;
        }
        throw ValueError(fmt::format("{}: line {} column {} (char {})", msg, line, chars - col_start + 1, chars));
    }

    void skip_ws() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool take(std::string_view word) {
        // substr shortens itself near the end of the text, so a cut-off word just fails to match.
        // What follows the word is not looked at: "trueish" yields true here, and the rest is
        // refused by whichever caller looks for a delimiter or the end.
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // `depth` is the number of containers already open around this value. A literal that does not
    // match breaks out of the switch to the common failure at the bottom.
    Value parse_value(int depth) {
        if (pos_ >= s_.size()) fail("Expecting value", pos_);
        switch (s_[pos_]) {
            case '{': return parse_object(depth + 1);
            case '[': return parse_array(depth + 1);
            case '"': return Value(parse_string());
            case 't':
                if (take("true")) return Value(true);
                break;
            case 'f':
                if (take("false")) return Value(false);
                break;
            case 'n':
                if (take("null")) return Value();
                break;
            case 'N':
                if (take("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (take("Infinity")) return Value(std::numeric_limits<double>::infinity());
                break;
            case '-':
                // Tried before the number, since parse_number needs a digit right after the minus
                // sign.
                if (take("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
                return parse_number();
            default:
                if (s_[pos_] >= '0' && s_[pos_] <= '9') return parse_number();
        }
        fail("Expecting value", pos_);
    }

    // Bounds the recursion, and with it the stack that nested input can use. An outermost
    // container has depth 1, so exactly JSON_MAX_DEPTH levels are accepted and one more fails.
    void enter(int depth) {
        if (depth > JSON_MAX_DEPTH) fail(fmt::format("Nesting deeper than {} levels", JSON_MAX_DEPTH), pos_);
    }

    Value parse_object(int depth) {
        enter(depth);
        ++pos_;
        Map map;
        ObjectPtr record;
        // Exactly one of `record` and `map` is filled; from here on a non-null `record` is what
        // selects between them. Nested objects follow the same choice, because objects_ is fixed
        // for the whole parse.
        if (objects_ == JsonObjects::record) record = std::make_shared<DataObject>();
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
        } else {
            for (;;) {
                if (pos_ >= s_.size() || s_[pos_] != '"')
                    fail("Expecting property name enclosed in double quotes", pos_);
                std::string key = parse_string();
                skip_ws();
                if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
                ++pos_;
                skip_ws();
                Value v = parse_value(depth);
                if (record) record->set_item(key, std::move(v));
                else map.set(key, std::move(v));
                skip_ws();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    skip_ws();
                    // Going round again demands a key after the comma, so {"a":1,} fails at the
                    // closing brace. The closing bracket of an empty object is accepted only
                    // before the loop.
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                fail("Expecting ',' delimiter", pos_);
            }
        }
        if (record) return Value(std::move(record));
        return Value(std::move(map));
    }

    Value parse_array(int depth) {
        enter(depth);
        ++pos_;
        List list;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return Value(std::move(list));
        }
        for (;;) {
            // A value is required here after each comma, which is why "[1,]" fails with "Expecting
            // value" at the bracket.
            list.push_back(parse_value(depth));
            skip_ws();
            if (pos_ < s_.size() && s_[pos_] == ',') {
                ++pos_;
                skip_ws();
                continue;
            }
            if (pos_ < s_.size() && s_[pos_] == ']') {
                ++pos_;
                break;
            }
            fail("Expecting ',' delimiter", pos_);
        }
        return Value(std::move(list));
    }

    // Four hex digits at `at`; errors point at the escape's backslash.
    unsigned hex4(std::size_t at, std::size_t escape) {
        if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", escape);
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = s_[at + k];
            // Shifts in one digit at a time, either case: "00e9" goes 0, 0, 0xe, 0xe9.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("Invalid \\uXXXX escape", escape);
        }
        return v;
    }

    std::string parse_string() {
        // Kept for the unterminated-string errors, which point at the opening quote rather than at
        // the end of the text.
        const std::size_t start = pos_;
        ++pos_;
        std::string out;
        for (;;) {
            // Plain run up to the next quote, escape, control or non-ASCII byte.
            std::size_t run = pos_;
            while (run < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++run;
            }
            // Copies the whole run at once; it may be empty, for instance when two escapes stand
            // side by side.
            out.append(s_.data() + pos_, run - pos_);
            pos_ = run;
            if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("Invalid control character at", pos_);
            if (c >= 0x80) {
                std::uint32_t cp;
                const std::size_t at = pos_;
                if (!decode_utf8(s_, pos_, cp)) fail("Invalid UTF-8 in string at", at);
                // Decoding serves only to validate: the original bytes are copied, and the code
                // point itself is not needed.
                out.append(s_.data() + at, pos_ - at);
                continue;
            }
            // Escape.
            if (pos_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
            const char e = s_[pos_ + 1];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = hex4(pos_ + 2, pos_);
                    // An escape is six bytes long: backslash, u and four digits. hex4 has already
                    // checked that they are there, so `next` is at most the text size and the
                    // substr below cannot throw.
                    std::size_t next = pos_ + 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(next, 2) == "\\u") {
                        const unsigned low = hex4(next + 2, next);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            next += 6;
                        }
                    }
                    // A lone surrogate has no UTF-8 form; refuse it rather than
                    // store text that cannot be written out again.
                    if (cp >= 0xD800 && cp <= 0xDFFF) fail("Lone surrogate in \\uXXXX escape", pos_);
                    append_utf8(out, cp);
                    pos_ = next;
                    continue;
                }
                default: fail("Invalid \\escape", pos_);
            }
            pos_ += 2;
        }
    }

    // First finds the extent of the number, then converts it. Characters that do not fit the
    // grammar are left for the caller: "012" reads as 0 with the cursor on the 1, and "1.x" reads
    // as 1 with the cursor on the point.
    Value parse_number() {
        const std::size_t start = pos_;
        std::size_t p = pos_;
        const auto digit = [&](std::size_t at) { return at < s_.size() && s_[at] >= '0' && s_[at] <= '9'; };
        if (s_[p] == '-') ++p;
        if (!digit(p)) fail("Expecting value", start);
        if (s_[p] == '0') {
            ++p;
        } else {
            while (digit(p)) ++p;
        }
        bool is_float = false;
        if (p < s_.size() && s_[p] == '.' && digit(p + 1)) {
            is_float = true;
            ++p;
            while (digit(p)) ++p;
        }
        if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
            // Looks ahead with `q` and commits only when a digit follows, so in "1e+" the number
            // ends before the e and stays an integer.
            std::size_t q = p + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            if (digit(q)) {
                is_float = true;
                p = q;
                while (digit(p)) ++p;
            }
        }
        pos_ = p;
        const char* first = s_.data() + start;
        const char* last = s_.data() + p;
        if (!is_float) {
            std::int64_t i = 0;
            const auto r = std::from_chars(first, last, i);
            // Integers that do not fit 64 bits keep their digits as text: 9223372036854775807 is
            // still an int64, 9223372036854775808 becomes a BigInt.
            if (r.ec == std::errc() && r.ptr == last) return Value(i);
            std::string digits(first, last);
            return Value(BigInt{std::move(digits)});
        }
        double d = 0;
        const auto r = std::from_chars(first, last, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow reads as an infinity, underflow as zero, as strtod does.
            const std::string copy(first, last);
            // strtod needs a terminated string, which a view into the text does not provide, hence
            // the copy. 1e400 comes back as infinity.
            d = std::strtod(copy.c_str(), nullptr);
        }
        return Value(d);
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    JsonObjects objects_;
};

constexpr char kHex[] = "0123456789abcdef";

void write_u_escape(std::string& out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

// Appends to a string owned by the caller and keeps references to it and to the options, so both
// must outlive the writer. value() recurses through list() and map(), where `depth` is the level
// of the container itself and its items sit at depth + 1.
class Writer {
public:
    Writer(std::string& out, const JsonWriteOptions& o) : out_(out), o_(o) {}

    void value(const Value& v, int depth) {
        const auto& var = v.variant();
        // The case numbers follow the order of the alternatives in Value's variant. Reordering
        // those without changing this switch makes std::get throw for the wrong type.
        switch (var.index()) {
            case 0: out_ += "null"; break;
            case 1: out_ += std::get<bool>(var) ? "true" : "false"; break;
            case 2: {
                // The longest int64, -9223372036854775808, takes 20 characters. to_chars writes no
                // terminator, so the end comes from r.ptr.
                char buf[24];
                const auto r = std::to_chars(buf, buf + sizeof buf, std::get<std::int64_t>(var));
                out_.append(buf, r.ptr);
                break;
            }
            case 3: out_ += std::get<BigInt>(var).digits; break;
            case 4: out_ += repr_double(std::get<double>(var)); break;
            case 5: json_write_string(out_, std::get<std::string>(var), o_.ensure_ascii); break;
            case 6: {
                out_ += '"';
                out_ += hex_str(std::get<Bytes>(var));
                out_ += '"';
                break;
            }
            case 7: list(std::get<List>(var), depth); break;
            case 8: map(std::get<Map>(var), depth, false); break;
            case 9: {
                const auto& obj = *std::get<ObjectPtr>(var);
                if (obj.is_list_mode()) list(*obj.item_list(), depth);
                else map(obj.fields(), depth, true);
                break;
            }
            case 10: json_write_string(out_, std::get<Opaque>(var).text, o_.ensure_ascii); break;
        }
    }

    void list(const List& items, int depth) {
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
            // Skipped before the separator is written, so a dropped null leaves no stray comma:
            // [null, 1] becomes [1]. If all items are dropped, `first` is still true and close()
            // writes "[]" without a line break.
            if (o_.drop_nulls && item.is_null()) continue;
            separator(first, depth + 1);
            value(item, depth + 1);
        }
        close(first, depth, ']');
    }

    void map(const Map& m, int depth, bool skip_private) {
        out_ += '{';
        bool first = true;
        const auto member = [&](const Map::Entry& e) {
            if (o_.drop_nulls && e.second.is_null()) return;
            if (skip_private && is_private_name(e.first)) return;
            separator(first, depth + 1);
            json_write_string(out_, e.first, o_.ensure_ascii);
            out_ += ": ";
            value(e.second, depth + 1);
        };
        if (o_.sort_keys && m.size() > 1) {
            // Sorts pointers, so that neither the entries are copied nor the map itself is
            // reordered. Nested maps get sorted in their turn, as member() comes back here through
            // value().
            std::vector<const Map::Entry*> sorted;
            sorted.reserve(m.size());
            for (const auto& e : m) sorted.push_back(&e);
            std::stable_sort(sorted.begin(), sorted.end(),
                             [](const Map::Entry* a, const Map::Entry* b) { return a->first < b->first; });
            for (const auto* e : sorted) member(*e);
        } else {
            for (const auto& e : m) member(e);
        }
        close(first, depth, '}');
    }

private:
    void separator(bool& first, int depth) {
        // Tests whether an indent is set, not its value: an indent of 0 still puts each item on
        // its own line, only without leading spaces. The comma then needs no space, as a line
        // break follows it.
        if (!first) out_ += o_.indent ? "," : ", ";
        first = false;
        newline(depth);
    }

    void newline(int depth) {
        if (!o_.indent) return;
        out_ += '\n';
        // Negative indents count as 0, which also keeps the cast to an unsigned size from
        // producing a huge count. Indent 2 at depth 2 gives four spaces.
        out_.append(static_cast<std::size_t>(std::max(0, *o_.indent)) * static_cast<std::size_t>(depth), ' ');
    }

    void close(bool empty, int depth, char bracket) {
        if (!empty) newline(depth);
        out_ += bracket;
    }

    std::string& out_;
    const JsonWriteOptions& o_;
};

}  // namespace

Value json_parse(std::string_view text, JsonObjects objects) { return Parser(text, objects).parse_all(); }

Value json_parse_prefix(std::string_view text, std::size_t& pos, JsonObjects objects) {
    return Parser(text, objects).parse_prefix(pos);
}

void json_write_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        while (run < text.size()) {
            const auto c = static_cast<unsigned char>(text[run]);
            // Without ensure_ascii, bytes from 0x80 up are part of the run and are copied
            // unchecked; with it, the run also ends at DEL and at each non-ASCII byte.
            if (c == '"' || c == '\\' || c < 0x20 || (ensure_ascii && c >= 0x7F)) break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        // `continue` inside the switch goes on with the outer loop, so only bytes without a short
        // escape get past it.
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x80) {  // other control characters, and DEL with ensure_ascii
            write_u_escape(out, c);
            ++i;
            continue;
        }
        std::uint32_t cp;
        if (!decode_utf8(text, i, cp)) {
            // Text that is not UTF-8 has no escaped form: the replacement character.
            write_u_escape(out, 0xFFFD);
            // The failed decode left `i` in place, so this steps over a single byte, and each byte
            // of a broken sequence is judged anew: a truncated E2 82 gives two replacement
            // characters.
            ++i;
            continue;
        }
        if (cp > 0xFFFF) {
            // Splits into the surrogate pair that parse_string joins again: 0x1f600 less 0x10000
            // is 0xf600, giving 0xd83d and 0xde00.
            cp -= 0x10000;
            write_u_escape(out, 0xD800 + (cp >> 10));
            write_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            write_u_escape(out, cp);
        }
    }
    out += '"';
}

// Appends to `out` without clearing it, so the value can follow text already there.
void json_write(std::string& out, const Value& value, const JsonWriteOptions& options) {
    Writer(out, options).value(value, 0);
}

std::string json_dumps(const Value& value, const JsonWriteOptions& options) {
    std::string out;
    json_write(out, value, options);
    return out;
}

std::string json_str_dumps(std::string_view text, std::optional<int> indent, bool ensure_ascii, bool sort_keys) {
    // Parsed into plain maps rather than records, because the writer would drop private names from
    // a record. With drop_nulls off as well, reformatting keeps all members. Malformed text throws
    // ValueError from the parser.
    const Value v = json_parse(text, JsonObjects::plain);
    JsonWriteOptions o;
    o.indent = indent;
    o.ensure_ascii = ensure_ascii;
    o.sort_keys = sort_keys;
    o.drop_nulls = false;
    return json_dumps(v, o);
}

std::string bytes_to_str(ByteView bytes, std::string_view encoding) {
    // The text ends at the first zero byte, or at the end if there is none: "ab", 0, "cd" gives
    // "ab". Bytes after the zero are not decoded, so they cannot cause an error.
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()),
                               static_cast<std::size_t>(zero - bytes.begin()));
    const std::string enc = to_lower(encoding);
    // Throws on each call. The UTF-8 loop below relies on that, since a failed decode does not
    // advance `i`.
    const auto bad = [&](std::size_t at, const char* codec, const char* why) {
        throw DecodeError(fmt::format("'{}' codec can't decode byte 0x{:02x} in position {}: {}", codec,
                                      static_cast<unsigned char>(raw[at]), at, why));
    };
    if (enc == "utf-8" || enc == "utf8") {
        std::size_t i = 0;
        std::uint32_t cp;
        while (i < raw.size()) {
            const std::size_t at = i;
            if (!decode_utf8(raw, i, cp)) bad(at, "utf-8", "invalid data");
        }
        return std::string(raw);
    }
    if (enc == "ascii" || enc == "us-ascii") {
        for (std::size_t i = 0; i < raw.size(); ++i)
            if (static_cast<unsigned char>(raw[i]) >= 0x80) bad(i, "ascii", "ordinal not in range(128)");
        return std::string(raw);
    }
    if (enc == "latin-1" || enc == "latin1" || enc == "iso-8859-1") {
        std::string out;
        // A Latin-1 byte is its own code point, so 0xE9 becomes C3 A9. Without the cast, a signed
        // char would widen to a huge value and take the four-byte branch.
        for (char c : raw) append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    // Reached for empty input too, so an unknown encoding is reported whatever the bytes are; the
    // message shows the caller's spelling, not the lowercased one.
    throw ValueError(fmt::format("unknown encoding: {}", encoding));
}

}  // namespace qzbp
