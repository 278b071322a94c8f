// MqttIostream against a real mosquitto broker started by each test on
// 127.0.0.1 (tests/support/mosquitto_broker.hpp), and the parsing of the
// command-line form of broker and credentials.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "../../support/mosquitto_broker.hpp"
#include "../toolkit/print_capture.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/time.hpp"
#include "transport/iostream_gen.hpp"
#include "mqtt/mqtt_iostream.hpp"

namespace qzbp {
namespace {

using testing::BrokerUser;
using testing::MosquittoBroker;
using Opt = std::optional<std::string>;

// ------------------------------------------------------------ parameters

struct ParamsCase {
    // Serves as the test name suffix and as the printed form of the case, so it must be unique and
    // made of letters, digits or underscores.
    const char* name;
    std::string url;
    Opt user;
    std::string broker;
    int port;
    // No value means the parameter is null; an empty string means it is present but empty. The
    // cases rely on this difference.
    Opt want_user;
    Opt want_password;
};

// Found by GoogleTest through argument-dependent lookup; failures then show the case name instead
// of the raw bytes of the struct.
void PrintTo(const ParamsCase& c, std::ostream* os) { *os << c.name; }

class MqttParamsGen : public ::testing::TestWithParam<ParamsCase> {};

// Keeps a null attribute apart from an empty text, which a plain string result could not do.
Opt text_of(const DataObject& p, const char* name) {
    const Value& v = p.attr(name);
    if (v.is_null()) return std::nullopt;
    return v.as_str();
}

TEST_P(MqttParamsGen, UrlAndCredentials) {
    const ParamsCase& c = GetParam();
    const DataObject p = mqtt_conn_params_gen(c.url, c.user, "cid", "sub", "pub", 1);
    EXPECT_EQ(p.get_str("broker"), c.broker);
    EXPECT_EQ(p.get_int("port"), c.port);
    EXPECT_EQ(text_of(p, "user"), c.want_user);
    EXPECT_EQ(text_of(p, "password"), c.want_password);
    EXPECT_EQ(p.get_int("qos"), 1);
}

// The user text is split at colons: "alice:pa:ss" gives user alice and password pa, and the rest
// is lost. "alice:" gives an empty password, while "alice" gives none. With ":s3cret" the user is
// empty and the password is not taken at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, MqttParamsGen,
    ::testing::Values(
        ParamsCase{"UserWithoutPassword", "broker.local:1883", "alice", "broker.local", 1883, "alice", std::nullopt},
        ParamsCase{"NoUser", "broker.local:1883", std::nullopt, "broker.local", 1883, std::nullopt, std::nullopt},
        ParamsCase{"UserAndPassword", "10.0.0.5:8883", "alice:s3cret", "10.0.0.5", 8883, "alice", "s3cret"},
        ParamsCase{"LeadingColonIsNoCredentials", "b:1", ":s3cret", "b", 1, "", std::nullopt},
        ParamsCase{"PasswordCutAtItsColon", "b:1883", "alice:pa:ss", "b", 1883, "alice", "pa"},
        ParamsCase{"EmptyPassword", "b:1883", "alice:", "b", 1883, "alice", ""},
        ParamsCase{"TextAfterThePortIgnored", "b:1883:x", std::nullopt, "b", 1883, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MqttParams, BadUrlsAreRefused) {
    // In order: no port, a port that is no number, an empty port, the values just outside 1 to
    // 65535, and a space within the digits.
    for (const char* url : {"broker.local", "broker.local:abc", "broker.local:", "b:0", "b:65536", "b:18 83"})
        EXPECT_THROW(mqtt_conn_params_gen(url, std::nullopt, std::nullopt, "s", "p", 0), ValueError) << url;
}

TEST(MqttParams, OptionalTextsOnlyWhenGivenAndNotEmpty) {
    // A missing text and an empty one are treated alike: the client id is "" and the subscribe
    // topic is absent, and neither gets an entry.
    const DataObject p = mqtt_conn_params_gen("b:1", std::nullopt, "", std::nullopt, "pub", 0);
    EXPECT_FALSE(p.has("clientid"));
    EXPECT_FALSE(p.has("sub_topic"));
    EXPECT_EQ(p.get_str("pub_topic"), "pub");
    // and the stream needs both topics
    EXPECT_THROW(mqtt_params_from(p), ValueError);
    const MqttParams full = mqtt_params_from(mqtt_conn_params_gen("b:1", "u:p", "id", "s", "p", 2));
    EXPECT_EQ(full.clientid, "id");
    // value_or turns a missing value into a plain mismatch, where dereferencing an empty optional
    // would be undefined.
    EXPECT_EQ(full.user.value_or("-"), "u");
    EXPECT_EQ(full.password.value_or("-"), "p");
    EXPECT_EQ(full.qos, 2);
}

// ------------------------------------------------------------ with a broker

constexpr const char* TOPIC_A = "qzbp-test/a";
constexpr const char* TOPIC_B = "qzbp-test/b";

// Goes through the command-line form, so `user` may be "name:password" but a password with a colon
// would be cut. The stream subscribes to `sub` and publishes on `pub`, with QoS 0 and no client
// id.
MqttParams params_for(const MosquittoBroker& broker, Opt user = std::nullopt, const char* sub = TOPIC_A,
                      const char* pub = TOPIC_B) {
    return mqtt_params_from(mqtt_conn_params_gen(broker.url(), user, std::nullopt, sub, pub, 0));
}

// Waits (at most 5 s) until `done()` holds.
template <typename Done>
bool eventually(Done done) {
    // The condition is tried before the clock is looked at, so it is evaluated at least once, even
    // on a stalled machine.
    const double end = time_now_ms() + 5000;
    while (!done()) {
        if (time_now_ms() > end) return false;
        sleep_ms(2);
    }
    return true;
}

class MqttStream : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a broker
    // that did not start.
    void SetUp() override { ASSERT_TRUE(broker.ok()) << broker.error(); }

    // The stream under test (subscribes to A, publishes on B) and a peer on
    // the swapped topics.
    void open_pair(std::size_t read_ahead_max = MQTT_READ_AHEAD_MAX) {
        stream = std::make_unique<MqttIostream>(params_for(broker), read_ahead_max);
        // Both constructors return before a test writes anything, so neither side misses a
        // message. Only `stream` gets the bound passed in; the peer keeps the default.
        peer = std::make_unique<MqttIostream>(params_for(broker, std::nullopt, TOPIC_B, TOPIC_A));
    }

    // Declared before the streams, so it is destroyed after them and they can still disconnect
    // from a running broker. Each test has a fixture of its own and therefore a new broker.
    MosquittoBroker broker;
    std::unique_ptr<MqttIostream> stream;
    std::unique_ptr<MqttIostream> peer;
};

TEST_F(MqttStream, MessageBoundariesAreNotKept) {
    open_pair();
    // With nothing received, the result is an empty optional, not an empty byte string as from
    // MemoryIostream.
    EXPECT_FALSE(stream->read(3));
    peer->write(Bytes{0x41, 0x42});
    peer->write(Bytes{0x43, 0x44});
    // Delivery is asynchronous, so wait for both messages; reading earlier could return just the
    // first two bytes.
    ASSERT_TRUE(eventually([&] { return stream->buffered() == 4; }));
    EXPECT_EQ(stream->read(3), (Bytes{0x41, 0x42, 0x43}));
    // A short read: one byte is held, and it is returned without waiting for the other two.
    EXPECT_EQ(stream->read(3), (Bytes{0x44}));
    EXPECT_FALSE(stream->read(1));
}

TEST_F(MqttStream, WritesReachThePeerAndWaitsSeeThem) {
    open_pair();
    EXPECT_FALSE(stream->wait_for_data(20));
    stream->write(Bytes{1, 2, 3});
    ASSERT_TRUE(peer->wait_for_data(5000));
    EXPECT_EQ(peer->read_len(3, 5000), (Bytes{1, 2, 3}));
    EXPECT_THROW(peer->read_len(1, 30), TimeoutError);
}

TEST_F(MqttStream, HeaderHuntAcrossMessagesDropsWhatComesBefore) {
    open_pair();
    // The header is split: A5 ends this message and 5A opens the next. The two 9s go, the result
    // takes 7 and then 8 from the third message, and 6 stays for the following read.
    peer->write(Bytes{9, 9, 0xA5});
    peer->write(Bytes{0x5A, 7});
    peer->write(Bytes{8, 6});
    const Bytes header{0xA5, 0x5A};
    EXPECT_EQ(stream->read_len_with_header(header, 4, 5000), (Bytes{0xA5, 0x5A, 7, 8}));
    EXPECT_EQ(stream->read(9), (Bytes{6}));
    EXPECT_THROW(stream->read_len_with_header(header, 4, 30), TimeoutError);
}

TEST_F(MqttStream, FlushDiscardsTheReadAhead) {
    open_pair();
    peer->write(Bytes(100, 7));
    // Wait until everything has arrived, otherwise bytes landing after the flush would still be
    // readable.
    ASSERT_TRUE(eventually([&] { return stream->buffered() == 100; }));
    stream->flush_input();
    EXPECT_EQ(stream->buffered(), 0u);
    EXPECT_FALSE(stream->read(1));
}

// A flood on the subscribe topic costs at most the bound; the newest bytes stay.
TEST_F(MqttStream, ReadAheadIsBounded) {
    constexpr std::size_t BOUND = 4096;
    open_pair(BOUND);
    // A fixed seed repeats the same bytes in each run, and varied content shows if the wrong
    // stretch of data was kept.
    std::mt19937 gen(3);
    Bytes all;
    for (int i = 0; i < 60; ++i) {
        Bytes msg(i == 30 ? BOUND + 500 : 997);  // one message larger than the bound itself
        for (auto& b : msg) b = static_cast<std::uint8_t>(gen());
        all.insert(all.end(), msg.begin(), msg.end());
        peer->write(msg);
    }
    // Each received byte is either still held or counted as dropped, so the sum reaches the total
    // once the last message is in. The total is 59 * 997 + 4596 = 63419 bytes, of which 59323 are
    // dropped.
    ASSERT_TRUE(eventually([&] { return stream->dropped() + stream->buffered() == all.size(); }));
    EXPECT_EQ(stream->buffered(), BOUND);
    // Asking for one byte more than the bound proves that exactly 4096 are held, and that they are
    // the tail of all that was sent.
    EXPECT_EQ(stream->read(BOUND + 1), Bytes(all.end() - BOUND, all.end()));
}

TEST_F(MqttStream, PrintsConnectionAndCloseButNoPassword) {
    // Made before the stream and outliving it, so the lines of connecting and of closing are both
    // captured.
    CapturedLines lines;
    {
        MqttIostream s(params_for(broker, "carol:never-shown"));
        EXPECT_EQ(s.iname(), "Mqtt(" + broker.url() + ")");
        EXPECT_TRUE(s.connected());
        EXPECT_FALSE(s.need_keepalive());
        s.close();
        // A write after close() throws instead of being silently lost.
        EXPECT_THROW(s.write(Bytes{1}), ConnectionError);
    }
    EXPECT_EQ(lines.with("Connected to MQTT Broker!").size(), 1u);
    EXPECT_EQ(lines.with(std::string("Subscribe '") + TOPIC_A + "'").size(), 1u);
    EXPECT_EQ(lines
                  .with("user=carol broker=127.0.0.1 port=" + std::to_string(broker.port()) + " sub=" + TOPIC_A +
                        " pub=" + TOPIC_B)
                  .size(),
              1u);
    EXPECT_EQ(lines.with("mqtt disconnect ret=0").size(), 1u);
    // The connection line above names the user, so this checks that the password given with it is
    // in none of the lines.
    EXPECT_TRUE(lines.with("never-shown").empty());
}

TEST_F(MqttStream, IostreamGenOpensTheRecordOfParamsGen) {
    DataObject config = mqtt_conn_params_gen(broker.url(), std::nullopt, "gen-test", TOPIC_A, TOPIC_B, 0);
    // iostream_gen() needs the kind of stream as well, which the parameters alone do not carry.
    config.set_item("proto", "mqtt");
    auto s = iostream_gen(config);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->iname(), "Mqtt(" + broker.url() + ")");
    s->close();
}

TEST(MqttBrokerAbsent, ConstructionFailsWithTheReason) {
    const int port = MosquittoBroker::free_port();
    const auto p = mqtt_params_from(
        mqtt_conn_params_gen("127.0.0.1:" + std::to_string(port), std::nullopt, std::nullopt, TOPIC_A, TOPIC_B, 0));
    try {
        MqttIostream s(p);
        FAIL() << "connected to nothing";
    } catch (const ConnectionError& e) {
        // The error must name the address that was tried, in the same form as iname().
        EXPECT_NE(std::string(e.what()).find("Mqtt(127.0.0.1:" + std::to_string(port) + ")"), std::string::npos)
            << e.what();
    }
}

class MqttLockedBroker : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.ok()) << broker.error(); }
    // The password has a colon on purpose: "alice:pa55:word" in the command-line form would be cut
    // to "pa55".
    MosquittoBroker broker{BrokerUser{"alice", "pa55:word"}};
};

