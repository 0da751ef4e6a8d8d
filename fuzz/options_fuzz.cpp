// SPDX-License-Identifier: MIT
// The command line: argv made of the input's NUL-separated pieces, through the same
// option table and GStreamer option group that camtap parses.
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/options.h"

namespace {

// Options that print and exit (help, versions) or change the whole process for good
// (fatal warnings, plugin loading): they end or poison the fuzzing process itself.
bool ends_the_process(std::string_view arg) {
  if (arg.find("help") != std::string_view::npos) return true;
  if (arg.size() > 1 && arg[0] == '-' && arg.find('?') != std::string_view::npos) return true;
  return arg.rfind("--gst", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> pieces{"camtap"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    pieces.emplace_back(rest.substr(0, end));
    if (ends_the_process(pieces.back())) return 0;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // GOption reorders the vector and drops what it consumed, so the copies are kept
  // apart to be freed.
  std::vector<char*> owned;
  for (const auto& p : pieces) owned.push_back(g_strdup(p.c_str()));
  std::vector<char*> argv(owned);
  argv.push_back(nullptr);
  int argc = static_cast<int>(owned.size());
  char** args = argv.data();

  run_settings parsed;
  GError* error = nullptr;
  const bool ok = parse_options(&argc, &args, &parsed, &error);
  if (ok != (error == nullptr)) __builtin_trap();
  if (error != nullptr) g_error_free(error);
  if (parsed.input_device == nullptr) __builtin_trap();
  for (char* p : owned) g_free(p);  // the settings free their own strings
  return 0;
}
