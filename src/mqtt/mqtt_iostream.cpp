/*
 * Presents a pair of MQTT topics as a byte stream: writes are published to one topic, and payloads
 * arriving on the other are joined in a bounded buffer that the read methods consume. The
 * constructor connects, subscribes and waits for the broker's confirmation, falling back from MQTT
 * v5 to 3.1.1 when the broker refuses the version. The library's network thread runs the
 * callbacks, which change the shared state under mu and wake waiters through cv. The client handle
 * has its own mutex, client_mu, which is taken before mu where both are needed; the callbacks must
 * not take it, because stop_client holds it while joining their thread.
 */
#include "mqtt/mqtt_iostream.hpp"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/time.hpp"
#include "transport/socket_iostream.hpp"

namespace qzbp {

namespace {

// A lost connection is tried again every second (the library's default
// delay); close() then never waits longer than that for the network thread.
constexpr unsigned RECONNECT_DELAY_S = 1;
constexpr double WAIT_SLICE_MS = 100;  // waits check for Ctrl-C at least this often
constexpr double DROP_WARN_PERIOD_MS = 1000;

// Concurrent first constructors wait here until the one initialisation has finished.
void lib_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string library_error(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return mosquitto_strerror(rc);
}

}  // namespace

// Shared by the stream's user and the library's network thread (callbacks).
struct MqttIostream::Impl {
    MqttParams params;
    // Bounds the bytes held in rb, whereas message_max bounds a single payload; the constructor
    // raises both to at least 1.
    std::size_t read_ahead_max;
    std::size_t message_max;
    int version = MQTT_PROTOCOL_V5;

    // The client: created, used and destroyed under client_mu, so that a
    // close from another thread (a scan thread's watchdog) never destroys it
    // under a write.
    std::mutex client_mu;
    // Null before connect_once and after stop_client, which is why write tests it under client_mu.
    mosquitto* mosq = nullptr;
    // Set once the thread has really started, so that stop_client does not try to join one after a
    // failed connect.
    bool loop_running = false;
    std::atomic<bool> closed{false};

    // Guards the buffer, the counters and the connection state below.
    mutable std::mutex mu;
    std::condition_variable cv;
    RBuffer rb;                  // the read-ahead
    // A reader waits for this to change instead of watching the buffer's size, which can stay the
    // same when a full buffer drops as many bytes as it takes in.
    std::uint64_t arrivals = 0;  // messages appended so far
    std::size_t dropped = 0;     // bytes dropped at the bound
    std::size_t refused = 0;     // messages over message_max
    bool connected = false;
    bool subscribed = false;  // the broker confirmed the subscription
    int sub_mid = -1;
    std::optional<int> refusal;  // the broker's last refusal code
    std::optional<std::string> sub_refusal;

    // Waits, with `lock` held on `mu`, until `ready()` or `deadline`; true when ready.
    template <typename Ready>
    bool wait_until(std::unique_lock<std::mutex>& lock, double deadline, Ready ready) {
        // The condition is tested before the time, so a time-out of 0 still succeeds when the data
        // is already there. With 250 ms left the waits are at most 100, 100 and 50 ms, and
        // check_interrupt runs after each, with the lock held.
        while (!ready()) {
            const double left = deadline - time_now_ms();
            if (left <= 0) return false;
            cv.wait_for(lock, std::chrono::duration<double, std::milli>(std::min(left, WAIT_SLICE_MS)));
            check_interrupt();
        }
        return true;
    }

