// SPDX-License-Identifier: MIT
// The pipeline's bus watch: end of stream, errors and warnings to the parent; state
// changes resume command reading.
#pragma once

#include <gst/gst.h>

// `data` is the session. Always returns TRUE: the watch stays for the whole run.
gboolean bus_call(GstBus* bus, GstMessage* message, gpointer data);
