"""A parent for camtap in plain Python (standard library only).

camtap writes its messages on descriptors 3 (events) and 4 (data) and reads 16-byte
commands on standard input. Python's subprocess closes every descriptor above 2 in
the child unless told otherwise, and camtap fills a missing 3 or 4 with /dev/null, so
a parent that forgets this sees nothing at all instead of an error. This module
starts camtap the right way: the pipes' write ends are copied onto 3 and 4 in the
child (preexec_fn) and kept open across exec (pass_fds=(3, 4)).

    with camtap.Camtap(["-e"]) as c:
        buffer = c.next_buffer(timeout=10)   # capture starts by itself
        c.flow(False); c.flow(True)
        c.close_input()                      # the way to end camtap
        status = c.wait(timeout=10)

Run as a script, it starts camtap and prints what arrives:
    python3 camtap.py [--camtap PROGRAM] [-n BUFFERS] [-- CAMTAP_OPTION...]
"""

import fcntl
import os
import selectors
import struct
import subprocess
import time
from typing import NamedTuple

EVENTS_FD = 3
DATA_FD = 4

EOS = 5
DATA = 6
ERROR = 7
FATAL = 12
STREAM_INFO = 32  # descriptor 4, with --stream-info only

CMD_SET_STATE = 3
CMD_FLOW_CONTROL = 13
CMD_REQUEST_KEYFRAME = 14
CMD_SET_BITRATE = 15
CMD_KEYFRAME_MARKS = 16

PAUSED = 1
PLAYING = 3
READY = 4

# type, reserved, payload length, param1, param2: machine byte order, no padding.
HEADER = struct.Struct("=BBHQQ")
# 5 ignored bytes, the code, 2 ignored bytes, the value.
COMMAND = struct.Struct("=5xB2xQ")
MAX_PAYLOAD = 0xFFFF

assert HEADER.size == 20 and COMMAND.size == 16


def ends_buffer(payload_length):
    """A data message of MAX_PAYLOAD bytes is continued by the next one; a shorter
    one (possibly empty) ends the buffer."""
    return payload_length < MAX_PAYLOAD


class StreamInfo(NamedTuple):
    """camtap's description of its stream (--stream-info)."""

    codec: str  # "h264" or "theora"
    width: int
    height: int
    framerate: tuple  # (numerator, denominator); (0, 1) when not fixed
    profile: str = ""  # H.264 only; empty when unknown
    level: str = ""  # H.264 only; empty when unknown


def parse_stream_info(payload):
    """A StreamInfo from a STREAM_INFO payload (`key=value` lines, then a NUL), or
    None when it names no codec or a number does not read; unknown keys are ignored."""
    fields = {}
    for line in payload.split(b"\0", 1)[0].decode("utf-8", "replace").splitlines():
        key, equals, value = line.partition("=")
        if equals:
            fields[key] = value
    try:
        numerator, denominator = fields.get("framerate", "0/1").split("/")
        return StreamInfo(fields["codec"], int(fields.get("width", 0)), int(fields.get("height", 0)),
                          (int(numerator), int(denominator)), fields.get("profile", ""), fields.get("level", ""))
    except (KeyError, ValueError):
        return None


class Buffer(NamedTuple):
    start_ms: int  # 0 when unknown
    end_ms: int  # 0 when unknown
    data: bytes
    messages: int  # how many data messages carried it
    keyframe: bool = False  # marked as a keyframe (only while marks are on)
    # With --stream-info: the description that came just before this buffer (before
    # the first one, and whenever it changed); None on the others.
    stream: "StreamInfo | None" = None


class Event(NamedTuple):
    kind: str  # "eos", "error", "warning" or "fatal"
    text: str  # without the NUL; empty for end of stream


class MessageStream:
    """Bytes of one descriptor, as they arrive, cut into whole messages."""

    def __init__(self):
        self._pending = bytearray()

    def feed(self, chunk):
        """The messages that `chunk` completes, as (type, reserved, param1, param2,
        payload)."""
        self._pending += chunk
        messages = []
        while len(self._pending) >= HEADER.size:
            kind, reserved, length, param1, param2 = HEADER.unpack_from(self._pending)
            end = HEADER.size + length
            if len(self._pending) < end:
                break
            messages.append((kind, reserved, param1, param2, bytes(self._pending[HEADER.size:end])))
            del self._pending[:end]
        return messages


