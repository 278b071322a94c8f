#pragma once
// OvisClientApp: a thin helper around OvisClient for the connection set-up:
// collect reports for a while, send one text request, list what was heard.
#include <optional>
#include <string>

#include "ovis/ovis_client.hpp"

namespace qzbp {

class OvisClientApp {
public:
    explicit OvisClientApp(OvisClient& client, double run_period = 2000);

    // Sends a query, then for run_period ms hands every complete report to
    // the client.
    void run();
    // Sends `text` to the device and returns its answer up to the first zero
    // byte, or null when none came.
    std::optional<std::string> req(const OvisDevice& device, const std::string& text, double timeout_ms = 5000);
    // Prints every device heard and its services.
    void list();

private:
    OvisClient& client_;
    double run_period_;
};

}  // namespace qzbp
