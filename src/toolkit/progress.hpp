#pragma once
// The progress display that long operations (file and firmware transfers)
// advance. Lower layers only see this interface; the command-line program
// supplies terminal bars that implement it.
//
// Terminal bars draw on standard error while console lines go to standard
// output; on a terminal both land on the same screen. The console output
// therefore brackets every line with console_line_begin()/console_line_end(),
// which wipe a live bar and draw it again below the line.
#include <cstdint>
#include <optional>
#include <string>

namespace qzbp {

class ProgressDisplay {
public:
    virtual ~ProgressDisplay() = default;
    // Starts a bar over `total` steps (unknown when absent), titled `desc`.
    virtual void init(std::optional<std::int64_t> total = std::nullopt,
                      std::optional<std::string> desc = std::nullopt) = 0;
    // Advances by n steps.
    virtual void update(std::int64_t n = 1) = 0;
    // Discards the bar.
    virtual void reset() = 0;
};

// A bar currently drawn on the terminal. At most one is live at a time.
class LiveBar {
public:
    virtual ~LiveBar() = default;
    virtual void hide() = 0;  // wipe the bar's line
    virtual void show() = 0;  // draw it again
};

void set_live_bar(LiveBar* bar);    // null: no bar is live
void clear_live_bar(LiveBar* bar);  // detaches `bar` if it is the live one
// True when a live bar was wiped: the caller then writes its line, flushes
// standard output and calls console_line_end() to draw the bar again.
bool console_line_begin();
void console_line_end();

}  // namespace qzbp
