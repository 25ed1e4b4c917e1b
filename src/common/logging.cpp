#include "common/logging.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log_text.h"

namespace tolvane::logging {
namespace {

// The fields of the record this thread is logging now: loggers are
// synchronous, so the sinks format it before logWithFields() returns.
thread_local std::span<const LogField> threadFields;

// spdlog calls warnings "warning" and has no upper-case full names.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "ERROR"; break;
      default: name = "OFF"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// The level names TOLVANE_LOG takes, so one word means one level everywhere.
std::string_view jsonLevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "trace";
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warn";
    case spdlog::level::err:
    case spdlog::level::critical: return "error";
    default: return "off";
  }
}

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line = jsonLine(msg.time, msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                      std::string_view(msg.payload.data(), msg.payload.size()), threadFields);
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

std::unique_ptr<spdlog::formatter> makeFormatter(LogFormat format) {
  if (format == LogFormat::Json) return std::make_unique<JsonFormatter>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<UpperLevelFlag>('*');
  formatter->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %n] %v");
  return formatter;
}

// Only the input is lower-cased, so the names in the table must stay lower case. Other words, such
// as "warning", give nullopt, and levelFor then ignores the directive.
std::optional<spdlog::level::level_enum> parseLevel(std::string_view text) {
  static const std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"error", spdlog::level::err},   {"warn", spdlog::level::warn},   {"info", spdlog::level::info},
      {"debug", spdlog::level::debug}, {"trace", spdlog::level::trace}, {"off", spdlog::level::off},
  };
  for (auto& [name, level] : kLevels) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The "::" test stops a partial name from matching: "tolvane" covers "tolvane::relay" but not
// "tolvanes".
bool coversTarget(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

thread_local Diversion threadDiversion;

// Standard error, unless the logging thread diverts the record.
class DivertableConsole final : public spdlog::sinks::sink {
 public:
  explicit DivertableConsole(spdlog::sink_ptr console) : console_(std::move(console)) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (threadDiversion && threadDiversion(msg.level, std::string_view(msg.payload.data(), msg.payload.size()))) return;
    console_->log(msg);
  }
  void flush() override { console_->flush(); }
  void set_pattern(const std::string& pattern) override { console_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    console_->set_formatter(std::move(formatter));
  }

 private:
  spdlog::sink_ptr console_;
};

struct Registry {
  std::mutex mutex;
  bool installed = false;
  LogFormat format = LogFormat::Text;
  std::string filter;
  spdlog::sink_ptr console;
  std::vector<spdlog::sink_ptr> extraSinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::map<std::string, spdlog::level::level_enum, std::less<>> overrides;

  // Loggers may be used before the environment is read, so a console without colour exists from
  // the start.
  Registry() { console = makeConsole(spdlog::color_mode::never); }

  spdlog::sink_ptr makeConsole(spdlog::color_mode mode) const {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    sink->set_formatter(makeFormatter(format));
    return std::make_shared<DivertableConsole>(std::move(sink));
  }

  // An override matches the exact target only; unlike a filter directive, it does not reach
  // targets below it.
  spdlog::level::level_enum levelOf(std::string_view target) const {
    if (auto it = overrides.find(target); it != overrides.end()) return it->second;
    return levelFor(filter, target);
  }

  void rebuild(spdlog::logger& logger) {
    std::vector<spdlog::sink_ptr> sinks{console};
    sinks.insert(sinks.end(), extraSinks.begin(), extraSinks.end());
    logger.sinks() = sinks;
    logger.set_level(levelOf(logger.name()));
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: worker threads may log at exit
  return *instance;
}

}  // namespace

