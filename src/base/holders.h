// SPDX-License-Identifier: MIT
// Owning holders for the GStreamer and loader objects the capture code makes.
#pragma once

#include <dlfcn.h>

#include <memory>

#include <gst/gst.h>

// Ties the release of reference-counted GStreamer objects and dlopen handles to scope, through
// stateless deleters for std::unique_ptr. A holder takes over a reference its maker already owns
// and adds none, so a borrowed pointer must be referenced first. unique_ptr skips the deleter for
// null, so an empty holder releases nothing.
struct caps_release {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using caps_holder = std::unique_ptr<GstCaps, caps_release>;

struct object_release {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using object_holder = std::unique_ptr<T, object_release>;

struct library_release {
  void operator()(void* handle) const { dlclose(handle); }
};
using library_holder = std::unique_ptr<void, library_release>;

struct message_release {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using message_holder = std::unique_ptr<GstMessage, message_release>;

struct sample_release {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using sample_holder = std::unique_ptr<GstSample, sample_release>;
