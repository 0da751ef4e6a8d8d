# SPDX-License-Identifier: MIT
# The Debian packages, made by CPack from the installation (scripts/package):
#   camtap      the programs, the preset, the manual pages, the bash completion;
#   camtap-dev  the parent library, its headers, pkg-config file and CMake package;
#   camtap-fakecam  the emulated camera and the command that runs a program with it;
#   python3-camtap  the Python parent module.
# The version is project()'s, the one `camtap --version` prints.
set(CAMTAP_PACKAGE_MAINTAINER "camtap developers <dev@camtap.invalid>" CACHE STRING
  "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME camtap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CAMTAP_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev fakecam python)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME camtap)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION video)
# The libraries the programs link, from dpkg-shlibdeps, and the plug-ins camtap's roads
# load: v4l2src, jpegdec and autovideosink (good), theoraenc, encodebin and the app
# elements (base), x264enc (ugly), h264parse for the recorder's files (bad), the H.264
# decoder of the replay (libav) and its X video sinks.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-ugly, gstreamer1.0-plugins-bad, gstreamer1.0-libav, gstreamer1.0-x")
# Only a PipeWire camera (-i pipewire:...) needs pipewiresrc; the completion, bash's.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "gstreamer1.0-pipewire, bash-completion")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "compressed webcam video for a parent program
camtap is started by a parent program as a child process. It probes a V4L2
camera or a PipeWire camera node, runs a GStreamer pipeline and hands the
compressed video (H.264 or Theora) to the parent as framed messages on a
descriptor; the parent steers it with binary commands on standard input.
.
camtap-record records from a camera through camtap into MP4, Matroska, raw
H.264 or Ogg files.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME camtap-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "camtap (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "C++ library for programs that run camtap
The parent side of camtap's protocol: start camtap as a child process, read its
video buffers and events, send it commands. It needs only the C and C++
standard libraries. With a pkg-config file and a CMake package.")

set(CPACK_DEBIAN_FAKECAM_PACKAGE_NAME camtap-fakecam)
set(CPACK_DEBIAN_FAKECAM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FAKECAM_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FAKECAM_DESCRIPTION
  "emulated V4L2 camera for trying camtap and testing its parents
camtap-fakecam runs a command with an emulated V4L2 camera in place of a real
one: the programs it starts open, query and stream from it as from a webcam,
in the formats, sizes and rates it is told to offer (raw, MJPEG, H.264), with
the faults of real cameras when asked.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-camtap)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, camtap (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python module for programs that run camtap
The parent side of camtap's protocol in plain Python (standard library only):
start camtap as a child process, read its video buffers and events, send it
commands (a keyframe, a bitrate, the flow).")

include(CPack)
find_program(GZIP gzip REQUIRED)

if(CAMTAP_PACKAGE_LAYOUT)
  # Every Debian package carries its copyright file and, being native (its version is
  # camtap's own), a changelog; the date is the configure time, or SOURCE_DATE_EPOCH.
  string(TIMESTAMP CAMTAP_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(changelog ${CMAKE_BINARY_DIR}/packaging/changelog)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND ${GZIP} -n -9 -c ${changelog} > ${changelog}.gz
    DEPENDS ${changelog})
  add_custom_target(package_changelog ALL DEPENDS ${changelog}.gz)
  foreach(component runtime dev fakecam python)
    string(TOUPPER ${component} upper)
    set(doc share/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${changelog}.gz DESTINATION ${doc}
      COMPONENT ${component})
  endforeach()
endif()
