// The router executable never sets a locale, so every message that glibc and
// libstdc++ look up in a message catalogue (error texts, exception messages,
// resolver warnings) is the C locale's: the text itself, which glibc then
// returns without reading any catalogue. Answering that directly keeps glibc's
// catalogue loader, its plural-form parser and the character-set conversion
// it uses out of the executable (about 26 KB of flash).

extern "C" char* __dcgettext(const char* /*domain*/, const char* message, int /*category*/) {
  return const_cast<char*>(message);
}