TEST_F(MqttLockedBroker, RightCredentialsConnect) {
    // the command-line form cuts the password at a colon; the parameters take it whole
    MqttParams p = params_for(broker, "alice");
    // Set on the finished parameters, past the splitting at colons.
    p.password = "pa55:word";
    MqttIostream s(p);
    EXPECT_TRUE(s.connected());
}

// Waits the full 5 s, printing each refusal, then fails naming the refusal:
// mosquitto names it 135 (not authorised) over MQTT v5, 5 over 3.1.1.
TEST_F(MqttLockedBroker, RefusedCredentialsFailConstruction) {
    for (const auto& [v5, code] : {std::pair{true, 135}, std::pair{false, 5}}) {
        // Made anew in each round, so the second protocol version is not judged by lines of the
        // first.
        CapturedLines lines(LEVEL_INFO);
        MqttParams p = params_for(broker, "alice:wrong");
        p.try_v5 = v5;
        try {
            MqttIostream s(p);
            FAIL() << "wrong credentials accepted";
        } catch (const ConnectionError& e) {
            EXPECT_NE(std::string(e.what()).find(fmt::format("refused with return code {}", code)), std::string::npos)
                << e.what();
        }
        // Checked for presence, not for a count, since the refusal can be printed more than once
        // during the wait.
        EXPECT_FALSE(lines.with(fmt::format("Failed to connect, return code {}", code)).empty());
        EXPECT_TRUE(lines.with("Connected to MQTT Broker!").empty());
        // "wrong" is the password here; not even a failed login may print it.
        EXPECT_TRUE(lines.with("wrong").empty());
    }
}

