#!/usr/bin/env python3
"""Benchmark of the engine (through kxplay) against the framework's own
decoder and the players Debian ships, on generated media.

Measures, as medians over several runs:
  - CPU seconds and peak RSS to play 10 s in real time (engine with I420
    overlays, engine with the default RV32 overlays, mpv, ffplay);
  - CPU seconds per second of media of `ffmpeg -threads N ... -f null -`
    over the same span (the decode floor);
  - start-up: prepare to the first picture shown and to the first audio
    written, local and over loopback HTTP and HLS (engine, mpv);
  - seek: from the seek call to the first picture of the new position,
    keyframe and accurate (engine, mpv), in the bench's file while it is
    still being read, in a short file read to its end before the seek, and
    over HTTP from nginx on loopback (byte ranges); in an MPEG-TS with 2 s
    groups of pictures, from the file and over HTTP, and the bytes such a
    seek reads over HTTP against the timestamp search alone;
  - A/V sync: the offset between a beep reaching the audio sink and its
    flash being shown, after the first second (engine);
  - live start: a player joining a channel whose sender already runs (MPEG-TS
    over UDP and over RTP, an endless MPEG-TS over HTTP at its own rate, RTMP
    through nginx's RTMP module, a live HLS playlist with a sliding window):
    start to the first picture, and the A/V difference 3 s after it (engine,
    mpv, each on a sender started afresh, joining at the same points of a
    group of pictures).

Prints a table with ratios engine / peer and writes it as CSV.
"""
import argparse
import csv
import datetime
import http.server
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PLAY_S = 10
CPUS = os.cpu_count() or 1