    // Keeps the newest bytes and drops the oldest. With a bound of 1000, 900 bytes held and 300
    // arriving, 200 old bytes are discarded and the buffer ends at exactly 1000.
    void append(const std::uint8_t* data, std::size_t n) {
        std::size_t lost = 0;
        double warn_at = 0;
        {
            std::lock_guard lock(mu);
            // The message alone fills the buffer, so everything held goes and the message's tail
            // stays. With a bound of 1000, 50 held and 1200 arriving, lost is 50 + 200 = 250.
            if (n >= read_ahead_max) {
                lost = rb.size() + (n - read_ahead_max);
                rb.clear();
                rb.push(ByteView(data + (n - read_ahead_max), read_ahead_max));
            } else {
                if (rb.size() + n > read_ahead_max) {
                    lost = rb.size() + n - read_ahead_max;
                    rb.discard(lost);
                }
                rb.push(ByteView(data, n));
            }
            ++arrivals;
            if (lost) {
                dropped += lost;
                const double now = time_now_ms();
                // At most one warning per period; dropped is a running total, so losses between
                // warnings show up in the next one.
                if (now - last_drop_warn >= DROP_WARN_PERIOD_MS) {
                    last_drop_warn = now;
                    warn_at = now;
                }
            }
        }
        // The lock must be released by now: dropped_total locks mu again, and a std::mutex cannot
        // be locked twice by one thread. It also keeps printing from holding up readers.
        cv.notify_all();
        if (warn_at > 0)
            print_warn(fmt::format("Mqtt({}:{}): read-ahead full ({} bytes): {} bytes dropped so far", params.broker,
                                   params.port, read_ahead_max, dropped_total()));
    }

    // A message over the bound (only a broker without MQTT v5 sends one).
    void refuse(std::size_t n) {
        std::size_t count = 0;
        {
            std::lock_guard lock(mu);
            count = ++refused;
        }
        print_warn(
            fmt::format("Mqtt({}:{}): a message of {} bytes is larger than {} bytes and was dropped "
                        "({} so far; the broker does not speak MQTT v5, which would have held it back)",
                        params.broker, params.port, n, message_max, count));
    }

    std::size_t dropped_total() const {
        std::lock_guard lock(mu);
        return dropped;
    }

    // The largest packet the broker may send: the largest message with its
    // topic and the packet's own fields.
    std::size_t packet_max() const { return message_max + params.sub_topic.size() + 64; }

