// SPDX-License-Identifier: MIT
#include "lib/encoder.h"

namespace {
// The directory above the executable's own, with its trailing '/'. Drop the file name,
// then the last directory name, keeping that directory's '/'. An executable directly
// in the root leaves no directory to go up from: the root itself stands in.
std::string installation_root_of(std::string_view executable) {
  const auto file_slash = executable.rfind('/');
  const std::string_view dir =
      file_slash == std::string_view::npos ? std::string_view{} : executable.substr(0, file_slash);
  const auto dir_slash = dir.rfind('/');
  return std::string{dir_slash == std::string_view::npos ? std::string_view{"/"}
                                                         : dir.substr(0, dir_slash + 1)};
}
}  // namespace

std::string preset_dir_of(std::string_view executable) {
  return installation_root_of(executable) + "config/gstpresets";
}

std::string packaged_preset_dir_of(std::string_view executable) {
  return installation_root_of(executable) + "share/camtap/gstpresets";
}
