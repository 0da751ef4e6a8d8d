// SPDX-License-Identifier: MIT
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

int two_writers_child();
int unread_events_child();

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--two-writers-child") == 0) return two_writers_child();
  if (argc == 2 && std::strcmp(argv[1], "--unread-events-child") == 0) return unread_events_child();
  // First: it changes the environment the children inherit, before any thread starts.
  ::testing::AddGlobalTestEnvironment(new test::sanitizer_reports);
  ::testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