    // Far enough in the past that the first drop is reported at once.
    double last_drop_warn = -1e18;  // under mu
};

namespace {

// Runs again after each reconnect. The client uses a clean session, so the broker has forgotten
// the subscription and it must be made anew each time.
void on_connect(mosquitto* mosq, void* obj, int rc) {
    auto* impl = static_cast<MqttIostream::Impl*>(obj);
    if (rc == 0) {
        print_info("Connected to MQTT Broker!");
        // the stream counts as connected once the broker confirmed the
        // subscription: nothing published after construction is missed
        int mid = -1;
        // The confirmation is handled on this same network thread, so on_subscribe cannot run
        // before sub_mid has been stored below.
        const int src = mosquitto_subscribe(mosq, &mid, impl->params.sub_topic.c_str(), 0);
        print_info(fmt::format("Subscribe '{}'", impl->params.sub_topic));
        {
            std::lock_guard lock(impl->mu);
            impl->connected = true;
            impl->subscribed = false;
            impl->sub_mid = mid;
            if (src != MOSQ_ERR_SUCCESS)
                impl->sub_refusal =
                    fmt::format("cannot subscribe to '{}': {}", impl->params.sub_topic, library_error(src));
        }
    } else {
        {
            std::lock_guard lock(impl->mu);
            impl->connected = false;
            // Kept for the constructor, which uses the code to detect an older broker or to
            // explain the failure.
            impl->refusal = rc;
        }
        print_info(fmt::format("Failed to connect, return code {}\n", rc));
    }
    impl->cv.notify_all();
}

void on_subscribe(mosquitto*, void* obj, int mid, int qos_count, const int* granted_qos) {
    auto* impl = static_cast<MqttIostream::Impl*>(obj);
    {
        std::lock_guard lock(impl->mu);
        // An answer to some other request, such as a subscription from an earlier connection, says
        // nothing about the current one.
        if (mid != impl->sub_mid) return;
        // a granted quality of service of 0x80 and above is the broker's refusal
        if (qos_count < 1 || !granted_qos || granted_qos[0] >= 0x80)
            impl->sub_refusal = fmt::format("the broker refused the subscription to '{}' (code {})",
                                            impl->params.sub_topic, qos_count > 0 && granted_qos ? granted_qos[0] : -1);
        else impl->subscribed = true;
    }
    impl->cv.notify_all();
}

// The buffer is left alone, so bytes received before the loss can still be read. The library
// reconnects by itself, and on_connect then subscribes again.
void on_disconnect(mosquitto*, void* obj, int) {
    auto* impl = static_cast<MqttIostream::Impl*>(obj);
    {
        std::lock_guard lock(impl->mu);
        impl->connected = false;
        impl->subscribed = false;
    }
    impl->cv.notify_all();
}

// Empty messages add nothing to the stream and do not count as arrivals. A payload of exactly
// message_max bytes is still accepted.
void on_message(mosquitto*, void* obj, const mosquitto_message* msg) {
    if (!msg || msg->payloadlen <= 0 || !msg->payload) return;
    auto* impl = static_cast<MqttIostream::Impl*>(obj);
    const auto n = static_cast<std::size_t>(msg->payloadlen);
    if (n > impl->message_max) {
        impl->refuse(n);
        return;
    }
    impl->append(static_cast<const std::uint8_t*>(msg->payload), n);
}

// A broker that does not speak MQTT v5 answers a v5 CONNECT with this code
// (3.1.1: "unacceptable protocol version"; v5: "unsupported protocol version").
bool no_v5(int rc) { return rc == 1 || rc == 132; }

// Whether a TCP connection to the broker can be made within `timeout_ms`:
// the library's connect with v5 properties waits for TCP without a limit.
void reach_broker(const std::string& where, const std::string& host, int port, double timeout_ms) {
    const unsigned addr = socket_detail::resolve_ipv4(host);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) throw ConnectionError(where + ": no socket: " + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    int err = 0;
    // A non-blocking connect may succeed at once, fail at once or report EINPROGRESS; the last
    // case alone needs the poll loop.
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            // Preset for the case that the loop runs out of time. Once poll reports the socket,
            // getsockopt overwrites it with the real result, 0 for success.
            err = ETIMEDOUT;
            const double deadline = time_now_ms() + timeout_ms;
            for (double left = timeout_ms; left > 0; left = deadline - time_now_ms()) {
                pollfd p{s, POLLOUT, 0};
                // The cast cuts off fractions, so 0.4 ms left would become a poll of 0 and a busy
                // loop; the added 1 prevents that.
                const int r = ::poll(&p, 1, static_cast<int>(std::min(left, WAIT_SLICE_MS)) + 1);
                if (r > 0) {
                    socklen_t len = sizeof err;
                    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
                    break;
                }
                // The socket is a plain descriptor without an owner, so it has to be closed by
                // hand before the exception goes on.
                try {
                    check_interrupt();
                } catch (...) {
                    ::close(s);
                    throw;
                }
            }
        }
    }
    ::close(s);
    // The socket served as a probe and is closed already, as the library opens its own connection.
    // The error was saved in err, so the close cannot change what is reported.
    if (err != 0) throw ConnectionError(fmt::format("{}: cannot connect: {}", where, std::strerror(err)));
}

}  // namespace

