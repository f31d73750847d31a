// glibc writes its own diagnostics (a failed internal assertion, a bad line
// in /etc/host.conf) through __fxprintf, which goes through wide printf when
// the stream is wide-oriented. Nothing here ever makes a stream wide, so the
// narrow path is the one always taken; providing it alone keeps glibc's wide
// printf out of the executable (about 29 KB of flash).

#include <cstdarg>
#include <cstdio>

extern "C" int __fxprintf(std::FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vfprintf(stream != nullptr ? stream : stderr, format, arguments);
  va_end(arguments);
  return written;
}
