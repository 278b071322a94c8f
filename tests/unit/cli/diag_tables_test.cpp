// The device CSV reader, the rates and the stack, heap and CPU-load tables.
#include <gtest/gtest.h>

#include <string>

#include "cli/csv_reader.hpp"
#include "cli/diag_tables.hpp"
#include "cli/subcmd_app_log.hpp"
#include "cli/subcmd_fileops.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Each case pairs raw text with the rows it must give. A quote opens a quoted field only at the
// field's very first character, so a"b and a field with a leading space keep their quotes as data.
// Inside quotes a newline is data and a doubled quote is one quote; text after the closing quote
// is joined on, so "ab"c reads abc. \n, \r\n and \r each end a row, an empty line is a row without
// fields, and a line end at the end of the text adds no further row.
TEST(CsvRead, FieldsQuotesAndLineEnds) {
    const struct {
        const char* text;
        Rows rows;
    } cases[] = {
        {"5,idle,1024\n6,net,2\n", {{"5", "idle", "1024"}, {"6", "net", "2"}}},
        {"a,b\n\nc", {{"a", "b"}, {}, {"c"}}},
        {"x\r\ny\rz", {{"x"}, {"y"}, {"z"}}},
        {"a,b,\n", {{"a", "b", ""}}},
        {"a,\"b\nc\",d", {{"a", "b\nc", "d"}}},
        {"\"a\"\"b\",c", {{"a\"b", "c"}}},
        {"a\"b,c", {{"a\"b", "c"}}},
        {"\"ab\"c,d", {{"abc", "d"}}},
        {" \"a\",b", {{" \"a\"", "b"}}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_read(c.text), c.rows) << c.text;
}

TEST(CsvRead, MalformedInputFailsClearly) {
    // The opening quote has no partner. The reader must report that instead of returning a field
    // that swallowed the rest of the input.
    EXPECT_THROW(csv_read("5,\"idle,1024\n"), ValueError);
    // The limit itself is still accepted; the next input is one character longer.
    EXPECT_NO_THROW(csv_read(std::string(CSV_FIELD_LIMIT, 'a')));
    try {
        csv_read("1,2\n" + std::string(CSV_FIELD_LIMIT + 1, 'a'));
        FAIL() << "a huge field was taken";
    } catch (const ValueError& e) {
        // The short row in front proves that the message counts lines from 1 and names the line
        // with the bad field.
        EXPECT_NE(std::string(e.what()).find("line 2: field larger than field limit (131072)"), std::string::npos);
    }
}

// Trailing zeros are dropped but one decimal stays, as in 50.0%. 5 of 1600 is exactly 0.3125 %,
// halfway between 0.312 and 0.313, and goes to the even digit: 0.312. In the same way 1 of 1600 is
// 0.0625 % and gives 0.062. Shares below 0 and above 100 % are formatted too.
TEST(RatePercent, RoundedToThreeDecimalsTiesToEven) {
    const struct {
        std::int64_t part, total;
        const char* text;
    } cases[] = {
        {512, 1024, "50.0%"}, {256, 1024, "25.0%"}, {1, 3, "33.333%"},   {2, 3, "66.667%"},
        {1, 8, "12.5%"},      {1, 16, "6.25%"},     {1, 1, "100.0%"},    {5, 1600, "0.312%"},
        {1, 1600, "0.062%"},  {7, 9, "77.778%"},    {-1, 3, "-33.333%"}, {123456789, 1000, "12345678.9%"},
        {0, 5, "0.0%"},
    };
    for (const auto& c : cases) EXPECT_EQ(rate_percent(c.part, c.total), c.text) << c.part << "/" << c.total;
    // A zero total has no share and is an error, while a zero part is simply 0.0%.
    EXPECT_THROW(rate_percent(1, 0), ValueError);
}

TEST(StackTable, RatesSortingAndOrder) {
    const Rows csv = {{"5", "idle", "1024", "512", "256", "768"},
                      {"3", "net", "3", "1", "1", "2"},
                      {"7", "main", "100", "90", "10", "90"},
                      {"8", "log", "2048", "1024", "0", "2048"}};
    // The first six names label the CSV columns. The last two are computed as max deep over total
    // and used over total: idle gets 512/1024 = 50.0% and 256/1024 = 25.0%.
    const std::vector<std::string> header = {"Priority", "Name", "Total",    "Max deep",
                                             "Used",     "Free", "Max rate", "Used rate"};
    const TableRows plain = stack_table(csv, false);
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[0], header);
    EXPECT_EQ(plain[1], (std::vector<std::string>{"5", "idle", "1024", "512", "256", "768", "50.0%", "25.0%"}));
    EXPECT_EQ(plain[2][6], "33.333%");
    EXPECT_EQ(plain[3][1], "main");  // CSV order without sorting
    // sorted by max deep share, largest first; idle and log (both 50 %) keep their order
    const TableRows sorted = stack_table(csv, true);
    std::vector<std::string> names;
    // Row 0 is the header, which is not part of the order being checked.
    for (std::size_t i = 1; i < sorted.size(); ++i) names.push_back(sorted[i][1]);
    EXPECT_EQ(names, (std::vector<std::string>{"main", "idle", "log", "net"}));
}