MqttIostream::MqttIostream(const MqttParams& params, std::size_t read_ahead_max, std::size_t message_max)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.params = params;
    // With a bound of 0 the buffer would keep no byte, and a message_max of 0 would refuse every
    // payload.
    m.read_ahead_max = std::max<std::size_t>(read_ahead_max, 1);
    m.message_max = std::max<std::size_t>(message_max, 1);
    print_debug(fmt::format("user={} broker={} port={} sub={} pub={}", params.user.value_or("None"), params.broker,
                            params.port, params.sub_topic, params.pub_topic));
    const std::string where = fmt::format("Mqtt({}:{})", params.broker, params.port);
    if (params.sub_topic.empty() || params.pub_topic.empty())
        throw ValueError(where + ": both a subscribe and a publish topic are needed");
    if (params.qos < 0 || params.qos > 2)
        throw ValueError(fmt::format("{}: qos {} is not 0, 1 or 2", where, params.qos));

    lib_init();
    // One deadline covers both attempts, so falling back to 3.1.1 does not start the time over.
    const double deadline = time_now_ms() + MQTT_CONNECT_WAIT_MS;
    m.version = params.try_v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
    try {
        for (;;) {
            connect_once(where, deadline);
            std::unique_lock lock(m.mu);
            // A refusal of the credentials does not end the wait: the library
            // tries again every second until the time is up.
            const auto old_broker = [&] { return m.refusal && no_v5(*m.refusal) && m.version == MQTT_PROTOCOL_V5; };
            // The result is not needed, since the same conditions are tested again below to tell
            // success, an old broker and failure apart.
            m.wait_until(lock, deadline,
                         [&] { return (m.connected && m.subscribed) || m.sub_refusal || old_broker(); });
            if (m.connected && m.subscribed) break;
            if (old_broker()) {
                // an older broker: 3.1.1, and messages over the bound are dropped on arrival
                m.refusal.reset();
                // stop_client locks mu itself and joins the network thread, whose callbacks also
                // need mu; keeping the lock would deadlock.
                lock.unlock();
                print_warn(
                    fmt::format("{}: the broker does not speak MQTT v5; using 3.1.1, where messages larger "
                                "than {} bytes still reach this client and are dropped on arrival",
                                where, m.message_max));
                stop_client();
                // old_broker requires v5, so after this change it stays false and the loop can
                // restart just once.
                m.version = MQTT_PROTOCOL_V311;
                continue;
            }
            // The most specific reason wins: a failed subscription, then a refusal code, then a
            // connection without confirmation, then silence. v5 and 3.1.1 number their codes
            // differently, hence the two text functions.
            std::string why;
            if (m.sub_refusal) why = *m.sub_refusal;
            else if (m.refusal)
                why = fmt::format("refused with return code {} ({})", *m.refusal,
                                  m.version == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(*m.refusal)
                                                                : mosquitto_connack_string(*m.refusal));
            else if (m.connected) why = "the broker did not confirm the subscription";
            else why = "no answer";
            throw ConnectionError(fmt::format("{}: the broker did not accept the connection within {} ms: {}", where,
                                              MQTT_CONNECT_WAIT_MS, why));
        }
    } catch (...) {
        // The destructor does not run when a constructor throws. Without this call the network
        // thread could go on using an Impl that is being freed.
        close();
        throw;
    }
    set_iname(where);
}

// May throw with the client already created; the constructor's handler then destroys it through
// close.
void MqttIostream::connect_once(const std::string& where, double deadline) {
    Impl& m = *impl_;
    // Done before client_mu is taken, so a slow broker does not block that lock. At least 1 ms is
    // granted even if the deadline has just passed.
    reach_broker(where, m.params.broker, m.params.port, std::max(1.0, deadline - time_now_ms()));
    std::lock_guard client(m.client_mu);
    // An empty client id lets the library make up a unique one.
    m.mosq = mosquitto_new(m.params.clientid.empty() ? nullptr : m.params.clientid.c_str(), true, &m);
    if (!m.mosq)
        throw ConnectionError(fmt::format("{}: cannot create the MQTT client: {}", where, std::strerror(errno)));
    mosquitto_int_option(m.mosq, MOSQ_OPT_PROTOCOL_VERSION, m.version);
    if (m.params.user && !m.params.user->empty()) {
        const int rc = mosquitto_username_pw_set(m.mosq, m.params.user->c_str(),
                                                 m.params.password ? m.params.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS) throw ConnectionError(where + ": credentials refused: " + library_error(rc));
    }
    // The callbacks are set before connecting, so the first answer finds them in place. They
    // receive the Impl pointer given to mosquitto_new, so the Impl must outlive the client.
    mosquitto_connect_callback_set(m.mosq, on_connect);
    mosquitto_disconnect_callback_set(m.mosq, on_disconnect);
    mosquitto_subscribe_callback_set(m.mosq, on_subscribe);
    mosquitto_message_callback_set(m.mosq, on_message);
    mosquitto_reconnect_delay_set(m.mosq, RECONNECT_DELAY_S, RECONNECT_DELAY_S, false);
    // small request and answer messages: no waiting for more to send
    mosquitto_int_option(m.mosq, MOSQ_OPT_TCP_NODELAY, 1);

    // Stays null for 3.1.1, which has no such property. Under v5 a message_max of 65536 with a
    // topic of 20 bytes announces 65536 + 20 + 64 = 65620.
    mosquitto_property* props = nullptr;
    if (m.version == MQTT_PROTOCOL_V5)
        mosquitto_property_add_int32(&props, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<std::uint32_t>(m.packet_max()));
    int rc =
        mosquitto_connect_bind_v5(m.mosq, m.params.broker.c_str(), m.params.port, MQTT_KEEPALIVE_S, nullptr, props);
    // Freed before rc is tested, so the list does not leak when the next line throws.
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) throw ConnectionError(where + ": cannot connect: " + library_error(rc));
    rc = mosquitto_loop_start(m.mosq);
    if (rc != MOSQ_ERR_SUCCESS) throw ConnectionError(where + ": no network thread: " + library_error(rc));
    m.loop_running = true;
}

