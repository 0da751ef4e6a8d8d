// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support.h"

namespace test {

namespace {

// Redirects the sanitizers' log files so that a test program can tell its own reports from those
// of its children, then turns each report found into a test failure. The constructor takes
// log_path out of each options variable, records which file names to look for and rewrites the
// variable for processes started later. TearDown lists the recorded directories and matches names
// against what the constructor left in watched_.
struct sanitizer {
  const char* variable;
  const char* name;
};

// LeakSanitizer reports where AddressSanitizer does, in the same files.
constexpr sanitizer sanitizers[] = {{"TSAN_OPTIONS", "ThreadSanitizer"},
                                    {"ASAN_OPTIONS", "AddressSanitizer"},
                                    {"UBSAN_OPTIONS", "UndefinedBehaviorSanitizer"}};

}  // namespace

sanitizer_reports::sanitizer_reports() {
  for (const sanitizer& s : sanitizers) {
    const char* options = std::getenv(s.variable);
    if (options == nullptr) continue;
    // The runtime splits its options at colons and spaces.
    const std::string text = options;
    const auto key = text.find("log_path=");
    // The key counts only at the start of the text or after a separator, so an option that merely
    // ends in log_path= is not taken for it.
    if (key == std::string::npos || (key > 0 && text[key - 1] != ':' && text[key - 1] != ' ')) continue;
    const auto begin = key + 9;
    const auto end = text.find_first_of(": ", begin);
    const std::string path = text.substr(begin, end == std::string::npos ? end : end - begin);
    if (path.empty() || path == "stderr" || path == "stdout") continue;
    const std::filesystem::path prefix(path);
    watched_.push_back({s.name, prefix.parent_path().string(), prefix.filename().string() + "." + std::to_string(getpid()),
                        prefix.filename().string() + "-" + std::to_string(getpid())});
    // In process 50, log_path=/tmp/r:x=1 becomes log_path=/tmp/r-50:x=1. This process keeps
    // writing r.50, since its runtime read the options at startup, while child 61 writes r-50.61.
    const std::string changed = text.substr(0, begin) + path + "-" + std::to_string(getpid()) +
                                (end == std::string::npos ? "" : text.substr(end));
    setenv(s.variable, changed.c_str(), 1);
  }
}

void sanitizer_reports::TearDown() {
  for (const watched& w : watched_) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(w.dir, ignored)) {
      const std::string name = entry.path().filename().string();
      // The dot after the children's prefix keeps r-50 from matching r-501.7, which belongs to
      // another program's child.
      if (name != w.own && name.rfind(w.children + ".", 0) != 0) continue;
      const std::string report = read_file(entry.path().string());
      // In the output as it is, so that ctest --output-on-failure shows it whole.
      std::cout << w.sanitizer << ", " << entry.path().string() << ":\n" << report << std::flush;
      ADD_FAILURE() << w.sanitizer << " reported in " << entry.path().string();
    }
  }
}

}  // namespace test
