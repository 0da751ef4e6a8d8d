#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installation as a parent's build sees it: install the build into a fresh prefix,
# build examples/parent against the installed package alone (its CMake package, then
# pkg-config in one line) and run both on the emulated camera; then the README's quick
# start, taken from the README as it is, the same way, and its Python parent.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR FAKECAM_PRELOAD [COMPILER_FLAGS]
set -euo pipefail
build=$1 source=$2 preload=$3 flags=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/camtap bin/camtap-record bin/camtap-fakecam lib/camtap/libfakecam.so config/gstpresets/GstX264Enc.prs \
  include/camtap/client.h include/camtap/protocol.h include/camtap/spawn.h \
  lib/python3/dist-packages/camtap.py \
  lib/libcamtap-client.a lib/libcamtap-protocol.a \
  lib/pkgconfig/camtap-client.pc lib/cmake/camtap/camtap-config.cmake; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
# A parent needs no GStreamer: not in the headers, not among the symbols the
# libraries leave for the link to find.
if grep -n -E '#\s*include\s*[<"](gst|glib)' "$prefix"/include/camtap/*.h; then
  echo "the installed headers include GStreamer or GLib"; exit 1
fi
if nm -u "$prefix"/lib/libcamtap-*.a | grep -E '\b(gst|g)_'; then
  echo "the installed libraries need GStreamer or GLib"; exit 1
fi

# Nothing from the build tree: the example sees only the prefix.
cmake -S "$source/examples/parent" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/cmake-build"
# shellcheck disable=SC2046,SC2086  # the flags are words
PKG_CONFIG_PATH=$prefix/lib/pkgconfig c++ $flags -o "$work/pkg-config-parent" \
  "$source/examples/parent/main.cpp" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs camtap-client)

# expect OUTPUT TEXT...: each text is a line of the parent's output.
expect() {
  local output=$1
  shift
  for line in "$@"; do
    grep -qxF -- "$line" "$output" || { echo "missing line: $line"; cat "$output"; exit 1; }
  done
}

# The CMake build runs the camtap the package names; Theora by default.
env -u DISPLAY -u WAYLAND_DISPLAY LD_PRELOAD="$preload" "$work/cmake-build/camtap-parent" 5 >"$work/cmake.out"
expect "$work/cmake.out" "codec: Theora" "camtap exited with status 0" "6 buffers"

# The pkg-config build finds camtap in PATH; H.264 through the x264 preset, which the
# installed camtap finds beside its bin/. The installed camtap-fakecam puts the camera
# in place, after the sanitizer runtimes of a sanitized build (all of the preload but
# the build tree's camera).
case $preload in *:*) runtimes=${preload%:*} ;; *) runtimes= ;; esac
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$prefix/bin:$PATH" LD_PRELOAD="$runtimes" FAKE_V4L2_TRACE="$work/trace" \
  "$prefix/bin/camtap-fakecam" --formats 'MJPG:352x288=1/15' -- "$work/pkg-config-parent" 3 -e >"$work/pkg-config.out"
expect "$work/pkg-config.out" "codec: H.264" "camtap exited with status 0" "4 buffers"
grep -q "VIDIOC_S_FMT MJPG 352x288 = 0" "$work/trace" || { echo "not the camera --formats asked for"; exit 1; }

# readme_block NAME: the README's fenced block whose first line names NAME in a comment.
readme_block() {
  awk -v name="$1" '
    /^```/ { if (inside) { if (found) exit; inside = 0; next } inside = 1; first = 1; next }
    inside && first { first = 0; if (index($0, name ":") || $0 == "# " name) found = 1 }
    inside && found { print }
  ' "$source/README.md"
}
quick=$work/quick
mkdir -p "$quick"
for file in parent.cpp CMakeLists.txt parent.py; do
  readme_block "$file" >"$quick/$file"
  [ -s "$quick/$file" ] || { echo "the README's quick start has no $file"; exit 1; }
done
cmake -S "$quick" -B "$quick/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$quick/build" >/dev/null
# shellcheck disable=SC2046,SC2086  # the flags are words
c++ -std=c++17 $flags -o "$quick/pkg-config-parent" "$quick/parent.cpp" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs camtap-client)
for parent in "$quick/build/parent" "$quick/pkg-config-parent" "python3 $quick/parent.py"; do
  # The preload reaches the Python interpreter too (and a shell that may stand in for
  # it, such as pyenv's): in a sanitized build their own leaks at exit are none of
  # camtap's, so leaks go unchecked in that run.
  leaks=()
  [[ $parent == python3* ]] && leaks=(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
  # shellcheck disable=SC2086  # the Python parent is two words
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$prefix/bin:$PATH" PYTHONPATH="$prefix/lib/python3/dist-packages" \
    LD_PRELOAD="$preload" "${leaks[@]}" $parent >"$quick/out"
  grep -q "^buffer 10: " "$quick/out" || { echo "the quick start's $parent did not get ten buffers"; cat "$quick/out"; exit 1; }
done
# The README's parent for a video call, both clients, on the installed camtap-fakecam.
for file in call.cpp call.py; do
  readme_block "$file" >"$quick/$file"
  [ -s "$quick/$file" ] || { echo "the README has no $file"; exit 1; }
done
# shellcheck disable=SC2046,SC2086  # the flags are words
c++ -std=c++17 $flags -o "$quick/call" "$quick/call.cpp" \
  $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs camtap-client)
for parent in "$quick/call" "python3 $quick/call.py"; do
  leaks=()
  [[ $parent == python3* ]] && leaks=(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
  # shellcheck disable=SC2086  # the Python parent is two words
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$prefix/bin:$PATH" PYTHONPATH="$prefix/lib/python3/dist-packages" \
    LD_PRELOAD="$runtimes" "${leaks[@]}" "$prefix/bin/camtap-fakecam" --formats 'YUYV:640x480=1/30' -- $parent \
    >"$quick/out"
  for line in "stream: h264 640x480, profile " "keyframe asked at buffer 20 came at buffer " "camtap ended cleanly"; do
    grep -qF -- "$line" "$quick/out" || { echo "the README's $parent: no '$line'"; cat "$quick/out"; exit 1; }
  done
done
echo "installed package: built and ran both ways; the README's quick start and video call too"