class BufferStream:
    """Descriptor 4's bytes as whole buffers, joined from the data messages that
    carried them."""

    def __init__(self):
        self._messages = MessageStream()
        self._partial = None  # a Buffer whose continuation has not come yet
        self._described = None  # a StreamInfo waiting for the next buffer

    def feed(self, chunk):
        """The buffers that `chunk` completes."""
        buffers = []
        for kind, reserved, start_ms, end_ms, payload in self._messages.feed(chunk):
            if kind == STREAM_INFO:
                self._described = parse_stream_info(payload)
                continue
            if self._partial is None:
                self._partial = Buffer(start_ms, end_ms, bytearray(), 0, reserved == 1, self._described)
                self._described = None
            self._partial.data.extend(payload)
            self._partial = self._partial._replace(messages=self._partial.messages + 1)
            if ends_buffer(len(payload)):
                buffers.append(self._partial._replace(data=bytes(self._partial.data)))
                self._partial = None
        return buffers


class Camtap:
    """camtap as a child process: its buffers and events as values, and its commands.

    `args` are camtap's options; `env` adds to (or, with None values, takes from)
    this process's environment. stdout and stderr are passed to subprocess.Popen
    (the parent's own by default)."""

    def __init__(self, args=(), program="camtap", env=None, stdout=None, stderr=None):
        events_read, events_low = os.pipe()
        data_read, data_low = os.pipe()
        # Copies of the write ends above 4, so that placing one on 3 or 4 in the child
        # cannot overwrite the other first. The four pipe ends themselves took the
        # lowest free numbers, so until Popen returns, 3 and 4 are open in this
        # process, as pass_fds needs them to be.
        events_write = fcntl.fcntl(events_low, fcntl.F_DUPFD_CLOEXEC, 5)
        data_write = fcntl.fcntl(data_low, fcntl.F_DUPFD_CLOEXEC, 5)

        def place_descriptors():  # runs in the child, between fork and exec
            os.dup2(events_write, EVENTS_FD)  # dup2 leaves the copy open across exec
            os.dup2(data_write, DATA_FD)

        environment = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        try:
            self.process = subprocess.Popen(
                [program, *args],
                stdin=subprocess.PIPE,
                stdout=stdout,
                stderr=stderr,
                env=environment,
                pass_fds=(EVENTS_FD, DATA_FD),
                preexec_fn=place_descriptors,
            )
        finally:
            for fd in (events_low, events_write, data_low, data_write):
                os.close(fd)
        self._events = events_read
        self._data = data_read
        self._event_messages = MessageStream()
        self._buffer_stream = BufferStream()
        self._selector = selectors.DefaultSelector()
        for fd in (events_read, data_read):
            os.set_blocking(fd, False)
            self._selector.register(fd, selectors.EVENT_READ)
        self._buffers = []
        self._event_queue = []

    # Reading

    def next_buffer(self, timeout):
        """The next whole buffer from descriptor 4, or None when `timeout` seconds
        pass or camtap closed the descriptor first. Timeout 0 takes only what has
        already arrived."""
        self._pump(timeout, lambda: self._buffers or self._data < 0)
        return self._buffers.pop(0) if self._buffers else None

    def next_event(self, timeout):
        """The next message from descriptor 3 as an Event, or None likewise."""
        self._pump(timeout, lambda: self._event_queue or self._events < 0)
        return self._event_queue.pop(0) if self._event_queue else None

    def _pump(self, timeout, done):
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if not self._selector.get_map():
                return
            ready = self._selector.select(max(left, 0))
            for key, _ in ready:
                self._read(key.fd)
            if left <= 0:
                return

    def _read(self, fd):
        try:
            chunk = os.read(fd, 1 << 20)
        except BlockingIOError:
            return
        if not chunk:
            self._close_descriptor(fd)
        elif fd == self._data:
            self._buffers += self._buffer_stream.feed(chunk)
        else:
            self._event_queue += [_event_of(kind, param2, payload)
                                  for kind, _, _, param2, payload in self._event_messages.feed(chunk)]

    def _close_descriptor(self, fd):
        self._selector.unregister(fd)
        os.close(fd)
        if fd == self._data:
            self._data = -1
        else:
            self._events = -1

    # Commands

    def command(self, code, value):
        """Sends one 16-byte command record in one write; False when camtap has gone."""
        if self.process.stdin is None:
            return False
        try:
            os.write(self.process.stdin.fileno(), COMMAND.pack(code, value))
            return True
        except OSError:  # BrokenPipeError once camtap has gone
            return False

    def set_state(self, state):
        """PLAYING, READY or PAUSED."""
        return self.command(CMD_SET_STATE, state)

    def flow(self, run):
        """False stops the data messages, True lets them run again."""
        return self.command(CMD_FLOW_CONTROL, 1 if run else 0)

    def request_keyframe(self):
        """Asks for a keyframe now."""
        return self.command(CMD_REQUEST_KEYFRAME, 0)

    def set_bitrate(self, bits_per_second):
        """Another target bitrate now; 0 does nothing."""
        return self.command(CMD_SET_BITRATE, bits_per_second)

    def keyframe_marks(self, on):
        """While on, Buffer.keyframe says which buffers start a keyframe."""
        return self.command(CMD_KEYFRAME_MARKS, 1 if on else 0)

    def close_input(self):
        """Closes camtap's standard input, which ends it."""
        if self.process.stdin is not None:
            self.process.stdin.close()
            self.process.stdin = None

    # The end

    def wait(self, timeout):
        """camtap's return code (negative: the signal that ended it), or None when it
        is still running after `timeout` seconds. Its messages are read meanwhile, so
        a camtap writing into a full pipe can end."""
        deadline = time.monotonic() + timeout
        while self.process.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if self._selector.get_map():
                self._pump(min(left, 0.05), lambda: False)
            else:
                try:
                    self.process.wait(timeout=left)
                except subprocess.TimeoutExpired:
                    return None
        # What it wrote before it ended is still in the pipes; a descriptor some other
        # process inherited may stay open, so this has its own limit.
        drain_until = time.monotonic() + 5
        while self._selector.get_map() and time.monotonic() < drain_until:
            self._pump(0.05, lambda: False)
        return self.process.returncode

    def close(self):
        """Kills camtap if it still runs, and releases the descriptors."""
        self.close_input()
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self._events, self._data):
            if fd >= 0:
                self._close_descriptor(fd)
        self._selector.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _event_of(kind, param2, payload):
    text = payload.split(b"\0", 1)[0].decode("utf-8", "replace")
    if kind == EOS:
        return Event("eos", "")
    if kind == ERROR:
        return Event("error" if param2 else "warning", text)
    return Event("fatal", text)  # FATAL, and anything unexpected is reported as such


