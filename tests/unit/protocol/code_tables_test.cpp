#include <gtest/gtest.h>

#include <set>

#include "../toolkit/print_capture.hpp"
#include "protocol/code_tables.hpp"
#include "toolkit/errors.hpp"

namespace qzbp {
namespace {

TEST(CodeTables, Lookups) {
    ASSERT_TRUE(qz_cmd_find_by_name("SYSINFO"));
    EXPECT_EQ(qz_cmd_find_by_name("SYSINFO")->id, 92);
    EXPECT_FALSE(qz_cmd_find_by_name("sysinfo"));
    ASSERT_TRUE(qz_cmd_find_by_val(9999));
    EXPECT_EQ(qz_cmd_find_by_val(9999)->name, "");
    ASSERT_TRUE(qz_cmd_find_by_name(""));
    EXPECT_EQ(qz_cmd_find_by_name("")->id, 9999);
    EXPECT_EQ(qz_cmd_find_by_val(15000)->name, "APP_LOG_COLLECTOR");
    EXPECT_FALSE(qz_cmd_find_by_val(14));

    EXPECT_FALSE(qz_event_find_by_val(1));
    EXPECT_EQ(qz_event_find_by_val(3082)->name, "UPGRADE_ORV_FLOW_GRAPH");
    EXPECT_EQ(qz_event_find_by_name("ACK")->id, 0);

    EXPECT_EQ(result_val_get("LONG"), -39);
    EXPECT_FALSE(result_val_get("long"));
    EXPECT_EQ(result_get(-4)->name, "WAIT_ACK");
    EXPECT_EQ(result_get(-306)->text, "文件seek失败");
    EXPECT_FALSE(result_get(-9));
}

TEST(CodeTables, TablesHaveDistinctIdsAndFitTheCommandField) {
    std::set<int> ids;
    for (const auto& c : CMD_LST) {
        EXPECT_TRUE(ids.insert(c.id).second) << c.name;
        EXPECT_LE(c.id, QZ_MAX_CMD_ID);
    }
    std::set<int> values;
    for (const auto& r : RESULT_LIST) EXPECT_TRUE(values.insert(r.value).second) << r.name;
    EXPECT_EQ(CMD_LST.front().name, "EXIT");
    EXPECT_EQ(CMD_LST.back().id, 9999);
    EXPECT_EQ(RESULT_LIST[9].name, "AUTH_EXPIRED");  // table order, not value order
    EXPECT_EQ(RESULT_LIST[10].name, "WAIT_ACK");
}

class StatusGet : public ::testing::Test {
protected:
    void SetUp() override { last_error_status = -1; }
    void TearDown() override { last_error_status = -1; }
};

TEST_F(StatusGet, RecordsFailuresAndNeverResets) {
    EXPECT_EQ(last_error_status, -1);
    EXPECT_EQ(status_get(Bytes{0xFD, 0xFF, 0xFF, 0xFF}).status(), -3);
    EXPECT_EQ(last_error_status, -3);
    EXPECT_EQ(status_get(Bytes{0, 0, 0, 0, 0x7B}).status(), 0);  // bytes after the status are answer data
    EXPECT_EQ(last_error_status, -3);
    EXPECT_EQ(status_get(Bytes{0xF7, 0xFF, 0xFF, 0xFF}).status(), -9);  // not in the table
    EXPECT_EQ(last_error_status, -9);
    EXPECT_EQ(status_get(Bytes{1, 0, 0, 0}).status(), 1);  // any non-zero value counts
    EXPECT_EQ(last_error_status, 1);
}

TEST_F(StatusGet, WaitAck) {
    const Bytes wait{0xFC, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(status_get(wait, true).status(), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(last_error_status, -1);
    EXPECT_EQ(status_get(wait, false).status(), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(last_error_status, -4);
}

TEST_F(StatusGet, ReportLinesShowAtEveryConsoleLevel) {
    CapturedLines lines(LEVEL_CRITICAL);
    status_get(Bytes{0xFD, 0xFF, 0xFF, 0xFF});
    status_get(Bytes{0xF7, 0xFF, 0xFF, 0xFF});
    status_get(Bytes{0xFC, 0xFF, 0xFF, 0xFF});
    status_get(Bytes{0, 0, 0, 0});
    const auto psw = lines.with("status: -3 (PSW: 登录密码错误)");
    ASSERT_EQ(psw.size(), 1u);
    EXPECT_NE(psw[0].find("[ERROR]"), std::string::npos) << psw[0];
    EXPECT_EQ(lines.with("status: -9").size(), 1u);
    EXPECT_EQ(lines.with("status: -4 (WAIT_ACK: 等待事件上报结果)").size(), 1u);
    EXPECT_EQ(lines.with("status: 0").size(), 0u);
}

TEST_F(StatusGet, WaitAckLineAtInfoLevel) {
    CapturedLines lines;
    status_get(Bytes{0xFC, 0xFF, 0xFF, 0xFF}, true);
    EXPECT_EQ(lines.with("WAIT_ACK").size(), 1u);
    EXPECT_EQ(lines.with("status:").size(), 0u);
}

TEST_F(StatusGet, ShortPayloadFailsWithTheSizeError) {
    try {
        status_get(Bytes{0, 0});
        FAIL() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "evack: data size 2 mismatch! require 4.");
    }
    EXPECT_THROW(status_get(Bytes{}), ValueError);
    EXPECT_EQ(last_error_status, -1);
}

}  // namespace
}  // namespace qzbp
