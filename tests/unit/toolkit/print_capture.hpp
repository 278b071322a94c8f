#pragma once
// Test fixture: captures console lines and restores the print manager's
// default state (console on at INFO, manager at DEBUG, no log file) after
// each test, since the manager is one per process.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "toolkit/print.hpp"
#include "toolkit/print_manager.hpp"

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