# name -> (file, ffmpeg arguments after -y)
MEDIA = {
    "h264_1080p30": ("bench_h264_1080p30_aac_30s.mp4",
                     "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                     "-t 30 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k "
                     "-movflags +faststart -shortest"),
    # Short enough to be read to its end (well inside the 15 MiB buffer)
    # before the seek.
    "h264_1080p30_buffered": ("bench_h264_1080p30_aac_20s.mp4",
                              "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
                              "sine=frequency=440:sample_rate=48000 -t 20 -c:v libx264 -preset veryfast -g 60 "
                              "-pix_fmt yuv420p -c:a aac -b:a 128k -movflags +faststart -shortest"),
    "hevc_720p30": ("bench_hevc_720p30_aac_30s.mp4",
                    "-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-t 30 -c:v libx265 -preset veryfast -x265-params log-level=error -g 60 -pix_fmt yuv420p "
                    "-c:a aac -b:a 128k -tag:v hvc1 -movflags +faststart -shortest"),
    "mpegts_1080p30": ("bench_h264_1080p30_aac_30s.ts",
                       "-f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                       "-t 30 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k "
                       "-shortest -f mpegts"),
    "hls_720p30": ("hls/index.m3u8",
                   "-f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                   "-t 30 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "
                   "-f hls -hls_time 2 -hls_playlist_type vod -hls_segment_filename hls/seg_%03d.ts"),
    # A channel as a head end sends it: 1 s groups of pictures, looped.
    "live_720p25": ("bench_live_720p25_gop1s_30s.ts",
                    "-f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 "
                    "-t 30 -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
                    "-c:a aac -b:a 128k -shortest -f mpegts"),
    # A 1 kHz beep of 50 ms once a second and a white picture on the same
    # frame, black otherwise; PCM so no codec delay hides in the offset.
    "sync": ("bench_sync_640x360_10s.mkv",
             "-f lavfi -i color=c=black:size=640x360:rate=30 "
             "-f lavfi -i aevalsrc='if(lt(mod(t\\,1)\\,0.05)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d=10 "
             "-vf drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t\\,1)\\,0.03)' "
             "-t 10 -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p -c:a pcm_s16le"),
}


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def make_media(out_dir):
    os.makedirs(os.path.join(out_dir, "hls"), exist_ok=True)
    for name, (path, args) in MEDIA.items():
        full = os.path.join(out_dir, path)
        stamp = full + ".args"
        if os.path.exists(full) and os.path.exists(stamp) and open(stamp).read() == args:
            continue
        log(f"bench: making {path}")
        subprocess.run(f"ffmpeg -nostdin -hide_banner -loglevel error -y {args} {path}", shell=True, check=True,
                       cwd=out_dir)
        with open(stamp, "w") as f:
            f.write(args)


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Serves files with single byte ranges, quietly."""

    def log_message(self, *a):
        pass

    def send_head(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return None
        size = os.path.getsize(path)
        start, end = 0, size - 1
        m = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        f = open(path, "rb")
        if m:
            start = int(m.group(1))
            end = int(m.group(2)) if m.group(2) else size - 1
            if start >= size:
                f.close()
                self.send_error(416)
                return None
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        else:
            self.send_response(200)
        ctype = "application/vnd.apple.mpegurl" if path.endswith(".m3u8") else self.guess_type(path)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        f.seek(start)
        self._remaining = end - start + 1
        return f

    def copyfile(self, source, outputfile):
        left = getattr(self, "_remaining", None)
        while left is None or left > 0:
            chunk = source.read(65536 if left is None else min(65536, left))
            if not chunk:
                break
            outputfile.write(chunk)
            if left is not None:
                left -= len(chunk)


class QuietServer(http.server.ThreadingHTTPServer):
    """A player that stops or seeks closes its connection mid-body: not an
    error worth a traceback."""

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            super().handle_error(request, client_address)


def serve(directory):
    handler = lambda *a, **k: RangeHandler(*a, directory=directory, **k)  # noqa: E731
    server = QuietServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


class Nginx:
    """nginx serving a folder on a free loopback port (byte ranges are its
    own), in the foreground, for the run of the benchmark."""

    def __init__(self, root):
        self.root = os.path.abspath(root)  # nginx takes a relative root from its prefix
        self.proc = None
        self.start()

    def start(self):
        root = self.root
        self.work = tempfile.mkdtemp(prefix="kxbench-nginx-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = os.path.join(self.work, "nginx.conf")
        w = self.work
        with open(conf, "w") as f:
            f.write(f"daemon off;\nmaster_process off;\nworker_processes 1;\npid {w}/nginx.pid;\n"
                    f"error_log {w}/error.log;\nevents {{ worker_connections 64; }}\nhttp {{\n"
                    f"  access_log off;\n  client_body_temp_path {w}/body;\n  proxy_temp_path {w}/proxy;\n"
                    f"  fastcgi_temp_path {w}/fastcgi;\n  uwsgi_temp_path {w}/uwsgi;\n  scgi_temp_path {w}/scgi;\n"
                    f"  server {{ listen 127.0.0.1:{self.port}; root {root}; }}\n}}\n")
        # Its own session: an interrupted benchmark does not leave it behind
        # (see main's finally), and a terminal's ^C reaches only the bench.
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-p", w, "-e", f"{w}/error.log", "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start: " + open(f"{w}/error.log").read())
                time.sleep(0.05)
        self.base = f"http://127.0.0.1:{self.port}"

    def url(self, name):
        """The URL of a file; starts nginx again when it has gone."""
        if self.proc.poll() is not None:
            log(f"bench: nginx ended ({self.proc.returncode}), starting it again")
            self.start()
        return f"{self.base}/{name}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def timed(cmd, env=None, timeout=120):
    """Runs cmd under /usr/bin/time; (cpu seconds, peak RSS in MiB, stdout)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as t:
        full = ["/usr/bin/time", "-f", "%U %S %M", "-o", t.name] + cmd
        p = subprocess.run(full, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout,
                           text=True)
        fields = open(t.name).read().split()[-3:]
    user, system, rss_kb = float(fields[0]), float(fields[1]), int(fields[2])
    return user + system, rss_kb / 1024.0, p.stdout


