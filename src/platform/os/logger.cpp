#include "platform/os/logger.h"

#include <unistd.h>

#include <ctime>

namespace vr {

const Logger logger(STDERR_FILENO);

std::string Logger::formatLine(const char* file, int line, std::string_view message, std::int64_t epochSeconds) {
  time_t seconds = static_cast<time_t>(epochSeconds);
  tm local{};
  localtime_r(&seconds, &local);
  std::string out = "velkaroute:";
  // Written by hand: strftime brings the locale machinery into a static build.
  auto two = [&out](int value) {
    out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  };
  const int year = local.tm_year + 1900;
  two(year / 100);
  two(year % 100);
  out += '/';
  two(local.tm_mon + 1);
  out += '/';
  two(local.tm_mday);
  out += ' ';
  two(local.tm_hour);
  out += ':';
  two(local.tm_min);
  out += ':';
  two(local.tm_sec);
  out += ' ';
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  out += message;
  out += '\n';
  return out;
}

std::int64_t Logger::nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

void Logger::write(const std::string& line) const {
  // One write per line, so lines of several threads never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vr
