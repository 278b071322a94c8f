/*
 * Splits CSV text into rows in a single pass, with a state that tells whether a row or field has
 * begun and whether the reader is inside quotes. Characters gather in one field buffer, which
 * moves into the current row at a comma or row end.
 */
#include "cli/csv_reader.hpp"

#include <fmt/format.h>

#include "toolkit/errors.hpp"

namespace qzbp {

std::vector<std::vector<std::string>> csv_read(std::string_view text) {
    enum class State { RowStart, FieldStart, InField, InQuoted };
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    State state = State::RowStart;
    std::size_t line = 1;
    const auto add = [&](char c) {
        if (field.size() >= CSV_FIELD_LIMIT)
            throw ValueError(fmt::format("csv: line {}: field larger than field limit ({})", line, CSV_FIELD_LIMIT));
        field += c;
    };
    const auto end_field = [&] {
        row.push_back(std::move(field));
        field.clear();
    };
    const auto end_row = [&] {
        // RowStart means the row has no content yet, so a blank line adds no field. After "a," the
        // state is FieldStart, which gives {"a", ""}.
        if (state != State::RowStart) end_field();
        rows.push_back(std::move(row));
        row.clear();
        state = State::RowStart;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (state == State::InQuoted) {
            if (c != '"') {
                if (c == '\n') ++line;
                add(c);
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                add('"');
                ++i;
            } else {
                state = State::InField;  // what follows the closing quote joins the field
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            // "\r\n" is consumed as one break; otherwise it would add an empty row.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            end_row();
            ++line;
        } else if (c == ',') {
            end_field();
            state = State::FieldStart;
        } else if (c == '"' && state != State::InField) {
            state = State::InQuoted;
        } else {
            state = State::InField;
            add(c);
        }
    }
    if (state == State::InQuoted)
        throw ValueError(fmt::format("csv: line {}: quoted field without its closing quote", line));
    // Adds a last row that lacks a line break; text ending in a break is already back at RowStart.
    if (state != State::RowStart) end_row();
    return rows;
}

}  // namespace qzbp
