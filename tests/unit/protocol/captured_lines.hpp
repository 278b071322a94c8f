#pragma once
// Test helper: the console lines of the print manager, captured (at debug level
// unless told otherwise) for the lifetime of the object.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/print.hpp"

namespace qzbp {

class CapturedLines {
public:
    explicit CapturedLines(int console_level = LEVEL_DEBUG) : level_(print_get_level()) {
        print_flush();  // lines queued before the capture belong to someone else
        print_set_level(console_level);
        print_set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~CapturedLines() {
        print_flush();
        print_set_console_sink({});
        print_set_level(level_);
    }
    // Lines that contain `needle`, in order.
    std::vector<std::string> with(std::string_view needle) {
        print_flush();
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }

private:
    int level_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace qzbp
