// The relay's command line and config file: whatever the text, a parse is
// options or an error that says something, and every value stays with its
// option. A config file's arguments come before the command line's, so a
// file whose lines parse must never take a command-line option as a value;
// the arguments it yields read back from their own text unchanged.
//
// Input: byte 0 picks the form: even, a config file's text; odd,
// command-line arguments, one a line.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "relay/options.h"

using namespace tolvane;

namespace {

std::variant<relay::Options, std::string> parse(const std::vector<std::string>& args) {
  const std::vector<std::string_view> views(args.begin(), args.end());
  const auto parsed = relay::parseOptions(views);
  if (const auto* error = std::get_if<std::string>(&parsed)) FUZZ_CHECK(!error->empty());
  return parsed;
}

// A flag appended is that flag: the arguments before it did not take it as
// a value, and it changes nothing about whether they are accepted.
void checkBinding(std::vector<std::string> args) {
  const bool accepted = std::holds_alternative<relay::Options>(parse(args));
  args.emplace_back("--version");
  const auto withFlag = parse(args);
  FUZZ_CHECK(std::holds_alternative<relay::Options>(withFlag) == accepted);
  if (accepted) FUZZ_CHECK(std::get<relay::Options>(withFlag).version);
}

void checkConfig(std::string_view text) {
  const auto parsed = relay::configArguments(text);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    FUZZ_CHECK(error->starts_with("line "));
    return;
  }
  const auto& args = std::get<std::vector<std::string>>(parsed);
  std::string written;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto arity = relay::optionArity(args[i]);
    FUZZ_CHECK(arity != relay::OptionArity::Unknown);
    written += args[i];
    if (arity == relay::OptionArity::Value) {
      FUZZ_CHECK(i + 1 < args.size());
      ++i;
      FUZZ_CHECK(!args[i].empty() && relay::optionArity(args[i]) == relay::OptionArity::Unknown);
      FUZZ_CHECK(args[i].find('\n') == std::string::npos);
      written += ' ';
      written += args[i];
    }
    written += '\n';
  }
  const auto reread = relay::configArguments(written);
  FUZZ_CHECK(std::holds_alternative<std::vector<std::string>>(reread));
  FUZZ_CHECK(std::get<std::vector<std::string>>(reread) == args);
  checkBinding(args);
}

void checkCommandLine(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty() && args.size() < 64) {
    const auto end = text.find('\n');
    args.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  checkBinding(std::move(args));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    checkConfig(text);
  } else {
    checkCommandLine(text);
  }
  return 0;
}
