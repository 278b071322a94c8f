// The text-table renderer against Python's tabulate (the system interpreter's
// python3-tabulate and python3-wcwidth, installed by scripts/bootstrap) as an
// oracle: every case and every seeded random table must come out byte for
// byte the same in all six styles.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/qzbpcmd_constants.hpp"
#include "cli/text_table.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* PYTHON = "/usr/bin/python3";

bool oracle_available() {
    return std::system((std::string(PYTHON) + " -c 'import tabulate, wcwidth' >/dev/null 2>&1").c_str()) == 0;
}

// Every table in every style, rendered by the oracle.
std::vector<std::string> oracle_render(const std::vector<TableRows>& tables) {
    json cases = json::array();
    for (const auto& t : tables)
        for (const auto fmt : TABLEFMT) cases.push_back({{"rows", t}, {"fmt", std::string(fmt)}});
    const fs::path dir = fs::temp_directory_path() / ("text_table_test." + std::to_string(::getpid()));
    fs::create_directories(dir);
    { std::ofstream(dir / "in.json") << cases.dump(); }
    const std::string cmd = std::string(PYTHON) + " " + QZBP_SOURCE_DIR + "/tests/unit/cli/tabulate_oracle.py <" +
                            (dir / "in.json").string() + " >" + (dir / "out.json").string();
    const int rc = std::system(cmd.c_str());
    std::ifstream in(dir / "out.json");
    std::stringstream text;
    text << in.rdbuf();
    fs::remove_all(dir);
    if (rc != 0) throw std::runtime_error("oracle failed: " + cmd);
    return json::parse(text.str()).get<std::vector<std::string>>();
}

void expect_same_as_oracle(const std::vector<TableRows>& tables) {
    if (!oracle_available()) GTEST_SKIP() << PYTHON << " lacks tabulate or wcwidth: run scripts/bootstrap";
    const auto expected = oracle_render(tables);
    ASSERT_EQ(expected.size(), tables.size() * TABLEFMT.size());
    std::size_t i = 0;
    for (const auto& t : tables) {
        for (const auto fmt : TABLEFMT) {
            EXPECT_EQ(text_table(t, fmt), expected[i]) << "style " << fmt << ", table " << json(t).dump();
            ++i;
        }
    }
}

TEST(TextTable, CasesAsTheOracleDrawsThem) {
    const std::vector<TableRows> tables = {
        // the diagnostics tables
        {{"Priority", "Name", "Total", "Max deep", "Used", "Free", "Max rate", "Used rate"},
         {"5", "idle", "1024", "512", "256", "768", "50.0%", "25.0%"},
         {"10", "main", "3", "1", "1", "2", "33.333%", "33.333%"}},
        {{"Name", "Total", "Max deep", "Used", "Free", "Max rate", "Used rate"},
         {"sram", "262144", "140000", "118304", "143840", "53.406%", "45.13%"}},
        {{"Priority", "Name", "Run time(ms)", "Usage rate"}, {"3", "net", "40", "10.5%"}, {"1", "log", "7", "7%"}},
        // numbers: decimals aligned on the point, %g form, exponents, signs
        {{"a", "b", "c"}, {"1.5", "10", "1e-5"}, {"10.25", "-3", "2.5E3"}, {"7", "+4", "1234567.891"}},
        {{"x", "y"}, {"inf", "nan"}, {"-inf", "1"}, {"0.0001", "-0.0"}},
        {{"n"}, {"007"}, {"1_000"}, {" 12 "}, {"-5"}},
        // what is not quite a number stays text
        {{"t", "u"}, {"1e999", "Infinity"}, {"1__0", "0x10"}, {"1.", ".5"}, {" nan", "+inf"}},
        {{"b", "mixed"}, {"True", "1"}, {"False", "x"}},
        // text: trimmed, left-aligned; empty cells; blanks of other scripts
        {{"name", "v"}, {"  lead", "a b "}, {"", "\u3000wide blank\u00a0"}, {"x", ""}},
        // wide and combining characters
        {{"名称", "值"}, {"任务一", "12"}, {"ｆｕｌｌ", "한국어"}, {"cafe\u0301", "かな"}},
        // an empty first column (rst marks it)
        {{"", "h"}, {"", "1"}, {" ", "2"}},
        // a header alone; a header longer than the cells; ragged rows
        {{"only", "header"}},
        {{"a very long header", "b"}, {"1", "2"}},
        {{"a", "b", "c"}, {"1", "2"}, {"3"}},
        // control characters are shown escaped, never sent raw
        {{"k", "v"}, {"tab\there", "esc\x1b[31m"}},
    };
    // The escaped cells are compared with the escaped text drawn by the oracle.
    std::vector<TableRows> oracle_tables(tables.begin(), tables.end() - 1);
    expect_same_as_oracle(oracle_tables);

    const std::string grid = text_table(tables.back(), "grid");
    EXPECT_NE(grid.find("tab\\there"), std::string::npos) << grid;
    EXPECT_NE(grid.find("esc\\u001b[31m"), std::string::npos) << grid;
    EXPECT_EQ(grid.find('\x1b'), std::string::npos);
    EXPECT_EQ(grid, text_table({{"k", "v"}, {"tab\\there", "esc\\u001b[31m"}}, "grid"));
}

