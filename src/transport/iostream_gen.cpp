/*
 * Picks a stream class by the "proto" entry of a settings record and constructs it from the other
 * entries. A maker registered under that name goes first and gets the whole record, so it can also
 * take over a built-in name. Otherwise the tcp, udp and serial branches convert their own entries,
 * which may be numbers or numeric text. A bad entry ends in Error before a stream is constructed.
 * The table of makers is shared by the process and not locked, so register makers before several
 * threads build streams.
 */
#include "transport/iostream_gen.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "toolkit/errors.hpp"
#include "transport/serial_iostream.hpp"
#include "transport/socket_iostream.hpp"
#include "transport/udp_iostream.hpp"

namespace qzbp {

namespace {

// An empty string counts as missing, like null; the number 0 passes.
const Value& required(const DataObject& config, const char* key, const std::string& proto) {
    const Value& v = config.attr(key);
    if (v.is_null() || (v.is_str() && v.as_str().empty()))
        throw Error(fmt::format("iostream_gen: \"{}\" needs \"{}\"", proto, key));
    return v;
}

}  // namespace

const Value& iostream_gen_required(const DataObject& config, const char* key, const std::string& proto) {
    return required(config, key, proto);
}

namespace {

std::string text_of(const Value& v) { return v.is_str() ? v.as_str() : to_text(v); }

// Text has to be a number to its last character: "9000" gives 9000, while "9000x", " 9000" and ""
// end in the Error below.
int int_of(const Value& v, const char* key) {
    if (v.is_int()) return static_cast<int>(v.as_int());
    if (v.is_str()) {
        int n = 0;
        const auto& s = v.as_str();
        const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return n;
    }
    throw Error(fmt::format("iostream_gen: \"{}\" is not a number: {}", key, to_text(v)));
}

double number_of(const Value& v, double fallback) {
    if (v.is_null()) return fallback;
    if (v.is_number()) return v.as_double();
    return int_of(v, "timeout_ms");
}

// The map is built on first use, so a maker can register from a static initializer in another
// source file, whatever order those run in.
std::map<std::string, IostreamMaker>& makers() {
    static std::map<std::string, IostreamMaker> m;
    return m;
}

}  // namespace

bool iostream_gen_register(const std::string& proto, IostreamMaker maker) {
    makers()[proto] = std::move(maker);
    return true;
}

std::unique_ptr<Iostream> iostream_gen(const DataObject& config) {
    const Value& p = config.attr("proto");
    const std::string proto = p.is_str() ? p.as_str() : std::string();
    if (const auto m = makers().find(proto); m != makers().end()) return m->second(config);
    // -1 stands for "not set" here; each branch below then puts its own default in place.
    const double timeout_ms = number_of(config.attr("timeout_ms"), -1);

    if (proto == "tcp") {
        const std::string host = text_of(required(config, "host", proto));
        const int port = int_of(required(config, "port", proto), "port");
        if (timeout_ms != -1) return std::make_unique<TcpIostream>(host, port, timeout_ms);
        return std::make_unique<TcpIostream>(host, port);
    }
    if (proto == "udp") {
        const std::string host = text_of(required(config, "host", proto));
        const int port = int_of(required(config, "port", proto), "port");
        const Value& lh = config.attr("local_host");
        const Value& lp = config.attr("local_port");
        const std::string local_host = lh.is_null() ? std::string("0.0.0.0") : text_of(lh);
        const int local_port = lp.is_null() ? 0 : int_of(lp, "local_port");
        return std::make_unique<UdpIostream>(host, port, timeout_ms != -1 ? timeout_ms : 0, local_host, local_port);
    }
    if (proto == "serial" || proto == "serial_rb") {
        const std::string port = text_of(required(config, "port", proto));
        const int baud = int_of(required(config, "baudrate", proto), "baudrate");
        // The serial classes get seconds, the record holds milliseconds: 250 becomes 0.25, and
        // without an entry the read time-out is 0.5 and the write time-out 3.0.
        const double rt = timeout_ms != -1 ? timeout_ms / 1000.0 : 0.5;
        const double wt = number_of(config.attr("write_timeout_ms"), 3000) / 1000.0;
        if (proto == "serial") return std::make_unique<SerialIostream>(port, baud, rt, wt);
        return std::make_unique<SerialIostreamWithRb>(port, baud, rt, wt);
    }
    throw Error(fmt::format("iostream_gen: unknown proto \"{}\"", proto));
}

}  // namespace qzbp
