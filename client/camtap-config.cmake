# SPDX-License-Identifier: MIT
# find_package(camtap): camtap::client (the parent library, with camtap::protocol, the
# wire alone) and camtap::camtap, the installed program.
include("${CMAKE_CURRENT_LIST_DIR}/camtap-targets.cmake")
