// The replay: after the capture, the retained buffers decoded on screen.
#pragma once

#include <gst/gst.h>

// Stops the capture, re-plumbs the pipeline for the capture's path, plays the retained
// samples until end of stream and leaves the pipeline in NULL.
void run_replay(GMainLoop* loop);
