# SPDX-License-Identifier: MIT
"""A parent for camtap in plain Python (standard library only).

camtap writes its messages on descriptors 3 (events) and 4 (data) and reads 16-byte
commands on standard input. Python's subprocess closes every descriptor above 2 in
the child unless told otherwise, and camtap fills a missing 3 or 4 with /dev/null, so
a parent that forgets this sees nothing at all instead of an error. This module
starts camtap the right way, with os.posix_spawn and its file actions (the pipes'
write ends placed on 3 and 4): no Python code runs in the child, so it is safe in a
program with threads.

    with camtap.Camtap(["-e"]) as c:
        for buffer in c.buffers(timeout=10):  # capture starts by itself
            ...
            if enough: break
        c.close_input()                      # the way to end camtap
        status = c.wait(timeout=10)

Leaving the `with` block ends camtap as close() does: standard input closed, then
SIGTERM, then SIGKILL, each after a bounded wait, so its -o file is whole.

Threads: a Camtap object is not thread-safe; use it from one thread at a time.
Errors: the constructor raises OSError when camtap cannot be started (nothing is left
open then); the other calls return None or False, and failure() says why camtap ended.

Run as a script, it starts camtap and prints what arrives:
    python3 camtap.py [--camtap PROGRAM] [-n BUFFERS] [-- CAMTAP_OPTION...]
"""

from __future__ import annotations

import os
import selectors
import signal
import struct
import time
import fcntl
import subprocess
from typing import Callable, Iterator, Mapping, NamedTuple, Optional, Sequence

EVENTS_FD = 3
DATA_FD = 4

EOS = 5
DATA = 6
ERROR = 7
FATAL = 12
STREAM_INFO = 32  # descriptor 4, with --stream-info only
FRAME_INFO = 33  # descriptor 4, with --frame-info only
CONTROLS = 34  # descriptor 4, with --controls only

CMD_SET_STATE = 3
CMD_FLOW_CONTROL = 13
CMD_REQUEST_KEYFRAME = 14
CMD_SET_BITRATE = 15
CMD_KEYFRAME_MARKS = 16
CMD_SET_CONTROL = 17

PAUSED = 1
PLAYING = 3
READY = 4

# type, reserved, payload length, param1, param2: machine byte order, no padding.
HEADER = struct.Struct("=BBHQQ")
# 5 ignored bytes, the code, 2 ignored bytes, the value.
COMMAND = struct.Struct("=5xB2xQ")
MAX_PAYLOAD = 0xFFFF

assert HEADER.size == 20 and COMMAND.size == 16


def ends_buffer(payload_length: int) -> bool:
    """A data message of MAX_PAYLOAD bytes is continued by the next one; a shorter
    one (possibly empty) ends the buffer."""
    return payload_length < MAX_PAYLOAD


class StreamInfo(NamedTuple):
    """camtap's description of its stream (--stream-info)."""

    codec: str  # "h264", "vp8", "vp9", "av1" or "theora"
    width: int
    height: int
    framerate: tuple[int, int]  # (numerator, denominator); (0, 1) when not fixed
    profile: str = ""  # H.264 only; empty when unknown
    level: str = ""  # H.264 only; empty when unknown
    encoder: str = ""  # the factory that encodes, "camera" for the camera's own; empty when unknown
    bitrate: int = 0  # bits per second; 0 where camtap does not set it
    gop: int = 0  # frames; 0 where camtap does not set it


def parse_stream_info(payload: bytes) -> Optional[StreamInfo]:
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
                          (int(numerator), int(denominator)), fields.get("profile", ""), fields.get("level", ""),
                          fields.get("encoder", ""), int(fields.get("bitrate", 0)), int(fields.get("gop", 0)))
    except (KeyError, ValueError):
        return None


class Control(NamedTuple):
    """One of the camera's controls, as --controls lists them."""

    name: str  # as v4l2-ctl writes it: "brightness", "power_line_frequency"
    id: int
    type: str  # "int", "bool", "menu", "intmenu", "button", "int64", "bitmask"
    minimum: int
    maximum: int
    step: int
    default: int
    value: int
    menu: tuple[tuple[int, str], ...] = ()  # the items, (index, name)
    inactive: bool = False
    read_only: bool = False
    unread: bool = False  # not reported by the camera: the value camtap last set, else the default