def codec_of(first_buffer):
    """The codec camtap chose, guessed from its first buffer (Theora opens with its
    identification header, H.264 with an Annex-B start code). With --stream-info the
    first buffer's `stream` says it instead."""
    if first_buffer.startswith(b"\x80theora"):
        return "theora"
    if first_buffer.startswith((b"\0\0\1", b"\0\0\0\1")):
        return "h264"
    return None


def _main():
    import argparse

    parser = argparse.ArgumentParser(description="Start camtap and print what it sends.")
    parser.add_argument("--camtap", default="camtap", help="the program (default: camtap in PATH)")
    parser.add_argument("-n", type=int, default=10, help="buffers to take (default 10)")
    parser.add_argument("options", nargs="*", help="camtap's options, after --")
    arguments = parser.parse_args()
    with Camtap(["--stream-info", *arguments.options], program=arguments.camtap) as c:
        for index in range(arguments.n):
            buffer = c.next_buffer(timeout=10)
            if buffer is None:
                break
            if buffer.stream is not None:
                framerate = "{}/{}".format(*buffer.stream.framerate)
                profile = f", {buffer.stream.profile} profile, level {buffer.stream.level}" if buffer.stream.profile else ""
                print(f"stream: {buffer.stream.codec} {buffer.stream.width}x{buffer.stream.height} at {framerate}{profile}")
            messages = "1 message" if buffer.messages == 1 else f"{buffer.messages} messages"
            print(f"buffer {index + 1}: {len(buffer.data)} bytes in {messages}, {buffer.start_ms}-{buffer.end_ms} ms")
        c.close_input()
        status = c.wait(timeout=10)
        while (event := c.next_event(timeout=0)) is not None:
            print(f"event: {event.kind} {event.text}".rstrip())
        print("camtap exit status:", status)
        return 0 if status == 0 else 1


if __name__ == "__main__":
    raise SystemExit(_main())