// Ends the network thread and destroys the client; the return code of the disconnect.
int MqttIostream::stop_client() {
    Impl& m = *impl_;
    std::lock_guard client(m.client_mu);
    // Covers a connect that failed before a client existed as well as a repeated call.
    if (!m.mosq) return MOSQ_ERR_NO_CONN;
    // The network thread ends only after a disconnect.
    const int ret = mosquitto_disconnect(m.mosq);
    // Joins the thread before the client is destroyed, so no callback can run on a freed handle.
    if (m.loop_running) mosquitto_loop_stop(m.mosq, false);
    m.loop_running = false;
    mosquitto_destroy(m.mosq);
    m.mosq = nullptr;
    {
        std::lock_guard lock(m.mu);
        m.connected = false;
        m.subscribed = false;
    }
    m.cv.notify_all();
    return ret;
}

MqttIostream::~MqttIostream() {
    try {
        close();
    } catch (...) {
        // nothing escapes a destructor
    }
}

void MqttIostream::close() {
    Impl& m = *impl_;
    // The exchange lets the first caller through and turns later calls, such as the destructor's
    // after an explicit close, into no-ops.
    if (m.closed.exchange(true)) return;
    const int ret = stop_client();
    if (ret != MOSQ_ERR_NO_CONN) print_debug(fmt::format("mqtt disconnect ret={}", ret));
}

// Each call becomes one message. A failed publish is not thrown but logged at debug level, so the
// caller notices it by the missing answer; an exception here means a closed stream.
void MqttIostream::write(ByteView data) {
    Impl& m = *impl_;
    int rc = MOSQ_ERR_SUCCESS;
    {
        std::lock_guard client(m.client_mu);
        if (m.closed || !m.mosq) throw ConnectionError(iname() + ": write on a closed stream");
        // Published without the retain flag, so the broker does not hand an old packet to clients
        // that subscribe later.
        rc = mosquitto_publish(m.mosq, nullptr, m.params.pub_topic.c_str(), static_cast<int>(data.size()), data.data(),
                               m.params.qos, false);
    }
    if (rc != MOSQ_ERR_SUCCESS && can_print(LEVEL_DEBUG))
        print_debug(fmt::format("{}: publish of {} bytes failed: {}", iname(), data.size(), library_error(rc)));
}

std::optional<Bytes> MqttIostream::read(std::size_t rlen) {
    std::lock_guard lock(impl_->mu);
    return impl_->rb.read(rlen);
}

