#pragma once
// Process-wide logging, configured from the environment:
//   TOLVANE_LOG        comma-separated directives, each a level (error, warn,
//                      info, debug, trace, off) or target=level; a target
//                      directive also covers targets below it ("tolvane"
//                      covers "tolvane::relay"). Unset: errors only.
//   TOLVANE_LOG_STYLE  auto (colour on a terminal unless NO_COLOR is set),
//                      always or never.
// One record a line on standard error:
//   [<UTC RFC 3339 time with milliseconds> <LEVEL> <target>] <message>
// or, in the JSON format, one object a line:
//   {"time":"<as above>","level":"<level>","logger":"<target>","message":"<message>", fields...}
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tolvane::logging {

// Every record of the client (bindings, worker and protocol alike) carries
// this target, the name its users filter on.
inline constexpr std::string_view kClientTarget = "tolvane::napi_bindings";
inline constexpr std::string_view kRelayTarget = "tolvane::relay";

// Reads the environment and installs the loggers once per process; later
// calls change nothing and report nothing.
void installFromEnvironment();

// The logger of a target. Before installFromEnvironment() it logs errors
// only, to standard error, in the same layout.
spdlog::logger& logger(std::string_view target);

// The client's logger.
inline spdlog::logger& client() { return logger(kClientTarget); }

// Level a filter text selects for a target (exposed for tests).
spdlog::level::level_enum levelFor(std::string_view filter, std::string_view target);

// Sends every target's records also to `sink` (tests capture records so).
void addSink(spdlog::sink_ptr sink);
void removeSink(const spdlog::sink_ptr& sink);

// While set on a thread, each record that thread makes is first offered to
// `diversion`; when it returns true the record is not written to standard
// error (other sinks still get it). An empty function ends the diversion.
using Diversion = std::function<bool(spdlog::level::level_enum level, std::string_view message)>;
void divertThisThread(Diversion diversion);

enum class LogFormat { Text, Json };

// The layout of every line from now on, on standard error and added sinks.
void setFormat(LogFormat format);

// A named part of a record that a JSON line carries as a field of its own,
// so that tools need not take the message apart.
struct LogField {
  std::string_view name;
  std::variant<std::string_view, std::uint64_t> value;
};

// Logs `message` with `fields`: a text line shows the message alone (it
// already says what the fields hold), a JSON line adds them after the
// message. Field names are the caller's own; they do not repeat the
// record's ("time", "level", "logger", "message").
void logWithFields(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::span<const LogField> fields);

// One record as a JSON line, without its newline (exposed for tests).
std::string jsonLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                     std::string_view target, std::string_view message, std::span<const LogField> fields);

// Sets one target's level, overriding the environment (tests).
void setLevel(std::string_view target, spdlog::level::level_enum level);

}  // namespace tolvane::logging
