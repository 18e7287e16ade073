#!/usr/bin/python3
"""The RTSP test server of the end-to-end cases, on GStreamer's RTSP server.

    /usr/bin/python3 tests/support/rtsp_server.py PORT FILE.mp4 FILE.ts

Needs Debian's interpreter (other Python builds have no "gi") and the packages
python3-gst-1.0, gir1.2-gst-rtsp-server-1.0 and gstreamer1.0-plugins-base,
-good and -bad (scripts/install-deps.sh). It listens on 127.0.0.1:PORT only,
prints "RTSP on rtsp://127.0.0.1:PORT/..." once it does, and exits 1 when it
cannot. Every client gets a pipeline of its own. Mounts:

  /a    the MP4's H.264 (payload type 96) and AAC (mpeg4-generic, 97);
        a seek lands on the key frame at or before its time.
  /ts   the MPEG-TS file as one MP2T stream (payload type 33), passed on as
        it is; the server cannot seek in it.
  /tss  the same MPEG-TS file, seekable: a PLAY from T goes on from the
        key frame at or before T, with the PAT and PMT sent again first; the
        packets are timed by the file's PCR.
  /live a live channel: a test picture (160x120, 25 fps, a key frame a
        second) and a tone, encoded to H.264 and AAC in real time from the
        PLAY on; it has no end and cannot seek.

Each PLAY request prints a line "PLAY <path> Range: <value>" ("(none)"
without a Range header) before the server handles it.
"""
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

TS_PACKET = 188
# One RTP payload of MP2T: 7 TS packets (1316 bytes).
PACKETS_PER_PAYLOAD = 7
PAYLOAD = TS_PACKET * PACKETS_PER_PAYLOAD
NULL_PACKET = b"\x47\x1f\xff\x10" + b"\xff" * (TS_PACKET - 4)
# A queue with the default limits fills during the preroll after a seek and
# holds the other branch of the demuxer: these never fill.
UNBOUNDED_QUEUE = "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0"


