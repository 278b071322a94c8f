#pragma once
// The cloud scanner: one scan thread that logs in to the cloud platform and
// records the account's online devices of the device protocol server from
// the platform's device list and their stored system information (no
// stream, no Ovis query).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qzbp {

class QzbpManager;
class ScanItf;

// Starts the cloud scan thread for `itf` (a TeskItf record).
void tesk_scan_start(QzbpManager& manager, std::shared_ptr<ScanItf> itf);

// Whether `text` reads as six bytes of hexadecimal pairs, blanks allowed
// between the pairs ("0a 22 33 44 55 ee", "0A2233445566").
bool mac_text_valid(std::string_view text);

}  // namespace qzbp
