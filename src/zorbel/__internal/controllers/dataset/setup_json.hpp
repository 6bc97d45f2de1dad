// A small JSON reader for label files, used off the interpreter's thread: it accepts what
// Python's json module accepts (NaN, Infinity, duplicate keys with the last one winning) and
// refuses the rest, so a file reads here exactly when it would read there.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbel::setup::json {

// Holds one parsed JSON value as a tagged record: `kind` decides which of the other fields mean
// anything, and the rest keep their defaults. Children are stored by value in `items` and
// `members`, so a tree owns all its data and doesn't refer back to the text it was parsed from.
struct Value {
    enum Kind { Null, Bool, Int, Float, String, Array, Object };
    Kind kind = Null;
    bool boolean = false;
    long long integer = 0;
    double real = 0;  // Float, or an Int too large for long long (then `text` holds it)
    // True only for an Int outside the range of long long, such as 9223372036854775808. `integer`
    // then stays 0, so readers must test this flag before using it.
    bool big = false;
    bool lone_surrogate = false;  // a String that no UTF-8 text can hold
    std::string text;             // String (UTF-8), or the digits of a big Int
    std::vector<Value> items;
    // Pairs in file order with duplicates kept; `get` settles which one counts.
    std::vector<std::pair<std::string, Value>> members;

    // The member `key`; with duplicates, the last one (as a Python dict keeps it).
    const Value* get(std::string_view key) const {
        // Scanning from the back makes the last duplicate win: {"x":1,"x":2} yields 2. The pointer
        // returned points into `members`, so it is valid only while that vector is left unchanged.
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (it->first == key) return &it->second;
        return nullptr;
    }
    // Bool counts as a number because Python's bool is a subclass of int. Check this before
    // calling `number`, which gives 0 for a kind that isn't numeric.
    bool is_number() const { return kind == Int || kind == Float || kind == Bool; }
    // The value as Python's float() would give it (bool and int included).
    double number() const {
        if (kind == Bool) return boolean ? 1 : 0;
        if (kind == Int) return big ? real : static_cast<double>(integer);
        return real;
    }
    // Python's own type names, so that error messages built from them read like the interpreter's.
    const char* type_name() const {
        switch (kind) {
            case Null:
                return "NoneType";
            case Bool:
                return "bool";
            case Int:
                return "int";
            case Float:
                return "float";
            case String:
                return "str";
            case Array:
                return "list";
            default:
                return "dict";
        }
    }
    // Python's len(), for the kinds that have one.
    bool has_length() const { return kind == String || kind == Array || kind == Object; }
    // Check `has_length` first, since a kind without a length doesn't fail here.
    std::size_t length() const {
        if (kind == Array) return items.size();
        if (kind == Object) return members.size();
        std::size_t count = 0;  // code points
        // Counts the bytes that don't have the form 10xxxxxx, so each character counts once
        // through its lead byte: "é" is C3 A9 and adds 1. A lone surrogate, stored as '?', also
        // adds 1, as it does in Python.
        for (unsigned char c : text) count += (c & 0xC0) != 0x80;
        return count;
    }
};

