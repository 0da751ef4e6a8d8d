// SPDX-License-Identifier: MIT
// The emulated camera's settings grammar: formats, faults and capabilities, from any
// text a test (or a person) puts in the environment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the input, so a read past its end is caught.
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view text(owned);
  std::string error;

  if (auto formats = fakecam::parse_formats(text, &error)) {
    for (const auto& format : *formats) {
      if (!fakecam::known_fourcc(format.fourcc)) std::abort();
      for (const auto& frame : format.sizes) {
        if (frame.width < 2 || frame.width > 8192 || frame.width % 2 != 0) std::abort();
        if (frame.height < 2 || frame.height > 8192 || frame.height % 2 != 0) std::abort();
        for (const auto& interval : frame.intervals.discrete)
          if (interval.den == 0) std::abort();
      }
    }
  } else if (error.empty()) {
    std::abort();  // a refusal always says why
  }

  error.clear();
  if (auto faults = fakecam::parse_faults(text, &error)) {
    for (const auto& fault : *faults)
      if (fault.error == 0 || fault.call.empty() || fault.skip < 0) std::abort();
  } else if (error.empty()) {
    std::abort();
  }

  error.clear();
  if (!fakecam::parse_caps_removed(text, &error) && error.empty()) std::abort();

  const int number = fakecam::errno_from_name(text);
  if (number != 0 && fakecam::errno_from_name(fakecam::errno_name(number)) != number) std::abort();
  (void)fakecam::fourcc_text(fakecam::fourcc_from_text(text));
  return 0;
}