// The stream is made only once its subscription stands (the broker confirmed
// it), so a peer may publish right after construction; a subscription that
// cannot stand fails construction instead of leaving a deaf stream.
TEST_F(MqttStream, ASubscriptionThatCannotStandFailsConstruction) {
    try {
        // In an MQTT topic filter, # is valid only as the last level, so this subscription is
        // malformed.
        MqttIostream s(params_for(broker, std::nullopt, "qzbp-test/#/x"));
        FAIL() << "a stream that hears nothing was made";
    } catch (const ConnectionError& e) {
        // The message has to name the topic, so that the user can tell which setting is at fault.
        EXPECT_NE(std::string(e.what()).find("qzbp-test/#/x"), std::string::npos) << e.what();
    }
}

// One huge message on the subscribe topic never takes more than the bound:
// over MQTT v5 the broker holds it back (maximum packet size); over 3.1.1 the
// stream drops it on arrival and says so. What comes after it still arrives.
TEST_F(MqttStream, AMessageOverTheBoundIsNeverHeld) {
    // Counts payload bytes and is inclusive: a message of exactly 65536 bytes is accepted.
    constexpr std::size_t MESSAGE_MAX = 64 * 1024;
    for (const bool v5 : {true, false}) {
        MqttParams sp = params_for(broker);
        sp.try_v5 = v5;
        // The third argument limits a single message; the second limits the read-ahead as a whole
        // and is left at its default, so that nothing is dropped for lack of room.
        auto small = std::make_unique<MqttIostream>(sp, MQTT_READ_AHEAD_MAX, MESSAGE_MAX);
        // 4 is the number MQTT 3.1.1 uses for itself on the wire.
        EXPECT_EQ(small->protocol_version(), v5 ? 5 : 4);
        // The sender has the default limits; only the receiving side is restricted.
        auto sender = std::make_unique<MqttIostream>(params_for(broker, std::nullopt, TOPIC_B, TOPIC_A));
        CapturedLines lines(LEVEL_WARN);
        sender->write(Bytes(MESSAGE_MAX, 1));  // at the bound: taken
        sender->write(Bytes(1u << 20, 2));     // 1 MiB: never held
        sender->write(Bytes{3, 3, 3});
        // 65536 + 3 = 65539 bytes. The last three were sent after the huge message, so once they
        // are here it has already been passed over.
        ASSERT_TRUE(eventually([&] { return small->buffered() == MESSAGE_MAX + 3; })) << small->buffered();
        EXPECT_EQ(small->read(MESSAGE_MAX), Bytes(MESSAGE_MAX, 1));
        EXPECT_EQ(small->read(10), (Bytes{3, 3, 3}));
        // Refused messages are counted on their own; dropped() covers bytes pushed out of the
        // read-ahead, and none were.
        EXPECT_EQ(small->dropped(), 0u);
        if (v5) {
            EXPECT_EQ(small->refused_messages(), 0u);  // the broker kept it
        } else {
            EXPECT_EQ(small->refused_messages(), 1u);
            EXPECT_EQ(lines.with("larger than 65536 bytes and was dropped").size(), 1u);
        }
    }
}

// close() from another thread (a scan thread's watchdog) while writes go on:
// every write either publishes or fails as a write on a closed stream.
TEST_F(MqttStream, CloseWhileAnotherThreadWrites) {
    for (int round = 0; round < 3; ++round) {
        auto s = std::make_unique<MqttIostream>(params_for(broker));
        std::atomic<bool> started{false};
        std::atomic<int> refused{0};
        std::thread writer([&] {
            for (int i = 0; i < 2000; ++i) {
                // An exception leaving a thread function would end the whole test program, so the
                // expected one is caught here. Any other type still ends it, which is how a wrong
                // failure would show.
                try {
                    s->write(Bytes{1, 2, 3});
                } catch (const ConnectionError&) {
                    ++refused;
                }
                // Set after the first attempt, so close() below runs once the writer is really at
                // work, with up to 1999 writes to go.
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        // Only the connection is closed here. The object must stay until the writer has been
        // joined, because the thread goes on calling write() on it.
        s->close();
        writer.join();
        // With the race over, the closed state is final: a new write is refused.
        EXPECT_THROW(s->write(Bytes{1}), ConnectionError);
    }
}

}  // namespace
}  // namespace qzbp
