#pragma once
// Console capture for tests, the one helper of every layer:
// - CapturedLines: the console lines of the print manager, captured (at debug
//   level unless told otherwise) for the lifetime of the object;
// - PrintCapture: a fixture that captures console lines and restores the
//   print manager's default state (console on at INFO, manager at DEBUG, no
//   log file) after each test, since the manager is one per process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/print.hpp"
#include "toolkit/print_manager.hpp"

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
    CapturedLines(const CapturedLines&) = delete;
    CapturedLines& operator=(const CapturedLines&) = delete;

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

namespace qzbp::testing {

class PrintCapture : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        print_set_console_sink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        reset();
        print_set_console_sink({});
    }

    // Console lines delivered so far (flushes first).
    std::vector<std::string> lines() {
        print_flush();
        std::lock_guard lock(mu_);
        return lines_;
    }
    void clear() {
        print_flush();
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    static void reset() {
        print_done();
        Manager::instance().set_level(LEVEL_DEBUG);
        Manager::instance().set_enabled(true);
        print_on();
        print_set_level(LEVEL_INFO);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace qzbp::testing
