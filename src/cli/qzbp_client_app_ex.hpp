#pragma once
// The connected device client of qzbpcmd. Every kind shares the connection
// set-up and tear-down: the transport stream named by the prepared options
// (under the stream tracer when debug lines are shown), the Ovis tunnel to
// the device's MAC, the progress bar; on top of them runs the protocol
// client of the device server's generation:
//
//   QzbpClientAppEx                  servers from 1.1.0 (QzbpClientApp)
//   QzbpClientBase_Compat_QS_1_0_x   servers below 1.1.0
//   QzbpClientBase_Compat_QS_0_1_4   servers up to 0.1.4
//
//   auto client = QzbpClientAppEx::create(args);   // the kind args ask for, connected
//   client->app().req_get_sn();
//   client->destroy();                              // logout or leave frame mode, close
#include <memory>
#include <type_traits>

#include "cli/qzbpcmd_runner.hpp"
#include "client/qzbp_client_compat.hpp"
#include "toolkit/data_object.hpp"
#include "toolkit/print.hpp"
#include "transport/iostream.hpp"

namespace qzbp {

class CountProgBar;
class IostreamOvis;
class OvisClient;
class OvisDevice;

class QzbpClientBase : public RunnerClient {
public:
    ~QzbpClientBase() override;
    QzbpClientBase(const QzbpClientBase&) = delete;
    QzbpClientBase& operator=(const QzbpClientBase&) = delete;

    // The protocol client of this kind.
    QzbpClientApp& app() { return *app_; }
    // The client of an older server (it has enter_proto and exit_proto), or null.
    QzbpClientApp_Compat_QS_1_0_x* compat() { return dynamic_cast<QzbpClientApp_Compat_QS_1_0_x*>(app_.get()); }
    virtual const char* kind_name() const = 0;

    ProgressDisplay* progress_bar() override;
    // The protocol client's own tear-down (logout, or leaving frame mode),
    // then the transport is closed. Runs once.
    void destroy() override;

    // The options the client was made from.
    DataObject& args() noexcept { return *args_; }
    // The transport stream (traced when debug lines show); null before the
    // connection is set up.
    Iostream* iostream() noexcept { return iostream_.get(); }

protected:
    explicit QzbpClientBase(std::shared_ptr<DataObject> args);

    template <class App>
    void _init() {
        _init_connection();
        try {
            if constexpr (std::is_same_v<App, QzbpClientApp>)
                app_ = std::make_unique<App>(*tunnel_, args_.get(), pbar_.get());
            else app_ = std::make_unique<App>(*tunnel_, *args_, pbar_.get());
        } catch (const std::exception& e) {
            throw_server_not_found(e);
        }
        print_info("done");
    }

private:
    // Transport, tracer, Ovis tunnel and progress bar.
    void _init_connection();
    void _create_ovisc();
    [[noreturn]] void throw_server_not_found(const std::exception& e) const;

    std::shared_ptr<DataObject> args_;
    std::unique_ptr<Iostream> iostream_;
    std::unique_ptr<OvisClient> ovisc_;
    std::shared_ptr<OvisDevice> device_;
    std::unique_ptr<IostreamOvis> tunnel_;
    std::unique_ptr<CountProgBar> pbar_;
    std::unique_ptr<QzbpClientApp> app_;
    bool destroyed_ = false;
};

class QzbpClientAppEx : public QzbpClientBase {
public:
    explicit QzbpClientAppEx(std::shared_ptr<DataObject> args);
    const char* kind_name() const override { return "QzbpClientAppEx"; }

    // A connected client of the kind the prepared options ask for
    // (compat_qzbps_server_0_1_4, compat_qzbps_server_1_0_x). Failures:
    // QzbpCmdOpenError (transport), QzbpCmdServerNotFound (tunnel or client).
    static std::unique_ptr<QzbpClientBase> create(std::shared_ptr<DataObject> args);
};

class QzbpClientBase_Compat_QS_1_0_x : public QzbpClientBase {
public:
    explicit QzbpClientBase_Compat_QS_1_0_x(std::shared_ptr<DataObject> args);
    const char* kind_name() const override { return "QzbpClientBase_Compat_QS_1_0_x"; }
};

class QzbpClientBase_Compat_QS_0_1_4 : public QzbpClientBase {
public:
    explicit QzbpClientBase_Compat_QS_0_1_4(std::shared_ptr<DataObject> args);
    const char* kind_name() const override { return "QzbpClientBase_Compat_QS_0_1_4"; }
};

}  // namespace qzbp
