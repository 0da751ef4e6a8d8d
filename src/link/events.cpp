// SPDX-License-Identifier: MIT
#include "link/events.h"

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "base/diag.h"
#include "base/writer_queue.h"
#include "link/sender.h"

namespace channel {

namespace {

using namespace std::chrono_literals;

// Warnings can come in bursts; a parent that does not read descriptor 3 must not make
// them pile up without end. End of stream and the fatal report are always taken.
constexpr std::size_t queued_text_limit = 1 << 20;

void write_event(event& next) {
  std::lock_guard write(events_lock());
  if (!closing()) {
    iovec part{next.bytes.data(), next.bytes.size()};
    write_all(events_fd, &part, 1);
  }
}

void event_written(event& next);

// Guarded by the queue's lock. Where no thread could be started for descriptor 3,
// whoever queues an event writes the queue out, so the error that memory pressure
// brings still reaches the parent.
struct event_queue : writer_queue<event> {
  event_queue() : writer_queue(write_event, event_written) {}
  std::size_t queued_text = 0;
  bool fatal_raised = false;  // no event is taken after the fatal report
  bool fatal_written = false;
  unsigned long dropped = 0;
};
event_queue& q = *new event_queue;

void event_written(event& next) {
  if (next.may_drop) q.queued_text -= next.bytes.size();
  if (next.fatal) q.fatal_written = true;
}

}  // namespace

void start_event_writer() { q.start(); }

std::string message_bytes(const reader_input_header& header, const void* payload) {
  const auto head = pack_header(header);
  std::string bytes(reinterpret_cast<const char*>(head.data()), head.size());
  bytes.append(static_cast<const char*>(payload), header.payload_length);
  return bytes;
}

std::string text_message(std::uint8_t type, std::uint64_t param2, const std::string& text) {
  reader_input_header header;
  header.type = type;
  header.payload_length = static_cast<std::uint16_t>(text.size() + 1);  // the NUL counts
  header.param2 = param2;
  return message_bytes(header, text.c_str());
}

void queue_event(event e) {
  start_event_writer();
  bool first_dropped = false;
  {
    std::unique_lock hold(q.lock);
    if (q.fatal_raised) return;
    if (e.may_drop && q.queued_text + e.bytes.size() > queued_text_limit) {
      first_dropped = q.dropped++ == 0;
    } else {
      if (e.may_drop) q.queued_text += e.bytes.size();
      if (e.fatal) q.fatal_raised = true;
      q.push(std::move(e));
      q.write_out(hold);
    }
  }
  // Said outside the queue's lock: the console never holds up the link.
  if (first_dropped)
    console_err(gate::always, "camtap: the parent does not read descriptor 3; warnings and errors are dropped\n");
}

bool fatal_raised() {
  std::lock_guard hold(q.lock);
  return q.fatal_raised;
}

void wait_for_fatal_report(steady::time_point queued) {
  std::unique_lock hold(q.lock);
  wait_watching_input(hold, q.changed, [&] {
    return q.fatal_written || steady::now() >= std::max(progress_time(), queued) + fatal_patience;
  });
}

}  // namespace channel

using namespace channel;


void send_eos() {
  reader_input_header header;
  header.type = READER_INPUT_EOS;
  queue_event({message_bytes(header, nullptr)});
}

void send_error(const char* message, const char* debug, bool is_error) {
  const std::string text = error_text(message != nullptr ? message : "", debug, is_error);
  queue_event({text_message(READER_INPUT_ERROR, is_error ? 1 : 0, text), false, true});
}

void tell_warning(const std::string& text) {
  console_err(gate::always, "camtap: %s\n", text.c_str());
  send_error(text.c_str(), nullptr, false);
}

void tell_drops(const std::optional<std::string>& text) {
  if (text) tell_warning(*text);
}

void flush_events() {
  std::unique_lock hold(q.lock);
  wait_watching_input(hold, q.changed, [] { return q.idle(); });
}

void wait_watching_input(std::unique_lock<std::mutex>& hold, std::condition_variable& changed,
                         const std::function<bool()>& done) {
  while (!changed.wait_for(hold, 100ms, done)) {
    if (input_hung_up()) {
      hold.unlock();
      end_process(0);
    }
  }
}

bool input_hung_up() {
  pollfd input{0, 0, 0};  // no events asked: only a hang-up or an error is reported
  return poll(&input, 1, 0) == 1 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}
