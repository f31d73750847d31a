// The router executable carries no C++ name demangler: the only user is the
// message of std::terminate for an uncaught exception, which then names the
// exception's type in its mangled form. Saves about 50 KB of flash.

#include <cstddef>

extern "C" char* __cxa_demangle(const char* /*mangled*/, char* /*buffer*/, std::size_t* /*length*/, int* status) {
  if (status != nullptr) *status = -2;  // "not a valid name under the C++ ABI mangling rules"
  return nullptr;
}
