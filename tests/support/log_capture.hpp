#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace quorvane::testing {

// Collects the messages the default logger writes while it exists (the last 1000), at every
// level the logger lets through. Lowers the logger's level to debug for its lifetime. Not
// copyable; one per test.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
          old_level_(spdlog::default_logger()->level()) {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::default_logger()->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        spdlog::default_logger()->set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Entry {
        spdlog::level::level_enum level;
        std::string message;
    };
    std::vector<Entry> entries() const {
        std::vector<Entry> out;
        for (const auto& m : sink_->last_raw()) {
            out.push_back({m.level, std::string(m.payload.data(), m.payload.size())});
        }
        return out;
    }
    // How many messages start with `prefix`.
    int count_starting_with(const std::string& prefix) const {
        int n = 0;
        for (const auto& e : entries()) n += e.message.rfind(prefix, 0) == 0;
        return n;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_;
};

}  // namespace quorvane::testing
