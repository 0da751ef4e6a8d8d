#include "lib/encoder.h"

std::string preset_dir_of(std::string_view executable) {
  // Drop the file name, then the last directory name, keeping that directory's '/'.
  // An executable directly in the root leaves no directory to go up from: the root
  // itself stands in.
  const auto file_slash = executable.rfind('/');
  const std::string_view dir =
      file_slash == std::string_view::npos ? std::string_view{} : executable.substr(0, file_slash);
  const auto dir_slash = dir.rfind('/');
  std::string result{dir_slash == std::string_view::npos ? std::string_view{"/"}
                                                         : dir.substr(0, dir_slash + 1)};
  result += "config/gstpresets";
  return result;
}
