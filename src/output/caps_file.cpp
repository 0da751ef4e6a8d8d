// SPDX-License-Identifier: MIT
#include "output/caps_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/diag.h"
#include "output/output_file.h"

void write_caps_file(const std::string& stream_file, GstCaps* caps) {
  g_autofree gchar* name = g_strdup_printf("%s.caps", stream_file.c_str());
  g_autofree gchar* text = gst_caps_to_string(caps);
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    console_err(gate::always, "camtap: cannot create caps file '%s': %s\n", name, open_refusal(name, errno).c_str());
    return;
  }
  g_autofree gchar* line = g_strdup_printf("caps = '%s'\n", text);
  const std::size_t length = std::strlen(line);
  const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length);
  const int write_error = errno;
  if (::close(fd) != 0 || !written)
    console_err(gate::always, "camtap: cannot write caps file '%s': %s\n", name,
                g_strerror(written ? errno : write_error));
}

void forwarder::handle_caps(GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr) {
    // Said once, and only to who asked for details.
    if (!no_caps_said_) console(gate::verbose, "no caps\n");
    no_caps_said_ = true;
  } else if (output_) {
    // Nothing beside a stream file that could not be made (an empty name, a directory).
    if (output_->made()) write_caps_file(output_->name(), caps);
    caps_handled_ = true;  // written, or reported once
  } else if (plan_.decoder != nullptr) {
    // The replay's decoder is made when the replay starts, not to load its plug-in on
    // every capture, so its factory answers: its sink template is what an unlinked sink
    // pad of it accepts.
    console(gate::debug, "looking for sink pad to set capabilities\n");
    console(gate::debug, "looking for pad\n");  // the factory's sink template stands for it
    // 1.x buffers carry no caps; the replay gets them from the pushed samples, so the
    // decoder is only asked whether it accepts them.
    if (gst_element_factory_can_sink_all_caps(plan_.decoder, caps)) {
      console(gate::debug, "caps set\n");
      caps_handled_ = true;
    } else {
      console(gate::debug, "caps not set\n");
    }
  }
}
