/*
 * Runs the request engine against an in-memory stream whose peer plays the device. Each write by
 * the engine reaches the peer, which records the parsed request and lets the test's script feed
 * bytes back, at once or after a delay. The engine then reads frames until one qualifies as the
 * answer or the time runs out, and sends the same frame again while retries remain. Captured log
 * lines show what was dropped, lost or corrupt.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../toolkit/print_capture.hpp"
#include "../../support/parsed_request.hpp"
#include "protocol/request_engine.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/time.hpp"
#include "transport/memory_iostream.hpp"

namespace qzbp {
namespace {

using test::parse_request;
using test::Request;

// Builds a 4-byte little-endian status followed by the data. Some tests also use it to make a
// plain 4-byte request payload or an event payload.
Bytes status_payload(std::int32_t status, ByteView data = {}) {
    // Sized once: g++ 12 warns falsely (-Warray-bounds) when a 4-byte vector grows.
    Bytes p(4 + data.size());
    store_le32(p.data(), static_cast<std::uint32_t>(status));
    std::copy(data.begin(), data.end(), p.begin() + 4);
    return p;
}

// The device's answer to `r`, carrying `seq_delta` past the request's sequence.
Bytes answer_to(const Request& r, std::int32_t status = 0, ByteView data = {}, int seq_delta = 1) {
    // The mask keeps the result within the one-byte sequence field. The set flag is copied from
    // the request.
    return qz_pack_cmd(r.id, status_payload(status, data), true, r.isset, QZ_DEFAULT_FLOWID,
                       (r.seq + seq_delta) & 0xFF);
}

Bytes event_frame(int id, ByteView payload, int seq = 0) { return qz_pack_event(id, payload, seq); }

class Engine : public ::testing::Test {
protected:
    // The request is recorded before the script runs, so inside a script requests.size() already
    // counts the current one: 1 means the first attempt. With no script set, the device stays
    // silent.
    void SetUp() override {
        stream.set_peer([this](ByteView w, MemoryIostream& s) {
            requests.push_back(parse_request(w));
            if (script) script(requests.back(), s);
        });
    }

    // Options go through the shared args object, so anything a test sets there beforehand applies
    // as well, except retry, which is overwritten here.
    comm make(long long retry = 1) {
        args.set("retry", Value(retry));
        return comm(args, stream);
    }

    MemoryIostream stream{"mem", 5};
    DataObject args;
    std::vector<Request> requests;
    // Called for every request written; feeds the device's bytes.
    std::function<void(const Request&, MemoryIostream&)> script;
};

TEST_F(Engine, WorkedExampleRoundTrip) {
    CapturedLines lines;
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    comm engine = make();
    // The sequence is advanced before sending, so 41 makes the request go out as 42 (2a) and its
    // answer come back as 43 (2b).
    engine.set_sequence(41);
    const double before = time_now_ms();
    const auto answer = engine.req_cmd("SYSINFO", {}, false);
    ASSERT_TRUE(answer);
    // The length 0e is 14 while the frame is 18 bytes, as the first 4 bytes are not counted. The
    // word 72 01 is 0x172 = 92 * 4 + 2: the command id with the answer flag. The request below has
    // 0x170, without that flag.
    EXPECT_EQ(*answer, hex_parse("55000e002b000000ffff720100000000ff00"));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].frame, hex_parse("55000a002a000000ffff7001f807"));
    EXPECT_GE(engine.last_send_time_ms(), before);
    EXPECT_EQ(lines.with("qzbp packet: sequence=42 cmd=(SYSINFO(92/GET/REQ) pylen=0)").size(), 1u);
    EXPECT_EQ(lines.with("qzbp packet: sequence=42 cmd=(SYSINFO(92/GET/RESP) pylen=4 status=0)").size(), 1u);
}

TEST_F(Engine, SequenceStartsInRangeAndWrapsFrom254To1) {
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    comm fresh = make();
    EXPECT_GE(fresh.sequence(), 1);
    EXPECT_LE(fresh.sequence(), 253);

    comm engine = make();
    // The three requests go out as 254, 1 and 2, passing over 255 and 0. The answer to 254 still
    // carries 255.
    engine.set_sequence(253);
    ASSERT_TRUE(engine.req_cmd("TEST", to_bytes("x")));
    ASSERT_TRUE(engine.req_cmd("TEST", to_bytes("x")));
    ASSERT_TRUE(engine.req_cmd("TEST", to_bytes("x")));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].seq, 254);
    EXPECT_EQ(requests[1].seq, 1);
    EXPECT_EQ(requests[2].seq, 2);
    EXPECT_TRUE(requests[0].isset);
}

TEST_F(Engine, AfterWrapOnlySequenceTwoIsAccepted) {
    CapturedLines lines;
    // Answers carrying 255 (the answer before the wrap) and 1 (the request's own) are dropped.
    script = [](const Request& r, MemoryIostream& s) {
        // The request has sequence 1, so a delta of 254 gives 1 + 254 = 255. Delta 0 repeats the
        // request's own number, and only the default delta gives the expected 2.
        s.feed(answer_to(r, 0, {}, 254));
        s.feed(answer_to(r, 0, {}, 0));
        s.feed(answer_to(r, 0, to_bytes("ok")));
    };
    // Without retries, all three frames must be handled within one attempt: a dropped frame does
    // not end the wait.
    comm engine = make(0);
    engine.set_sequence(254);
    const auto answer = engine.req_cmd("SN", {}, false, 0.5);
    ASSERT_TRUE(answer);
    EXPECT_EQ(requests.at(0).seq, 1);
    EXPECT_EQ((*answer)[4], 2);
    EXPECT_EQ(qz_cmd_payload_get(*answer), status_payload(0, to_bytes("ok")));
    EXPECT_EQ(lines.with("drop qzbp packet (18Bytes): sequence= 255 length=14 type=COMMAND !").size(), 1u);
    EXPECT_EQ(lines.with("drop qzbp packet (18Bytes): sequence= 1 length=14 type=COMMAND !").size(), 1u);
}

TEST_F(Engine, LostAnswersAreRetriedWithTheIdenticalFrame) {
    CapturedLines lines;
    script = [this](const Request& r, MemoryIostream& s) {
        // Only the third write is answered, which is the last one that 2 retries allow.
        if (requests.size() == 3) s.feed(answer_to(r));
    };
    comm engine = make(2);
    const auto answer = engine.req_cmd("HEAP", to_bytes("a"), false, 0.03);
    ASSERT_TRUE(answer);
    ASSERT_EQ(requests.size(), 3u);
    // A retry keeps its sequence, so an answer to whichever attempt got through still matches.
    EXPECT_EQ(requests[1].frame, requests[0].frame);
    EXPECT_EQ(requests[2].frame, requests[0].frame);
    const auto warnings = lines.with("resp lost remain_retry=");
    ASSERT_EQ(warnings.size(), 2u);
    const std::string line =
        "(qzbp packet: sequence=" + std::to_string(requests[0].seq) + " cmd=(HEAP(94/GET/REQ) pylen=1))";
    EXPECT_NE(warnings[0].find("resp lost remain_retry=2! " + line), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("resp lost remain_retry=1! " + line), std::string::npos) << warnings[1];
}

TEST_F(Engine, AllAttemptsLost) {
    CapturedLines lines;
    comm engine = make(2);
    EXPECT_FALSE(engine.req_cmd("HEAP", {}, false, 0.02));
    EXPECT_EQ(requests.size(), 3u);
    // Three frames were lost but only two warnings appear: a warning announces a retry, and none
    // follows the last loss.
    EXPECT_EQ(lines.with("remain_retry=").size(), 2u);

    requests.clear();
    comm no_retry = make(0);
    EXPECT_FALSE(no_retry.req_cmd("HEAP", {}, false, 0.02));
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(lines.with("remain_retry=").size(), 2u);  // no new warning

    // A per-call retry count overrides the option.
    requests.clear();
    EXPECT_FALSE(no_retry.req_cmd("HEAP", {}, false, 0.02, 1));
    EXPECT_EQ(requests.size(), 2u);
}

TEST_F(Engine, LateAnswerOfAnEarlierRequestIsDropped) {
    CapturedLines lines;
    // The first answer comes 80 ms after its request, past the 30 ms wait, so it arrives while the
    // second request is pending. It carries the first sequence plus one, which is the second
    // request's own number and one short of what that request expects.
    script = [this](const Request& r, MemoryIostream& s) {
        if (requests.size() == 1) s.feed(answer_to(r, 0, to_bytes("late")), 80);  // after the time-out
        else s.feed(answer_to(r, 0, to_bytes("mine")), 200);                      // after the late one
    };
    comm engine = make(0);
    EXPECT_FALSE(engine.req_cmd("SYSINFO", {}, false, 0.03));
    const auto second = engine.req_cmd("SYSINFO", {}, false, 1.0);
    ASSERT_TRUE(second);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].seq, requests[0].seq + 1);
    EXPECT_EQ(qz_cmd_payload_get(*second), status_payload(0, to_bytes("mine")));
    EXPECT_EQ(lines.with("drop qzbp packet (22Bytes): sequence= " + std::to_string(requests[0].seq + 1)).size(), 1u);
}

TEST_F(Engine, EventWhileAwaitingAnAnswerIsDropped) {
    CapturedLines lines;
    script = [](const Request& r, MemoryIostream& s) {
        // The event has the same number as the command, 95, and starts with a zero status, so only
        // the frame's type marks it as not being the answer.
        s.feed(event_frame(95, status_payload(0, to_bytes("cpu")), 7));
        s.feed(answer_to(r));
    };
    comm engine = make(0);
    ASSERT_TRUE(engine.req_cmd("CPULOAD", status_payload(1000), false, 0.5));
    EXPECT_EQ(stream.available(), 0u);  // the event is consumed, not kept for event_recv
    EXPECT_EQ(lines.with("drop qzbp packet (21Bytes): sequence= 7 length=17 type=EVENT !").size(), 1u);
}

TEST_F(Engine, CorruptAnswerIsReportedAndRetried) {
    CapturedLines lines;
    script = [this](const Request& r, MemoryIostream& s) {
        Bytes a = answer_to(r);
        // Flipping the last trailer byte breaks the checksum and leaves the header readable. The
        // damaged frame counts as lost, and the retry brings an intact one.
        if (requests.size() == 1) a.back() ^= 0xFF;
        s.feed(a);
    };
    comm engine = make(1);
    const auto answer = engine.req_cmd("SYSSTAT", {}, false, 0.05);
    ASSERT_TRUE(answer);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].frame, requests[0].frame);
    EXPECT_EQ(lines.with("checksum failed:").size(), 1u);
    EXPECT_EQ(lines.with("remain_retry=1!").size(), 1u);
}

TEST_F(Engine, ShortFramesAreNeverAnswers) {
    // A frame with the right sequence whose length says 4: no status to read.
    script = [](const Request& r, MemoryIostream& s) {
        // This is a bare 8-byte header: a length of 4 plus the 4 uncounted bytes. The sequence
        // alone must not make it an answer, and the engine has to keep reading in step up to the
        // real one behind it.
        Bytes f = struct_trans_header::pack(0, 0, 4, r.seq + 1);
        s.feed(f);
        s.feed(answer_to(r));
    };
    comm engine = make(0);
    const auto answer = engine.req_cmd("SN", {}, false, 0.5);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), QZ_RESPOND_ACK_LEN);
}

TEST_F(Engine, OptionRules) {
    CapturedLines lines;
    args.set("ack_timeout_ms", Value(20000));
    // The constructor settles the options and writes the results back into args: 20000 is capped
    // to 10000, and the absent retry becomes 1.
    comm capped(args, stream);
    EXPECT_EQ(capped.ack_timeout_ms(), 10000);
    EXPECT_EQ(args.get_int("ack_timeout_ms"), 10000);
    EXPECT_EQ(capped.retry(), 1);
    EXPECT_EQ(args.get_int("retry"), 1);
    EXPECT_EQ(lines.with("set ack_timeout_ms=20000 failed! (max=10000ms)").size(), 1u);
    EXPECT_EQ(lines.with("retry=1 ack_timeout_ms=10000").size(), 1u);

    // Zero means different things here: for the time-out it selects the default of 2000, for retry
    // it is a valid choice and stays 0.
    args.set("ack_timeout_ms", Value(0));
    args.set("retry", Value(0));
    comm defaults(args, stream);
    EXPECT_EQ(defaults.ack_timeout_ms(), 2000);
    EXPECT_EQ(defaults.retry(), 0);
    EXPECT_EQ(args.get_int("ack_timeout_ms"), 2000);

    comm bare(stream);
    EXPECT_EQ(bare.retry(), 1);
    EXPECT_EQ(bare.ack_timeout_ms(), 2000);
    EXPECT_TRUE(requests.empty());  // construction sends nothing
}

TEST_F(Engine, UnknownCommandSendsNothing) {
    CapturedLines lines;
    comm engine = make(3);
    // The name is looked up before anything is sent. A failed lookup gives the same empty result
    // as a lost answer but uses up none of the 3 retries.
    EXPECT_FALSE(engine.req_cmd("NO_SUCH", {}, true, 0.01));
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(lines.with("not found NO_SUCH").size(), 1u);
    EXPECT_EQ(lines.with("remain_retry").size(), 0u);
}

// A frame larger than the device takes is the caller's mistake: it fails at
// once naming both sizes, whether the engine sees it (option mfu) or the
// stream refuses it, and is never retried as a lost answer.
TEST_F(Engine, FrameTooLargeForTheDeviceFailsAtOnce) {
    struct Case {
        const char* what;
        bool engine_limit;  // option mfu set, else the stream refuses
    };
    for (const Case c : {Case{"option mfu", true}, Case{"stream refuses", false}}) {
        SCOPED_TRACE(c.what);
        CapturedLines lines;
        requests.clear();
        // Starts from empty options so that the mfu of the first pass does not carry over into the
        // second. It has to come before make, which stores retry in the same object.
        args = DataObject();
        if (c.engine_limit) args.set("mfu", Value(100));
        comm engine = make(3);
        int writes = 0;
        // This replaces the peer from SetUp, so requests stays empty and writes does the counting.
        stream.set_peer([&](ByteView w, MemoryIostream&) {
            ++writes;
            if (!c.engine_limit)
                throw FrameSizeError("ovis packet of " + std::to_string(w.size() + 12) + " bytes exceeds mfu 112");
        });
        try {
            engine.req_cmd("TEST", Bytes(200, 1), true, 0.05);
            ADD_FAILURE() << "no failure";
        } catch (const FrameSizeError& e) {
            const std::string msg = e.what();
            // A 200-byte payload makes a frame of 12 + 200 + 2 = 214 bytes, checked against 100 by
            // the engine. The stream's message adds 12 more, giving 226 against 112.
            EXPECT_NE(msg.find(c.engine_limit ? "214" : "226"), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.engine_limit ? "100" : "112"), std::string::npos) << msg;
            EXPECT_EQ(msg.find("no answer"), std::string::npos) << msg;
        }
        // With mfu set the engine refuses before writing. Otherwise exactly one write reaches the
        // stream, and the exception passes through req_cmd without a retry.
        EXPECT_EQ(writes, c.engine_limit ? 0 : 1);
        EXPECT_EQ(lines.with("remain_retry").size(), 0u);
    }
    // A frame that fits goes out.
    args = DataObject();
    // Exactly the size of the frame: the limit itself is allowed.
    args.set("mfu", Value(214));
    comm engine = make(0);
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    // The peer set in the loop refers to loop variables that no longer exist, so it must be
    // replaced before the next write.
    stream.set_peer([this](ByteView w, MemoryIostream& s) {
        requests.push_back(parse_request(w));
        if (script) script(requests.back(), s);
    });
    EXPECT_TRUE(engine.req_cmd("TEST", Bytes(200, 1), true, 0.5));
}

TEST_F(Engine, StreamFailuresCountAsLostAnswers) {
    comm engine = make(1);
    stream.close();
    // With the stream closed the caller still gets an empty result and not an exception, unlike an
    // oversized frame or an interrupt.
    EXPECT_FALSE(engine.req_cmd("SN", {}, false, 0.01));
}

TEST_F(Engine, InterruptIsNeverAbsorbed) {
    comm engine = make(5);
    // The interrupt is raised while the first write is being handled. With 5 retries available, a
    // single recorded request shows that it ended the call and was not taken for a lost answer.
    script = [](const Request&, MemoryIostream&) { request_interrupt(); };
    EXPECT_THROW(engine.req_cmd("SN", {}, false, 0.05), Interrupted);
    // The interrupt flag is not part of the engine, so it would carry over into later tests if it
    // were left set.
    clear_interrupt();
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(Engine, FlowControlBit) {
    script = [](const Request& r, MemoryIostream& s) { s.feed(answer_to(r)); };
    comm engine = make();
    EXPECT_EQ(engine.is_flow_controlling(), 0);
    engine.set_flow_control(true);
    EXPECT_EQ(engine.is_flow_controlling(), 1);
    ASSERT_TRUE(engine.req_cmd("SN"));
    // Byte 5 of the header carries the flow control bit, right after the sequence in byte 4.
    EXPECT_EQ(requests.at(0).frame[5], 1);
}

TEST_F(Engine, EventRecv) {
    CapturedLines lines;
    comm engine = make();
    const Bytes ev = event_frame(3074, status_payload(0), 9);
    stream.feed(ev);
    EXPECT_EQ(engine.event_recv(0.2), ev);
    EXPECT_EQ(lines.with("qzbp packet: sequence=9 event=(SET_ORV_FLOW_NODE(3074) pylen=4)").size(), 1u);

    // An answer frame comes back unchanged; its flow id shows as the event id.
    const Bytes answer = qz_pack_cmd(92, status_payload(0), true, false, QZ_DEFAULT_FLOWID, 3);
    stream.feed(answer);
    EXPECT_EQ(engine.event_recv(0.2), answer);
    EXPECT_EQ(lines.with("qzbp packet: sequence=3 event=(unkonwn(65535) pylen=370)").size(), 1u);

    Bytes bad = event_frame(20, status_payload(0));
    // One flipped trailer bit makes event_recv return empty after logging the checksum. Silence,
    // in contrast, throws, so callers can tell the two apart.
    bad[bad.size() - 2] ^= 1;
    stream.feed(bad);
    EXPECT_FALSE(engine.event_recv(0.2));
    EXPECT_EQ(lines.with("checksum failed:").size(), 1u);

    // Nothing arrives: the stream's time-out reaches the caller.
    EXPECT_THROW(engine.event_recv(0.02), TimeoutError);
}

TEST_F(Engine, EventRecvDefaultWait) {
    // The default wait is wait_event_ms, not the 2000 ms answer time-out:
    // an event 300 ms away is not waited for.
    args.set("wait_event_ms", Value(30));
    comm engine = make();
    stream.feed(event_frame(3, status_payload(0)), 300);
    EXPECT_THROW(engine.event_recv(), TimeoutError);
}

TEST_F(Engine, ProtocolModeHandshake) {
    CapturedLines lines;
    comm engine = make();
    // The handshake exchanges plain text, not frames. The device replies only to the exact bytes
    // +++AT, so a changed greeting would fail here.
    script = [](const Request& r, MemoryIostream& s) {
        if (r.frame == to_bytes("+++AT")) s.feed(to_bytes("AT+OK\r\n"));
    };
    EXPECT_TRUE(engine.switch_to_proto());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].frame, to_bytes("+++AT"));
    EXPECT_GT(engine.last_send_time_ms(), 0);
    EXPECT_EQ(lines.with("handshake begin").size(), 1u);
    EXPECT_EQ(lines.with("handshake success").size(), 1u);

    script = [](const Request&, MemoryIostream& s) { s.feed(to_bytes("AT+NO\r\n")); };
    EXPECT_FALSE(engine.switch_to_proto(0.1));
    // The unexpected reply is logged as a dump in which the carriage return and line feed show as
    // dots.
    EXPECT_EQ(lines.with("|AT+NO..|").size(), 1u);
    // With no script the peer sends nothing, so the handshake runs into its time-out. The count of
    // 2 below is one abort for the wrong reply and one for silence.
    script = nullptr;
    EXPECT_FALSE(engine.switch_to_proto(0.05));
    EXPECT_EQ(lines.with("handshake abort").size(), 2u);
}

}  // namespace
}  // namespace qzbp