def parse_controls(payload: bytes) -> Optional[list[Control]]:
    """The Controls of a CONTROLS payload (a block of `key=value` lines per control,
    opened by `control=NAME`, then a NUL), or None when a number does not read or a key
    comes before any control; unknown keys are ignored."""
    blocks: list[dict] = []
    numbers = {"minimum", "maximum", "step", "default", "value"}
    try:
        for line in payload.split(b"\0", 1)[0].decode("utf-8", "replace").splitlines():
            key, equals, value = line.partition("=")
            if not equals:
                continue
            if key == "control":
                blocks.append({"name": value, "menu": []})
            elif not blocks:
                return None
            elif key == "id":
                if not value.startswith("0x"):
                    return None
                blocks[-1]["id"] = int(value, 16)
            elif key in numbers:
                blocks[-1][key] = int(value)
            elif key == "type":
                blocks[-1]["type"] = value
            elif key == "menu":
                index, colon, name = value.partition(":")
                if not colon:
                    return None
                blocks[-1]["menu"].append((int(index), name))
            elif key == "flags":
                blocks[-1]["inactive"] = "inactive" in value.split(",")
                blocks[-1]["read_only"] = "read-only" in value.split(",")
                blocks[-1]["unread"] = "unread" in value.split(",")
    except ValueError:
        return None
    return [Control(b["name"], b.get("id", 0), b.get("type", ""), b.get("minimum", 0), b.get("maximum", 0),
                    b.get("step", 0), b.get("default", 0), b.get("value", 0), tuple(b["menu"]),
                    b.get("inactive", False), b.get("read_only", False), b.get("unread", False)) for b in blocks]


def set_control_value(control_id: int, value: int) -> int:
    """The value of a set-control command: the id in the high 32 bits, the value as a
    signed 32-bit number in the low 32."""
    return (control_id << 32) | (value & 0xFFFFFFFF)


class FrameInfo(NamedTuple):
    """camtap's facts of a buffer's frame (--frame-info)."""

    sequence: int  # the camera's number of the frame; a gap is frames lost
    capture_us: int  # when it was taken, µs on CLOCK_MONOTONIC
    wallclock_us: int  # the same moment, µs since the Unix epoch on CLOCK_REALTIME
    keyframe: bool  # the buffer starts a keyframe
    header: bool  # a codec header (Theora's), no frame: sequence and times are 0
    # Frames lost since the buffer before, by cause.
    lost_camera: int  # skipped by the camera
    lost_corrupt: int  # corrupt, dropped by camtap
    lost_flow: int  # while the flow was stopped
    lost_encoder: int  # by the encoder or rate element


# Version 1 of the payload, little-endian: version, flags, 6 zero bytes, sequence,
# capture time, wall-clock time, then the four loss counts. Later versions append.
FRAME_INFO_V1 = struct.Struct("<BB6xQQqIIII")
assert FRAME_INFO_V1.size == 48


def parse_frame_info(payload: bytes) -> Optional[FrameInfo]:
    """A FrameInfo from a FRAME_INFO payload, or None when it is too short or its
    version is 0."""
    if len(payload) < FRAME_INFO_V1.size or payload[0] == 0:
        return None
    (_, flags, sequence, capture_us, wallclock_us, lost_camera, lost_corrupt, lost_flow,
     lost_encoder) = FRAME_INFO_V1.unpack_from(payload)
    return FrameInfo(sequence, capture_us, wallclock_us, bool(flags & 1), bool(flags & 2), lost_camera,
                     lost_corrupt, lost_flow, lost_encoder)


class Buffer(NamedTuple):
    start_ms: int  # 0 when unknown
    end_ms: int  # 0 when unknown
    data: bytes
    messages: int  # how many data messages carried it
    keyframe: bool = False  # marked as a keyframe (only while marks are on)
    # With --stream-info: the description that came just before this buffer (before
    # the first one, and whenever it changed); None on the others.
    stream: Optional[StreamInfo] = None
    # With --controls: the camera's controls as listed just before this buffer (before
    # the first one, and after each change); None on the others.
    controls: Optional[list[Control]] = None
    # With --frame-info: the facts of this buffer's frame; None without it.
    frame: Optional[FrameInfo] = None


