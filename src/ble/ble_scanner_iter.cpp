/*
 * Runs a timed BLE discovery on a detached thread and lets the owner take the results one at a
 * time. The constructor fills a shared State and starts scan_thread, which owns the bus
 * connection; reported devices pass through State::detected, which filters and de-duplicates them
 * into a list under mu. next() walks that list by its own index, while the atomic flags started
 * and done carry progress one way and stop carries the request to end the other way. Thread and
 * iterator share the State through a shared_ptr, so it lives until the later of them lets go.
 */
#include "ble/ble_scanner_iter.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "toolkit/print.hpp"
#include "toolkit/text.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

struct BleScannerIter::State {
    double timeout_s = 0;
    std::vector<std::string> patterns;
    mutable std::mutex mu;
    std::vector<BleDevice> devices;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    std::optional<std::string> failure;  // under mu

    bool matches(const BleDevice& d) const {
        if (patterns.empty()) return true;
        if (!d.name) return false;
        const std::string name = lower(*d.name);
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return name.find(p) != std::string::npos; });
    }
    // Runs on the scan thread, from inside bus.poll. A device is kept with the data of its first
    // accepted report, so a later rssi does not update the entry. One that fails the filter is not
    // remembered: if its name arrives in a later report, it is tested again.
    void detected(const BleDevice& d) {
        if (!matches(d)) return;
        std::lock_guard lk(mu);
        const std::string addr = ble_address_norm(d.address);
        if (std::any_of(devices.begin(), devices.end(),
                        [&](const BleDevice& x) { return ble_address_norm(x.address) == addr; }))
            return;
        devices.push_back(d);
        print_debug(fmt::format("{} rssi={}", escape_control(d.text()),
                                d.rssi ? std::to_string(*d.rssi) : std::string("None")));
    }
};

namespace {

void scan_thread(std::shared_ptr<BleScannerIter::State> st) {
    try {
        BluezCentral bus;
        const double deadline = time_now_ms() + st->timeout_s * 1000;
        bus.start_discovery([&st](const BleDevice& d) { st->detected(d); });
        // Set once start_discovery has returned, so an exception before this point leaves it
        // false, which is how failure() tells a scan that could not start from one that broke off
        // later.
        st->started = true;
        while (!st->stop && time_now_ms() < deadline) bus.poll(std::min(10.0, deadline - time_now_ms()));
        bus.stop_discovery();
    } catch (const std::exception& e) {
        print_error("BLE scan:", e.what());
        std::lock_guard lk(st->mu);
        st->failure = e.what();
    }
    // Set last on both paths: whoever sees done also finds the final device list and the failure
    // text.
    st->done = true;
}

}  // namespace

std::vector<std::string> ble_name_patterns(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // A missing separator gives npos, which min clamps to the text size, so the last fragment is
    // taken and start then passes the end. "dev;;mod" gives "dev" from 0 to 3, nothing at 4, "mod"
    // from 5 to 8, and stops at start 9.
    while (start <= text.size()) {
        const auto end = std::min(text.find(sep, start), text.size());
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

BleScannerIter::BleScannerIter(double timeout_s, std::vector<std::string> name_pattern)
    : st_(std::make_shared<State>()) {
    st_->timeout_s = timeout_s;
    // Lowered once here, because matches() lowers just the device name.
    for (auto& p : name_pattern)
        if (!p.empty()) st_->patterns.push_back(lower(p));
    std::thread(scan_thread, st_).detach();
}

BleScannerIter::~BleScannerIter() {
    st_->stop = true;
    // The scan thread ends within one poll slice once told to stop: waiting
    // for it here means nothing of its bus connection outlives the iterator
    // (its owner may close the bus next). A bus that stopped answering is not
    // waited for beyond the bound; the thread then ends on its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!st_->done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<BleDevice> BleScannerIter::next() {
    while (true) {
        const bool ended = st_->done;  // read before the list: a device added just before the end is still seen
        {
            std::lock_guard lk(st_->mu);
            if (pos_ < st_->devices.size()) return st_->devices[pos_++];
        }
        if (ended) return std::nullopt;
        check_interrupt();
        sleep_ms(10);
    }
}

std::vector<BleDevice> BleScannerIter::devices() const {
    std::lock_guard lk(st_->mu);
    return st_->devices;
}

bool BleScannerIter::finished() const { return st_->done; }

bool BleScannerIter::started() const { return st_->started; }

bool BleScannerIter::wait_started(double timeout_ms) {
    const double deadline = time_now_ms() + timeout_ms;
    while (!st_->started && !st_->done && time_now_ms() < deadline) {
        check_interrupt();
        sleep_ms(10);
    }
    return st_->started;
}

std::optional<std::string> BleScannerIter::failure() const {
    if (st_->started || !st_->done) return std::nullopt;
    std::lock_guard lk(st_->mu);
    return st_->failure.value_or("the BLE scan did not start");
}

}  // namespace qzbp
