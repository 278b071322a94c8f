#pragma once
// The MQTT client id one run connects with.
//
// A broker keeps one connection per client id and drops the older one when
// a second connects with the same id: runs in parallel (one per device on a
// production line) that all used the program's default id would push each
// other off the broker. So the default id is a prefix, made unique per run;
// an id the user chose is used as it is. What is recorded (the devices file)
// is always the id as given, never the generated one.
#include <optional>
#include <string>

namespace qzbp {

// The default id of the command-line options: "qzbpcmd@{version}".
std::string mqtt_default_client_id();

// `cid` as it is, unless it is the default id: then the default followed by
// "-{process id}-{8 random hex digits}", the same for every call of one
// process. No id (or an empty one) stays so: the broker then makes one up.
std::optional<std::string> mqtt_run_client_id(const std::optional<std::string>& cid);

}  // namespace qzbp