class Event(NamedTuple):
    kind: str  # "eos", "error", "warning" or "fatal"
    text: str  # without the NUL; empty for end of stream


class MessageStream:
    """Bytes of one descriptor, as they arrive, cut into whole messages."""

    def __init__(self) -> None:
        self._pending = bytearray()

    def feed(self, chunk: bytes) -> list[tuple[int, int, int, int, bytes]]:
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

    def __init__(self) -> None:
        self._messages = MessageStream()
        self._partial: Optional[Buffer] = None  # a Buffer whose continuation has not come yet
        self._described: Optional[StreamInfo] = None  # a description waiting for the next buffer
        self._listed: Optional[list[Control]] = None  # a control list waiting for the next buffer
        self._frame: Optional[FrameInfo] = None  # the next buffer's frame facts

    def feed(self, chunk: bytes) -> list[Buffer]:
        """The buffers that `chunk` completes."""
        buffers = []
        for kind, reserved, start_ms, end_ms, payload in self._messages.feed(chunk):
            if kind == STREAM_INFO:
                self._described = parse_stream_info(payload)
                continue
            if kind == CONTROLS:
                self._listed = parse_controls(payload)
                continue
            if kind == FRAME_INFO:
                self._frame = parse_frame_info(payload)
                continue
            if kind != DATA:
                # Other kinds of message on descriptor 4 are no buffers: skipped until
                # this client knows them.
                continue
            if self._partial is None:
                self._partial = Buffer(start_ms, end_ms, bytearray(), 0, reserved == 1, self._described,
                                       self._listed, self._frame)
                self._described = None
                self._listed = None
                self._frame = None
            self._partial.data.extend(payload)
            self._partial = self._partial._replace(messages=self._partial.messages + 1)
            if ends_buffer(len(payload)):
                buffers.append(self._partial._replace(data=bytes(self._partial.data)))
                self._partial = None
        return buffers


# How long close() gives camtap to end by itself once its standard input is closed
# (it ends within a second of that), and then after SIGTERM, before SIGKILL; seconds.
END_AFTER_INPUT_CLOSED = 5.0
END_AFTER_SIGTERM = 2.0


