#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vr {

// The absolute path of the running executable, if the system tells it.
std::optional<std::string> executablePath();

// Starts `path` with `arguments` (the first is the program name), the
// environment and working directory inherited and all three standard
// streams on /dev/null (standard error the caller's own with
// `keepStandardError`), and waits for its end. How it started or ended is
// not reported. The started process is killed when the calling one ends;
// the caller must be single-threaded.
void runAndWait(const std::string& path, const std::vector<std::string>& arguments, bool keepStandardError = false);

}  // namespace vr
