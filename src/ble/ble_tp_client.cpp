/*
 * Drives one BLE module from a worker thread while the caller's thread talks to it through a
 * shared State. The constructors settle the device and start the worker; connect() raises a flag
 * that the worker answers with connection_procedure, write() fills a queue that the worker
 * empties, and notifications land in a byte buffer that read() takes from. The mutex mu guards the
 * queue, the buffer and worker_done, while the atomic notified means "connected" to both sides. A
 * worker that has ended is not started again, so after disconnect() a new client object is needed.
 */
#include "ble/ble_tp_client.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/rbuffer.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

void ble_service_reset() {}

struct BLETPClient::State {
    BleDevice device;
    std::string name;
    std::string rchar_uuid, tchar_uuid;

    std::atomic<bool> thread_running{true};
    std::atomic<bool> connecting{false};
    std::atomic<bool> notified{false};
    // Stays -1 until a connection reports an MTU; mtu() turns any value that is not positive into
    // an absent one.
    std::atomic<int> mtu{-1};

    mutable std::mutex mu;
    std::condition_variable cv_data, cv_space, cv_done;
    RBuffer data_rb;
    bool rx_overflow = false;
    std::deque<std::pair<Bytes, bool>> data_wb;
    bool in_flight = false;  // a write taken from the queue and not yet completed
    bool worker_done = false;
    // Written when a write is queued: the worker, waiting on the bus, wakes at once.
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // Runs when client and worker have both released the State, so the descriptor is not closed
    // under a worker that still polls it.
    ~State() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void wake() {
        // If the eventfd could not be created, the worker still finds new work after its 10 ms
        // poll slice; only the early wake-up is lost.
        if (wake_fd < 0) return;
        const std::uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof one) < 0) return;  // the counter is full: the worker wakes anyway
    }
    void drain_wake() {
        // Reading an eventfd resets its counter, so several wakes collapse into one. Without this
        // the descriptor would stay readable and the worker's poll would return at once on each
        // turn.
        std::uint64_t v = 0;
        if (wake_fd >= 0 && ::read(wake_fd, &v, sizeof v) < 0) v = 0;  // nothing pending: fine
    }

    void received(ByteView value) {
        std::lock_guard lk(mu);
        // A value is stored whole or dropped whole. With 4194300 bytes waiting, 4 more just reach
        // the limit of 4194304, while a value of 20 is dropped. rx_overflow keeps a run of drops
        // to one warning and is cleared by the next value that fits.
        if (data_rb.size() + value.size() > RX_BUFFER_MAX) {
            if (!rx_overflow) print_warn(name, "received data not read: notifications dropped");
            rx_overflow = true;
            return;
        }
        rx_overflow = false;
        data_rb.push(value);
        cv_data.notify_all();
    }
    std::optional<std::pair<Bytes, bool>> pop_write() {
        std::lock_guard lk(mu);
        if (data_wb.empty()) return std::nullopt;
        auto w = std::move(data_wb.front());
        data_wb.pop_front();
        in_flight = true;
        return w;
    }
    void write_done() {
        std::lock_guard lk(mu);
        in_flight = false;
        cv_space.notify_all();
    }
    // A lost link: pending writes cannot go anywhere, writers waiting for room give up.
    void link_lost() {
        // Cleared before mu is taken: a write() that has already passed its check queues first and
        // is then discarded by the clear below, and a later one sees false and throws. Either way
        // nothing stays queued for the dead link.
        notified = false;
        std::lock_guard lk(mu);
        data_wb.clear();
        cv_space.notify_all();
        cv_data.notify_all();
    }
    void finished() {
        notified = false;
        std::lock_guard lk(mu);
        data_wb.clear();
        // Changed under mu, so disconnect() cannot miss the notification between testing the flag
        // and starting to wait.
        worker_done = true;
        cv_space.notify_all();
        cv_done.notify_all();
    }
};

