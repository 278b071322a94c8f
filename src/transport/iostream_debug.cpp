#include "transport/iostream_debug.hpp"

#include <cmath>

#include <fmt/format.h>

#include "toolkit/print.hpp"
#include "toolkit/time.hpp"

namespace qzbp {

namespace {
thread_local int g_secret_depth = 0;
constexpr std::size_t kReadChunk = 1024000;
}  // namespace

TraceSecretScope::TraceSecretScope() { ++g_secret_depth; }
TraceSecretScope::~TraceSecretScope() { --g_secret_depth; }
bool TraceSecretScope::active() { return g_secret_depth > 0; }

std::string iostream_hexdump(ByteView data) {
    std::string out(1, '\n');  // not "\n" + ...: g++ 12 warns falsely (-Wrestrict) on that
    out += hex_dump(data, "    ", 4);
    return out;
}

IostreamDebug::IostreamDebug(std::unique_ptr<Iostream> stream, std::string mode, std::size_t min_length,
                             std::size_t max_length)
    : inner_(std::move(stream)),
      mode_(std::move(mode)),
      min_length_(min_length),
      max_length_(max_length),
      last_ms_(time_now_ms()) {
    name_ = inner_->iname();
    set_iname(fmt::format("IostreamDebug({})", name_));
}

bool IostreamDebug::traced(char kind, std::size_t len) const {
    return len > 0 && mode_.find(kind) != std::string::npos && len >= min_length_ && len <= max_length_;
}

void IostreamDebug::trace(const char* what, const char* dir, ByteView data) {
    // Nothing is formatted or copied while debug output is off.
    if (!can_print(LEVEL_DEBUG)) return;
    const double now = time_now_ms();
    const auto delta = static_cast<long long>(std::llround(now - last_ms_));
    last_ms_ = now;
    std::string line = fmt::format("{} length={} delta={} {} {} ", what, data.size(), delta, dir, name_);
    if (TraceSecretScope::active()) {
        print_debug(line);
        return;
    }
    PrintOpts opts;
    opts.on_pack = [copy = Bytes(data.begin(), data.end())] { return iostream_hexdump(copy); };
    print_debug(opts, line);
}

void IostreamDebug::write(ByteView data) {
    if (traced('w', data.size())) trace("write", "to", data);
    inner_->write(data);
}

std::optional<Bytes> IostreamDebug::read(std::size_t rlen) {
    std::optional<Bytes> got;
    if (rb_.size() < rlen) {
        got = inner_->read(kReadChunk);
        if (got && !got->empty()) {
            if (traced('r', got->size())) trace("read", "from", *got);
            rb_.push(*got);
        }
    }
    if (rb_.empty()) return got;  // nothing: as the wrapped stream said (empty or null)
    return rb_.read(rlen);
}

bool IostreamDebug::wait_for_data(double timeout_ms) {
    if (!rb_.empty()) return true;
    return inner_->wait_for_data(timeout_ms);
}

void IostreamDebug::flush_input() {
    rb_.clear();
    inner_->flush_input();
}

void IostreamDebug::close() {
    inner_->close();
    print_debug(fmt::format("close {}", name_));
}

std::unique_ptr<Iostream> iostream_debug(std::unique_ptr<Iostream> stream, std::string mode, std::size_t min_length,
                                         std::size_t max_length) {
    if (!stream || !can_print(LEVEL_DEBUG)) return stream;
    return std::make_unique<IostreamDebug>(std::move(stream), std::move(mode), min_length, max_length);
}

Iostream& iostream_unwrap(Iostream& stream) {
    Iostream* s = &stream;
    while (auto* d = dynamic_cast<IostreamDebug*>(s)) s = &d->inner();
    return *s;
}

}  // namespace qzbp