// Recursive descent over a single cursor, `i_`. Each reader starts at the first character of its
// construct and leaves the cursor just past it; false means the whole parse is refused. The text
// is only viewed, so it must outlive the parser, and the cursor is never reset, so one parser
// serves one parse.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    bool parse(Value& out) {
        skip_space();
        if (!value(out, 0)) return false;
        skip_space();
        // Anything left after the top-level value is a refusal. This is also what rejects "01" and
        // "1.", where `number` stops early with success.
        return i_ == s_.size();
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;

    void skip_space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    bool value(Value& out, int depth) {
        // The top-level value has depth 0 and each array or object adds one, so a value at depth
        // 901 is refused. The bound keeps hostile or broken nesting from exhausting the thread's
        // stack. The end-of-text test lets the code below read `s_[i_]` freely.
        if (depth > 900 || i_ >= s_.size()) return false;
        char c = s_[i_];
        switch (c) {
            case '{':
                return object(out, depth);
            case '[':
                return array(out, depth);
            case '"':
                out.kind = Value::String;
                return string(out.text, out.lone_surrogate);
            case 't':
                out.kind = Value::Bool;
                out.boolean = true;
                // The kind is set before the word is checked; on a mismatch the false result makes
                // the value meaningless anyway.
                return literal("true");
            case 'f':
                out.kind = Value::Bool;
                out.boolean = false;
                return literal("false");
            case 'n':
                out.kind = Value::Null;
                return literal("null");
            case 'N':
                out.kind = Value::Float;
                out.real = std::numeric_limits<double>::quiet_NaN();
                return literal("NaN");
            case 'I':
                out.kind = Value::Float;
                out.real = HUGE_VAL;
                return literal("Infinity");
            default:
                break;
        }
        // Tested ahead of `number`, which would refuse a minus sign with no digit after it.
        if (c == '-' && s_.substr(i_, 9) == "-Infinity") {
            i_ += 9;
            out.kind = Value::Float;
            out.real = -HUGE_VAL;
            return true;
        }
        // Every other character lands here too, so a stray ']' or letter is refused for want of a
        // digit. That is how the trailing comma in "[1,]" fails.
        return number(out);
    }

    // Consumes a run of ASCII digits and reports whether there was at least one.
    bool digits() {
        std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > start;
    }

    // First finds the extent of the number by JSON's grammar, then hands just that token to the C
    // library, whose own looser syntax (hex, leading spaces) therefore never comes into play.
    bool number(Value& out) {
        std::size_t start = i_;
        if (s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return false;
        // A leading zero stands alone, so in "012" the number ends after the 0 and the caller
        // meets an unexpected 1.
        if (s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        bool real = false;
        // The point is consumed only when a digit follows. In "1.x" the number is the Int 1 and
        // the point is left for the caller to refuse.
        if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
            ++i_;
            digits();
            real = true;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            std::size_t mark = i_++;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (digits())
                real = true;
            else
                i_ = mark;  // Python's reader stops before a bare "e": then extra data follows
        }
        // A copy is needed because strtod and strtoll want a terminating null, which a string_view
        // doesn't promise.
        std::string token(s_.substr(start, i_ - start));
        if (real) {
            out.kind = Value::Float;
            out.real = std::strtod(token.c_str(), nullptr);
            return true;
        }
        out.kind = Value::Int;
        // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a small
        // number look big.
        errno = 0;
        char* end = nullptr;
        long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == ERANGE) {
            out.big = true;
            out.real = std::strtod(token.c_str(), nullptr);  // correctly rounded, as float(int) is
            out.text = token;
        } else {
            out.integer = v;
        }
        return true;
    }

    // Splits the code point into six-bit groups behind a lead byte that tells the length: U+00E9
    // becomes C3 A9, from 0xE9 >> 6 = 3 and 0xE9 & 0x3F = 0x29.
    static void append_utf8(std::string& out, unsigned cp) {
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

    // Reads exactly four hex digits, most significant first, in either case. On a bad digit the
    // cursor has already moved, which is harmless because callers then give up.
    bool hex4(unsigned& cp) {
        if (i_ + 4 > s_.size()) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= h - '0';
            else if (h >= 'a' && h <= 'f')
                cp |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F')
                cp |= h - 'A' + 10;
            else
                return false;
        }
        return true;
    }

    // One UTF-8 sequence copied as it is; false for bytes that are no UTF-8.
    bool utf8_sequence(std::string& out) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        // The lead byte gives the number of continuation bytes. C0, C1 and anything above F4 can't
        // begin valid UTF-8 and give -1, as does a stray continuation byte.
        int extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
        if (extra < 0 || i_ + extra >= s_.size()) return false;
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes.
        unsigned cp = c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            unsigned char d = static_cast<unsigned char>(s_[i_ + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, encoded surrogates and values past U+10FFFF: E0 80 80 decodes to
        // 0, ED A0 80 to D800 and F4 90 80 80 to 110000. Two-byte forms need no test, since the
        // lead byte starts at C2.
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        out.append(s_.substr(i_, extra + 1));
        i_ += extra + 1;
        return true;
    }

    // Appends to `out` rather than replacing it, so callers pass an empty string. The cursor must
    // be on the opening quote.
    bool string(std::string& out, bool& lone_surrogate) {
        ++i_;  // opening quote
        while (i_ < s_.size()) {
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and
            // fail the control-character test.
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;  // control characters must be escaped
            if (c >= 0x80) {
                if (!utf8_sequence(out)) return false;
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            if (++i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
                        std::size_t mark = i_;
                        i_ += 2;
                        unsigned low;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D <<
                            // 10) + 0x200 = 1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            i_ = mark;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) {
                        // UTF-8 has no form for a surrogate, so a '?' holds its place and the flag
                        // tells users that the text isn't faithful.
                        lone_surrogate = true;
                        out += '?';
                    } else {
                        append_utf8(out, cp);
                    }
                    break;
                }
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    bool array(Value& out, int depth) {
        out.kind = Value::Array;
        ++i_;
        skip_space();
        // The empty array is handled apart because the loop below demands a value first, both at
        // the start and after each comma.
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return true;
        }
        while (true) {
            skip_space();
            out.items.emplace_back();
            // The element is parsed in place. The reference stays good because the recursion grows
            // only the element's own vectors, not this one.
            if (!value(out.items.back(), depth + 1)) return false;
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == ']') {
                ++i_;
                return true;
            }
            return false;
        }
    }

    bool object(Value& out, int depth) {
        out.kind = Value::Object;
        ++i_;
        skip_space();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return true;
        }
        while (true) {
            skip_space();
            // A key must follow both the opening brace and each comma, so {"a":1,} is refused.
            if (i_ >= s_.size() || s_[i_] != '"') return false;
            std::string key;
            bool surrogate = false;
            if (!string(key, surrogate)) return false;
            skip_space();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            skip_space();
            Value member;
            if (!value(member, depth + 1)) return false;
            // Duplicates are appended without a check, which keeps parsing linear and leaves the
            // choice to `get`.
            out.members.emplace_back(std::move(key), std::move(member));
            skip_space();
            if (i_ >= s_.size()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (s_[i_] == '}') {
                ++i_;
                return true;
            }
            return false;
        }
    }
};

// Pass a freshly constructed `out`, since arrays, objects and strings are appended to what it
// holds. After false it may be partly filled and shouldn't be used.
inline bool parse(std::string_view text, Value& out) { return Parser(text).parse(out); }

}  // namespace zorbel::setup::json
