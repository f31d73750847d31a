#pragma once

// Log lines: "velkaroute:" date time file:line: operands separated by spaces.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vr {

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  template <class... Operands>
  void println(const char* file, int line, const Operands&... operands) const {
    write(formatLine(file, line, message(operands...), nowSeconds()));
  }

  // The operands in their plain text forms, separated by single spaces.
  template <class... Operands>
  static std::string message(const Operands&... operands) {
    std::string text;
    (append(text, operands), ...);
    if (!text.empty()) text.pop_back();  // the separator after the last operand
    return text;
  }

  // The whole line for a message logged at `epochSeconds` (local time).
  static std::string formatLine(const char* file, int line, std::string_view message, std::int64_t epochSeconds);

 private:
  static void append(std::string& out, std::string_view text) {
    out += text;
    out += ' ';
  }
  template <class Number, std::enable_if_t<std::is_arithmetic_v<Number>, int> = 0>
  static void append(std::string& out, Number value) {
    out += std::to_string(value);
    out += ' ';
  }
  static std::int64_t nowSeconds();
  void write(const std::string& line) const;

  int fd_;
};

// Writes to standard error.
extern const Logger logger;

}  // namespace vr

// Takes the source location at the call site.
#define VR_LOG(...) ::vr::logger.println(__FILE__, __LINE__, __VA_ARGS__)