// The longest matching target wins wherever it stands, and among equal ones the last. With
// "tolvane=debug,tolvane::relay=warn,info", the target tolvane::relay takes debug (length 7), then
// warn (length 14), and the later info is ignored because a target has already matched. An
// unrelated target gets info.
spdlog::level::level_enum levelFor(std::string_view filter, std::string_view target) {
  spdlog::level::level_enum level = spdlog::level::err;
  std::size_t bestPrefix = 0;
  bool haveGlobal = false;
  while (!filter.empty()) {
    auto comma = filter.find(',');
    std::string_view directive = trim(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto parsed = parseLevel(directive); parsed && bestPrefix == 0) {
        level = *parsed;
        haveGlobal = true;
      }
      continue;
    }
    std::string_view name = trim(directive.substr(0, eq));
    auto parsed = parseLevel(trim(directive.substr(eq + 1)));
    if (!parsed || name.empty() || !coversTarget(name, target)) continue;
    if (name.size() >= bestPrefix) {
      bestPrefix = name.size();
      level = *parsed;
    }
  }
  (void)haveGlobal;
  return level;
}

void installFromEnvironment() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.installed) return;
  reg.installed = true;
  const char* filter = std::getenv("TOLVANE_LOG");
  reg.filter = filter ? filter : "";
  const char* styleEnv = std::getenv("TOLVANE_LOG_STYLE");
  std::string_view style = styleEnv ? styleEnv : "auto";
  spdlog::color_mode mode = spdlog::color_mode::never;
  if (style == "always") {
    mode = spdlog::color_mode::always;
  } else if (style != "never") {
    const char* noColor = std::getenv("NO_COLOR");
    bool colourAllowed = !(noColor && *noColor);
    mode = colourAllowed && ::isatty(STDERR_FILENO) ? spdlog::color_mode::always : spdlog::color_mode::never;
  }
  reg.console = reg.makeConsole(mode);
  for (auto& [name, logger] : reg.loggers) reg.rebuild(*logger);
}

// The reference stays valid for the life of the process, since loggers are not erased from the map
// and the registry is not destroyed.
spdlog::logger& logger(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(target);
  if (it == reg.loggers.end()) {
    auto created = std::make_shared<spdlog::logger>(std::string(target));
    reg.rebuild(*created);
    it = reg.loggers.emplace(std::string(target), std::move(created)).first;
  }
  return *it->second;
}

void addSink(spdlog::sink_ptr sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  sink->set_formatter(makeFormatter(reg.format));
  reg.extraSinks.push_back(std::move(sink));
  for (auto& [name, logger] : reg.loggers) reg.rebuild(*logger);
}

void removeSink(const spdlog::sink_ptr& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Compares pointers and erases all matches, so a sink added twice goes in one call.
  std::erase(reg.extraSinks, sink);
  for (auto& [name, logger] : reg.loggers) reg.rebuild(*logger);
}

void setFormat(LogFormat format) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.format = format;
  reg.console->set_formatter(makeFormatter(format));
  for (auto& sink : reg.extraSinks) sink->set_formatter(makeFormatter(format));
}

void logWithFields(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::span<const LogField> fields) {
  threadFields = fields;
  logger.log(level, "{}", message);
  threadFields = {};
}

std::string jsonLine(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                     std::string_view target, std::string_view message, std::span<const LogField> fields) {
  const auto sinceEpoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string line = fmt::format(R"({{"time":"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z","level":"{}","logger":)",
                                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                                 millis, jsonLevelName(level));
  appendJsonString(line, target);
  line += R"(,"message":)";
  appendJsonString(line, message);
  for (const LogField& field : fields) {
    line += ',';
    appendJsonString(line, field.name);
    line += ':';
    if (const auto* text = std::get_if<std::string_view>(&field.value)) {
      appendJsonString(line, *text);
    } else {
      line += fmt::format("{}", std::get<std::uint64_t>(field.value));
    }
  }
  line += '}';
  return line;
}

void divertThisThread(Diversion diversion) { threadDiversion = std::move(diversion); }

void setLevel(std::string_view target, spdlog::level::level_enum level) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Stored even when the target has no logger yet; logger() then applies it through rebuild() on
  // creation.
  reg.overrides[std::string(target)] = level;
  if (auto it = reg.loggers.find(target); it != reg.loggers.end()) reg.rebuild(*it->second);
}

}  // namespace tolvane::logging
