/*
 * Drives the simulated device over its byte protocol and checks its answers, its later events and
 * what it leaves on disk. In the fixture tests the settings in cfg are made before start() or
 * start_logged_in(), and requests then go through client to dev. A request is judged by the status
 * in its answer; where that status is WAIT_ACK, the outcome is taken afterwards with event().
 * State such as the login, an open file or a half-sent upload carries over from one request to the
 * next, so the order of lines within a test matters. The later tests use the report builder, the
 * hub, the schedule and the log formatter directly, without the fixture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/payloads.hpp"
#include "sim_fixture.hpp"
#include "sim_ovis.hpp"
#include "sim_server.hpp"
#include "protocol/code_tables.hpp"
#include "toolkit/time.hpp"

namespace qzbp::sim::testing {
namespace {

using json = nlohmann::json;

// The parser throws on text that is not JSON, so an empty or refused answer ends the test here
// instead of giving a null value.
json json_answer(const std::optional<Bytes>& f) { return json::parse(text_of(f)); }

// Payload of a single word, which is what the plain AUTH operations, CPULOAD and the log mask
// take.
Bytes u32(std::uint32_t v) {
    WBuffer w;
    w.write_uint32(v);
    return w.data;
}

// --- frames, identity, configuration -------------------------------------

TEST_F(SimTest, AnswerCarriesNextSequenceRoleBitAndSysinfo) {
    // No login is made: the request below is a GET of SYSINFO, which the device answers to
    // anybody.
    start();
    const auto f = client->req("SYSINFO", {}, false);
    ASSERT_TRUE(f);
    EXPECT_TRUE(qz_verify_checksum(*f));
    // The sequence is one byte on the wire, so the sum is masked: a request numbered 255 is
    // answered with 0.
    EXPECT_EQ((*f)[4], (client->engine().sequence() + 1) & 0xFF);
    EXPECT_EQ((*f)[10] & 3, 2);  // answer to a GET
    const auto j = json_answer(f);
    EXPECT_EQ(j["qzbps_server"]["ver"], "1.1.0");
    EXPECT_EQ(j["qzbps_server"]["mfu"], 1024);
    EXPECT_EQ(j["sn"], cfg.sn);
}

TEST_F(SimTest, IdentityAndConfigurationRoundTrips) {
    start_logged_in();
    // The serial number travels as a fixed field of 64 bytes padded with zeros. The answer below
    // has the full 64 bytes again, while its text ends at the first zero and reads "A1".
    Bytes sn(64, 0);
    std::memcpy(sn.data(), "A1", 2);
    EXPECT_EQ(client->st("SN", sn), 0);
    const auto got = client->req("SN", {}, false);
    EXPECT_EQ(data_of(got).size(), 64u);
    EXPECT_EQ(text_of(got), "A1");
    EXPECT_EQ(data_of(client->req("MACADDR", {}, false)), Bytes(cfg.mac.begin(), cfg.mac.end()));

    // The answer is a temporary that lives to the end of this statement, so the view into it may
    // be used by unpack but not kept for later lines.
    const auto list = struct_list_cmd_get_a().unpack(qz_cmd_payload_view(*client->req("LIST_CMD", {}, false)));
    EXPECT_GT(list.codes().size(), 30u);

    // The last argument picks the direction: true sends a SET, false a GET. This command is sent
    // as a SET with an empty payload and still answers with names, joined by semicolons.
    EXPECT_EQ(text_of(client->req("NETIF_NAME", {}, true)), "eth0;wlan0");
    EXPECT_EQ(json_answer(client->req("NETCONF", str_z("eth0"), false))["ip"], "192.168.1.100");
    // The name inside the JSON selects the interface, and the change must show in the next GET. A
    // name the device does not have gives NOT_FOUND.
    EXPECT_EQ(client->st("NETCONF", str_z(R"({"name":"eth0","ip":"10.0.0.9"})")), 0);
    EXPECT_EQ(json_answer(client->req("NETCONF", str_z("eth0"), false))["ip"], "10.0.0.9");
    EXPECT_EQ(client->st("NETCONF", str_z("nope"), false), QZBP_STATUS_NOT_FOUND);

    EXPECT_EQ(client->st("IOTCONF", str_z(R"({"enable":1})")), 0);
    EXPECT_EQ(json_answer(client->req("IOTCONF", {}, false))["enable"], 1);
    EXPECT_EQ(json_answer(client->req("DEBUG", str_z(R"({"trace":1})")))["trace"], 1);
    // One request carries a writable and a protected key. It still succeeds as a whole: the name
    // is taken, and the protected key is passed over without an error status.
    EXPECT_EQ(client->st("SYSINFO", str_z(R"({"name":"line-3","qzbps_server":"9.9.9"})")), 0);
    const auto si = json_answer(client->req("SYSINFO", {}, false));
    EXPECT_EQ(si["name"], "line-3");
    EXPECT_EQ(si["qzbps_server"]["ver"], "1.1.0");  // the server's own entry is not writable

    // The first two bytes are the length, low byte first: 3, then three bytes of data. The device
    // gives the same form back, both to the SET and to the GET after it.
    const Bytes app{0x03, 0x00, 'a', 'b', 'c'};
    EXPECT_EQ(data_of(client->req("APPDATA", app)), app);
    EXPECT_EQ(data_of(client->req("APPDATA", Bytes{0, 0}, false)), app);
    // This command has a store of its own: after the SET of APPDATA it still answers with length
    // 0.
    EXPECT_EQ(data_of(client->req("APPDATAS", Bytes{0, 0}, false)), (Bytes{0, 0}));

    // CSV rows without a header: priority, name, total, max deep, used, free; the heap without the priority
    const std::string stack = text_of(client->req("STACK", {}, false));
    // rfind with position 0 can match at the start alone, so this is a prefix test; rows after the
    // first are left open.
    EXPECT_EQ(stack.rfind("0,idle,1024,512,256,768\n", 0), 0u) << stack;
    EXPECT_EQ(text_of(client->req("HEAP", {}, false)).rfind("sram,262144,", 0), 0u);
    EXPECT_TRUE(json_answer(client->req("SYSSTAT", {}, false)).contains("uptime_s"));
}

// One request and the status it must get. The isset flag chooses SET or GET, and name appears in
// the failure message.
struct StatusCase {
    const char* name;
    const char* cmd;
    Bytes payload;
    bool isset;
    std::int32_t status;
};

TEST_F(SimTest, StatusesForBadOrUnsupportedRequests) {
    start_logged_in();
    WBuffer call;
    call.write_int32(1);
    call.write_int32(-1);
    const std::vector<StatusCase> cases = {
        {"call start without end", "CALL", call.data, true, QZBP_STATUS_OK},
        {"call short", "CALL", Bytes{1, 0, 0, 0}, true, QZBP_STATUS_INVAL},
        {"restart without parameters", "RESTART", Bytes{0}, true, QZBP_STATUS_OK},
        {"restart bad json", "RESTART", str_z("{x"), true, QZBP_STATUS_INVAL},
        {"recover wrong argument", "RECOVER", u32(1), true, QZBP_STATUS_INVAL},
        {"no such command", "TIME", {}, false, QZBP_STATUS_NOTSUP},
        {"GET of a SET-only command", "RESTART", {}, false, QZBP_STATUS_CMD_NOT_GET},
        {"SET of a GET-only command", "MACADDR", {}, true, QZBP_STATUS_CMD_NOT_SET},
        {"appdata lying length", "APPDATA", Bytes{9, 0, 1}, true, QZBP_STATUS_INVAL},
        {"sn too long", "SN", Bytes(70, 'x'), true, QZBP_STATUS_INVAL},
        {"netconf without name", "NETCONF", str_z("{}"), true, QZBP_STATUS_INVAL},
        {"cpuload too long", "CPULOAD", u32(3600000), false, QZBP_STATUS_INVAL},
    };
    // The cases run in order against one device, so state that a case changes stays for those
    // after it.
    for (const auto& c : cases) {
        // A restart ends the login; log in again for the next case.
        ASSERT_TRUE(client->login()) << c.name;
        EXPECT_EQ(client->st(c.cmd, c.payload, c.isset), c.status) << c.name;
    }
    // The login made for the last case still holds, since that case was refused and did not
    // restart the device. With the right argument the command that failed in the table is
    // accepted.
    EXPECT_EQ(client->st("RECOVER",
                         [] {
                             WBuffer w;
                             w.write_int32(RECOVER_ARG);
                             return w.data;
                         }()),
              QZBP_STATUS_OK);
}

// --- login ------------------------------------------------------------------

TEST_F(SimTest, LoginRules) {
    start();
    // A second client on the same device; the login belongs to one client, so the two must be told
    // apart by name.
    SimClient other(*dev, "client-b");
    EXPECT_EQ(client->st("SN", Bytes(64, 'x')), QZBP_STATUS_NO_AUTH);
    // A wrong password must leave the device without a login, which the query after it confirms
    // with NO_AUTH.
    EXPECT_FALSE(client->login("wrong"));
    EXPECT_EQ(client->st("AUTH", u32(AUTH_QUERY)), QZBP_STATUS_NO_AUTH);
    EXPECT_TRUE(client->login());
    EXPECT_EQ(client->st("AUTH", u32(AUTH_QUERY)), QZBP_STATUS_OK);
    // Another client cannot take the login, nor act on it.
    WBuffer w;
    // The login payload is the operation, the keep-alive time in seconds and the password. The
    // password is the right one here, so the refusal below comes from the login that client
    // already holds.
    w.write_uint32(AUTH_LOGIN);
    w.write_uint32(30);
    w.write_str(QZBP_DEFAULT_PASSWORD);
    EXPECT_EQ(other.st("AUTH", w.data), QZBP_STATUS_AUTH_EXISTS);
    EXPECT_EQ(other.st("SN", Bytes(64, 'x')), QZBP_STATUS_NO_AUTH);
    // Reading identity needs no login.
    EXPECT_EQ(other.st("SYSINFO", {}, false), QZBP_STATUS_OK);

    WBuffer keep;
    keep.write_uint32(AUTH_KEEPALIVE);
    keep.write_uint32(30);
    EXPECT_EQ(client->st("AUTH", keep.data), QZBP_STATUS_OK);
    WBuffer pw;
    pw.write_uint32(AUTH_CHANGE_PASSWORD);
    // The second word is sent for a password change too, as 0; without it the device would find
    // the password at the wrong place.
    pw.write_uint32(0);
    pw.write_str("n3w");
    EXPECT_EQ(client->st("AUTH", pw.data), QZBP_STATUS_OK);
    EXPECT_EQ(dev->password(), "n3w");
    EXPECT_EQ(client->st("AUTH", u32(AUTH_LOGOUT)), QZBP_STATUS_OK);
    // The first logout ended the login, so the second has nothing to end. The default password
    // then fails because it was changed above, and the freed login can go to the other client with
    // the new one.
    EXPECT_EQ(client->st("AUTH", u32(AUTH_LOGOUT)), QZBP_STATUS_NO_AUTH);
    EXPECT_FALSE(client->login());
    EXPECT_TRUE(other.login("n3w"));
}

TEST_F(SimTest, LoginExpiresWithoutTraffic) {
    start();
    // Keep-alive of one second. The sleep below is real time and passes it by 200 ms, with no
    // request in between that could renew the login.
    ASSERT_TRUE(client->login(QZBP_DEFAULT_PASSWORD, 1));
    sleep_ms(1200);
    // A login that ran out is reported apart from one that never existed: AUTH_EXPIRED here,
    // NO_AUTH for a client that did not log in.
    EXPECT_EQ(client->st("SN", Bytes(64, 'x')), QZBP_STATUS_AUTH_EXPIRED);
    // An expired login no longer blocks others.
    SimClient other(*dev, "client-b");
    EXPECT_TRUE(other.login());
}

// --- WAIT_ACK flows -----------------------------------------------------------

TEST_F(SimTest, WaitAckThenEvent) {
    // WAIT_ACK means the request was taken and its result comes later as an event of the same
    // name. The SET has its outcome in the event's status; the GET has the stored text in the
    // event's data. Each event is collected before the next request, so that it cannot be mistaken
    // for a later one.
    start_logged_in();
    EXPECT_EQ(client->st("TEST", to_bytes("hello")), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("TEST")), 0);
    EXPECT_EQ(client->st("TEST", {}, false), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(text_of(client->event("TEST")), "hello");

    EXPECT_EQ(client->st("CPULOAD", u32(50), false), QZBP_STATUS_WAIT_ACK);
    const auto ev = client->event("CPULOAD");
    ASSERT_TRUE(ev);
    EXPECT_NE(text_of(ev).find("idle"), std::string::npos);
}

TEST_F(SimTest, AppLogEventsWhileEnabled) {
    start_logged_in();
    // A mask that is not zero turns the log on, and the first event comes without a call to
    // tick().
    EXPECT_EQ(client->st("APP_LOG_COLLECTOR", u32(0xFF)), 0);
    const auto first = client->event("APP_LOG_COLLECTOR");
    ASSERT_TRUE(first);
    // a tag of every value type
    const auto first_tags = struct_event_app_log::unpack(qz_cmd_payload_view(*first));
    ASSERT_EQ(first_tags.tags.size(), 6u);
    EXPECT_FALSE(first_tags.truncated);
    std::vector<int> value_types;
    for (const auto& t : first_tags.tags) value_types.push_back(t.value_type);
    // Sorted because the test asks that each value type from 0 to 5 occurs once, not that the tags
    // come in that order.
    std::sort(value_types.begin(), value_types.end());
    EXPECT_EQ(value_types, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // The time is passed in, so the test jumps just beyond the log period instead of sleeping. One
    // event must come out, not a burst.
    const auto out = dev->tick(time_now_ms() + cfg.app_log_period_ms + 10);
    ASSERT_EQ(out.size(), 1u);
    const auto tags = struct_event_app_log::unpack(qz_cmd_payload_view(out[0].second.bytes));
    ASSERT_EQ(tags.tags.size(), 6u);
    // std::get throws if the third tag holds another type than a string, so this also fixes its
    // type.
    EXPECT_EQ(std::get<std::string>(tags.tags[2].value).rfind("qzbps-sim log line", 0), 0u);
    EXPECT_EQ(client->st("APP_LOG_COLLECTOR", u32(0)), 0);
    // With the mask at 0 even a jump of five seconds gives no event.
    EXPECT_TRUE(dev->tick(time_now_ms() + 5000).empty());
}

// --- files and the sandbox -----------------------------------------------------

class SimFileTest : public SimTest {
protected:
    // The helpers of this class return the status of the direct answer. For operations that finish
    // later, such as deleting a directory, the result has to be fetched with event() as well.
    std::int32_t open(const std::string& path, int mode) {
        WBuffer w;
        w.write_int32(FOPS_OPEN);
        w.write_int32(mode);
        w.write_str(path);
        return client->st("FILEOPS", w.data);
    }
    std::int32_t op_path(std::int32_t op, const std::string& path) {
        WBuffer w;
        w.write_uint32(op);
        w.write_str(path);
        return client->st("FILEOPS", w.data);
    }
    std::int32_t close() { return client->st("FILEOPS", u32(FOPS_CLOSE)); }
    // A negative claimed length stands for the real size of data. Passing another number makes the
    // length field disagree with the bytes that follow, for the tests of refused writes.
    std::optional<Bytes> write(ByteView data, long claimed = -1) {
        WBuffer w;
        w.write_int32(FOPS_WRITE);
        w.write_int32(claimed < 0 ? static_cast<long>(data.size()) : claimed);
        w.write_binary(data);
        return client->req("FILEOPS", w.data);
    }
    std::optional<Bytes> read(int len) {
        WBuffer w;
        w.write_int32(FOPS_READ);
        w.write_int32(len);
        return client->req("FILEOPS", w.data);
    }
    std::filesystem::path root() const { return cfg.root; }
};

TEST_F(SimFileTest, WriteReadListDelete) {
    start_logged_in();
    // Neither /data nor /data/sub is created beforehand, so opening for writing must make the
    // missing directories.
    ASSERT_EQ(open("/data/sub/a.bin", FMOD_WRITE), 0);
    // The device has one open file at a time. The refused second open must leave the first one in
    // place, because the writes below go to it.
    EXPECT_EQ(open("/data/other", FMOD_WRITE), QZBP_STATUS_FILE_REOPEN);
    Bytes content(300);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    // The 300 bytes go out as 128, 128 and 44. The writes carry no offset; each goes on where the
    // one before ended.
    for (std::size_t off = 0; off < content.size(); off += 128) {
        const auto a = write(ByteView(content).subspan(off, std::min<std::size_t>(128, content.size() - off)));
        EXPECT_EQ(status_of(a), 0);
    }
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(close(), QZBP_STATUS_FILE_NOT_OPEN);

    // The same file without the leading slash: both forms are taken from the device's root.
    ASSERT_EQ(open("data/sub/a.bin", FMOD_READ), 0);
    Bytes back;
    // Data starts after the four-byte length. The reads give 128, 128 and 44 bytes, and a short
    // one ends the loop. A file of exactly 256 bytes would need a third read that returns nothing.
    for (;;) {
        const Bytes d = data_of(read(128));
        back.insert(back.end(), d.begin() + 4, d.end());
        if (d.size() - 4 < 128) break;
    }
    EXPECT_EQ(back, content);
    // A read that asks for too much is refused by its length, although the file is at its end by
    // now. The file stays open, as the successful close shows.
    EXPECT_EQ(status_of(read(5000)), QZBP_STATUS_LONG);
    EXPECT_EQ(close(), 0);

    WBuffer ls;
    ls.write_uint32(FOPS_LIST);
    ls.write_str("/data/sub");
    const Bytes listing = data_of(client->req("FILEOPS", ls.data));
    // Each entry is a line of kind, size and name; the four bytes before the text are skipped.
    EXPECT_EQ(std::string(listing.begin() + 4, listing.end()), "f|300|a.bin\n");
    EXPECT_EQ(op_path(FOPS_DELETE, "/data/sub/a.bin"), 0);
    EXPECT_EQ(op_path(FOPS_DELETE, "/data/sub/a.bin"), QZBP_STATUS_NOREG);
    // The direct answer comes before the outcome is known. Deleting the directory a second time
    // therefore gets WAIT_ACK again, and the event alone tells that it no longer exists.
    EXPECT_EQ(op_path(FOPS_DELETE_DIR, "/data"), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("FILEOPS")), 0);
    EXPECT_FALSE(std::filesystem::exists(root() / "data"));
    EXPECT_EQ(op_path(FOPS_DELETE_DIR, "/data"), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("FILEOPS")), QZBP_STATUS_NODIR);
}

// Appending writes are not idempotent: a retried write that runs again
// doubles its segment. With the answer cache the retry gets the first answer.
TEST_F(SimFileTest, RetriedWritesRunOnceOnlyWithTheAnswerCache) {
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache ? "answer cache" : "no answer cache");
        cfg.answer_retries_from_cache = cache;
        // Every third answer is lost after the device has already done the work, so the client
        // sends a request again that has run once.
        cfg.faults.drop_every = 3;
        start();
        // Three retries are allowed. The client is made after start() because it is bound to the
        // device that start() creates.
        client = std::make_unique<SimClient>(*dev, "client-a", 3, 100);
        ASSERT_TRUE(client->login());
        // Both passes share one root, and writes append. Without this the second pass would begin
        // with the bytes of the first and fail whatever the cache does.
        std::filesystem::remove_all(root() / "r.bin");
        open("/r.bin", FMOD_WRITE);
        Bytes content(1000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
        // Statuses are not looked at in this pass; the bytes on disk decide.
        for (std::size_t off = 0; off < content.size(); off += 100) write(ByteView(content).subspan(off, 100));
        close();
        std::ifstream in(root() / "r.bin", std::ios::binary);
        const Bytes on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // This checks both directions: with the cache the file must match, and without it the file
        // must differ. If no write were repeated in the first pass, the test would fail and show
        // that the fault setting had no effect.
        EXPECT_EQ(on_disk == content, cache);
        // The client refers to the device, so it goes first; the next pass builds both again with
        // the other cache setting.
        client.reset();
        dev.reset();
    }
}

TEST_F(SimFileTest, SandboxRefusesEveryEscape) {
    start_logged_in();
    const auto outside = tmp_ / "outside";
    std::filesystem::create_directories(outside);
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the device is asked for it.
    std::ofstream(outside / "secret") << "x";
    std::filesystem::create_directories(root() / "in");
    // One link to a directory and one to a file, both inside the root and pointing out of it. A
    // check of the path text alone would accept them, so the device has to look at where they
    // lead.
    std::filesystem::create_directory_symlink(outside, root() / "in" / "link");
    std::filesystem::create_symlink(outside / "secret", root() / "secret_link");

    struct Case {
        std::string path;
        int mode;
        std::int32_t status;
    };
    // The write to /in/link/new names a file that does not exist yet, so its parent has to be
    // resolved to see the escape. The absolute host path is taken below the root, where its
    // directories are missing, which gives NODIR instead of PATH_LIMIT.
    const Case cases[] = {
        {"../outside/secret", FMOD_READ, QZBP_STATUS_PATH_LIMIT},
        {"/in/../../outside/secret", FMOD_READ, QZBP_STATUS_PATH_LIMIT},
        {"/in/link/secret", FMOD_READ, QZBP_STATUS_PATH_LIMIT},
        {"/in/link/new", FMOD_WRITE, QZBP_STATUS_PATH_LIMIT},
        {"/secret_link", FMOD_READ, QZBP_STATUS_PATH_LIMIT},
        {"/secret_link", FMOD_WRITE, QZBP_STATUS_PATH_LIMIT},
        {(tmp_ / "outside" / "secret").string(), FMOD_READ, QZBP_STATUS_NODIR},  // absolute paths stay inside
        {"/in", FMOD_READ, QZBP_STATUS_PATH_INVAL},
        {"/", FMOD_READ, QZBP_STATUS_PATH_INVAL},
    };
    // No close is needed between the cases: each open must fail, and one that succeeded by mistake
    // would also turn the following ones into FILE_REOPEN.
    for (const auto& c : cases) EXPECT_EQ(open(c.path, c.mode), c.status) << c.path;
    EXPECT_EQ(op_path(FOPS_DELETE, "/secret_link"), QZBP_STATUS_PATH_LIMIT);
    // For directories the path is judged when the deletion runs, so the refusal comes in the
    // event. The root itself is refused in the same way.
    EXPECT_EQ(op_path(FOPS_DELETE_DIR, "/in/link"), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("FILEOPS")), QZBP_STATUS_PATH_LIMIT);
    EXPECT_EQ(op_path(FOPS_DELETE_DIR, "/"), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(status_of(client->event("FILEOPS")), QZBP_STATUS_PATH_LIMIT);
    WBuffer ls;
    ls.write_uint32(FOPS_LIST);
    ls.write_str("/in/link");
    EXPECT_EQ(client->st("FILEOPS", ls.data), QZBP_STATUS_PATH_LIMIT);
    // Nothing outside was touched.
    EXPECT_TRUE(std::filesystem::exists(outside / "secret"));
    // One entry is left, the file made above: the write through the link has created nothing
    // beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
}

TEST_F(SimFileTest, BadWritesAreRefused) {
    cfg.max_file_size = 200;
    start_logged_in();
    EXPECT_EQ(status_of(write(Bytes(4))), QZBP_STATUS_FILE_NOT_OPEN);
    ASSERT_EQ(open("/f", FMOD_WRITE), 0);
    // The claimed length must equal the bytes sent. Both directions are refused, 50 claimed for 10
    // sent and 5 claimed for 10 sent, and neither write may reach the file.
    EXPECT_EQ(status_of(write(Bytes(10), 50)), QZBP_STATUS_INVAL);  // lying length
    EXPECT_EQ(status_of(write(Bytes(10), 5)), QZBP_STATUS_INVAL);
    EXPECT_EQ(status_of(read(10)), QZBP_STATUS_FILE_NOT_OPEN);  // opened for writing
    EXPECT_EQ(status_of(write(Bytes(150))), 0);
    // 150 bytes are there and 100 more would make 250, over the limit of 200. The write is refused
    // whole instead of being cut to the 50 that would fit, so the file ends at 150.
    EXPECT_EQ(status_of(write(Bytes(100))), QZBP_STATUS_NOMEM);  // beyond the size limit
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(std::filesystem::file_size(root() / "f"), 150u);
}

// --- segmented uploads ---------------------------------------------------------

TEST_F(SimTest, FirmwareSegmentsThenUpgradeEvent) {
    start_logged_in();
    Bytes image(1000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    // Packs id, total size, offset, length and the bytes themselves. Offset plus length must stay
    // within the 1000 bytes of image, as subspan does not check it.
    auto seg = [&](long offset, long len) {
        return client->req("FIRMWARE",
                           struct_firmware::pack(3, 1000, offset, len, ByteView(image).subspan(offset, len)));
    };
    // Reads the next offset the device wants, low byte first. An answer of another size gives -1,
    // which matches no offset.
    auto next_of = [](const std::optional<Bytes>& f) {
        const Bytes d = data_of(f);
        return d.size() == 4 ? static_cast<long>(d[0] | (d[1] << 8) | (d[2] << 16) | (d[3] << 24)) : -1L;
    };
    auto a = seg(0, 512);
    EXPECT_EQ(status_of(a), 0);
    EXPECT_EQ(next_of(a), 512);
    // The device expects 512, so 600 is refused. The refusal does not disturb the upload: the
    // segment at 512 is accepted next and completes it at 1000.
    EXPECT_EQ(status_of(seg(600, 100)), QZBP_STATUS_OFFSET);  // a jump
    a = seg(512, 488);
    EXPECT_EQ(status_of(a), 0);
    EXPECT_EQ(next_of(a), 1000);
    EXPECT_EQ(status_of(client->event("FIRMWARE_UPGRADE")), 0);
    EXPECT_EQ(dev->last_upload("FIRMWARE"), image);

    const Bytes key{1, 2, 3, 4, 5};
    EXPECT_EQ(client->st("FIRMWARE_KEY", struct_data_seg("FIRMWARE_KEY").pack(5, 0, 3, ByteView(key).first(3))), 0);
    // Each command keeps its own progress. The second part sent under CHIP_KEY finds no upload
    // begun there, and FIRMWARE_KEY still goes on from offset 3 afterwards.
    EXPECT_EQ(client->st("CHIP_KEY", struct_data_seg("CHIP_KEY").pack(5, 3, 2, ByteView(key).subspan(3))),
              QZBP_STATUS_OFFSET);
    EXPECT_EQ(client->st("FIRMWARE_KEY", struct_data_seg("FIRMWARE_KEY").pack(5, 3, 2, ByteView(key).subspan(3))), 0);
    EXPECT_EQ(dev->last_upload("FIRMWARE_KEY"), key);
    WBuffer lying;  // dlen 4, 3 bytes
    lying.write_uint32(5);
    lying.write_uint32(0);
    lying.write_uint32(4);
    lying.write_binary(ByteView(key).first(3));
    EXPECT_EQ(client->st("FIRMWARE_KEY", lying.data), QZBP_STATUS_INVAL);

    // Two uploads were completed above, FIRMWARE and FIRMWARE_KEY, and the answer lists two
    // cleared entries.
    const auto cleared = json_answer(client->req("FIRMWARE_CLEAR", str_z("{}")));
    EXPECT_EQ(cleared["cleared"].size(), 2u);
    EXPECT_TRUE(dev->last_upload("FIRMWARE").empty());
}

// --- flow graph ------------------------------------------------------------------

class SimFlowTest : public SimTest {
protected:
    // Sends `text` + NUL in pieces; the status of each answer.
    std::vector<std::int32_t> set_pieces(const std::string& text, std::size_t max,
                                         const char* cmd = "ORV_FLOW_NODE_EX") {
        // The closing NUL belongs to the text: it counts in the announced total and travels in the
        // last piece.
        const Bytes t = str_z(text);
        std::vector<std::int32_t> st;
        for (std::size_t off = 0; off < t.size(); off += max) {
            const auto piece = ByteView(t).subspan(off, std::min(max, t.size() - off));
            // Sending goes on after a refused piece, so the result has one status for each piece
            // and the caller decides what is acceptable.
            st.push_back(client->st(
                cmd, struct_req_orv_flow_json_frame::pack(static_cast<long>(t.size()), static_cast<long>(off), piece)));
        }
        return st;
    }
    // Collects pieces from events named `evt`.
    std::string collect(const char* evt) {
        Bytes all;
        for (;;) {
            const auto ev = client->event(evt);
            // A missing or failed event ends the collection. The text returned is not JSON, so a
            // caller that parses it fails at once.
            if (!ev || status_of(ev) != 0) return "<none>";
            const Bytes d = data_of(ev);
            // An event piece starts with 12 bytes, the first four being the size of the whole
            // text, low byte first. Pieces are joined in order of arrival until that size is
            // reached.
            const std::uint32_t total = d[0] | (d[1] << 8) | (d[2] << 16) | (d[3] << 24);
            all.insert(all.end(), d.begin() + 12, d.end());
            if (all.size() >= total) break;
        }
        return std::string(all.begin(), std::find(all.begin(), all.end(), 0));
    }
    // Takes the same 12-byte head off a direct answer, for results that fit in one piece. An
    // answer too short to have the head gives an empty string.
    std::string direct_piece(const std::optional<Bytes>& f) {
        const Bytes d = data_of(f);
        return d.size() < 12 ? "" : std::string(d.begin() + 12, std::find(d.begin() + 12, d.end(), 0));
    }
};

TEST_F(SimFlowTest, NodeSetInPiecesAndGet) {
    start_logged_in();
    // The text has 76 characters, 77 with the NUL, so it goes out as four pieces of 16 bytes and
    // one of 13.
    const auto st = set_pieces(R"([{"name":"inject1","interval":250},{"name":"fn9","type":"function"},{"x":1}])", 16);
    ASSERT_GE(st.size(), 3u);
    // The device acts when the last piece arrives: earlier ones are merely acknowledged with 0,
    // and the last one announces the event.
    EXPECT_EQ(st.back(), QZBP_STATUS_WAIT_ACK);
    for (std::size_t i = 0; i + 1 < st.size(); ++i) EXPECT_EQ(st[i], 0);
    const auto ev = client->event("SET_ORV_FLOW_NODE");
    ASSERT_TRUE(ev);
    const auto outcome = json::parse(text_of(ev));
    // There is one result for each node, in the order sent. The entry without a name fails with 9
    // and does not keep the other two from being applied.
    EXPECT_EQ(outcome, json::parse(R"([{"$result":0,"name":"inject1"},{"$result":0,"name":"fn9"},{"$result":9}])"));

    // Names are separated by semicolons, and the empty one in the middle yields no entry: two
    // results for three fields. An unknown name gets its own error inside an answer that succeeds.
    const auto got = json::parse(direct_piece(client->req("ORV_FLOW_NODE_EX", str_z("inject1;;nope"), false)));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["interval"], 250);
    EXPECT_EQ(got[1]["$result"], 9);
}

TEST_F(SimFlowTest, PiecesOutOfOrderAreRefused) {
    start_logged_in();
    const Bytes t = str_z(R"({"inject1":{"interval":5}})");
    // No text has been started, so a piece at offset 8 has nothing to follow.
    EXPECT_EQ(client->st("ORV_FLOW_NODE_EX", struct_req_orv_flow_json_frame::pack(static_cast<long>(t.size()), 8,
                                                                                  ByteView(t).subspan(8, 8))),
              QZBP_STATUS_OFFSET);
    EXPECT_EQ(client->st("ORV_FLOW_NODE_EX",
                         struct_req_orv_flow_json_frame::pack(static_cast<long>(t.size()), 0, ByteView(t).first(8))),
              0);
    // After the first 8 bytes the device waits for offset 8; a piece at 16 would leave a hole.
    EXPECT_EQ(client->st("ORV_FLOW_NODE_EX", struct_req_orv_flow_json_frame::pack(static_cast<long>(t.size()), 16,
                                                                                  ByteView(t).subspan(16))),
              QZBP_STATUS_OFFSET);
    // The announced total is enough for the refusal: the piece itself has just 27 bytes, but a
    // text of 1 GiB would have to be held until complete.
    EXPECT_EQ(client->st("ORV_FLOW_NODE_EX", struct_req_orv_flow_json_frame::pack(1u << 30, 0, ByteView(t))),
              QZBP_STATUS_LONG);
    // A piece whose length field lies.
    Bytes lying = struct_req_orv_flow_json_frame::pack(static_cast<long>(t.size()), 0, ByteView(t).first(8));
    // Byte 8 is the low byte of the piece length, after total and offset. It now says 200 while 8
    // bytes follow.
    lying[8] = 200;
    EXPECT_EQ(client->st("ORV_FLOW_NODE_EX", lying), QZBP_STATUS_INVAL);
}

TEST_F(SimFlowTest, LongAnswersArriveInEventPieces) {
    // With small frames the answers no longer come directly: each GET gets WAIT_ACK and its text
    // follows in events. Each text is collected completely before the next request is sent.
    cfg.mfu = 128;
    start_logged_in();
    EXPECT_EQ(client->st("ORV_FLOW_NODE_DESC", str_z(""), false), QZBP_STATUS_WAIT_ACK);
    const auto desc = json::parse(collect("GET_ORV_FLOW_NODE_DESC"));
    EXPECT_EQ(desc.size(), 3u);
    EXPECT_EQ(client->st("ORV_FLOW_SYS_INFO", {}, false), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(json::parse(collect("GET_ORV_FLOW_SYS_INFO"))["engine"], "orvflow");
    EXPECT_EQ(client->st("ORV_FLOW_RUN_INFO", {}, false), QZBP_STATUS_WAIT_ACK);
    EXPECT_TRUE(json::parse(collect("GET_ORV_FLOW_RUN_INFO")).contains("graphs"));
    EXPECT_EQ(client->st("ORV_FLOW_GRAPH_INFO", str_z("main"), false), QZBP_STATUS_WAIT_ACK);
    EXPECT_EQ(json::parse(collect("GET_ORV_FLOW_GRAPH_INFO"))[0]["name"], "main");
}

TEST_F(SimFlowTest, GraphsRepoAndPackage) {
    start_logged_in();
    // Graphs are handled one by one: main loads, and the unknown one has its error in its own
    // entry.
    EXPECT_EQ(json::parse(direct_piece(client->req("LOAD_ORV_FLOW_GRAPH", str_z("main;ghost"))))[1]["$result"], 9);
    EXPECT_EQ(json::parse(direct_piece(client->req("RELOAD_ORV_FLOW_GRAPH")))[0]["$result"], 0);
    EXPECT_EQ(client->st("ORV_FLOW_NODE_REPO", str_z(R"({"lib":{"v":1}})")), 0);
    EXPECT_EQ(json_answer(client->req("ORV_FLOW_NODE_REPO", str_z("lib"), false))["lib"]["v"], 1);
    EXPECT_EQ(client->st("CLEAR_ORV_FLOW_NODE_REPO"), 0);
    // An empty name asks for the whole repository, which is an empty object after the clearing.
    EXPECT_EQ(json_answer(client->req("ORV_FLOW_NODE_REPO", str_z(""), false)), json::object());
    EXPECT_EQ(client->st("DELETE_ORV_FLOW_GRAPH"), 0);
    EXPECT_EQ(dev->json_state("graphs"), "{}");
    const Bytes pkg(100, 0x50);
    // The package fits in one segment, offset 0 and length 100 of 100, so this one answer
    // completes it and the event follows.
    EXPECT_EQ(client->st("DOWNLOAD_ORV_FLOW_GRAPH", struct_firmware::pack(1, 100, 0, 100, pkg)), 0);
    EXPECT_EQ(status_of(client->event("UPGRADE_ORV_FLOW_GRAPH")), 0);
}

// --- server-version modes ------------------------------------------------------

TEST_F(SimTest, Server1_0_xPlainModeUntilHandshake) {
    // The version must be set before start(), as the device begins in the mode that belongs to it.
    cfg.server_version = "1.0.3";
    start();
    EXPECT_EQ(json::parse(dev->service_info())["qzbps_server"]["ver"], "1.0.3");
    // Frames are ignored in plain mode.
    EXPECT_TRUE(client->raw(qz_pack_cmd(92, {}, false, false, 65535, 5)).empty());
    // The handshake moves the device from plain mode to frames; before it, the requests below
    // would get no answer.
    EXPECT_TRUE(client->engine().switch_to_proto(0.5));
    WBuffer login;  // no keep-alive field
    login.write_uint32(AUTH_LOGIN);
    login.write_str(QZBP_DEFAULT_PASSWORD);
    EXPECT_EQ(client->st("AUTH", login.data), 0);
    WBuffer keep;
    keep.write_uint32(AUTH_KEEPALIVE);
    keep.write_uint32(30);
    // This version does not know the keep-alive operation. The password change has one word less
    // here than in LoginRules for the same reason as the login.
    EXPECT_EQ(client->st("AUTH", keep.data), QZBP_STATUS_NOTSUP);
    WBuffer pw;
    pw.write_uint32(AUTH_CHANGE_PASSWORD);
    pw.write_str("abc");
    EXPECT_EQ(client->st("AUTH", pw.data), 0);
    EXPECT_EQ(dev->password(), "abc");
    EXPECT_EQ(client->st("EXIT"), 0);
    // EXIT puts the device back into plain mode, so the frame is ignored again until a new
    // handshake.
    EXPECT_TRUE(client->raw(qz_pack_cmd(92, {}, false, false, 65535, 9)).empty());
    EXPECT_TRUE(client->engine().switch_to_proto(0.5));
    EXPECT_TRUE(client->engine().switch_to_proto(0.5));  // again while in frame mode
    EXPECT_EQ(client->st("SYSINFO", {}, false), 0);
}

TEST_F(SimTest, Server0_1_4NodeByNode) {
    cfg.server_version = "0.1.4";
    start();
    const auto info = json::parse(dev->service_info());
    // The oldest form announces itself differently: there is no entry for the server, and the
    // packet limit is a key at the top level.
    EXPECT_FALSE(info.contains("qzbps_server"));
    EXPECT_EQ(info["qzbp_max_packet"], 1024);
    ASSERT_TRUE(client->engine().switch_to_proto(0.5));
    WBuffer login;
    login.write_uint32(AUTH_LOGIN);
    login.write_str(QZBP_DEFAULT_PASSWORD);
    ASSERT_EQ(client->st("AUTH", login.data), 0);

    EXPECT_EQ(client->st("ORV_FLOW_NODE", struct_node_set_q::pack(to_bytes("n1"), to_bytes(R"({"interval":7})"))),
              QZBP_STATUS_WAIT_ACK);
    const auto ev = client->event("SET_ORV_FLOW_NODE");
    EXPECT_EQ(status_of(ev), 0);
    const auto got = client->req("ORV_FLOW_NODE", struct_node_get_q::pack(to_bytes("inject1")), false);
    EXPECT_EQ(status_of(got), 0);
    EXPECT_EQ(json::parse(text_of(got))["interval"], 7);
    // With one node to a request, an unknown name is the status of the answer itself, not a result
    // inside a JSON list.
    EXPECT_EQ(client->st("ORV_FLOW_NODE", struct_node_get_q::pack(to_bytes("ghost")), false), QZBP_STATUS_NOT_FOUND);
    EXPECT_EQ(client->st("ORV_FLOW_NODE_EX", str_z(""), false), QZBP_STATUS_NOTSUP);
}

// --- Ovis report forms ---------------------------------------------------------------

TEST(SimReportForm, EachFormAsTheOvisClientReadsIt) {
    SimConfig cfg;
    // The server entry in the report becomes a plain string, where the other tests read an object
    // with a ver key.
    cfg.server_info_text = true;
    struct Case {
        ReportForm form;
        std::uint8_t code;
        // 0 stands for a length that is not compared, used for the form whose text depends on the
        // configuration.
        std::size_t payload;  // bytes after the header
    };
    for (const auto& c : {Case{ReportForm::Service, OVIS_CODE_REPORT, 0}, Case{ReportForm::Empty, OVIS_CODE_REPORT, 7},
                          Case{ReportForm::MacOnly, OVIS_CODE_REPORT_MAC, OVIS_REPORT_MAC_LEN}}) {
        cfg.report_form = c.form;
        // A new device for each form, because it is built from the configuration just changed.
        const SimDevice dev(cfg);
        const Bytes r = sim_report(dev);
        const auto h = ovis_header_decode(ByteView(r).first(OVIS_HEADER_LEN));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->code, c.code);
        EXPECT_EQ(h->mac, cfg.mac);
        // The length in the header must cover exactly what follows it, whichever form is sent.
        EXPECT_EQ(r.size(), OVIS_HEADER_LEN + h->length);
        if (c.payload) {
            EXPECT_EQ(h->length, c.payload);
        }
        if (c.form == ReportForm::Service) {
            // The text begins after six bytes of payload, and the last byte is its terminator,
            // which must not reach the comparison.
            const std::string info(r.begin() + OVIS_HEADER_LEN + 6, r.end() - 1);
            EXPECT_EQ(json::parse(info)["qzbps_server"], "1.1.0");
        }
        if (c.form == ReportForm::MacOnly) {
            const auto rec = OvisReportMacT().unpack(ByteView(r).subspan(OVIS_HEADER_LEN));
            EXPECT_EQ(rec.get("mac6").as_int(), cfg.mac[5]);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data()) + OVIS_HEADER_LEN + 38), cfg.sn);
        }
    }
}

// --- faults and the frame log ------------------------------------------------------

TEST_F(SimTest, FaultsAsTheEngineSeesThem) {
    // The faults count answers, not requests. Answer 1 is dropped and its retry gets answer 2;
    // answer 3 is stale and its retry gets answer 4. Two calls thus use four answers, and the two
    // retries allowed are more than either call needs.
    cfg.faults.drop_first = 1;
    cfg.faults.stale_every = 3;
    cfg.faults.interleave_events = true;
    std::vector<std::string> lines;
    FrameLog log([&](std::string_view l) { lines.emplace_back(l); });
    cfg.log = &log;
    start();
    SimClient retrying(*dev, "client-r", 2, 100);
    // 1st answer dropped, 2nd (the retry) arrives behind an unrelated event.
    EXPECT_EQ(retrying.st("SYSINFO", {}, false), 0);
    // 3rd answer is stale: dropped by the engine, the retry gets the 4th.
    EXPECT_EQ(retrying.st("SYSINFO", {}, false), 0);
    int drops = 0, stale = 0, events = 0;
    for (const auto& l : lines) {
        const auto j = json::parse(l);
        // Lines without a fault have no such key, so value() supplies an empty string for them.
        if (j.value("fault", "") == "drop") ++drops;
        if (j.value("fault", "") == "stale") ++stale;
        if (j["kind"] == "EVENT") ++events;
        if (j["dir"] == "rx") {
            EXPECT_EQ(j["name"], "SYSINFO");
            EXPECT_EQ(j["type"], "GET");
            EXPECT_EQ(j["payload"], "");
        }
    }
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(stale, 1);
    // An event accompanies answers 2, 3 and 4; the dropped first answer brings none.
    EXPECT_EQ(events, 3);
}

TEST_F(SimTest, CorruptTrailerIsRetried) {
    cfg.faults.corrupt_every = 2;
    start();
    SimClient retrying(*dev, "client-r", 1, 100);
    EXPECT_EQ(retrying.st("SYSINFO", {}, false), 0);
    EXPECT_EQ(retrying.st("SYSINFO", {}, false), 0);  // 2nd corrupt, 3rd fine
    // Three answers for two requests: the damaged one counts as sent, since the device itself does
    // not know that the client rejected it.
    EXPECT_EQ(dev->answers_sent(), 3);
}

// --- bad input ------------------------------------------------------------------------

TEST_F(SimTest, MalformedInputNeverStopsTheDevice) {
    start_logged_in();
    const Bytes good = qz_pack_cmd(92, {}, false, false, 65535, 7);
    Bytes bad_sum = good;
    // One flipped bit leaves the length as it was, so the frame is complete and fails by its
    // checksum alone.
    bad_sum[12] ^= 1;
    const std::vector<Bytes> junk = {
        Bytes{0x55},                                // a lone tag
        Bytes{0x55, 0x00, 0x03, 0x00},              // length below a bare frame
        Bytes{0x55, 0x00, 0xFF, 0xFF, 0x01, 0x00},  // a length that lies (frame never completes)
        bad_sum,
        qz_pack_data(to_bytes("data frames are not requests")),
        qz_pack_cmd(92, {}, true, false, 65535, 7),  // an answer sent to the device
        Bytes(3000, 0x55),
    };
    // The same valid frame follows each piece of junk. It must be answered at once, even when the
    // junk began a frame that never completes and could otherwise swallow it.
    for (const auto& j : junk) {
        for (const auto& o : client->raw(j)) EXPECT_TRUE(o.bytes.empty()) << hex_str(j);
        const auto out = client->raw(good);
        ASSERT_EQ(out.size(), 1u) << "after " << hex_str(ByteView(j).first(std::min<std::size_t>(8, j.size())));
        // The request has sequence 7, so the answer must have 8; a leftover answer to something
        // else would not fit.
        EXPECT_EQ(out[0].bytes[4], 8);
    }
    // A frame larger than the device takes.
    EXPECT_EQ(client->st("APPDATA", Bytes(2000, 0)), QZBP_STATUS_LONG);
}

}  // namespace
}  // namespace qzbp::sim::testing

namespace qzbp::sim::testing {
namespace {

TEST(SimOvisHubTest, QueryReportsAndDataByMac) {
    SimOvisHub hub;
    sim_hub_populate(hub, SimConfig{}, 3);
    // One query is answered by each of the three devices, in the order in which they were added.
    const auto reports = hub.on_bytes("c", ovis_packet_make(OVIS_CODE_QUERY));
    ASSERT_EQ(reports.size(), 3u);
    const Bytes& r = reports[2].bytes;
    EXPECT_EQ(r[3], OVIS_CODE_REPORT);
    EXPECT_EQ(hex_str(ByteView(r).subspan(4, 6)), "02515a000003");
    EXPECT_EQ(ByteView(r).subspan(12, 6)[5], 0x03);
    // The text starts at byte 18, after a header of 12 bytes and a MAC of 6. The third device has
    // a MAC ending in 03 and a serial number ending in 2: one counts from 1, the other from 0.
    const auto info = nlohmann::json::parse(std::string(r.begin() + 18, r.end() - 1));
    EXPECT_EQ(info["sn"], "QZSIM00000010002");

    // A data packet in two pieces, behind garbage; another MAC's packet is ignored.
    const OvisMac mac{0x02, 0x51, 0x5A, 0x00, 0x00, 0x02};
    const Bytes pkt = ovis_packet_make(OVIS_CODE_DATA, mac, qz_pack_cmd(92, {}, false, false, 65535, 10));
    EXPECT_TRUE(hub.on_bytes("c", ovis_packet_make(OVIS_CODE_DATA, {0x02, 0, 0, 0, 0, 9}, pkt)).empty());
    // Three stray bytes, then the first seven of the packet, which cut its 12-byte header in two.
    // The hub has to find the start behind the garbage and keep the fragment until the rest
    // arrives.
    Bytes first{0x00, 0xEE, 0x4E};
    first.insert(first.end(), pkt.begin(), pkt.begin() + 7);
    EXPECT_TRUE(hub.on_bytes("c", first).empty());
    const auto out = hub.on_bytes("c", ByteView(pkt).subspan(7));
    ASSERT_EQ(out.size(), 1u);
    const auto h = ovis_header_decode(ByteView(out[0].bytes).first(OVIS_HEADER_LEN));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->code, OVIS_CODE_DATA);
    EXPECT_EQ(h->mac, mac);
    // The device's frame sits inside the packet after its header, with a checksum of its own. Its
    // sequence is 11 because the request had 10.
    const ByteView frame = ByteView(out[0].bytes).subspan(OVIS_HEADER_LEN);
    EXPECT_TRUE(qz_verify_checksum(frame));
    EXPECT_EQ(frame[4], 11);
}

}  // namespace
}  // namespace qzbp::sim::testing

namespace qzbp::sim::testing {
namespace {

// Entries are added with a delay and the current time, here 0. The wait is the time left to the
// earliest entry: none while "b" is due, then 20 - 5 = 15, which is below the ceiling of 100
// passed in.
TEST(SimScheduleTest, DueOrderThenArrivalOrder) {
    SimSchedule s;
    s.add("a", SimOut{Bytes{1}, 20}, 0);
    s.add("b", SimOut{Bytes{2}, 0}, 0);
    s.add("c", SimOut{Bytes{3}, 20}, 0);
    EXPECT_DOUBLE_EQ(s.wait_ms(0, 100), 0);
    auto due = s.take_due(5);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first, "b");
    EXPECT_DOUBLE_EQ(s.wait_ms(5, 100), 15);
    // An entry due at exactly the time given is taken, not left for the next call.
    due = s.take_due(20);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].first, "a");  // same due time: first added goes first
    EXPECT_EQ(due[1].first, "c");
    EXPECT_TRUE(s.empty());
}

TEST(FrameLogTest, DescribesRequestsEventsAndRawBytes) {
    // describe() gives the fields without the surrounding braces, so they are added here to make
    // an object that parses.
    const auto req = nlohmann::json::parse(
        "{" + FrameLog::describe("m", "rx", qz_pack_cmd(31, str_z("{}"), false, true, 65535, 4), "") + "}");
    EXPECT_EQ(req["kind"], "CMD");
    EXPECT_EQ(req["name"], "NETCONF");
    EXPECT_EQ(req["type"], "SET");
    EXPECT_EQ(req["seq"], 4);
    EXPECT_EQ(req["resp"], false);
    // The payload is logged as hex, including the closing NUL of the text.
    EXPECT_EQ(req["payload"], "7b7d00");
    // Bytes that do not form a frame are logged too, as RAW and with their full content, instead
    // of being left out.
    const auto raw = nlohmann::json::parse("{" + FrameLog::describe("m", "rx", to_bytes("+++AT"), "") + "}");
    EXPECT_EQ(raw["kind"], "RAW");
    EXPECT_EQ(raw["payload"], "2b2b2b4154");
}

}  // namespace
}  // namespace qzbp::sim::testing
