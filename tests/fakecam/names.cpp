// SPDX-License-Identifier: MIT
#include "names.h"

namespace fakecam {
namespace {

constexpr std::string_view link_prefix = "usb-fakecam_Fake_Camera_";
constexpr std::string_view link_suffix = "-video-index0";

}  // namespace

std::string by_id_name(size_t index) {
  return std::string(link_prefix) + std::to_string(index) + std::string(link_suffix);
}

std::optional<size_t> by_id_index(std::string_view path) {
  if (!path.starts_with(by_id_dir) || path.size() <= by_id_dir.size() || path[by_id_dir.size()] != '/')
    return std::nullopt;
  std::string_view name = path.substr(by_id_dir.size() + 1);
  if (!name.starts_with(link_prefix) || !name.ends_with(link_suffix)) return std::nullopt;
  std::string_view digits = name.substr(link_prefix.size(), name.size() - link_prefix.size() - link_suffix.size());
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  size_t index = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<size_t>(c - '0');
  }
  return index;
}

std::string link_target(std::string_view node) {
  constexpr std::string_view dev = "/dev/";
  if (node.starts_with(dev) && node.find('/', dev.size()) == std::string_view::npos && node.size() > dev.size())
    return "../../" + std::string(node.substr(dev.size()));
  return std::string(node);
}

Directory directory_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == v4l_dir) return Directory::v4l;
  if (path == by_id_dir) return Directory::by_id;
  return Directory::none;
}

}  // namespace fakecam