def dummy_env():
    env = dict(os.environ)
    env["SDL_VIDEODRIVER"] = "dummy"
    env["SDL_AUDIODRIVER"] = "dummy"
    return env


def players(kxplay):
    """Playback commands for PLAY_S seconds of a source."""
    return {
        "engine_i420": lambda src: ([kxplay, "--no-status", "--stop-after", str(PLAY_S), "--convert-overlays",
                                     "--player", "overlay-format=fcc-i420", src], None),
        "engine_rv32": lambda src: ([kxplay, "--no-status", "--stop-after", str(PLAY_S), "--convert-overlays", src],
                                    None),
        "mpv": lambda src: (["mpv", "--no-config", "--vo=null", "--ao=null", f"--length={PLAY_S}", "--really-quiet",
                             src], None),
        "ffplay": lambda src: (["ffplay", "-hide_banner", "-loglevel", "error", "-autoexit", "-t", str(PLAY_S), src],
                               dummy_env()),
    }


def kxplay_events(cmd, timeout=60, stderr_lines=None):
    """The JSON events of a kxplay run; its stderr lines go to stderr_lines
    when given (else nowhere)."""
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE if stderr_lines is not None else
                       subprocess.DEVNULL, timeout=timeout, text=True, errors="replace")
    if stderr_lines is not None:
        stderr_lines.extend(p.stderr.splitlines())
    events = []
    for line in p.stdout.splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            pass
    return events


def first_t(events, name, after=-1):
    for e in events:
        if e.get("event") == name and e["t_ms"] > after:
            return e["t_ms"]
    return None


def mpv_log(args, actions=(), timeout=60):
    """Runs mpv with timestamped verbose logs; actions are (delay s, IPC
    command) pairs. Returns [(t s, line)]."""
    sock = tempfile.mktemp(suffix=".mpv")
    cmd = ["mpv", "--no-config", "--vo=null", "--ao=null", "-v", "--msg-time", f"--input-ipc-server={sock}"] + args
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
    reader.start()
    start = time.monotonic()
    for delay, command in actions:
        time.sleep(max(0, delay - (time.monotonic() - start)))
        for _ in range(50):
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(sock)
                s.sendall((json.dumps({"command": command}) + "\n").encode())
                s.recv(256)
                s.close()
                break
            except OSError:
                time.sleep(0.05)
    return mpv_end(p, reader, sock, lines, timeout)


def mpv_end(p, reader, sock, lines, timeout):
    """Waits for mpv to end (killed after timeout), removes its IPC socket
    and returns its log lines as [(t s, text)]."""
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    reader.join(timeout=5)
    try:
        os.unlink(sock)
    except OSError:
        pass
    return stamped(lines)


def stamped(lines):
    """mpv's --msg-time lines as [(t s, text)]."""
    out = []
    for line in lines:
        m = re.match(r"\[\s*([\d.]+)\]\s*(.*)", line)
        if m:
            out.append((float(m.group(1)), m.group(2)))
    return out


