// SPDX-License-Identifier: MIT
// The texts of error, warning and fatal messages, from arbitrary message and debug
// texts (what an element or the C library hands over) and any error number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/wire.h"

namespace {

// A NUL-terminated heap copy, so a read past the end is caught.
char* copy_of(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

// Input: flags byte, then the message text, a NUL, the debug text. Flags bit 0: error
// or warning; bit 1: no debug text at all.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool is_error = data[0] & 1;
  const bool no_debug = data[0] & 2;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t split = rest.find('\0');
  const std::string_view message = rest.substr(0, split);
  const std::string_view debug_text = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

  char* debug = no_debug ? nullptr : copy_of(debug_text);
  const std::string text = error_text(message, debug, is_error);
  if (text.size() > error_text_max) std::abort();
  // The message leads the text, cut like the text.
  if (text.compare(0, std::min(message.size(), error_text_max), message.substr(0, error_text_max)) != 0)
    std::abort();
  std::free(debug);

  // The fatal text: the message as the call's name, an error number from the flags.
  char* name = copy_of(message.substr(0, message.find('\0')));
  int number = 0;
  std::memcpy(&number, data, std::min(size, sizeof number));
  const std::string fatal = fatal_text(name, number);
  if (fatal.size() > fatal_text_max || fatal.empty()) std::abort();
  if (fatal.size() < fatal_text_max && fatal.back() != '\n') std::abort();
  std::free(name);
  return 0;
}
