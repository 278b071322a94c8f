/*
 * Finds rows in the command, event and status tables, and decodes the status at the head of a
 * device payload. The lookups share one linear scan and change no state. status_get leaves its
 * traces in two places: last_error_status, shared by the whole process, and status_reports, which
 * each thread has for itself.
 */
#include "protocol/code_tables.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "toolkit/print.hpp"

namespace qzbp {

std::atomic<int> last_error_status{-1};

namespace {

thread_local StatusReports status_reports;

// Returns a copy of the first matching row; its texts view string literals, so they stay valid for
// the whole run.
template <typename Table, typename Pred>
auto find_row(const Table& table, Pred pred) noexcept -> std::optional<typename Table::value_type> {
    const auto it = std::find_if(table.begin(), table.end(), pred);
    if (it == table.end()) return std::nullopt;
    return *it;
}

}  // namespace

StatusReports status_reports_of_this_thread() noexcept { return status_reports; }

std::optional<CmdEntry> qz_cmd_find_by_name(std::string_view name) noexcept {
    return find_row(CMD_LST, [&](const CmdEntry& e) { return e.name == name; });
}

std::optional<CmdEntry> qz_cmd_find_by_val(long val) noexcept {
    return find_row(CMD_LST, [&](const CmdEntry& e) { return e.id == val; });
}

std::optional<EventEntry> qz_event_find_by_name(std::string_view name) noexcept {
    return find_row(EVENT_LST, [&](const EventEntry& e) { return e.name == name; });
}

std::optional<EventEntry> qz_event_find_by_val(long val) noexcept {
    return find_row(EVENT_LST, [&](const EventEntry& e) { return e.id == val; });
}

std::optional<ResultEntry> result_get(long val) noexcept {
    return find_row(RESULT_LIST, [&](const ResultEntry& e) { return e.value == val; });
}

std::optional<std::int32_t> result_val_get(std::string_view name) noexcept {
    const auto row = find_row(RESULT_LIST, [&](const ResultEntry& e) { return e.name == name; });
    // Null keeps a missing name apart from OK, whose value is 0.
    if (!row) return std::nullopt;
    return row->value;
}

struct_event_ack status_get(ByteView payload, bool allow_wait_ack) {
    static const struct_event_ack proto;
    // A longer payload is cut to the record's size; a shorter one reaches unpack as it is and
    // fails there.
    auto ack = proto.unpack(payload.first(std::min(payload.size(), proto.size())));
    const std::int32_t status = ack.status();
    // Returning before the recording below keeps an accepted wait (-4) from counting as a failure.
    if (allow_wait_ack && status == QZBP_STATUS_WAIT_ACK) {
        print_info("WAIT_ACK\n");
        return ack;
    }
    if (status != 0) {
        last_error_status = status;
        // The count rises even when a status repeats, which `last` alone would not show.
        ++status_reports.count;
        status_reports.last = status;
        std::string line;
        if (const auto row = result_get(status))
            line = fmt::format("status: {} ({}: {})", status, row->name, row->text);
        else line = fmt::format("status: {}", status);
        PrintOpts opts;
        opts.real_level = LEVEL_CRITICAL;  // shown at every console level, with the error tag
        print_error(opts, line);
    }
    return ack;
}

}  // namespace qzbp