def mpv_first(log_lines, needle, after=-1.0):
    for t, text in log_lines:
        if t > after and needle in text:
            return t
    return None


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, metric, media, engine, peers, target=""):
        self.rows.append({"metric": metric, "media": media, "engine": engine, **peers, "target": target})

    def print_and_save(self, path, header):
        cols = ["metric", "media", "engine", "mpv", "ffplay", "floor", "engine/mpv", "engine/floor", "target"]

        def fmt(v):
            if v is None or v == "":
                return "-"
            return f"{v:.3f}" if isinstance(v, float) else str(v)

        for r in self.rows:
            e = r.get("engine")
            for peer, col in (("mpv", "engine/mpv"), ("floor", "engine/floor")):
                p = r.get(peer)
                r[col] = e / p if isinstance(e, float) and isinstance(p, float) and p > 0 else None
        widths = [max(len(c), *(len(fmt(r.get(c))) for r in self.rows)) for c in cols]
        lines = [header, "| " + " | ".join(c.ljust(w) for c, w in zip(cols, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        for r in self.rows:
            lines.append("| " + " | ".join(fmt(r.get(c)).ljust(w) for c, w in zip(cols, widths)) + " |")
        print("\n".join(lines))
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=cols, extrasaction="ignore")
            w.writeheader()
            for r in self.rows:
                w.writerow({c: ("" if r.get(c) is None else r.get(c)) for c in cols})


def bench_playback(table, kxplay, sources, runs):
    cmds = players(kxplay)
    for media, src in sources.items():
        results = {}
        for name, make in cmds.items():
            cpu, rss = [], []
            for _ in range(runs):
                cmd, env = make(src)
                c, r, _ = timed(cmd, env)
                cpu.append(c)
                rss.append(r)
            results[name] = (med(cpu), med(rss))
            log(f"bench: play {media} {name}: cpu {results[name][0]:.2f} s, rss {results[name][1]:.0f} MiB")
        floor = []
        if not src.startswith("http"):
            for _ in range(runs):
                c, _, _ = timed(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", str(CPUS),
                                 "-t", str(PLAY_S), "-i", src, "-f", "null", "-"])
                floor.append(c)
        floor_cpu = med(floor)
        for variant in ("engine_i420", "engine_rv32"):
            label = "I420" if variant == "engine_i420" else "RV32"
            table.add(f"play CPU s/media s ({label})", media, results[variant][0] / PLAY_S,
                      {"mpv": results["mpv"][0] / PLAY_S, "ffplay": results["ffplay"][0] / PLAY_S,
                       "floor": floor_cpu / PLAY_S if floor_cpu is not None else None},
                      "<=1.15 floor, <=1.0 mpv")
        table.add("peak RSS MiB (I420)", media, results["engine_i420"][1],
                  {"mpv": results["mpv"][1], "ffplay": results["ffplay"][1]}, "<=1.0 mpv")


def bench_startup(table, kxplay, sources, runs):
    for media, src in sources.items():
        pic, aud, mpic, maud = [], [], [], []
        for _ in range(runs):
            ev = kxplay_events([kxplay, "--json", "--stop-after", "1", src])
            pic.append(first_t(ev, "first_picture"))
            aud.append(first_t(ev, "audio_rendering_start"))
            lg = mpv_log(["--length=1", src])
            opened = mpv_first(lg, "Opening")
            shown = mpv_first(lg, "first video frame after restart shown")
            ao = mpv_first(lg, "starting AO")
            mpic.append((shown - opened) * 1000 if opened is not None and shown is not None else None)
            maud.append((ao - opened) * 1000 if opened is not None and ao is not None else None)
        fl = lambda v: float(v) if v is not None else None  # noqa: E731
        table.add("start to first picture ms", media, fl(med(pic)), {"mpv": fl(med(mpic))}, "<=0.8 mpv")
        table.add("start to first audio ms", media, fl(med(aud)), {"mpv": fl(med(maud))}, "")


SEEK_GOALS = {"keyframe": "<=0.8 mpv", "accurate": "<=0.8 mpv"}
# An MPEG-TS or MPEG-PS seek reads packets back from where the timestamp
# search lands, for the key frame to start from.
TS_SEEK_GOALS = {"keyframe": "<=1.25 mpv", "accurate": "<=1.5 mpv"}


def mpv_landing(log_lines, after):
    """Where mpv's playback restarted after a seek (s of the clip)."""
    for t, text in log_lines:
        m = re.search(r"playback restart complete @ (-?[\d.]+)", text)
        if t > after and m:
            return float(m.group(1))
    return None


def bench_seek(table, kxplay, cases, runs):
    """cases: (media label, source or a function giving it, seconds of
    playback before the seek, target s, goals by kind, and optionally mpv's
    extra arguments). The engine and mpv take turns, run by run; the log
    says where mpv's playback restarted (its exact seek lands past its
    target where it begins decoding after the target's key frame). Kinds
    without a goal are not run."""
    for media, source, after, target, goals, *rest in cases:
        mpv_args = rest[0] if rest else []
        for kind, accurate, mpv_flag in (("keyframe", False, "absolute+keyframes"),
                                         ("accurate", True, "absolute+exact")):
            if kind not in goals:
                continue
            eng, peer = [], []
            for _ in range(runs):
                src = source() if callable(source) else source
                cmd = [kxplay, "--json", "--seek-at", f"{after}:{target}", "--stop-after", str(after + 2)]
                if accurate:
                    cmd.append("--accurate-seek")
                ev = kxplay_events(cmd + [src])
                asked = first_t(ev, "seek_request")
                shown = first_t(ev, "video_seek_rendering_start", asked if asked is not None else -1)
                eng.append(float(shown - asked) if asked is not None and shown is not None else None)
                # mpv's --length counts from the start: end after the target.
                lg = mpv_log([*mpv_args, f"--end={target + 2}", src],
                             actions=[(float(after), ["seek", target, mpv_flag])])
                queued = mpv_first(lg, "queuing seek")
                first = mpv_first(lg, "first video frame after restart shown", queued if queued is not None else 1e9)
                peer.append((first - queued) * 1000 if queued is not None and first is not None else None)
                landed = mpv_landing(lg, queued if queued is not None else 1e9)
                log(f"bench: seek {media} {kind}: engine {eng[-1]} ms, mpv {peer[-1]} ms (mpv restarts at {landed} s)")
            table.add(f"seek to first picture ms ({kind})", media, med(eng), {"mpv": med(peer)}, goals[kind])


SEEK_BYTES = re.compile(r"seek to -?\d+ ms: (\d+) bytes read")


def engine_seek_bytes(kxplay, src, after, target, extra=()):
    """Bytes the engine's seek to target s, after s of playback, read from
    the network (the engine's log line for it)."""
    lines = []
    kxplay_events([kxplay, "--json", "-v", *extra, "--seek-at", f"{after}:{target}", "--stop-after", str(after + 1),
                   src], stderr_lines=lines)
    for line in lines:
        m = SEEK_BYTES.search(line)
        if m:
            return float(m.group(1))
    return None


def bench_seek_bytes(table, kxplay, media, source, file, after, target, gop_s, runs):
    """The bytes a keyframe seek reads over HTTP (an accurate one seeks the
    same way), against the timestamp search alone ("seek2any": the seek lands
    on the packet the search finds, as MPEG-TS seeks did before they looked
    for the key frame): floor. The goal allows two groups of pictures more,
    at the file's mean rate."""
    seek, search = [], []
    for _ in range(runs):
        seek.append(engine_seek_bytes(kxplay, source(), after, target))
        search.append(engine_seek_bytes(kxplay, source(), after, target, ("--format", "seek2any=1")))
        log(f"bench: seek bytes {media}: engine {seek[-1]}, search alone {search[-1]}")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file],
                           stdout=subprocess.PIPE, text=True)
    duration = float(probe.stdout.strip() or 0)
    two_gops = int(os.path.getsize(file) * 2 * gop_s / duration) if duration > 0 else 0
    table.add("seek bytes read (keyframe)", media, med(seek), {"floor": med(search)},
              f"<=floor+2 GOPs ({two_gops} B)")


