// SPDX-License-Identifier: MIT
// The caps file (PATH.caps beside the output file): the stream's caps, as one line.
//
// Threads. Only the forwarder thread writes it, when the first stamped buffer comes
// (forwarder::handle_caps, which also asks the replay's decoder whether it takes the caps).
#pragma once

#include <gst/gst.h>

#include <string>

// Creates (or empties) STREAM_FILE.caps and writes "caps = '...'" in it; a failure is
// said on standard error and the run goes on.
void write_caps_file(const std::string& stream_file, GstCaps* caps);
