#pragma once
// A small JSON reader for tables of test cases kept beside the tests: the
// whole grammar (objects, arrays, strings with escapes, numbers, literals),
// values held as a tree. Malformed text throws, which fails the test.
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::testing {

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue, std::less<>>;

  static JsonValue parse(std::string_view text) {
    Parser parser{text};
    JsonValue value = parser.value();
    parser.space();
    if (parser.at != text.size()) throw std::runtime_error("JSON: text after the value");
    return value;
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
  bool has(std::string_view key) const { return object().count(key) != 0; }
  const JsonValue& operator[](std::string_view key) const {
    const auto found = object().find(key);
    if (found == object().end()) throw std::runtime_error("JSON: no key " + std::string(key));
    return found->second;
  }
  const JsonValue& operator[](std::size_t index) const { return array().at(index); }
  const Array& array() const { return get<Array>("an array"); }
  const Object& object() const { return get<Object>("an object"); }
  const std::string& string() const { return get<std::string>("a string"); }
  double number() const { return get<double>("a number"); }
  std::int64_t integer() const { return static_cast<std::int64_t>(number()); }
  bool boolean() const { return get<bool>("a boolean"); }

 private:
  template <typename T>
  const T& get(const char* what) const {
    if (const T* v = std::get_if<T>(&value_)) return *v;
    throw std::runtime_error(std::string("JSON: not ") + what);
  }

  struct Parser {
    std::string_view text;
    std::size_t at = 0;

    [[noreturn]] void fail(const char* why) const {
      throw std::runtime_error("JSON: " + std::string(why) + " at offset " + std::to_string(at));
    }
    void space() {
      while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
    }
    char peek() {
      space();
      if (at >= text.size()) fail("unexpected end");
      return text[at];
    }
    void expect(char c) {
      if (peek() != c) fail("unexpected character");
      ++at;
    }
    bool literal(std::string_view word) {
      if (text.substr(at, word.size()) != word) return false;
      at += word.size();
      return true;
    }

    JsonValue value() {
      JsonValue out;
      const char c = peek();
      if (c == '{') {
        ++at;
        Object object;
        if (peek() != '}') {
          for (;;) {
            std::string key = string();
            expect(':');
            object.emplace(std::move(key), value());
            if (peek() == ',') { ++at; continue; }
            break;
          }
        }
        expect('}');
        out.value_ = std::move(object);
      } else if (c == '[') {
        ++at;
        Array array;
        if (peek() != ']') {
          for (;;) {
            array.push_back(value());
            if (peek() == ',') { ++at; continue; }
            break;
          }
        }
        expect(']');
        out.value_ = std::move(array);
      } else if (c == '"') {
        out.value_ = string();
      } else if (literal("true")) {
        out.value_ = true;
      } else if (literal("false")) {
        out.value_ = false;
      } else if (literal("null")) {
        out.value_ = std::monostate{};
      } else {
        const std::size_t start = at;
        while (at < text.size() && std::string_view("+-0123456789.eE").find(text[at]) != std::string_view::npos) ++at;
        if (start == at) fail("not a value");
        out.value_ = std::stod(std::string(text.substr(start, at - start)));
      }
      return out;
    }

    unsigned hex4() {
      if (at + 4 > text.size()) fail("short \\u escape");
      const unsigned v = static_cast<unsigned>(std::stoul(std::string(text.substr(at, 4)), nullptr, 16));
      at += 4;
      return v;
    }

    static void appendUtf8(std::string& out, char32_t cp) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }

    std::string string() {
      expect('"');
      std::string out;
      for (;;) {
        if (at >= text.size()) fail("unterminated string");
        const char c = text[at++];
        if (c == '"') return out;
        if (c != '\\') {
          out += c;
          continue;
        }
        if (at >= text.size()) fail("unterminated escape");
        switch (const char e = text[at++]) {
          case '"': case '\\': case '/': out += e; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t cp = hex4();
            if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
            appendUtf8(out, cp);
            break;
          }
          default: fail("unknown escape");
        }
      }
    }
  };

  std::variant<std::monostate, bool, double, std::string, Array, Object> value_;
};

}  // namespace tolvane::testing