def bench_sync(table, kxplay, src, runs):
    offsets = []
    for _ in range(runs):
        ev = kxplay_events([kxplay, "--json", "--sync-probe", src])
        prepared = first_t(ev, "first_picture") or 0
        beeps = [e["t_ms"] for e in ev if e.get("event") == "beep"]
        flashes = [e["t_ms"] for e in ev if e.get("event") == "flash"]
        for b in beeps:
            if b < prepared + 1000 or not flashes:
                continue
            f = min(flashes, key=lambda x: abs(x - b))
            if abs(f - b) < 500:
                offsets.append(float(f - b))
    if offsets:
        table.add("A/V offset ms, median |flash-beep|", "sync", statistics.median(abs(o) for o in offsets), {},
                  "<=10")
        table.add("A/V offset ms, worst |flash-beep|", "sync", max(abs(o) for o in offsets), {}, "<=40")
        table.add("A/V offset ms, median signed (video late +)", "sync", statistics.median(offsets), {}, "")
    else:
        table.add("A/V offset ms", "sync", None, {}, "no beep/flash pairs seen")


LIVE_AV_AFTER_S = 3
# The group of pictures of the "live_720p25" clip.
LIVE_GOP_S = 1.0
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A sender or server in a session of its own, ended with the bench."""

    def __init__(self, cmd, **kw):
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True, **kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def ffmpeg_sender(clip, *out):
    return Process(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
                    "-c", "copy", *out])


class EndlessTs:
    """An endless MPEG-TS channel over HTTP: the file looped at its own bit
    rate, with no length. A connection joins where the channel is now, as
    it does at a head end, so each join lands elsewhere in a group of
    pictures."""

    PACKET = 188

    def __init__(self, clip, seconds):
        self.data = open(clip, "rb").read()
        self.rate = len(self.data) / seconds
        self.began = time.monotonic()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "video/mp2t")
                self.end_headers()
                now = time.monotonic()
                off = int((now - outer.began) * outer.rate) % len(outer.data) // outer.PACKET * outer.PACKET
                sent = 0
                chunk = 7 * outer.PACKET
                try:
                    while True:
                        due = now + sent / outer.rate
                        delay = due - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
                        if off >= len(outer.data):
                            off = 0
                        piece = outer.data[off:off + chunk]
                        self.wfile.write(piece)
                        off += len(piece)
                        sent += len(piece)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.server = QuietServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/live.ts"

    def stop(self):
        self.server.shutdown()


class RtmpServer:
    """nginx with Debian's RTMP module on a free loopback port."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="kxbench-rtmp-")
        self.port = free_port()
        w = self.work
        conf = os.path.join(w, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"load_module {RTMP_MODULE};\ndaemon off;\nmaster_process off;\nworker_processes 1;\n"
                    f"pid {w}/nginx.pid;\nerror_log {w}/error.log;\nevents {{ worker_connections 64; }}\n"
                    f"rtmp {{ server {{ listen 127.0.0.1:{self.port}; application live {{ live on; }} }} }}\n")
        self.proc = Process(["/usr/sbin/nginx", "-p", w, "-e", f"{w}/error.log", "-c", conf])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.proc.stop()


