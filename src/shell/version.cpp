// SPDX-License-Identifier: MIT
// The what-string: "@(#)" and the build time, findable in the binary with what(1) or
// strings(1).
extern const char* const version_info;
const char* const version_info = "@(#)" __DATE__ " " __TIME__ " GMT";
