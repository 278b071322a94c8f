#pragma once
// Failures of the command-line program. Each carries a text message.
#include "toolkit/errors.hpp"

namespace qzbp {

#define QZBP_CMD_ERROR_KIND(Name)                                    \
    class Name : public Error {                                      \
    public:                                                          \
        using Error::Error;                                          \
        const char* kind() const noexcept override { return #Name; } \
    }

QZBP_CMD_ERROR_KIND(QzbpCmdOpenError);         // the transport stream failed to open
QZBP_CMD_ERROR_KIND(QzbpCmdServerNotFound);    // no device or protocol client could be set up
QZBP_CMD_ERROR_KIND(QzbpCmdArgError);          // an option value is out of range
QZBP_CMD_ERROR_KIND(QzbpCmdDevicesJsonError);  // the devices file or a per-device file is unreadable

#undef QZBP_CMD_ERROR_KIND

}  // namespace qzbp