def mpv_live(url, after_s, timeout=30):
    """Joins url with mpv; (ms from its open to the first picture shown, the
    A/V difference in ms after_s later, read through its IPC)."""
    sock = tempfile.mktemp(suffix=".mpv")
    cmd = ["mpv", "--no-config", "--vo=null", "--ao=null", "-v", "--msg-time", f"--input-ipc-server={sock}", url]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    shown = threading.Event()

    def read():
        for line in p.stdout:
            lines.append(line)
            if "first video frame after restart shown" in line:
                shown.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    avsync = None
    if shown.wait(timeout):
        time.sleep(after_s)
        try:
            s = socket.socket(socket.AF_UNIX)
            s.settimeout(5)
            s.connect(sock)
            s.sendall((json.dumps({"command": ["get_property", "avsync"]}) + "\n").encode())
            reply = json.loads(s.recv(4096).decode().splitlines()[0])
            if reply.get("error") == "success" and reply.get("data") is not None:
                avsync = float(reply["data"]) * 1000
            s.sendall((json.dumps({"command": ["quit"]}) + "\n").encode())
            s.close()
        except (OSError, ValueError, IndexError):
            pass
    log_lines = mpv_end(p, reader, sock, lines, 10)
    opened = mpv_first(log_lines, "Opening")
    first = mpv_first(log_lines, "first video frame after restart shown")
    start = (first - opened) * 1000 if opened is not None and first is not None else None
    return start, avsync