// An rlen above read_ahead_max can never be met, because the buffer does not grow past that bound;
// such a call runs into its time-out.
Bytes MqttIostream::read_len(std::size_t rlen, double timeout_ms) {
    Impl& m = *impl_;
    if (rlen == 0) return {};
    std::unique_lock lock(m.mu);
    if (!m.wait_until(lock, time_now_ms() + timeout_ms, [&] { return m.rb.size() >= rlen; })) {
        m.rb.discard(std::min(m.rb.size(), rlen));  // like the other streams: what came is lost
        throw TimeoutError(fmt::format("name=({}) rlen {}, ms {}", iname(), rlen, timeout_ms));
    }
    return *m.rb.read_len(rlen);
}

// Returns rlen bytes, counted from the header's first byte. With header 55 AA and 01 02 55 held,
// 01 02 are thrown away and 55 is kept; if the next message starts with AA, the header is found at
// position 0.
Bytes MqttIostream::read_len_with_header(ByteView header, std::size_t rlen, double timeout_ms) {
    if (rlen < header.size())
        throw ValueError(
            fmt::format("read_len_with_header: rlen {} is shorter than the header ({})", rlen, header.size()));
    // An empty header has no start to look for, and header.size() - 1 below would wrap around.
    if (header.empty()) return read_len(rlen, timeout_ms);
    Impl& m = *impl_;
    const double deadline = time_now_ms() + timeout_ms;
    std::size_t consumed = 0;
    std::unique_lock lock(m.mu);
    for (;;) {
        // Taken anew in each round, because the wait releases the lock and append may then change
        // the buffer under an old view.
        const ByteView held = m.rb.peek();
        const auto at = std::search(held.begin(), held.end(), header.begin(), header.end());
        if (at != held.end()) {
            // Drops the junk in front, so that the header is the first of the rlen bytes waited
            // for.
            m.rb.discard(static_cast<std::size_t>(at - held.begin()));
            if (!m.wait_until(lock, deadline, [&] { return m.rb.size() >= rlen; })) {
                const std::size_t rest = rlen - header.size();
                m.rb.discard(std::min(m.rb.size(), rlen));
                throw TimeoutError(fmt::format("name=({}) rlen {}, ms {}", iname(), rest, expire_delta(deadline)));
            }
            return *m.rb.read_len(rlen);
        }
        // Everything but a possible start of the header at the end is junk.
        const std::size_t keep = std::min(held.size(), header.size() - 1);
        consumed += held.size() - keep;
        m.rb.discard(held.size() - keep);
        // Noted under the same lock as the search, so a message that arrives once the wait lets go
        // of the lock is not missed.
        const std::uint64_t seen = m.arrivals;
        if (!m.wait_until(lock, deadline, [&] { return m.arrivals != seen; }))
            throw TimeoutError(
                fmt::format("name=({}) rlen={} rdata={}, ms={}", iname(), rlen, consumed + m.rb.size(), timeout_ms));
    }
}

// Consumes nothing; bytes left over from earlier messages make it return true at once.
bool MqttIostream::wait_for_data(double timeout_ms) {
    Impl& m = *impl_;
    std::unique_lock lock(m.mu);
    return m.wait_until(lock, time_now_ms() + timeout_ms, [&] { return !m.rb.empty(); });
}

// Flushed bytes are not added to dropped, which counts losses at the bound.
void MqttIostream::flush_input() {
    std::lock_guard lock(impl_->mu);
    impl_->rb.clear();
}

// After a reconnect this turns true as soon as the broker accepts the connection, before the new
// subscription is confirmed.
bool MqttIostream::connected() const {
    std::lock_guard lock(impl_->mu);
    return impl_->connected;
}

std::size_t MqttIostream::buffered() const {
    std::lock_guard lock(impl_->mu);
    return impl_->rb.size();
}

std::size_t MqttIostream::dropped() const { return impl_->dropped_total(); }

std::size_t MqttIostream::refused_messages() const {
    std::lock_guard lock(impl_->mu);
    return impl_->refused;
}

// Read without a lock, since the version changes in the constructor alone.
int MqttIostream::protocol_version() const { return impl_->version; }

const MqttParams& MqttIostream::params() const { return impl_->params; }

}  // namespace qzbp