TEST(HeapTable, RatesOverTheHeapColumns) {
    // Heap rows have no priority, so the total is the second field: 500/1000 gives 50.0% and
    // 125/1000 gives 12.5%.
    const TableRows t = heap_table({{"sram", "1000", "500", "125", "875"}});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].front(), "Name");
    EXPECT_EQ(t[1], (std::vector<std::string>{"sram", "1000", "500", "125", "875", "50.0%", "12.5%"}));
}

TEST(CpuloadTable, PercentAppendedAndSortedByUsage) {
    const Rows csv = {{"1", "log", "7", "7"}, {"3", "net", "40", "10.5"}, {"2", "idle", "900", "7.0"}};
    const TableRows plain = cpuload_table(csv, false);
    EXPECT_EQ(plain[0], (std::vector<std::string>{"Priority", "Name", "Run time(ms)", "Usage rate"}));
    EXPECT_EQ(plain[1][3], "7%");
    EXPECT_EQ(plain[2][3], "10.5%");
    const TableRows sorted = cpuload_table(csv, true);
    // Usage is compared as a number. Compared as text, 7 would rank above 10.5 and net would not
    // lead.
    EXPECT_EQ(sorted[1][1], "net");
    EXPECT_EQ(sorted[2][1], "log");  // 7 and 7.0 keep their order
    EXPECT_EQ(sorted[3][1], "idle");
    // The usage has to be a number when it is the sort key. Without sorting the text is passed
    // through unparsed, as the next line shows.
    EXPECT_THROW(cpuload_table({{"1", "a", "2", "busy"}}, true), ValueError);
    EXPECT_EQ(cpuload_table({{"1", "a", "2", "busy"}}, false)[1][3], "busy%");
}

// Messages count rows and fields from 1 and, for a wrong field, quote its text. The long run of
// nines does not fit a 64-bit integer and is reported like any other text that is no integer.
TEST(DiagTables, BadRowsFailWithTheirPlace) {
    const struct {
        Rows csv;
        const char* message;
    } cases[] = {
        {{{"5", "idle", "0", "0", "0", "0"}}, "stack: row 1: total is 0"},
        {{{"5", "idle", "1024", "1.5", "256", "768"}}, "stack: row 1: field 4 is not an integer: \"1.5\""},
        {{{"5", "idle", "1024", "x", "256", "768"}}, "field 4 is not an integer"},
        {{{"5", "idle", "1024", "512", "256", "99999999999999999999"}}, "field 6 is not an integer"},
        {{{"1", "a", "2", "1", "1", "1"}, {"5", "idle", "1024", "512"}}, "stack: row 2 has 4 fields, 6 expected"},
        {{{"5", "idle", "1024", "512", "256", "768", "x"}}, "row 1 has 7 fields"},
    };
    for (const auto& c : cases) {
        try {
            stack_table(c.csv, false);
            ADD_FAILURE() << "taken: " << c.message;
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(heap_table({{"sram", "0", "1", "1", "1"}}), ValueError);
    EXPECT_THROW(cpuload_table({{"1", "a", "2"}}, false), ValueError);
    // blank lines and the forms an integer may take
    const TableRows t = stack_table({{}, {"5", "idle", " 1_024 ", "+512", "256", "768"}, {}}, false);
    // The header and one row: empty rows are dropped, not reported as rows with 0 fields.
    ASSERT_EQ(t.size(), 2u);
    // Surrounding spaces, an underscore between digits and a plus sign are accepted, so this is
    // 512 of 1024.
    EXPECT_EQ(t[1][6], "50.0%");
}

TEST(ListingEntryText, QuotedFieldsEscaped) {
    EXPECT_EQ(listing_entry_text({"f", "10", "a.txt"}), "['f', '10', 'a.txt']");
    // A quote, a backslash and a newline inside a field come out as escapes, so an entry stays on
    // one line; the next case shows that non-ASCII names are kept readable.
    EXPECT_EQ(listing_entry_text({"f", "1", "it's\\x\n"}), "['f', '1', 'it\\'s\\\\x\\n']");
    EXPECT_EQ(listing_entry_text({"d", "0", "数据 目录"}), "['d', '0', '数据 目录']");
}

TEST(AppLogTagText, EveryValueKind) {
    AppLogTag tag{0x2001, 4, 2, 1, std::uint64_t{305419896}};
    EXPECT_EQ(app_log_tag_text(tag), "tag(type=8193, length=4, value_type=2, tag_type=1, value=305419896)");
    tag.value = std::string("line\x1b[2J");
    EXPECT_EQ(app_log_tag_text(tag).substr(51), "value='line\\u001b[2J')");
    tag.value = std::monostate{};
    EXPECT_NE(app_log_tag_text(tag).find("value=None"), std::string::npos);
}

}  // namespace
}  // namespace qzbp