def engine_live(kxplay, url, after_s):
    """Joins url with the engine; (ms from prepare to the first picture, the
    A/V difference in ms of the first status after_s later)."""
    ev = kxplay_events([kxplay, "--json", "--status-interval", "250", "--stop-after", str(after_s + 4), url])
    first = first_t(ev, "first_picture")
    if first is None:
        return None, None
    later = [e for e in ev if e.get("event") == "status" and e["t_ms"] >= first + after_s * 1000]
    return float(first), (later[0]["av_diff_ms"] if later else None)


def bench_live(table, kxplay, clip, runs):
    """Each join gets a sender started afresh and run for a while first, so
    it stays inside the clip's first pass (a looped sender's timestamps jump
    where the clip starts again, which some servers and players take seconds
    to get over). The time a join waits for the next picture that starts a
    group depends on where in the group it lands: run i joins at 4 s plus i
    of runs parts of a group, and the engine and mpv join at the same ones."""
    seconds = 30
    hls_dir = tempfile.mkdtemp(prefix="kxbench-hls-")
    hls_server, hls_base = serve(hls_dir)
    rtmp = RtmpServer() if os.path.exists(RTMP_MODULE) else None
    cases = []
    udp_port, rtp_port = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM) & ~1
    cases.append(("MPEG-TS over UDP", lambda: ffmpeg_sender(clip, "-f", "mpegts", f"udp://127.0.0.1:{udp_port}?pkt_size=1316"),
                  f"udp://127.0.0.1:{udp_port}"))
    cases.append(("MPEG-TS over RTP", lambda: ffmpeg_sender(clip, "-f", "rtp_mpegts", f"rtp://127.0.0.1:{rtp_port}"),
                  f"rtp://127.0.0.1:{rtp_port}"))
    http_ts = {}

    def endless():
        http_ts["s"] = EndlessTs(clip, seconds)
        return http_ts["s"]

    cases.append(("endless MPEG-TS over HTTP", endless, lambda: http_ts["s"].url))
    if rtmp:
        rtmp_url = f"rtmp://127.0.0.1:{rtmp.port}/live/channel"
        cases.append(("RTMP (nginx)", lambda: ffmpeg_sender(clip, "-bsf:a", "aac_adtstoasc", "-f", "flv", rtmp_url),
                      rtmp_url))
    else:
        log(f"bench: no {RTMP_MODULE}: no RTMP row")
    cases.append(("HLS live (sliding window)",
                  lambda: ffmpeg_sender(clip, "-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_flags",
                                        "delete_segments", os.path.join(hls_dir, "live.m3u8")),
                  f"{hls_base}/live.m3u8"))
    try:
        for media, start_sender, url in cases:
            eng_start, eng_av, mpv_start, mpv_av = [], [], [], []
            for i in range(runs):
                # The sender runs before anyone joins; HLS needs its first
                # segments written.
                warm_s = 4 + LIVE_GOP_S * i / runs
                for join, starts, avs in ((lambda src: engine_live(kxplay, src, LIVE_AV_AFTER_S), eng_start, eng_av),
                                          (lambda src: mpv_live(src, LIVE_AV_AFTER_S), mpv_start, mpv_av)):
                    sender = start_sender()
                    try:
                        time.sleep(warm_s)
                        s, av = join(url() if callable(url) else url)
                        starts.append(s)
                        avs.append(abs(av) if av is not None else None)
                    finally:
                        sender.stop()
                log(f"bench: live {media}, join {warm_s:.1f} s in: engine {eng_start[-1]} ms a-v {eng_av[-1]}, "
                    f"mpv {mpv_start[-1]} ms a-v {mpv_av[-1]}")
            table.add("live start to first picture ms", media, med(eng_start), {"mpv": med(mpv_start)},
                      "<=1.0 mpv (aim 0.8)")
            table.add(f"live |A/V| ms {LIVE_AV_AFTER_S} s after it", media, med(eng_av), {"mpv": med(mpv_av)}, "<=40")
    finally:
        hls_server.shutdown()
        if rtmp:
            rtmp.stop()