class Camtap:
    """camtap as a child process: its buffers and events as values, and its commands.

    `args` are camtap's options; `env` adds to (or, with None values, takes from)
    this process's environment. `stdout` and `stderr` are where camtap's console goes:
    None for this process's own, or an open file or descriptor (subprocess.DEVNULL
    for none)."""

    def __init__(self, args: Sequence[str] = (), program: str = "camtap",
                 env: Optional[Mapping[str, Optional[str]]] = None,
                 stdout=None, stderr=None) -> None:
        self._device = _device_of(args)
        environment = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        opened: list[int] = []
        try:
            input_read, input_write = _pipe(opened)
            events_read, events_write = _pipe(opened)
            data_read, data_write = _pipe(opened)
            actions = [(os.POSIX_SPAWN_DUP2, input_read, 0),
                       (os.POSIX_SPAWN_DUP2, events_write, EVENTS_FD),
                       (os.POSIX_SPAWN_DUP2, data_write, DATA_FD)]
            for target, where in ((1, stdout), (2, stderr)):
                fd = _descriptor_of(where, opened)
                if fd is not None:
                    actions.append((os.POSIX_SPAWN_DUP2, fd, target))
            # Placing one pipe on 3 could overwrite another that has that number
            # here; copies above 4 cannot be overwritten (close-on-exec, so only the
            # placed copies reach camtap).
            actions = [(kind, _lifted(fd, opened), target) for kind, fd, target in actions]
            self.pid = _spawn(program, [program, *args], environment, actions)
        except BaseException:
            for fd in opened:
                os.close(fd)
            raise
        for fd in opened:
            if fd not in (input_write, events_read, data_read):
                os.close(fd)
        self.returncode: Optional[int] = None
        self._input: Optional[int] = input_write
        self._events = events_read
        self._data = data_read
        self._event_messages = MessageStream()
        self._buffer_stream = BufferStream()
        self._selector = selectors.DefaultSelector()
        for fd in (events_read, data_read):
            os.set_blocking(fd, False)
            self._selector.register(fd, selectors.EVENT_READ)
        self._buffers: list[Buffer] = []
        self._event_queue: list[Event] = []
        self._ending_error: Optional[str] = None  # the error that ended the capture

    # Reading

    def next_buffer(self, timeout: float) -> Optional[Buffer]:
        """The next whole buffer from descriptor 4, or None when `timeout` seconds
        pass or camtap closed the descriptor first. Timeout 0 takes only what has
        already arrived."""
        self._pump(timeout, lambda: bool(self._buffers) or self._data < 0)
        return self._buffers.pop(0) if self._buffers else None

    def buffers(self, timeout: float) -> Iterator[Buffer]:
        """The buffers as they come, until none came for `timeout` seconds or camtap
        closed descriptor 4."""
        while (buffer := self.next_buffer(timeout)) is not None:
            yield buffer

    def __iter__(self) -> Iterator[Buffer]:
        """The buffers until camtap closes descriptor 4 (it ends)."""
        while True:
            self._pump(3600, lambda: bool(self._buffers) or self._data < 0)
            if not self._buffers:
                return
            yield self._buffers.pop(0)

    def next_event(self, timeout: float) -> Optional[Event]:
        """The next message from descriptor 3 as an Event, or None likewise."""
        self._pump(timeout, lambda: bool(self._event_queue) or self._events < 0)
        return self._event_queue.pop(0) if self._event_queue else None

    def _pump(self, timeout: float, done: Callable[[], bool]) -> None:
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

    def _read(self, fd: int) -> None:
        try:
            chunk = os.read(fd, 1 << 20)
        except BlockingIOError:
            return
        if not chunk:
            self._close_descriptor(fd)
        elif fd == self._data:
            self._buffers += self._buffer_stream.feed(chunk)
        else:
            events = [_event_of(kind, param2, payload)
                      for kind, _, _, param2, payload in self._event_messages.feed(chunk)]
            for event in events:
                if event.kind in ("error", "fatal"):
                    self._ending_error = event.text.split("\n", 1)[0]
            self._event_queue += events

    def _close_descriptor(self, fd: int) -> None:
        self._selector.unregister(fd)
        os.close(fd)
        if fd == self._data:
            self._data = -1
        else:
            self._events = -1

    # Commands

    def command(self, code: int, value: int) -> bool:
        """Sends one 16-byte command record in one write; False when camtap has gone."""
        if self._input is None:
            return False
        try:
            os.write(self._input, COMMAND.pack(code, value))
            return True
        except OSError:  # BrokenPipeError once camtap has gone
            return False

    def set_state(self, state: int) -> bool:
        """PLAYING, READY or PAUSED."""
        return self.command(CMD_SET_STATE, state)

    def flow(self, run: bool) -> bool:
        """False stops the data messages, True lets them run again."""
        return self.command(CMD_FLOW_CONTROL, 1 if run else 0)

    def request_keyframe(self) -> bool:
        """Asks for a keyframe now."""
        return self.command(CMD_REQUEST_KEYFRAME, 0)

    def set_bitrate(self, bits_per_second: int) -> bool:
        """Another target bitrate now; 0 does nothing."""
        return self.command(CMD_SET_BITRATE, bits_per_second)

    def set_control(self, control_id: int, value: int) -> bool:
        """A camera control (by its Control.id) to a new value (signed 32 bits)."""
        return self.command(CMD_SET_CONTROL, set_control_value(control_id, value))

    def keyframe_marks(self, on: bool) -> bool:
        """While on, Buffer.keyframe says which buffers start a keyframe."""
        return self.command(CMD_KEYFRAME_MARKS, 1 if on else 0)

    def close_input(self) -> None:
        """Closes camtap's standard input, which ends it."""
        if self._input is not None:
            os.close(self._input)
            self._input = None

    # The end

    def poll(self) -> Optional[int]:
        """The return code once camtap has ended (negative: the signal that ended
        it), None while it runs."""
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout: float) -> Optional[int]:
        """camtap's return code (negative: the signal that ended it), or None when it
        is still running after `timeout` seconds. Its messages are read meanwhile, so
        a camtap writing into a full pipe can end."""
        deadline = time.monotonic() + timeout
        while self.poll() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if self._selector.get_map():
                self._pump(min(left, 0.05), lambda: False)
            else:
                time.sleep(min(left, 0.02))  # nothing to read: look at it again shortly
        # What it wrote before it ended is still in the pipes; a descriptor some other
        # process inherited may stay open, so this has its own limit.
        drain_until = time.monotonic() + 5
        while self._selector.get_map() and time.monotonic() < drain_until:
            self._pump(0.05, lambda: False)
        return self.returncode

    def failure(self) -> Optional[str]:
        """Why camtap ended, in plain words, once it ended other than with status 0 or
        after an error ended the capture (camtap then ends with status 0: the error is on
        descriptor 3); None while it runs or after a clean end. camtap ends with status
        255 and no text when the device path does not exist: this says so."""
        code = self.poll()
        if code is None:
            return None
        if code == 0:
            return None if self._ending_error is None else f"the capture ended with an error: {self._ending_error}"
        if code == 255:
            # camtap's one silent refusal: the device path does not exist.
            if not os.path.exists(self._device):
                return f"no camera at {self._device}: the path does not exist (camtap ended with status 255)"
            return ("camtap refused to start (status 255): an option it does not take or a "
                    "GStreamer element missing; its standard error says which")
        if code < 0:
            return f"camtap was killed by signal {-code} ({signal.Signals(-code).name})"
        said = "" if self._ending_error is None else f": {self._ending_error}"
        return f"camtap exited with status {code}{said}"

    def close(self) -> None:
        """Ends camtap if it still runs (standard input closed, then SIGTERM after
        END_AFTER_INPUT_CLOSED seconds, then SIGKILL after END_AFTER_SIGTERM more),
        and releases the descriptors."""
        self.close_input()
        if self.poll() is None and self.wait(END_AFTER_INPUT_CLOSED) is None:
            os.kill(self.pid, signal.SIGTERM)
            if self.wait(END_AFTER_SIGTERM) is None:
                os.kill(self.pid, signal.SIGKILL)
                _, status = os.waitpid(self.pid, 0)
                self.returncode = os.waitstatus_to_exitcode(status)
        for fd in (self._events, self._data):
            if fd >= 0:
                self._close_descriptor(fd)
        self._selector.close()

    def __enter__(self) -> "Camtap":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _pipe(opened: list[int]) -> tuple[int, int]:
    read_end, write_end = os.pipe()
    opened += [read_end, write_end]
    return read_end, write_end


