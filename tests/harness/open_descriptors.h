#pragma once

// The descriptors this process has open, from /proc/self/fd.

#include <dirent.h>

namespace vr::testing {

inline int openDescriptors() {
  int count = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

}  // namespace vr::testing