def run_parts(a, table, runs, media_dir, path, play_sources, startup_sources):
    """The parts of the benchmark that --only asks for, into table."""
    if a.only in (None, "play"):
        bench_playback(table, a.kxplay, play_sources, runs)
    if a.only in (None, "startup"):
        bench_startup(table, a.kxplay, startup_sources, runs)
    if a.only in (None, "seek"):
        nginx = Nginx(media_dir)
        try:
            ts_url = lambda: nginx.url(MEDIA["mpegts_1080p30"][0])  # noqa: E731
            seek_cases = [("h264_1080p30", path("h264_1080p30"), 2, 15.5, SEEK_GOALS),
                          ("h264_1080p30_buffered (read to its end)", path("h264_1080p30_buffered"), 4, 12.5,
                           SEEK_GOALS),
                          ("h264_1080p30 http (nginx)", lambda: nginx.url(MEDIA["h264_1080p30"][0]), 2, 15.5,
                           SEEK_GOALS),
                          ("mpegts_1080p30 (2 s GOP)", path("mpegts_1080p30"), 2, 15.5, TS_SEEK_GOALS),
                          # mpv's own exact seek in it begins decoding at
                          # the key frame after the target and shows that:
                          # from one group further back it decodes the
                          # pictures up to the target, as the engine does.
                          ("mpegts_1080p30 (2 s GOP), mpv from 2 s back", path("mpegts_1080p30"), 2, 15.5,
                           {"accurate": ""}, ["--hr-seek-demuxer-offset=2"]),
                          ("mpegts_1080p30 http (nginx)", ts_url, 2, 15.5, TS_SEEK_GOALS)]
            if a.quick:
                seek_cases = seek_cases[:1]
            bench_seek(table, a.kxplay, seek_cases, runs)
            if not a.quick:
                bench_seek_bytes(table, a.kxplay, "mpegts_1080p30 http (nginx)", ts_url, path("mpegts_1080p30"),
                                 2, 15.5, 2, runs)
        finally:
            nginx.stop()
    if a.only in (None, "sync"):
        bench_sync(table, a.kxplay, path("sync"), runs)
    if a.only in (None, "live"):
        bench_live(table, a.kxplay, path("live_720p25"), runs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--kxplay", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help="one run each, H.264 only")
    ap.add_argument("--only", choices=["play", "startup", "seek", "sync", "live"], help="one part of the benchmark")
    a = ap.parse_args()
    runs = 1 if a.quick else max(1, a.runs)
    media_dir = os.path.join(a.out, "media")
    os.makedirs(media_dir, exist_ok=True)
    make_media(media_dir)
    server, base = serve(media_dir)
    path = lambda name: os.path.join(media_dir, MEDIA[name][0])  # noqa: E731
    play_sources = {"h264_1080p30": path("h264_1080p30")}
    if not a.quick:
        play_sources.update({"hevc_720p30": path("hevc_720p30"), "mpegts_1080p30": path("mpegts_1080p30"),
                             "hls_720p30 (loopback)": f"{base}/{MEDIA['hls_720p30'][0]}"})
    startup_sources = {"h264_1080p30 local": path("h264_1080p30"),
                       "h264_1080p30 http": f"{base}/{MEDIA['h264_1080p30'][0]}",
                       "hls_720p30 http": f"{base}/{MEDIA['hls_720p30'][0]}"}

    table = Table()
    try:
        run_parts(a, table, runs, media_dir, path, play_sources, startup_sources)
    finally:
        server.shutdown()

    stamp = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    csv_path = os.path.join(a.out, "bench-" + datetime.datetime.utcnow().strftime("%Y%m%d-%H%M%S") + ".csv")
    header = (f"kxplay benchmark, {stamp}, {CPUS} CPUs, medians of {runs} run(s); "
              f"floor = ffmpeg -threads {CPUS} -f null over the same {PLAY_S} s")
    table.print_and_save(csv_path, header)
    log(f"bench: CSV in {csv_path}")


if __name__ == "__main__":
    main()