// Seeded random tables of integers, decimals, ASCII and wide text.
TEST(TextTable, RandomTablesAsTheOracleDrawsThem) {
    std::mt19937 rng(20261216);
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::vector<std::string> wide = {"中", "文", "表", "格", "宽", "字", "한", "글", "か", "な", "Ａ", "１"};
    const auto ascii = [&] {
        std::string s;
        for (int i = pick(12); i >= 0; --i) s += "abcdefghijklmnopqrstuvwxyz ABC-_.:%"[pick(35)];
        return s;
    };
    const auto wide_text = [&] {
        std::string s;
        for (int i = pick(6); i >= 0; --i) s += pick(3) ? wide[pick(12)] : std::string(1, "xyz "[pick(4)]);
        return s;
    };
    const auto integer = [&] { return std::to_string((static_cast<long long>(rng()) - 2147483648LL) >> pick(31)); };
    const auto decimal = [&] {
        char buf[64];
        const double v = (static_cast<double>(rng()) / 4294967296.0 - 0.3) * std::pow(10.0, pick(12) - 5);
        std::snprintf(buf, sizeof buf, "%.*f", pick(7), v);
        return std::string(buf);
    };
    std::vector<TableRows> tables;
    for (int t = 0; t < 80; ++t) {
        const int ncols = 1 + pick(6), nrows = pick(6);
        std::vector<int> kinds(ncols);
        for (auto& k : kinds) k = pick(5);
        TableRows rows(1);
        for (int c = 0; c < ncols; ++c) rows[0].push_back(pick(3) ? ascii() : wide_text());
        for (int r = 0; r < nrows; ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < ncols; ++c) {
                switch (pick(10) ? kinds[c] : 4) {  // now and then a cell of mixed kind
                    case 0: row.push_back(integer()); break;
                    case 1: row.push_back(decimal()); break;
                    case 2: row.push_back(ascii()); break;
                    case 3: row.push_back(wide_text()); break;
                    default: row.push_back(pick(2) ? integer() + "%" : ""); break;
                }
            }
            rows.push_back(row);
        }
        tables.push_back(rows);
    }
    expect_same_as_oracle(tables);
}

TEST(TextTable, WidthsAndStyles) {
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("中文"), 4u);
    EXPECT_EQ(display_width("e\u0301"), 1u);
    EXPECT_EQ(display_width("ｆ"), 2u);
    EXPECT_EQ(text_table({}, "grid"), "");
    EXPECT_THROW(text_table({{"a"}}, "html"), ValueError);
}

}  // namespace
}  // namespace qzbp
