/*
 * Keeps the reports of a test program's children apart from its own and turns each one found into
 * a test failure. The constructor rewrites log_path in TSAN_OPTIONS and keeps the names to expect,
 * which TearDown looks for in the report directory. An empty dir_ means there is nothing to look
 * for.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support.h"

namespace test {

sanitizer_reports::sanitizer_reports() {
  const char* options = std::getenv("TSAN_OPTIONS");
  if (options == nullptr) return;
  // The runtime splits its options at colons and spaces.
  const std::string text = options;
  const auto key = text.find("log_path=");
  if (key == std::string::npos || (key > 0 && text[key - 1] != ':' && text[key - 1] != ' ')) return;
  const auto begin = key + 9;
  const auto end = text.find_first_of(": ", begin);
  const std::string path = text.substr(begin, end == std::string::npos ? end : end - begin);
  if (path.empty() || path == "stderr" || path == "stdout") return;
  const std::filesystem::path prefix(path);
  dir_ = prefix.parent_path().string();
  own_ = prefix.filename().string() + "." + std::to_string(getpid());
  children_ = prefix.filename().string() + "-" + std::to_string(getpid());
  const std::string changed = text.substr(0, begin) + path + "-" + std::to_string(getpid()) +
                              (end == std::string::npos ? "" : text.substr(end));
  // With log_path=/tmp/r and process 12, children write to /tmp/r-12.CHILD. This process's own
  // runtime read its options at startup, so it still writes to /tmp/r.12.
  setenv("TSAN_OPTIONS", changed.c_str(), 1);
}

void sanitizer_reports::TearDown() {
  if (dir_.empty()) return;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ignored)) {
    const std::string name = entry.path().filename().string();
    // The dot ends the process number: without it, program 12 would also claim r-123.7, which
    // belongs to a child of program 123.
    if (name != own_ && name.rfind(children_ + ".", 0) != 0) continue;
    const std::string report = read_file(entry.path().string());
    // In the output as it is, so that ctest --output-on-failure shows it whole.
    std::cout << "ThreadSanitizer, " << entry.path().string() << ":\n" << report << std::flush;
    ADD_FAILURE() << "ThreadSanitizer reported in " << entry.path().string();
  }
}

}  // namespace test