namespace {

using State = BLETPClient::State;

// Belongs to the worker alone: the D-Bus paths of the two characteristics, and whether a connect
// has succeeded, which decides if the worker disconnects at its end.
struct Link {
    std::string rchar, tchar;
    bool up = false;
};

// Returns false when the worker must end (the module lacks a characteristic).
bool connection_procedure(State& st, BluezCentral& bus, Link& link) {
    print_debug(fmt::format("connecting with {} ...", st.name));
    try {
        bus.connect(st.device.path, BLETPClient::CONNECT_TIMEOUT_S * 1000);
    } catch (const std::exception& e) {
        // connect() can also fail after the link came up, when the services are not resolved in
        // time, so the link is taken down again. An error here is ignored because the connect
        // error is the one to report. Returning true keeps the worker ready for another attempt.
        try {
            bus.disconnect(st.device.path, 1000);
        } catch (const std::exception&) {}
        print_error(fmt::format("connect fail with {}", st.name));
        print_flush();
        print_error(e.what());
        return true;
    }
    link.up = true;
    // Registered before the services are examined, so a link lost during the steps below still
    // reaches link_lost() at a later poll. The handler may hold st by reference because the worker
    // keeps the State alive longer than its bus.
    bus.watch_link(st.device.path, [&st](bool connected) {
        if (connected) return;
        print_warn(st.name, "link lost");
        st.link_lost();
    });
    const auto chars = bus.characteristics(st.device.path);
    // Both pointers refer into chars, which must stay unchanged until the end of this function.
    // The comparison is exact and works because start() and characteristics() both lower the
    // UUIDs.
    const GattChar* rchar = nullptr;
    const GattChar* tchar = nullptr;
    for (const auto& c : chars) {
        if (c.uuid == st.rchar_uuid) rchar = &c;
        if (c.uuid == st.tchar_uuid) tchar = &c;
    }
    const auto mtu = rchar ? bus.mtu(rchar->path) : std::nullopt;
    st.mtu = mtu.value_or(-1);
    print_info(fmt::format("connected with {} mtu={}", st.name, mtu ? std::to_string(*mtu) : std::string("unknown")));
    if (rchar) print_debug(fmt::format("rchar: {} {}", rchar->text(), rchar->flags_text()));
    if (tchar) print_debug(fmt::format("tchar: {} {}", tchar->text(), tchar->flags_text()));
    if (!rchar || !tchar) {
        print_error(fmt::format("{}: characteristic {} not found", st.name, !rchar ? st.rchar_uuid : st.tchar_uuid));
        return false;
    }
    link.rchar = rchar->path;
    link.tchar = tchar->path;
    // The path is copied into the handler, since tchar points into a local list while the handler
    // stays registered after this function returns.
    bus.start_notify(tchar->path, [&st, tpath = tchar->path](const std::string& path, ByteView value) {
        if (path != tpath || value.empty()) return;
        print_debug(fmt::format("len={}", value.size()));
        st.received(value);
    });
    // The subscription holds when 2902 reads 1; where BlueZ does not let a
    // client read 2902, its Notifying property stands for it.
    const std::optional<Bytes> ccc = bus.read_ccc(tchar->path);
    // Bit 0 of the first byte is the notification bit: 01 00 counts as enabled, while 02 00, which
    // is indications only, and an empty value do not.
    const bool enabled = ccc ? (!ccc->empty() && ((*ccc)[0] & 1)) : bus.notifying(tchar->path);
    if (enabled) {
        st.notified = true;
        return true;
    }
    // Not fatal for the worker: notified is not set here, so a connect() waiting for it runs to
    // its timeout and returns -1, and a later call can try again.
    print_error(fmt::format("start notify failed ! {} {} ccc={}", tchar->text(), tchar->flags_text(),
                            ccc ? "0x" + hex_str(*ccc) : std::string("Notifying=false")));
    return true;
}

// Each turn of the loop first dispatches waiting signals, then serves a connect request, and
// otherwise sends a single queued write. A link loss that has already arrived is therefore known
// before the next write goes out.
void worker(std::shared_ptr<State> st) {
    std::unique_ptr<BluezCentral> bus;
    Link link;
    try {
        bus = std::make_unique<BluezCentral>();
        while (st->thread_running) {
            bus->poll(0);
            if (st->connecting) {
                const bool go_on = connection_procedure(*st, *bus, link);
                st->connecting = false;
                if (!go_on) break;
                continue;
            }
            if (auto w = st->pop_write()) {
                try {
                    // A write taken while the link is down is dropped. Errors are printed and not
                    // handed back, because the caller's write() returned as soon as the bytes were
                    // queued.
                    if (st->notified) bus->write(link.rchar, w->first, w->second, BLETPClient::WRITE_TIMEOUT_MS);
                } catch (const std::exception& e) {
                    print_error(st->name, "write failed:", e.what());
                }
                st->write_done();
                continue;
            }
            // Sleeps on the bus and the eventfd together, so a signal or a queued write ends the
            // wait early; the 10 ms bound it otherwise.
            bus->poll(10, st->wake_fd);
            st->drain_wake();
        }
    } catch (const std::exception& e) {
        print_error(st->name, "BLE worker:", e.what());
    } catch (const Interrupted&) {}
    st->connecting = false;
    print_debug(fmt::format("{} disconnecting", st->name));
    if (bus && link.up) {
        try {
            bus->disconnect(st->device.path, 1000);
        } catch (const std::exception& e) {
            print_debug(st->name, "disconnect:", e.what());
        }
    }
    st->finished();
}

}  // namespace

BLETPClient::BLETPClient(const std::string& address, std::string rchar_uuid, std::string tchar_uuid,
                         double find_timeout_s)
    : st_(std::make_shared<State>()) {
    st_->rchar_uuid = std::move(rchar_uuid);
    st_->tchar_uuid = std::move(tchar_uuid);
    std::optional<BleDevice> found;
    {
        // This connection lives only inside the block, so it is closed before the worker opens its
        // own. It is polled on the calling thread, which is why the discovery handler can set
        // found without a lock.
        BluezCentral bus;
        found = bus.known_device(address);
        if (!found) {
            const std::string want = ble_address_norm(address);
            bus.start_discovery([&](const BleDevice& d) {
                if (!found && ble_address_norm(d.address) == want) found = d;
            });
            const double deadline = time_now_ms() + find_timeout_s * 1000;
            while (!found && time_now_ms() < deadline) {
                check_interrupt();
                bus.poll(10);
            }
            bus.stop_discovery();
        }
    }
    // Thrown before start(), so no worker thread is left behind by a failed construction.
    if (!found) throw ConnectionError("Not found BLE device: " + address);
    st_->device = *found;
    if (found->name) print_debug("found", escape_control(found->text()));
    else print_debug("found", found->address);
    start();
}

