// SPDX-License-Identifier: MIT
// The link's last step, shared by the exit paths and the stop-signal thread.
#pragma once

namespace channel {

// Lets the messages being written finish (as long as the parent keeps taking their
// bytes: exit_grace after the last, within exit_bound), lets none start after them, and
// writes out the console. No destructors run: the streaming threads are still going.
void close_link();

}  // namespace channel
