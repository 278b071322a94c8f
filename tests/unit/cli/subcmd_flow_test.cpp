// The flow-graph subcommands' own logic: package ids by file name, the JSON
// result file, the properties file checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "cli/subcmd_flow.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

// The directory name holds the process id and the test's name, so the tests can run side by side
// without sharing files.
class FlowFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("qzbp_flow_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Binary mode keeps the bytes exactly as given, which the tests with a zero byte or invalid
    // UTF-8 depend on.
    std::string put(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    static std::string get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir;
};

TEST(FlowGraphId, ByFileName) {
    // The end of the file name decides, in any letter case: .zip gives 2, .zip.aes gives 3,
    // anything else -1. A .zip in a directory name does not count.
    const struct {
        const char* path;
        int id;
    } cases[] = {
        {"graph.zip", 2},       {"/a/b/GRAPH.Zip", 2}, {"graph.zip.aes", 3}, {"graph.ZIP.AES", 3},
        {"graph.json", -1},     {"graph.aes", -1},     {"zip", -1},          {"graph.zip.aes.bak", -1},
        {"/dir.zip/graph", -1}, {"graph.tar.zip", 2},  {".zip", 2},          {"graph", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(orv_flow_graph_id(c.path), c.id) << c.path;
}

TEST(FlowGraphId, TheSixteenBitFieldCarriesMinusOneAs65535) {
    // The low sixteen bits of -1 are all ones, which read as unsigned is 65535.
    EXPECT_EQ(orv_flow_graph_wire_id(-1), 65535);
    EXPECT_EQ(orv_flow_graph_wire_id(2), 2);
    EXPECT_EQ(orv_flow_graph_wire_id(3), 3);
}

TEST_F(FlowFiles, JsonResultIsReindentedByFourKeepingNullsOrderAndText) {
    // "sub" does not exist yet; the writer has to create it.
    const std::string out = (dir / "sub" / "r.json").string();
    ASSERT_TRUE(orv_flow_json_result_write(out, R"([{"b":null,"a":"节点","n":[]}])"));
    EXPECT_EQ(get(out), "[\n    {\n        \"b\": null,\n        \"a\": \"节点\",\n        \"n\": []\n    }\n]");
}

TEST_F(FlowFiles, AbsentEmptyOrBrokenAnswers) {
    // Earlier content shows whether the file was touched: an absent or empty answer leaves it
    // alone, a broken one replaces it.
    const std::string out = put("r.json", "keep");
    EXPECT_FALSE(orv_flow_json_result_write(out, std::nullopt));
    EXPECT_FALSE(orv_flow_json_result_write(out, ""));
    EXPECT_EQ(get(out), "keep");
    // Not JSON: kept as the device sent it, but not a result.
    EXPECT_FALSE(orv_flow_json_result_write(out, "{\"a\": "));
    EXPECT_EQ(get(out), "{\"a\": ");
}

TEST_F(FlowFiles, PropertiesFileChecks) {
    // An accepted file comes back as its exact text; 100 is the size limit.
    EXPECT_EQ(orv_flow_props_read(put("ok.json", R"([{"name": "n"}])"), 100), R"([{"name": "n"}])");
    // The length 5 keeps the zero byte inside the text instead of ending it there. large.json has
    // 202 bytes, over the limit, and a lone E9 is not valid UTF-8.
    const struct {
        const char* name;
        std::string text;
    } bad[] = {
        {"broken.json", "{\"name\": "},
        {"empty.json", ""},
        {"zero.json", std::string("{}\0{}", 5)},
        {"latin1.json", "[\"\xE9\"]"},
        {"large.json", "[" + std::string(200, ' ') + "]"},
    };
    for (const auto& b : bad) EXPECT_THROW(orv_flow_props_read(put(b.name, b.text), 100), Error) << b.name;
    // A file that cannot be found is reported as FileError, more specific than the Error checked
    // for bad content.
    EXPECT_THROW(orv_flow_props_read((dir / "missing.json").string(), 100), FileError);
}

}  // namespace
}  // namespace qzbp