BLETPClient::BLETPClient(const BleDevice& device, std::string rchar_uuid, std::string tchar_uuid)
    : st_(std::make_shared<State>()) {
    st_->rchar_uuid = std::move(rchar_uuid);
    st_->tchar_uuid = std::move(tchar_uuid);
    st_->device = device;
    start();
}

// The worker reads the name, the device and the UUIDs without a lock, so they must have their
// final values before the thread is created.
void BLETPClient::start() {
    st_->name = escape_control(st_->device.display_name());  // a module names itself: shown escaped
    for (auto* u : {&st_->rchar_uuid, &st_->tchar_uuid})
        for (char& c : *u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::thread(worker, st_).detach();
}

BLETPClient::~BLETPClient() {
    try {
        disconnect();
    } catch (...) {
        // an interrupt during tear-down: the worker still stops on its own
        st_->thread_running = false;
    }
}

int BLETPClient::connect(double timeout_s) {
    st_->connecting = true;
    st_->wake();
    const double deadline = time_now_ms() + timeout_s * 1000;
    std::unique_lock lk(st_->mu);
    // The lock is needed to read worker_done and is released around the sleep so that the worker
    // can take it. worker_done ends the wait early when the worker gave up, for instance because a
    // characteristic is missing. A timeout does not withdraw the request: the worker may still
    // finish it, and is_connected() then turns true later.
    while (!st_->notified && !st_->worker_done && time_now_ms() < deadline) {
        lk.unlock();
        check_interrupt();
        sleep_ms(1);
        lk.lock();
    }
    return st_->notified ? 0 : -1;
}

bool BLETPClient::is_connected() const { return st_->notified; }

void BLETPClient::write(ByteView bytes, bool response) {
    if (bytes.empty()) throw ValueError("BLE write: no bytes");
    std::unique_lock lk(st_->mu);
    while (true) {
        // Tested again after each wait, so a writer held up by a full queue throws when the link
        // is lost instead of waiting on. The 100 ms slices let check_interrupt run, without the
        // lock.
        if (!st_->notified) throw ConnectionError(fmt::format("BLE {} is not connected", st_->name));
        if (st_->data_wb.size() < WRITE_QUEUE_MAX) break;
        st_->cv_space.wait_for(lk, std::chrono::milliseconds(100));
        lk.unlock();
        check_interrupt();
        lk.lock();
    }
    st_->data_wb.emplace_back(Bytes(bytes.begin(), bytes.end()), response);
    lk.unlock();
    st_->wake();
}

std::optional<Bytes> BLETPClient::read(std::size_t len) {
    // Bytes left in the buffer by a lost link are kept, but cannot be read until the client is
    // connected again.
    if (!st_->notified) throw ConnectionError(fmt::format("BLE {} is not connected", st_->name));
    std::lock_guard lk(st_->mu);
    return st_->data_rb.read(len);
}

bool BLETPClient::wait_for_data(double timeout_ms) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<long long>(timeout_ms * 1000));
    std::unique_lock lk(st_->mu);
    // Waits in slices of at most 100 ms: a timeout of 250 gives waits of 100, 100 and 50 unless
    // data comes first. The result depends on the buffer alone, so it can be true even though the
    // link has just been lost.
    while (st_->data_rb.empty() && st_->notified) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        st_->cv_data.wait_for(
            lk, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
        lk.unlock();
        check_interrupt();
        lk.lock();
    }
    return !st_->data_rb.empty();
}

void BLETPClient::clear_received() {
    std::lock_guard lk(st_->mu);
    st_->data_rb.clear();
}

void BLETPClient::disconnect(double timeout_s) {
    std::unique_lock lk(st_->mu);
    // The lock is held from this test until wait_for releases it. A worker in the middle of a bus
    // call looks at thread_running only after that call, so the wait can run out; the worker then
    // finishes later on its own share of the State.
    if (st_->worker_done) return;
    st_->thread_running = false;
    st_->wake();
    st_->cv_done.wait_for(lk, std::chrono::microseconds(static_cast<long long>(timeout_s * 1e6)),
                          [&] { return st_->worker_done; });
    if (!st_->worker_done) print_warn(fmt::format("{} disconnect fail!", st_->name));
}

const std::string& BLETPClient::name() const { return st_->name; }
const BleDevice& BLETPClient::device() const { return st_->device; }
std::optional<int> BLETPClient::mtu() const {
    const int m = st_->mtu;
    return m > 0 ? std::optional<int>(m) : std::nullopt;
}
std::size_t BLETPClient::pending_writes() const {
    std::lock_guard lk(st_->mu);
    // Counts what is still queued; a write already handed to the bus is not included.
    return st_->data_wb.size();
}

}  // namespace qzbp
