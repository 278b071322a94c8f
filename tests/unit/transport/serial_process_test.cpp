// Serial streams over a socat pty pair, and the process stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_gen.hpp"
#include "transport/iostream_subprocess.hpp"
#include "transport/serial_iostream.hpp"

namespace qzbp {
namespace {

namespace fs = std::filesystem;

// The serial tests open one SerialIostream on each end of a pseudo-terminal pair, so bytes written
// through one come out of the other. The pair itself is kept up by a socat child held in an
// IostreamSubprocess, so those tests also rest on the process stream that the later tests exercise
// alone. Serial constructors take their time-outs in seconds, while read_len, wait_for_data,
// set_timeout and the timeout_ms entry take milliseconds. The remaining tests need no socat: they
// check failed opens, the messages of iostream_gen, and children such as cat, sh and sleep.
bool have_socat() { return ::access("/usr/bin/socat", X_OK) == 0 || ::access("/bin/socat", X_OK) == 0; }

// Two linked pseudo-terminals made by socat, which runs as a child process.
class PtyPair : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, but TearDown still runs, with dir_ empty and no
        // child.
        if (!have_socat()) GTEST_SKIP() << "socat is not installed: serial streams not tested";
        // The process id separates test processes running side by side, and the microsecond time
        // separates tests within one process.
        dir_ = fs::temp_directory_path() /
               ("qzbp-pty-" + std::to_string(::getpid()) + "-" + std::to_string(static_cast<long long>(time_now_us())));
        fs::create_directories(dir_);
        a = (dir_ / "a").string();
        b = (dir_ / "b").string();
        // Without raw the terminal would hold input back until a newline, and without echo=0 bytes
        // would come back to their writer.
        socat_ = std::make_unique<IostreamSubprocess>(
            std::vector<std::string>{"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        // socat makes its links some time after it starts, so this polls for up to 200 x 10 ms = 2
        // s.
        for (int i = 0; i < 200 && !(fs::exists(a) && fs::exists(b)); ++i) sleep_ms(10);
        ASSERT_TRUE(fs::exists(a) && fs::exists(b)) << "socat made no pty pair";
    }
    void TearDown() override {
        // The child's stream goes before the directory that holds its links.
        socat_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string a, b;

private:
    fs::path dir_;
    std::unique_ptr<IostreamSubprocess> socat_;
};

TEST_F(PtyPair, PlainSerialReadsWhatCameWithinItsTimeout) {
    SerialIostream x(a, 115200, 0.2);
    SerialIostream y(b, 115200, 0.2);
    EXPECT_EQ(x.iname(), "Serial(" + a + ",115200,0.2)");
    x.write(to_bytes("abc"));
    EXPECT_EQ(to_string(y.read_len(3, 1000)), "abc");
    x.write(to_bytes("de"));
    const double t0 = time_now_ms();
    EXPECT_EQ(to_string(*y.read(5)), "de");  // fewer than asked, after the read time-out
    // The lower bound proves that the read waited for the three missing bytes; 150 instead of 200
    // leaves room for timer inaccuracy.
    EXPECT_GE(time_now_ms() - t0, 150);
    // This holds only for a present but empty value; a null optional would not equal Bytes{}.
    EXPECT_EQ(y.read(1), Bytes{});
    EXPECT_THROW(y.wait_for_data(0), NotImplemented);
    x.write(to_bytes("zz"));
    // The bytes must have passed through socat before the flush, or they would arrive after it and
    // fail the next read.
    sleep_ms(50);
    y.flush_input();
    EXPECT_EQ(y.read(1), Bytes{});
}

TEST_F(PtyPair, ReadAheadSerial) {
    SerialIostream x(a, 9600, 0.1);
    SerialIostreamWithRb y(b, 9600, 0.1);
    EXPECT_EQ(y.iname(), "SerialRB(" + b + ",9600,0.1)");
    EXPECT_FALSE(y.wait_for_data(0));
    x.write(to_bytes("12345"));
    sleep_ms(50);
    EXPECT_TRUE(y.wait_for_data(0));
    EXPECT_EQ(to_string(*y.read(2)), "12");
    EXPECT_EQ(to_string(*y.read(3)), "345");
    x.write(to_bytes("xyz"));
    sleep_ms(50);
    // The result is not checked; the flush is thus tried on a stream that has already looked at
    // its input.
    y.wait_for_data(0);
    y.flush_input();
    const auto rest = y.read(3);
    EXPECT_TRUE(!rest || rest->empty());
}

TEST_F(PtyPair, GenBuildsSerialWithSecondsTimeouts) {
    // 200 ms must come out as 0.2 s; the entries left out show the defaults, 3.0 s for writing
    // and, below, 0.5 s for reading.
    auto s = iostream_gen(DataObject{{"proto", "serial"}, {"port", a}, {"baudrate", 115200}, {"timeout_ms", 200}});
    auto* serial = dynamic_cast<SerialIostream*>(s.get());
    ASSERT_TRUE(serial);
    EXPECT_DOUBLE_EQ(serial->read_timeout_s(), 0.2);
    EXPECT_DOUBLE_EQ(serial->write_timeout_s(), 3.0);
    auto rb = iostream_gen(DataObject{{"proto", "serial_rb"}, {"port", b}, {"baudrate", 9600}});
    ASSERT_TRUE(dynamic_cast<SerialIostreamWithRb*>(rb.get()));
    EXPECT_DOUBLE_EQ(dynamic_cast<SerialIostreamWithRb*>(rb.get())->read_timeout_s(), 0.5);
}

TEST(SerialIostream, OpenFailures) {
    EXPECT_THROW(SerialIostream("/nonexistent/tty", 115200), ConnectionError);
    EXPECT_THROW(SerialIostream("/dev/null", 115200), ConnectionError);  // not a terminal
    // The path is no terminal either, yet the error is ValueError: a bad baud rate is reported
    // ahead of a bad device.
    EXPECT_THROW(SerialIostream("/dev/null", 12345), ValueError);
}

TEST(IostreamGen, KindsAndRequiredEntries) {
    // Gives the text of an Error, or "built" on success; any other exception type escapes and
    // fails the test.
    const auto message = [](const DataObject& cfg) {
        try {
            iostream_gen(cfg);
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("built");
    };
    // The topics are missing too, but only the first missing entry is named, and "host" does not
    // stand in for "broker".
    EXPECT_EQ(message(DataObject{{"proto", "mqtt"}, {"host", "127.0.0.1"}}), "iostream_gen: \"mqtt\" needs \"broker\"");
    EXPECT_EQ(message(DataObject{{"proto", "mqtt"}, {"broker", "127.0.0.1"}, {"port", 1883}, {"sub_topic", "s"}}),
              "iostream_gen: \"mqtt\" needs \"pub_topic\"");
    EXPECT_EQ(message(DataObject{{"proto", "ble"}}), "iostream_gen: \"ble\" needs \"ble_address\"");
    EXPECT_EQ(message(DataObject{{"proto", "udp"}, {"host", "127.0.0.1"}}), "iostream_gen: \"udp\" needs \"port\"");
    EXPECT_EQ(message(DataObject{{"proto", "serial"}, {"port", "/dev/ttyS0"}}),
              "iostream_gen: \"serial\" needs \"baudrate\"");
    EXPECT_EQ(message(DataObject{{"proto", "pigeon"}}), "iostream_gen: unknown proto \"pigeon\"");
    EXPECT_EQ(message(DataObject{}), "iostream_gen: unknown proto \"\"");
    // The port may be given as text, and a missing local port shows as 0 in the name.
    auto udp = iostream_gen(DataObject{
        {"proto", "udp"}, {"host", "127.0.0.1"}, {"port", "9"}, {"local_host", "127.0.0.1"}, {"timeout_ms", 250}});
    EXPECT_EQ(udp->iname(), "Udp(127.0.0.1:9,127.0.0.1:0)");
    EXPECT_EQ(udp->timeout(), 250);
}

TEST(IostreamSubprocess, CatEchoesAndStderrIsMerged) {
    IostreamSubprocess cat({"cat"});
    cat.set_timeout(2000);
    cat.write_text("hello\nworld\n");
    EXPECT_EQ(cat.readline(), "hello\n");
    // readline must stop after the first newline, or these six bytes would already be gone.
    EXPECT_EQ(to_string(cat.read_len(6, 2000)), "world\n");
    EXPECT_FALSE(cat.wait_for_data(20));
    cat.write(to_bytes("x"));
    EXPECT_TRUE(cat.wait_for_data(2000));
    // Closing comes before the status check: cat exits with 0 once its input ends.
    cat.close();
    EXPECT_EQ(cat.exit_status(), 0);

    IostreamSubprocess sh({"sh", "-c", "echo out; echo err 1>&2"});
    EXPECT_EQ(sh.readlines(), (std::vector<std::string>{"out\n", "err\n"}));

    EXPECT_THROW(IostreamSubprocess({"/nonexistent/program"}), Error);
    EXPECT_THROW(IostreamSubprocess({}), ValueError);
}

// A child that stops reading, or that has ended: the write fails clearly
// (never hangs, never ends this process by SIGPIPE).
TEST(IostreamSubprocess, WriteToChildThatDoesNotReadFails) {
    const Bytes big(4u << 20, 'x');  // far more than a pipe holds
    struct Case {
        const char* name;
        std::vector<std::string> cmd;
        bool ended_first;  // wait for the child's end before writing
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"child ended", {"true"}, true, "ConnectionError"},
        {"child closed its input", {"sh", "-c", "exec 0<&-; sleep 30"}, false, "ConnectionError"},
        {"child never reads", {"sleep", "30"}, false, "TimeoutError"},
    };
    for (const auto& c : cases) {
        IostreamSubprocess p(c.cmd);
        p.set_timeout(300);
        if (c.ended_first) {  // its output ended: it has gone
            EXPECT_EQ(p.readline(), "") << c.name;
        } else sleep_ms(100);  // time to close its input
        try {
            // This failure is not fatal, so the remaining cases still run.
            p.write(big);
            ADD_FAILURE() << c.name << ": the write succeeded";
        } catch (const Error& e) {
            EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
    }
}

TEST(IostreamSubprocess, DecodingFallsBackToGbk) {
    IostreamSubprocess p({"cat"});
    // 0xC4 opens a two-byte UTF-8 sequence, but 0xE3 is no continuation byte, so decoding as UTF-8
    // fails and the fallback is reached.
    const Bytes gbk{0xC4, 0xE3, 0xBA, 0xC3};  // "你好" in GBK, not UTF-8
    EXPECT_EQ(p.decode(gbk), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(p.decode(to_bytes("plain")), "plain");
}

}  // namespace
}  // namespace qzbp
