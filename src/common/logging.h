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
#include <spdlog/spdlog.h>

#include <functional>
#include <string>
#include <string_view>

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

// Sets one target's level, overriding the environment (tests).
void setLevel(std::string_view target, spdlog::level::level_enum level);

}  // namespace tolvane::logging
