# SPDX-License-Identifier: MIT
"""The Python client (client/python/camtap.py) against the real camtap on the
emulated camera, and its reassembly rule on hand-made bytes."""

import array
import fcntl
import os
import select
import shutil
import subprocess
import tempfile
import termios
import time
import unittest

import camtap

CAMTAP = os.environ["CAMTAP_BINARY"]
FAKECAM = os.environ["FAKECAM_PRELOAD"]


def start(args=(), **env):
    """camtap on the emulated camera, with no display for its replay."""
    environment = {"LD_PRELOAD": FAKECAM, "DISPLAY": None, "WAYLAND_DISPLAY": None, **env}
    return camtap.Camtap(args, program=CAMTAP, env=environment, stdout=subprocess.DEVNULL)


def data_message(payload, start_ms=0, end_ms=0):
    return camtap.HEADER.pack(camtap.DATA, 0, len(payload), start_ms, end_ms) + payload


class Reassembly(unittest.TestCase):
    def test_full_messages_continue_a_buffer_and_a_shorter_one_ends_it(self):
        full = bytes(range(256)) * 255 + bytes(range(255))  # 65,535 bytes
        cases = [
            ("one short message", [b"abc"], [b"abc"]),
            ("an empty message is an empty buffer", [b""], [b""]),
            ("two full and a short one", [full, full, b"x"], [full + full + b"x"]),
            ("a full one closed by an empty one", [full, b"", b"y"], [full, b"y"]),
        ]
        for name, payloads, expected in cases:
            with self.subTest(name):
                wire = b"".join(data_message(p, 40, 80) for p in payloads)
                stream = camtap.BufferStream()
                # Byte by byte at first: a header cut anywhere waits for its rest.
                got = [b for i in range(min(len(wire), 50)) for b in stream.feed(wire[i:i + 1])]
                got += stream.feed(wire[50:])
                self.assertEqual([b.data for b in got], expected)
                self.assertTrue(all(b.start_ms == 40 and b.end_ms == 80 for b in got))

    def test_other_kinds_of_message_on_descriptor_4_are_no_buffers(self):
        other = camtap.HEADER.pack(99, 0, 7, 0, 0) + b"codec=x"
        stream = camtap.BufferStream()
        got = stream.feed(data_message(b"a") + other + data_message(b"b"))
        self.assertEqual([b.data for b in got], [b"a", b"b"])

    def test_1080p_access_units_arrive_whole_and_in_the_cameras_order(self):
        dump = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, dump)
        with start(["-e", "-a", "-w", "1920", "-h", "1080", "-N", "30"],
                   FAKE_V4L2_FORMATS="H264:1920x1080=1/30", FAKE_V4L2_H264_LARGE="1",
                   FAKE_V4L2_DUMP_DIR=dump) as c:
            buffers = [c.next_buffer(timeout=30) for _ in range(20)]
            c.close_input()
            self.assertEqual(c.wait(timeout=10), 0)
        self.assertNotIn(None, buffers)
        loop = []
        for index in range(64):
            with open(f"{dump}/H264-1920x1080-{index:05d}.h264", "rb") as f:
                loop.append(f.read())
        at = 0
        for buffer in buffers:
            # One of the camera's access units, whole; a frame it dropped may be missing.
            self.assertIn(buffer.data, loop[at:], f"{len(buffer.data)} bytes in {buffer.messages} messages")
            at = loop.index(buffer.data, at) + 1
            self.assertEqual(buffer.messages, len(buffer.data) // camtap.MAX_PAYLOAD + 1)
        self.assertTrue(any(len(b.data) > camtap.MAX_PAYLOAD for b in buffers), "no key frame spans messages")
        self.assertEqual(camtap.codec_of(buffers[0].data), "h264")


class StreamDescription(unittest.TestCase):
    def test_the_first_buffer_comes_with_the_streams_description(self):
        cases = [
            ("Theora", ["-w", "352", "-h", "288", "-N", "30"], "YUYV:352x288=1/30",
             camtap.StreamInfo("theora", 352, 288, (30, 1), encoder="theoraenc")),
            ("VP8", ["--codec", "vp8", "--bitrate", "500k", "-w", "352", "-h", "288", "-N", "30"], "YUYV:352x288=1/30",
             camtap.StreamInfo("vp8", 352, 288, (30, 1), encoder="vp8enc", bitrate=500000, gop=30)),
            ("the camera's H.264", ["-e", "-a", "-w", "352", "-h", "288", "-N", "30"], "H264:352x288=1/30",
             camtap.StreamInfo("h264", 352, 288, (30, 1), encoder="camera")),
        ]
        for name, args, formats, expected in cases:
            with self.subTest(name), start(["--stream-info", *args], FAKE_V4L2_FORMATS=formats) as c:
                buffers = [c.next_buffer(timeout=20) for _ in range(5)]
                c.close_input()
                self.assertEqual(c.wait(timeout=10), 0)
                self.assertNotIn(None, buffers)
                info = buffers[0].stream
                self.assertIsNotNone(info, "no description before the first buffer")
                self.assertEqual(info[:4], expected[:4])
                self.assertEqual((info.encoder, info.bitrate, info.gop), expected[6:])
                self.assertEqual(bool(info.profile), expected.codec != "theora")
                self.assertEqual([b.stream for b in buffers[1:]], [None] * 4)

    def test_a_description_without_a_codec_reads_as_none(self):
        self.assertIsNone(camtap.parse_stream_info(b"width=640\n\0"))
        self.assertEqual(camtap.parse_stream_info(b"codec=theora\nwidth=352\nheight=288\nframerate=15/1\nnew=1\n\0"),
                         camtap.StreamInfo("theora", 352, 288, (15, 1)))

    def test_frame_facts_go_with_the_buffer_they_precede(self):
        facts = camtap.FRAME_INFO_V1.pack(1, 1, 41, 5_000_000, 1_700_000_000_000_000, 1, 2, 3, 4) + b"later"
        wire = camtap.HEADER.pack(camtap.FRAME_INFO, 0, len(facts), 40, 80) + facts
        got = camtap.BufferStream().feed(wire + data_message(b"a", 40, 80) + data_message(b"b"))
        self.assertEqual(got[0].frame, camtap.FrameInfo(41, 5_000_000, 1_700_000_000_000_000, True, False,
                                                        1, 2, 3, 4))
        self.assertIsNone(got[1].frame)
        self.assertIsNone(camtap.parse_frame_info(facts[:47]))
        self.assertIsNone(camtap.parse_frame_info(b"\0" + facts[1:]))

    def test_frame_facts_follow_the_cameras_frames_and_tell_a_corrupt_one(self):
        with start(["--frame-info", "-e", "-a", "-w", "352", "-h", "288", "-N", "30"],
                   FAKE_V4L2_FORMATS="H264:352x288=1/30", FAKE_V4L2_QUIRKS="error=10") as c:
            buffers = [c.next_buffer(timeout=20) for _ in range(25)]
            c.close_input()
            self.assertEqual(c.wait(timeout=10), 0)
        self.assertNotIn(None, buffers)
        frames = [b.frame for b in buffers]
        self.assertNotIn(None, frames)
        self.assertTrue(frames[0].keyframe)
        for before, after in zip(frames, frames[1:]):
            self.assertGreater(after.capture_us, before.capture_us)
            lost = after.lost_camera + after.lost_corrupt + after.lost_flow + after.lost_encoder
            self.assertEqual(after.sequence - before.sequence - 1, lost)
        self.assertGreaterEqual(sum(f.lost_corrupt for f in frames[1:]), 2, "frames 9 and 19 were corrupt")
        self.assertLess(abs(frames[-1].wallclock_us - time.time() * 1e6), 10e6)


class CameraControls(unittest.TestCase):
    def test_the_list_comes_first_and_again_after_a_set(self):
        with start(["--controls"], FAKE_V4L2_WEBCAM_CONTROLS="1") as c:
            first = c.next_buffer(timeout=20)
            self.assertIsNotNone(first)
            controls = {control.name: control for control in first.controls}
            self.assertEqual(controls["brightness"][3:8], (0, 255, 1, 128, 128))
            self.assertIn((1, "50 Hz"), controls["power_line_frequency"].menu)
            self.assertTrue(controls["white_balance_temperature"].inactive)
            self.assertTrue(c.set_control(controls["gain"].id, 30))
            for _ in range(100):
                b = c.next_buffer(timeout=20)
                self.assertIsNotNone(b, "no list after the set")
                if b.controls is not None:
                    break
            self.assertEqual({control.name: control.value for control in b.controls}["gain"], 30)
            c.close_input()
            self.assertEqual(c.wait(timeout=10), 0)

    def test_a_list_that_does_not_read_is_none(self):
        self.assertIsNone(camtap.parse_controls(b"id=0x00980900\n\0"))
        self.assertIsNone(camtap.parse_controls(b"control=gain\nminimum=low\n\0"))
        self.assertEqual(camtap.parse_controls(b"control=gain\nid=0x00980913\nnew=1\n\0")[0].id, 0x00980913)
        flagged = camtap.parse_controls(b"control=gain\nflags=read-only,unread\ncontrol=hue\n\0")
        self.assertEqual([(c.inactive, c.read_only, c.unread) for c in flagged],
                         [(False, True, True), (False, False, False)])
        self.assertEqual(camtap.set_control_value(0x00980900, -5), 0x00980900FFFFFFFB)


# The sanitized builds run camtap slower: how long to wait for what must come.
TIME_SCALE = max(1, int(os.environ.get("CAMTAP_TEST_TIME_SCALE", "1")))


def input_read(pid, timeout):
    """Waits until process `pid` has read all that waits on its standard input (a pipe),
    asking through /proc how much is left; False when something is still unread."""
    fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        deadline = time.monotonic() + timeout
        while True:
            waiting = array.array("i", [0])
            fcntl.ioctl(fd, termios.FIONREAD, waiting)
            if waiting[0] == 0:
                return True
            if time.monotonic() >= deadline:
                return False
            select.select([], [], [], 0.005)
    finally:
        os.close(fd)


class Commands(unittest.TestCase):
    def goes_quiet(self, c, stop, on_the_way):
        """`stop` twice: the second changes nothing, and camtap carries out one command
        before it reads the next, so once it has read the second the first has taken
        effect. What had arrived by then was on its way; then at most `on_the_way` more
        buffers come, and then nothing for a second."""
        self.assertTrue(stop(c) and stop(c))
        self.assertTrue(input_read(c.pid, 20 * TIME_SCALE), "camtap did not read the commands")
        while c.next_buffer(timeout=0) is not None:
            pass
        for _ in range(on_the_way + 1):
            if c.next_buffer(timeout=1) is None:
                return True
        return False

    def test_stopped_data_runs_again(self):
        # A flow stop holds every buffer whose write has not begun: only the one being
        # written comes. A change of state lets out, besides, what the sink had queued
        # while the flow ran (at most 2, its limit then).
        cases = [
            ("flow control", lambda c: c.flow(False), lambda c: c.flow(True), 1),
            ("set state", lambda c: c.set_state(camtap.READY), lambda c: c.set_state(camtap.PLAYING), 1 + 2),
        ]
        for name, stop, run, on_the_way in cases:
            with self.subTest(name), start() as c:
                self.assertIsNotNone(c.next_buffer(timeout=20), "no first buffer")
                self.assertTrue(self.goes_quiet(c, stop, on_the_way), "data kept coming")
                self.assertTrue(run(c))
                self.assertIsNotNone(c.next_buffer(timeout=20), "no buffer after running again")
                c.close_input()
                self.assertEqual(c.wait(timeout=10), 0)


class Ending(unittest.TestCase):
    def test_end_of_stream_after_the_buffer_limit(self):
        with start(["-b", "5"]) as c:
            event = c.next_event(timeout=20)
            self.assertEqual(event, camtap.Event("eos", ""))
            buffers = []
            while (buffer := c.next_buffer(timeout=0)) is not None:
                buffers.append(buffer)
            c.close_input()
            self.assertEqual(c.wait(timeout=10), 0)
        self.assertEqual(len(buffers), 3 + 5, "Theora's three header packets, then the five pictures")
        self.assertEqual(camtap.codec_of(buffers[0].data), "theora")
        self.assertEqual([(b.start_ms, b.end_ms) for b in buffers[:3]], [(0, 0)] * 3)

    def test_exit_statuses(self):
        cases = [
            ("a camera call fails", [], {"FAKE_V4L2_FAIL": "VIDIOC_QUERYCAP=EIO"},
             camtap.Event("fatal", "VIDIOC_QUERYCAP error 5, Input/output error\n"), 1),
            ("an unknown option", ["--no-such-option"], {}, None, 255),
        ]
        for name, args, env, last_event, status in cases:
            with self.subTest(name), start(args, **env) as c:
                # camtap ends by itself here, with standard input still open.
                self.assertEqual(c.wait(timeout=20), status)
                events = []
                while (event := c.next_event(timeout=0)) is not None:
                    events.append(event)
                self.assertEqual(events[-1] if events else None, last_event)

    def test_an_unplugged_camera_is_a_failure_whatever_the_status(self):
        gone = "camera /dev/video0 is gone (unplugged?)"
        cases = [
            ("v4l2src", ["-e"], {}, 0, f"the capture ended with an error: {gone}"),
            ("the camera's own H.264", ["-e", "-a", "-w", "640", "-h", "480", "-N", "30"],
             {"FAKE_V4L2_FORMATS": "H264:640x480=1/30"}, 1,
             f"camtap exited with status 1: VIDIOC_DQBUF error 19, No such device: {gone}"),
        ]
        for name, args, env, status, failure in cases:
            with self.subTest(name), start(args, FAKE_V4L2_FAIL="VIDIOC_DQBUF=ENODEV@20", **env) as c:
                event = c.next_event(timeout=20)
                self.assertIn(event.kind if event else None, ("error", "fatal"))
                c.close_input()
                self.assertEqual(c.wait(timeout=20), status)
                self.assertEqual(c.failure(), failure)

    def test_a_missing_program_is_an_error_at_once_and_leaves_nothing_open(self):
        before = sorted(os.listdir("/proc/self/fd"))
        with self.assertRaises(FileNotFoundError):
            camtap.Camtap(program="/nonexistent/camtap")
        self.assertEqual(sorted(os.listdir("/proc/self/fd")), before)

    def test_a_missing_device_is_said_in_plain_words(self):
        with start(["-i", "/dev/nonexistent-camera"]) as c:
            self.assertEqual(c.wait(timeout=20), 255)
            self.assertEqual(c.failure(), "no camera at /dev/nonexistent-camera: the path does not "
                                          "exist (camtap ended with status 255)")

    def test_the_with_block_ends_camtap_cleanly(self):
        """Leaving the block closes camtap's input: it ends with status 0 (its -o file
        whole), not by SIGKILL."""
        out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, out)
        with start(["-o", f"{out}/out.ogv"]) as c:
            buffers = []
            for buffer in c.buffers(timeout=20):
                buffers.append(buffer)
                if len(buffers) == 5:
                    break
        self.assertEqual(len(buffers), 5)
        self.assertEqual(c.returncode, 0)
        self.assertGreater(os.path.getsize(f"{out}/out.ogv"), 0)

    def test_iterating_takes_every_buffer_until_camtap_ends(self):
        with start(["-b", "4"]) as c:
            buffers = list(c)
            self.assertEqual(c.wait(timeout=10), 0)
        self.assertEqual(len(buffers), 3 + 4, "Theora's three header packets, then the four pictures")


if __name__ == "__main__":
    unittest.main()
