/*
 * Builds and tears down the connection beneath a protocol client. A derived constructor calls
 * _init, which stacks the transport stream, Ovis client, tunnel and optional progress bar, then
 * puts the protocol client on top. Each layer refers to the one below it, so tear-down runs from
 * the top down. QzbpClientAppEx::create picks the derived class from the options.
 */
#include "cli/qzbp_client_app_ex.hpp"

#include "cli/devices_file.hpp"
#include "cli/iostream_create.hpp"
#include "cli/prog_bar.hpp"
#include "cli/qzbpcmd_errors.hpp"
#include "ovis/iostream_ovis.hpp"
#include "ovis/ovis_client.hpp"
#include "ovis/ovis_packet.hpp"
#include "toolkit/json.hpp"
#include "toolkit/print.hpp"
#include "transport/iostream_debug.hpp"

namespace qzbp {

namespace {

// The options' MAC: the list of six byte values the preparation left there.
Bytes mac_of(const DataObject& args) {
    const Value& mac = args.attr("mac");
    if (mac.is_bytes()) return mac.as_bytes();
    Bytes out;
    if (mac.is_list())
        for (const Value& b : mac.as_list()) {
            // The range is checked before narrowing, as 256 would otherwise turn into 0.
            if (!b.is_int() || b.as_int() < 0 || b.as_int() > 255) throw ValueError("mac: not a list of byte values");
            out.push_back(static_cast<std::uint8_t>(b.as_int()));
        }
    return out;
}

}  // namespace

QzbpClientBase::QzbpClientBase(std::shared_ptr<DataObject> options) : args_(std::move(options)) {}

QzbpClientBase::~QzbpClientBase() {
    // a client dropped without destroy() (a failed set-up) still closes its transport
    app_.reset();
    tunnel_.reset();
    if (iostream_) {
        try {
            iostream_->close();
        } catch (const std::exception&) {}
    }
}

void QzbpClientBase::_init_connection() {
    DataObject used;
    // Outside the try block, so errors from opening the transport keep their own type instead of
    // becoming QzbpCmdServerNotFound.
    iostream_ = iostream_debug(iostream_create(*args_, used), "rw");
    try {
        _create_ovisc();
        tunnel_ = std::make_unique<IostreamOvis>(*ovisc_, device_);
        if (args_->get_int("progbar", 1) != 0) pbar_ = std::make_unique<CountProgBar>();
    } catch (const std::exception& e) {
        throw_server_not_found(e);
    }
}

void QzbpClientBase::_create_ovisc() {
    const auto mtu = static_cast<std::size_t>(args_->get_int("mtu", 1024));
    const auto mfu = static_cast<std::size_t>(args_->get_int("mfu", 1024));
    // mfu is passed on with the Ovis header length added, mtu unchanged.
    ovisc_ = std::make_unique<OvisClient>(*iostream_, mtu, mfu + OVIS_HEADER_LEN);
    device_ = std::make_shared<OvisDevice>(mac_of(*args_));
}

void QzbpClientBase::throw_server_not_found(const std::exception& e) const {
    throw QzbpCmdServerNotFound(std::string("not found (mac ") + hex_str(mac_of(*args_)) + "): " + e.what());
}

// Null when the progbar option is 0.
ProgressDisplay* QzbpClientBase::progress_bar() { return pbar_.get(); }

void QzbpClientBase::destroy() {
    if (destroyed_) return;
    // Set before the work: if app_->destroy() throws, a second call does nothing and closing the
    // stream is left to the destructor.
    destroyed_ = true;
    if (app_) app_->destroy();
    if (tunnel_) tunnel_->close();
    if (iostream_) iostream_->close();
}

QzbpClientAppEx::QzbpClientAppEx(std::shared_ptr<DataObject> options) : QzbpClientBase(std::move(options)) {
    // Called here and not in the base constructor: the base is complete by now, so its destructor
    // runs and closes the transport if _init throws.
    _init<QzbpClientApp>();
}

QzbpClientBase_Compat_QS_1_0_x::QzbpClientBase_Compat_QS_1_0_x(std::shared_ptr<DataObject> options)
    : QzbpClientBase(std::move(options)) {
    _init<QzbpClientApp_Compat_QS_1_0_x>();
}

QzbpClientBase_Compat_QS_0_1_4::QzbpClientBase_Compat_QS_0_1_4(std::shared_ptr<DataObject> options)
    : QzbpClientBase(std::move(options)) {
    _init<QzbpClientApp_Compat_QS_0_1_4>();
}

std::unique_ptr<QzbpClientBase> QzbpClientAppEx::create(std::shared_ptr<DataObject> args) {
    std::unique_ptr<QzbpClientBase> client;
    // Each constructor connects before it returns, so a failure leaves create() before the class
    // name is printed.
    switch (client_kind(*args)) {
        case ClientKind::Compat_QS_0_1_4: client = std::make_unique<QzbpClientBase_Compat_QS_0_1_4>(args); break;
        case ClientKind::Compat_QS_1_0_x: client = std::make_unique<QzbpClientBase_Compat_QS_1_0_x>(args); break;
        case ClientKind::Current: client = std::make_unique<QzbpClientAppEx>(args); break;
    }
    print_info(std::string("cls=") + client->kind_name());
    return client;
}

}  // namespace qzbp
