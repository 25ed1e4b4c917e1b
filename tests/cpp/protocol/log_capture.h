/*
 * Lets a test read back what was logged. A sink turns each message it receives into a level and
 * text pair and appends it to a list; a capture object attaches that sink on construction, opens
 * its target down to trace, and undoes both on destruction. Queries work on a copy taken under the
 * sink's mutex, so they can run while other threads still log. An optional hook sees a record just
 * before it joins the list.
 */
#pragma once
// Collects the client's log records for assertions.
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace tolvane::testing {

// Equality needs the same level and the whole text; a partial message does not match.
struct LogRecord {
  spdlog::level::level_enum level;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    // base_sink holds this mutex while it calls sink_it_, so the copy never sees a half-appended
    // list. For the same reason onRecord must not call records(): the mutex is not recursive.
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Runs on the logging thread for every record, before it is stored.
  std::function<void(const LogRecord&)> onRecord;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view that is valid during this call, hence the owned string.
    LogRecord record{msg.level, std::string(msg.payload.begin(), msg.payload.end())};
    if (onRecord) onRecord(record);
    records_.push_back(std::move(record));
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Captures every level of one target (the client's unless told) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target = logging::kClientTarget)
      : target_(target), sink_(std::make_shared<RecordingSink>()) {
    logging::setLevel(target_, spdlog::level::trace);
    logging::addSink(sink_);
  }
  ~LogCapture() {
    logging::removeSink(sink_);
    // Sets a fixed level, not the one found at construction.
    logging::setLevel(target_, spdlog::level::err);
  }
  // A copy's destructor would detach the shared sink while the first capture still relies on it.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() { return sink_->records(); }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& record : records()) out.push_back(record.message);
    return out;
  }
  std::size_t count(const LogRecord& wanted) {
    std::size_t n = 0;
    for (auto& record : records()) n += record == wanted;
    return n;
  }
  bool contains(const LogRecord& wanted) { return count(wanted) != 0; }
  // Assigned without the sink's mutex, so install the hook before other threads log.
  void onRecord(std::function<void(const LogRecord&)> hook) { sink_->onRecord = std::move(hook); }

 private:
  std::string target_;
  std::shared_ptr<RecordingSink> sink_;
};

inline LogRecord info(std::string m) { return {spdlog::level::info, std::move(m)}; }
inline LogRecord warn(std::string m) { return {spdlog::level::warn, std::move(m)}; }
inline LogRecord error(std::string m) { return {spdlog::level::err, std::move(m)}; }
inline LogRecord debug(std::string m) { return {spdlog::level::debug, std::move(m)}; }
inline LogRecord trace(std::string m) { return {spdlog::level::trace, std::move(m)}; }

}  // namespace tolvane::testing
