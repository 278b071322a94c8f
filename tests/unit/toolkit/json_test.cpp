/*
 * Fixes the exact text the JSON writer produces, the values and error messages the parser gives,
 * and the decoding of bytes into strings. Most writer tests go through dumps(), which sets the
 * options and calls json_dumps(). json_str_dumps() parses text and writes it again, so it covers
 * both directions, and it keeps the nulls that json_dumps() leaves out. Most tests are tables
 * compared byte for byte, so any change in spacing or wording breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "toolkit/data_object.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/json.hpp"

namespace qzbp {
namespace {

// By default the output is a single line, in the order of insertion, with UTF-8 left unescaped.
std::string dumps(const Value& v, std::optional<int> indent = std::nullopt, bool sort_keys = false,
                  bool ensure_ascii = false) {
    JsonWriteOptions o;
    o.indent = indent;
    o.sort_keys = sort_keys;
    o.ensure_ascii = ensure_ascii;
    return json_dumps(v, o);
}

TEST(JsonWrite, LayoutByteForByte) {
    const Value nested = Map{{"b", 1}, {"a", List{1, 2.5, "x"}}, {"e", List{}}, {"m", Map{}}};
    // No indent and an indent of 0 differ: the first stays on one line, the second breaks lines
    // without leading spaces. Empty lists and maps stay closed on one line at any indent tried
    // here.
    const struct {
        std::optional<int> indent;
        bool sort;
        const char* text;
    } cases[] = {
        {std::nullopt, false, R"({"b": 1, "a": [1, 2.5, "x"], "e": [], "m": {}})"},
        {std::nullopt, true, R"({"a": [1, 2.5, "x"], "b": 1, "e": [], "m": {}})"},
        {4, false,
         "{\n    \"b\": 1,\n    \"a\": [\n        1,\n        2.5,\n        \"x\"\n    ],\n"
         "    \"e\": [],\n    \"m\": {}\n}"},
        {2, true, "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": 1,\n  \"e\": [],\n  \"m\": {}\n}"},
        {0, false, "{\n\"b\": 1,\n\"a\": [\n1,\n2.5,\n\"x\"\n],\n\"e\": [],\n\"m\": {}\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(dumps(nested, c.indent, c.sort), c.text);
}

TEST(JsonWrite, ScalarsAndFloats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Whole floats keep ".0", so they read back as floats and not as integers. Negative zero keeps
    // its sign, and integers too large for 64 bits are written digit for digit.
    const struct {
        Value value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-05, "1e-05"},
        {1e16, "1e+16"},
        {nan, "NaN"},
        {inf, "Infinity"},
        {-inf, "-Infinity"},
        {-0.0, "-0.0"},
        {true, "true"},
        {false, "false"},
        {Value(), "null"},
        {INT64_MIN, "-9223372036854775808"},
        {BigInt{"123456789012345678901234567890"}, "123456789012345678901234567890"},
        {Bytes{0x01, 0xab}, "\"01ab\""},
        {Opaque{nullptr, "<handle 3>"}, "\"<handle 3>\""},
    };
    for (const auto& c : cases) EXPECT_EQ(dumps(c.value), c.text);
}

TEST(JsonWrite, StringEscaping) {
    // The ascii form writes characters above U+FFFF as two escapes. For F0 9F 98 80, which is
    // U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits give d83d and its lower ten
    // give de00. The byte 7f is escaped in that form only.
    const struct {
        std::string in;
        const char* plain;
        const char* ascii;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")", R"("\u0001\u001f")"},
        {std::string(1, '\0'), R"("\u0000")", R"("\u0000")"},
        {"/\x7f", "\"/\x7f\"", R"("/\u007f")"},
        {"\xc3\xa9", "\"\xc3\xa9\"", R"("\u00e9")"},
        {"\xe4\xb8\xad", "\"\xe4\xb8\xad\"", R"("\u4e2d")"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\ud83d\ude00")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dumps(Value(c.in)), c.plain);
        EXPECT_EQ(dumps(Value(c.in), std::nullopt, false, true), c.ascii);
    }
}

TEST(JsonWrite, NullsDroppedAtEveryDepthButKeptByStrDumps) {
    // Dropping the null under _k leaves an empty map, which is itself kept. Underscore keys of a
    // plain map are written, unlike private fields of a record.
    const Value v = Map{{"a", Value()}, {"b", List{1, Value(), 2}}, {"_k", Map{{"x", Value()}}}};
    EXPECT_EQ(dumps(v), R"({"b": [1, 2], "_k": {}})");
    EXPECT_EQ(json_str_dumps(R"({"a": null, "b": [1, null], "_k": 1})", std::nullopt),
              R"({"a": null, "b": [1, null], "_k": 1})");
}

TEST(JsonRead, NumbersAndLiterals) {
    // A fraction or exponent makes a double, so 1e2 is 100.0. The integer one above INT64_MAX
    // becomes a BigInt, and 1e400 overflows to Infinity. -0 is an integer and loses its sign.
    const Value v = json_parse(R"([1, -0, 1.5, 1e2, 9223372036854775807, 9223372036854775808,
                                   -99999999999999999999, NaN, Infinity, -Infinity, 1e400, true, null])");
    const auto& l = v.as_list();
    // Stops the test here, since the indexes below would run past a shorter list.
    ASSERT_EQ(l.size(), 13u);
    EXPECT_EQ(l[0].as_int(), 1);
    EXPECT_TRUE(l[1].is_int());
    EXPECT_TRUE(l[2].is_double());
    EXPECT_TRUE(l[3].is_double());
    EXPECT_EQ(l[3].as_double(), 100.0);
    EXPECT_EQ(l[4].as_int(), INT64_MAX);
    // The variant is compared directly because as_int() throws for a value outside 64 bits.
    EXPECT_EQ(l[5].variant(), Value::Variant(BigInt{"9223372036854775808"}));
    EXPECT_EQ(l[6].variant(), Value::Variant(BigInt{"-99999999999999999999"}));
    EXPECT_THROW(l[5].as_int(), OverflowError);
    EXPECT_TRUE(std::isnan(l[7].as_double()));
    EXPECT_EQ(l[8].as_double(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(l[9].as_double(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(l[10].as_double(), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(l[11].as_bool());
    EXPECT_TRUE(l[12].is_null());
    // Twelve of the thirteen items are written, as the null at the end is dropped.
    EXPECT_EQ(dumps(v),
              "[1, 0, 1.5, 100.0, 9223372036854775807, 9223372036854775808, -99999999999999999999, "
              "NaN, Infinity, -Infinity, Infinity, true]");
}

TEST(JsonRead, RepeatedKeyKeepsFirstPositionAndLastValue) {
    EXPECT_EQ(json_str_dumps(R"({"a": 1, "b": 2, "a": 3})", std::nullopt), R"({"a": 3, "b": 2})");
    // Also past the size at which maps switch to a hash index.
    std::string text = "{";
    // Forty distinct names are followed by k0 again, so the map must end with 40 entries, k0 still
    // in front but holding the new value.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k0\": \"last\"}";
    const Value v = json_parse(text);
    EXPECT_EQ(v.as_map().size(), 40u);
    EXPECT_EQ(v.as_map().entries().front().first, "k0");
    EXPECT_EQ(v.as_map().find("k0")->as_str(), "last");
}

TEST(JsonRead, StringEscapesAndSurrogates) {
    // The two escapes are joined into one four-byte character, and \/ reads as a plain slash.
    EXPECT_EQ(json_parse(R"("\ud83d\ude00 \u00e9 \/ \n")").as_str(), "\xf0\x9f\x98\x80 \xc3\xa9 / \n");
    // Escaping to ASCII is the default of json_str_dumps(); the third argument turns it off.
    EXPECT_EQ(json_str_dumps(R"("\ud83d\ude00")"), R"("\ud83d\ude00")");
    EXPECT_EQ(json_str_dumps(R"("\ud83d\ude00")", 4, false), "\"\xf0\x9f\x98\x80\"");
}

TEST(JsonRead, ErrorsNameThePosition) {
    // Columns start at 1 and the char offset at 0, and both count characters, not bytes. In the
    // row where a two-byte é precedes the bad byte, the offset is 6 although the byte offset is 7.
    // Text that ends early is reported at its end: "[1, 2" gives char 5.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"{\"a\": }", "Expecting value: line 1 column 7 (char 6)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"{\n  \"a\": 1\n  \"b\": 2}", "Expecting ',' delimiter: line 3 column 3 (char 13)"},
        {"{'a': 1}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"[1, 2", "Expecting ',' delimiter: line 1 column 6 (char 5)"},
        {"[1] x", "Extra data: line 1 column 5 (char 4)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
        {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 2 (char 1)"},
        {"\"\\ud800\"", "Lone surrogate in \\uXXXX escape: line 1 column 2 (char 1)"},
        {"[\"\xc3\xa9\", \xff]", "Expecting value: line 1 column 7 (char 6)"},
        {"\"\xff\"", "Invalid UTF-8 in string at: line 1 column 2 (char 1)"},
        {"nul", "Expecting value: line 1 column 1 (char 0)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"-", "Expecting value: line 1 column 1 (char 0)"},
    };
    for (const auto& c : cases) {
        try {
            json_parse(c.text);
            // Records the failure and goes on, so one wrongly accepted text does not hide the
            // remaining rows.
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(JsonRead, DeepNestingIsRefusedNotACrash) {
    // Nesting of exactly the limit is still accepted.
    const std::string ok = std::string(JSON_MAX_DEPTH, '[') + std::string(JSON_MAX_DEPTH, ']');
    EXPECT_NO_THROW(json_parse(ok));
    // Following every bracket by recursion could exhaust the stack, which no catch can recover
    // from, so the parser has to give up with an ordinary exception.
    const std::string deep(100000, '[');
    EXPECT_THROW(json_parse(deep), ValueError);
}

TEST(JsonStrDumps, ReformatsWithIndentAndAscii) {
    EXPECT_EQ(json_str_dumps(R"({"name":"中","v":[1,{"x":null}]})"),
              "{\n    \"name\": \"\\u4e2d\",\n    \"v\": [\n        1,\n        {\n            \"x\": null\n"
              "        }\n    ]\n}");
    // The arguments after the text are the indent, escaping to ASCII and sorting of names.
    EXPECT_EQ(json_str_dumps(R"({"b":1,"a":2})", std::nullopt, true, true), R"({"a": 2, "b": 1})");
    // A bare number is fine here, although a record refuses to load one.
    EXPECT_EQ(json_str_dumps("3"), "3");
    EXPECT_THROW(json_str_dumps("{"), ValueError);
}

TEST(BytesToStr, CutsAtZeroAndChecksEncoding) {
    // The length 7 is passed explicitly because building the string from the literal alone would
    // already stop at the zero.
    EXPECT_EQ(bytes_to_str(to_bytes(std::string("abc\0def", 7))), "abc");
    EXPECT_EQ(bytes_to_str(Bytes{0xc3, 0xa9}), "\xc3\xa9");
    // The same é is one byte in latin-1 and two in the UTF-8 result.
    EXPECT_EQ(bytes_to_str(Bytes{0xe9}, "latin-1"), "\xc3\xa9");
    try {
        bytes_to_str(Bytes{'a', 0xff});
        ADD_FAILURE();
    } catch (const DecodeError& e) {
        // The position is a byte offset counted from 0, so the second byte is position 1.
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 1: invalid data");
    }
    EXPECT_THROW(bytes_to_str(Bytes{0x80}, "ascii"), DecodeError);
    // An unknown encoding is an error even for a byte that is plain ASCII.
    EXPECT_THROW(bytes_to_str(Bytes{'a'}, "klingon"), ValueError);
}

}  // namespace
}  // namespace qzbp
