#pragma once
// Settings of the cloud platform client, in one place.
#include <optional>
#include <string>

namespace qzbp {

// HTTPS answers are checked against the system's CA store; this environment
// variable names a CA file (PEM) to check against instead, for private
// platforms with their own certificate authority.
inline constexpr const char* TESK_CAFILE_ENV = "QZBP_TESK_CAFILE";
// The CA file named by TESK_CAFILE_ENV, when set and not empty.
std::optional<std::string> tesk_ca_file();

// Largest answer body read from the platform; a longer answer fails the call.
inline constexpr std::size_t TESK_MAX_BODY = 4u << 20;
// Time allowed for connecting to the platform.
inline constexpr long TESK_CONNECT_TIMEOUT_MS = 5000;
// Whole-call limit of the calls without a time-out of their own.
inline constexpr long TESK_CALL_TIMEOUT_MS = 10000;
// A synchronous message may take its own time-out plus this margin.
inline constexpr long TESK_MESSAGE_MARGIN_MS = 3000;
// The device list is read page by page up to this many pages (at 20 things a
// page, 4000 things); a platform that ignores the page number ends the
// reading as soon as a page brings nothing new.
inline constexpr int TESK_LIST_PAGES_MAX = 200;

}  // namespace qzbp