class TsIndex:
    """Where a 188-byte MPEG-TS file can be entered, and its clock."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if len(self.data) % TS_PACKET or self.data[:1] != b"\x47":
            raise ValueError(f"{path}: not a plain 188-byte MPEG-TS file")
        self.pcr = []    # (byte offset, seconds) of each PCR of the PCR stream
        self.keys = []   # (byte offset, PTS seconds) of each video key frame
        self.psi = []    # the PAT and PMT packets, sent again after a seek
        self._scan()
        if not self.pcr or not self.keys or not self.psi:
            raise ValueError(f"{path}: no PCR, key frame or program tables")
        self.first_pts = self.keys[0][1]
        self.duration = self.pcr[-1][1] - self.pcr[0][1]
        # Whole payloads only, padded with null packets.
        self.psi += [NULL_PACKET] * (-len(self.psi) % PACKETS_PER_PAYLOAD)

    def packets(self):
        for off in range(0, len(self.data), TS_PACKET):
            yield off, self.data[off:off + TS_PACKET]

    @staticmethod
    def pid(p):
        return (p[1] & 0x1F) << 8 | p[2]

    @staticmethod
    def payload_start(p):
        """Offset of the payload in packet p, or None when it has none."""
        control = p[3] >> 4 & 3
        start = 4 + (1 + p[4] if control & 2 else 0)
        return start if control & 1 and start < TS_PACKET else None

    @staticmethod
    def section(p):
        """The table section that starts in packet p (after its pointer field)."""
        start = TsIndex.payload_start(p)
        if start is None or not p[1] & 0x40:
            return b""
        return p[start + 1 + p[start]:]

    def _scan(self):
        pmt_pid = video_pid = pcr_pid = None
        for off, p in self.packets():
            pid = self.pid(p)
            if pid == 0 and pmt_pid is None:
                s = self.section(p)
                if len(s) >= 12:
                    pmt_pid = (s[10] & 0x1F) << 8 | s[11]
            elif pid == pmt_pid and video_pid is None:
                s = self.section(p)
                if len(s) < 12:
                    continue
                pcr_pid = (s[8] & 0x1F) << 8 | s[9]
                end = 3 + ((s[1] & 0x0F) << 8 | s[2]) - 4
                i = 12 + ((s[10] & 0x0F) << 8 | s[11])
                while i + 5 <= end:
                    # H.264 or HEVC
                    if s[i] in (0x1B, 0x24):
                        video_pid = (s[i + 1] & 0x1F) << 8 | s[i + 2]
                        break
                    i += 5 + ((s[i + 3] & 0x0F) << 8 | s[i + 4])
            if pid in (0, pmt_pid) and not self.keys:
                self.psi.append(p)
            has_adaptation = p[3] & 0x20 and p[4] > 0
            if pid == pcr_pid and has_adaptation and p[5] & 0x10:
                b = p[6:12]
                base = b[0] << 25 | b[1] << 17 | b[2] << 9 | b[3] << 1 | b[4] >> 7
                ext = (b[4] & 1) << 8 | b[5]
                self.pcr.append((off, (base * 300 + ext) / 27e6))
            if pid == video_pid and has_adaptation and p[5] & 0x40 and p[1] & 0x40:
                pts = self.pes_pts(p)
                if pts is not None:
                    self.keys.append((off, pts))

    def pes_pts(self, p):
        start = self.payload_start(p)
        if start is None:
            return None
        pes = p[start:]
        if len(pes) < 14 or pes[:3] != b"\x00\x00\x01" or not pes[7] & 0x80:
            return None
        t = pes[9:14]
        return ((t[0] >> 1 & 7) << 30 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1) / 90000.0

    def clock_at(self, off):
        """The PCR at byte offset off, interpolated between its samples."""
        lo, hi = 0, len(self.pcr) - 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.pcr[mid][0] <= off:
                lo = mid
            else:
                hi = mid
        (o1, t1), (o2, t2) = self.pcr[lo], self.pcr[hi]
        if off <= o1 or o2 == o1:
            return t1
        return t1 + (t2 - t1) * min(1.0, (off - o1) / (o2 - o1))

    def key_before(self, t):
        """Byte offset of the last key frame at or before t seconds of play."""
        off = self.keys[0][0]
        for key_off, pts in self.keys:
            if pts - self.first_pts > t + 1e-6:
                break
            off = key_off
        return off


class SeekableTsSource:
    """Feeds one client's appsrc from the index: whole RTP payloads, each
    timed by the PCR, from wherever the last seek put it."""

    BUFFERS_PER_PUSH = 8

    def __init__(self, index, appsrc):
        self.index = index
        self.lock = threading.Lock()
        self.offset = 0
        self.segment_start = 0.0
        self.clock_base = index.clock_at(0)
        self.resend_psi = False
        self.ended = False
        appsrc.set_property("duration", int(index.duration * Gst.SECOND))
        appsrc.connect("need-data", self.on_need_data)
        appsrc.connect("seek-data", self.on_seek_data)

    def on_seek_data(self, appsrc, position_ns):
        t = position_ns / Gst.SECOND
        with self.lock:
            self.offset = self.index.key_before(t)
            self.segment_start = t
            self.clock_base = self.index.clock_at(self.offset)
            self.resend_psi = self.offset > 0
            self.ended = False
        return True

    def buffer(self, data, clock):
        buf = Gst.Buffer.new_wrapped(data)
        buf.pts = buf.dts = int((self.segment_start + max(0.0, clock - self.clock_base)) * Gst.SECOND)
        return buf

    def on_need_data(self, appsrc, length):
        # The payloader keeps a part payload across a flush, stamped with the
        # time before the seek: every buffer is one whole payload.
        data = self.index.data
        with self.lock:
            if self.ended:
                return
            if self.offset >= len(data):
                self.ended = True
                appsrc.emit("end-of-stream")
                return
            buffers = Gst.BufferList.new()
            clock = self.index.clock_at(self.offset)
            if self.resend_psi:
                buffers.insert(-1, self.buffer(b"".join(self.index.psi), clock))
                self.resend_psi = False
            for _ in range(self.BUFFERS_PER_PUSH):
                if self.offset >= len(data):
                    break
                buffers.insert(-1, self.buffer(data[self.offset:self.offset + PAYLOAD],
                                               self.index.clock_at(self.offset)))
                self.offset += PAYLOAD
        appsrc.emit("push-buffer-list", buffers)


def factory(launch, on_configure=None):
    f = GstRtspServer.RTSPMediaFactory()
    f.set_launch(launch)
    f.set_shared(False)
    if on_configure:
        f.connect("media-configure", on_configure)
    return f


def log_play(_client, context):
    res, value = context.request.get_header(GstRtsp.RTSPHeaderField.RANGE, 0)
    path = context.uri.abspath if context.uri else "?"
    print(f"PLAY {path} Range: {value if res == GstRtsp.RTSPResult.OK else '(none)'}", flush=True)
    return GstRtsp.RTSPStatusCode.OK


def main(argv):
    if len(argv) != 4:
        sys.exit("usage: /usr/bin/python3 rtsp_server.py PORT FILE.mp4 FILE.ts")
    port, mp4, ts = argv[1:]
    Gst.init(None)
    index = TsIndex(ts)

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(port)
    mounts = server.get_mount_points()
    mounts.add_factory("/a", factory(
        f"( filesrc location={mp4} ! qtdemux name=demux "
        f"demux.video_0 ! {UNBOUNDED_QUEUE} ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 "
        f"demux.audio_0 ! {UNBOUNDED_QUEUE} ! aacparse ! rtpmp4gpay name=pay1 pt=97 )"))
    mounts.add_factory("/ts", factory(
        f"( filesrc location={ts} ! tsparse set-timestamps=true ! rtpmp2tpay name=pay0 pt=33 )"))

    mounts.add_factory("/live", factory(
        "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
        "openh264enc gop-size=25 ! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 "
        "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=1 ! voaacenc ! aacparse ! "
        "rtpmp4gpay name=pay1 pt=97 )"))

    def configure_tss(_factory, media):
        # Held by its signal handlers for the media's life.
        SeekableTsSource(index, media.get_element().get_by_name("src"))

    mounts.add_factory("/tss", factory(
        "( appsrc name=src format=time is-live=false stream-type=seekable max-bytes=200000 "
        'caps="video/mpegts,systemstream=(boolean)true,packetsize=(int)188" ! rtpmp2tpay name=pay0 pt=33 )',
        configure_tss))
    server.connect("client-connected", lambda _server, client: client.connect("pre-play-request", log_play))
    if server.attach(None) == 0:
        sys.exit(f"rtsp_server: cannot listen on 127.0.0.1:{port}")
    print(f"RTSP on rtsp://127.0.0.1:{port}/a /ts /tss /live "
          f"(TS: {len(index.keys)} key frames, {index.duration:.2f} s)", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main(sys.argv)