def _lifted(fd: int, opened: list[int]) -> int:
    copy = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, DATA_FD + 1)
    opened.append(copy)
    return copy


def _descriptor_of(where, opened: list[int]) -> Optional[int]:
    """A console destination as a descriptor: None keeps this process's own."""
    if where is None:
        return None
    if where == subprocess.DEVNULL:
        fd = os.open(os.devnull, os.O_RDWR | os.O_CLOEXEC)
        opened.append(fd)
        return fd
    return where if isinstance(where, int) else where.fileno()


def _spawn(program: str, argv: list[str], environment: dict[str, str], actions) -> int:
    spawn = os.posix_spawn if "/" in program else os.posix_spawnp
    # Python ignores SIGPIPE; camtap gets it back at its default, and no blocked signal.
    return spawn(program, argv, environment, file_actions=actions,
                 setsigmask=(), setsigdef=(signal.SIGPIPE,))


def _device_of(args: Sequence[str]) -> str:
    """The camera camtap is given: the last -i or --input_device, else its default."""
    device = "/dev/video0"
    args = list(args)
    for index, arg in enumerate(args):
        if arg in ("-i", "--input_device") and index + 1 < len(args):
            device = args[index + 1]
        elif arg.startswith("--input_device="):
            device = arg.split("=", 1)[1]
        elif arg.startswith("-i") and len(arg) > 2 and not arg.startswith("--"):
            device = arg[2:]
    return device


def _event_of(kind: int, param2: int, payload: bytes) -> Event:
    text = payload.split(b"\0", 1)[0].decode("utf-8", "replace")
    if kind == EOS:
        return Event("eos", "")
    if kind == ERROR:
        return Event("error" if param2 else "warning", text)
    return Event("fatal", text)  # FATAL, and anything unexpected is reported as such


def codec_of(first_buffer: bytes) -> Optional[str]:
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
