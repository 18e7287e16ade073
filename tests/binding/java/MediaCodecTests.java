import android.media.AudioTrack;
import android.media.MediaCodec;
import android.media.MediaFormat;
import android.os.Build;
import android.view.Surface;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import varnu.zuq.media.tremaplayer.ZuqMediaPlayer;

/**
 * The MediaCodec decoder node driven from Java through the natives, with the
 * MediaCodec stand-in as the device's codec. Arguments: the test JNI
 * library, the media folder, the case. Every wait is bounded.
 */
public final class MediaCodecTests {
    static final int PLAYER = 4;
    static final int PREPARED = 1, COMPLETED = 2, SEEK_COMPLETE = 4, SET_VIDEO_SIZE = 5, ERROR = 100, INFO = 200;
    static final int INFO_VIDEO_RENDERING_START = 3, INFO_ROTATION_CHANGED = 10001, INFO_ACCURATE_SEEK_COMPLETE = 10100;
    static final int MEDIA_ERROR_UNKNOWN = -10000;
    static final int PROP_VIDEO_DECODER = 20003;
    static final int WINDOW_FORMAT_RGBX_8888 = 2;
    static final long WAIT_MS = 20000;
    static final long HOLD_MS = 1000;
    static final long ACCURATE_SEEK_TIMEOUT_MAX_MS = 5000;  // the option's range ends there
    static final String CODEC = "OMX.kx.video.decoder";
    static String mediaDir;
    static boolean sync;

    public static void main(String[] args) throws Exception {
        Class.forName("varnu.zuq.media.tremaplayer.ZuqMediaPlayer");  // loads the libraries
        KxTestNative.load(args[0]);
        mediaDir = args[1];
        KxTestNative.captureLog(true);
        String c = args[2];
        sync = c.endsWith("-sync");
        switch (sync ? c.substring(0, c.length() - 5) : c) {
        case "choice": choice(); break;
        case "choice-api15": choiceApi15(); break;
        case "accounting": accounting(); break;
        case "seek": accurateSeek(); break;
        case "seekend": seekPastAStreamsEnd(); break;
        case "input": input(); break;
        case "reorder": reorder(); break;
        case "rotation": rotation(); break;
        case "resize": resize(); break;
        case "surface": surface(); break;
        case "twostep": twoStep(); break;
        case "broken": broken(); break;
        case "failures": failures(); break;
        case "unready": unreadyPacket(); break;
        case "names": names(); break;
        case "storms": storms(); break;
        default: Check.fail("unknown case " + c);
        }
        Check.exit();
    }

    static String media(String name) { return new File(mediaDir, name).getAbsolutePath(); }

    static void reset() {
        MediaCodec.clearControls();
        MediaCodec.registerName(CODEC);
        MediaCodec.setPartialInputs(true);
        ZuqMediaPlayer.setSelectCodecAnswer(CODEC, false);
        ZuqMediaPlayer.takeEvents();
        KxTestNative.takeLog();
    }

    static Surface newSurface() {
        return new Surface(KxTestNative.createWindow(320, 240, WINDOW_FORMAT_RGBX_8888));
    }

    /** A player with the options (name, String or Long value, ...), the Surface (may be null) and the file, preparing. */
    static ZuqMediaPlayer open(String file, Surface surface, Object... options) {
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        if (sync)
            p._setOption(PLAYER, "mediacodec-sync", 1L);
        for (int i = 0; i < options.length; i += 2) {
            if (options[i + 1] instanceof String)
                p._setOption(PLAYER, (String) options[i], (String) options[i + 1]);
            else
                p._setOption(PLAYER, (String) options[i], ((Number) options[i + 1]).longValue());
        }
        if (surface != null)
            p._setVideoSurface(surface);
        p._setDataSource(media(file), null, null);
        p._prepareAsync();
        return p;
    }

    /** The first of p's events that matches, null when none came in time; every event taken goes to seen. */
    static ZuqMediaPlayer.Event awaitPlayerEvent(ZuqMediaPlayer p, List<ZuqMediaPlayer.Event> seen,
                                                 java.util.function.Predicate<ZuqMediaPlayer.Event> match)
        throws InterruptedException {
        for (ZuqMediaPlayer.Event e : seen)
            if (match.test(e))
                return e;
        final ZuqMediaPlayer.Event[] found = {null};
        Check.within(WAIT_MS, () -> {
            for (ZuqMediaPlayer.Event e : p.takePlayerEvents()) {
                seen.add(e);
                if (found[0] == null && match.test(e))
                    found[0] = e;
            }
            return found[0] != null;
        });
        return found[0];
    }

    /** The event that ended the playback (COMPLETED or ERROR), null when none came in time. */
    static ZuqMediaPlayer.Event awaitEnd(ZuqMediaPlayer p, List<ZuqMediaPlayer.Event> seen) throws InterruptedException {
        return awaitPlayerEvent(p, seen, e -> e.what == COMPLETED || e.what == ERROR);
    }

    static ZuqMediaPlayer.Event awaitEnd(ZuqMediaPlayer p) throws InterruptedException {
        return awaitEnd(p, new ArrayList<>());
    }

    static long count(List<ZuqMediaPlayer.Event> events, int what, int arg1) {
        return events.stream().filter(e -> e.what == what && (arg1 == Integer.MIN_VALUE || e.arg1 == arg1)).count();
    }

    static int countLog(String[] log, String prefix) {
        int n = 0;
        for (String l : log)
            if (l.startsWith(prefix))
                n++;
        return n;
    }

    static int countNativeLog(String text) {
        int n = 0;
        for (String l : KxTestNative.takeLog())
            if (l.contains(text))
                n++;
        return n;
    }

    static byte[] bytes(ByteBuffer b) {
        if (b == null)
            return null;
        ByteBuffer d = b.duplicate();
        d.rewind();
        byte[] out = new byte[d.remaining()];
        d.get(out);
        return out;
    }

    static String hex(byte[] b, int n) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < Math.min(n, b.length); i++)
            s.append(String.format("%02x", b[i] & 0xff));
        return s.toString();
    }

    /** The NAL types after each 00 00 00 01 of an Annex B buffer, HEVC or H.264. */
    static List<Integer> nalTypes(byte[] b, boolean hevc) {
        List<Integer> types = new ArrayList<>();
        for (int i = 0; i + 4 < b.length; i++)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1)
                types.add(hevc ? (b[i + 4] >> 1) & 0x3f : b[i + 4] & 0x1f);
        return types;
    }

    // ---- codec choice ----

    static final class Row {
        final String file, option, mime;
        final int profile, width, height;
        final String csd;  // "none", a hex prefix, or "hevc" for VPS, SPS, PPS
        Row(String file, String option, String mime, int profile, int width, int height, String csd) {
            this.file = file; this.option = option; this.mime = mime; this.profile = profile;
            this.width = width; this.height = height; this.csd = csd;
        }
    }

    static void choiceRow(Row r) throws Exception {
        reset();
        Surface s = newSurface();
        ZuqMediaPlayer p = open(r.file, s, r.option, 1L);
        String what = r.file + " with " + r.option;
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), what + ": prepared");
        long kind = p._getPropertyLong(PROP_VIDEO_DECODER, -1);
        String info = p._getVideoCodecInfo();
        ZuqMediaPlayer.Event[] selects = Arrays.stream(ZuqMediaPlayer.takeEvents())
            .filter(e -> e.callback.equals("onSelectCodec")).toArray(ZuqMediaPlayer.Event[]::new);
        MediaFormat[] formats = MediaCodec.configuredFormats();
        if (r.mime == null) {
            Check.equal(1L, kind, what + ": software decoder");
            Check.that(info == null || !info.startsWith("MediaCodec"), what + ": codec info " + info);
            Check.equal(0, formats.length, what + ": no codec configured");
        } else {
            Check.equal(2L, kind, what + ": MediaCodec decoder");
            Check.equal("MediaCodec, " + CODEC, info, what + ": codec info");
            Check.equal(1, selects.length, what + ": onSelectCodec once");
            if (selects.length == 1) {
                Check.equal(r.mime, selects[0].obj, what + ": offered mime");
                if (r.profile != Integer.MIN_VALUE)
                    Check.equal(r.profile, selects[0].what, what + ": offered profile");
            }
            Check.equal(1, formats.length, what + ": one configure");
            if (formats.length == 1) {
                MediaFormat f = formats[0];
                Check.equal(r.mime, f.getString("mime"), what + ": configured mime");
                Check.equal(r.width, f.getInteger("width"), what + ": width");
                Check.equal(r.height, f.getInteger("height"), what + ": height");
                byte[] csd = bytes(f.getByteBuffer("csd-0"));
                if (r.csd.equals("none"))
                    Check.equal(null, csd, what + ": no csd-0");
                else if (r.csd.equals("hevc"))
                    Check.equal(Arrays.asList(32, 33, 34), csd == null ? null : nalTypes(csd, true).subList(0, 3),
                                what + ": VPS, SPS, PPS first");
                else
                    Check.equal(r.csd, csd == null ? null : hex(csd, r.csd.length() / 2), what + ": csd-0 begins");
                Check.that(!f.containsKey("rotation-degrees"), what + ": no rotation");
            }
        }
        p._release();
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    static void choice() throws Exception {
        Row[] rows = {
            new Row("amc_h264_baseline_2s.mp4", "mediacodec-avc", "video/avc", 578, 320, 240, "0000000167"),
            new Row("amc_h264_baseline_2s.mp4", "mediacodec", "video/avc", 578, 320, 240, "0000000167"),
            new Row("amc_h264_baseline_2s.mp4", "mediacodec-hevc", null, 0, 0, 0, null),
            new Row("probe_h264_10bit_1s.mp4", "mediacodec-all-videos", null, 0, 0, 0, null),
            new Row("amc_hevc_main_1s.mp4", "mediacodec-hevc", "video/hevc", 1, 192, 108, "hevc"),
            new Row("amc_mpeg2_1s.ts", "mediacodec-mpeg2", "video/mpeg2", Integer.MIN_VALUE, 176, 144, "none"),
            new Row("amc_mpeg4_1s.mp4", "mediacodec-mpeg4", "video/mp4v-es", Integer.MIN_VALUE, 176, 144, "03808080"),
            new Row("amc_mpeg4_dx50_1s.avi", "mediacodec-all-videos", null, 0, 0, 0, null),
            new Row("overlay_mjpeg_yuvj420p.mkv", "mediacodec-all-videos", null, 0, 0, 0, null),
        };
        for (Row r : rows)
            choiceRow(r);
        // The refusals name their reason.
        reset();
        ZuqMediaPlayer p = open("probe_h264_10bit_1s.mp4", null, "mediacodec-avc", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "High 10 prepared");
        p._release();
        Check.equal(1, countNativeLog("MediaCodec: H264_HIGH_10: disabled"), "High 10 refused by name");
        reset();
        p = open("amc_mpeg4_dx50_1s.avi", null, "mediacodec-mpeg4", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "DX50 prepared");
        p._release();
        Check.equal(1, countNativeLog("divx is not supported"), "DX50 refused");
        // No codec from the host: software.
        reset();
        ZuqMediaPlayer.setSelectCodecAnswer(null, false);
        p = open("amc_h264_baseline_2s.mp4", null, "mediacodec-avc", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "no codec name: prepared");
        Check.equal(1L, p._getPropertyLong(PROP_VIDEO_DECODER, -1), "no codec name: software");
        p._release();
    }

    static void choiceApi15() throws Exception {
        Check.equal(15, Build.VERSION.SDK_INT, "API level");
        choiceRow(new Row("amc_h264_baseline_2s.mp4", "mediacodec-all-videos", null, 0, 0, 0, null));
    }

    // ---- buffer accounting ----

    /** The stand-in's rules held: no refused release, no flush without input. */
    static void accountingHeld(String what) {
        Check.equal(0, MediaCodec.violations(), what + ": releases refused by the codec");
        Check.equal(0, MediaCodec.emptyFlushes(), what + ": flushes without input");
    }

    /** The native log's line when the codec's end of stream never came and the node ended the stream itself. */
    static final String END_OVERDUE = "no end of stream from the codec";

    /**
     * Playing to the end with few output buffers: with 2 the codec still
     * holds pictures when the end of the stream goes in (or has no input
     * buffer for it at first), which come out (and then the end) only as
     * the display gives buffers back. A codec that never gives its end back
     * still completes, once it has given out its pictures.
     */
    static void accounting() throws Exception {
        Object[][] rows = {
            // output buffers, the codec swallows the end of stream
            {4, false},
            {2, false},
            {2, true},
        };
        for (Object[] row : rows)
            accountingRow((Integer) row[0], (Boolean) row[1]);
    }

    static void accountingRow(int limit, boolean swallowEnd) throws Exception {
        reset();
        MediaCodec.setOutputBufferLimit(limit);
        MediaCodec.setSwallowEndOfStream(swallowEnd);
        String what = limit + " output buffers" + (swallowEnd ? ", no end from the codec" : "");
        Surface s = newSurface();
        ZuqMediaPlayer p = open("amc_h264_baseline_2s.mp4", s, "mediacodec-avc", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), what + ": prepared");
        Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), what + ": completed");
        Check.equal(2L, p._getPropertyLong(PROP_VIDEO_DECODER, -1), what + ": MediaCodec decoder");
        long[] rendered = MediaCodec.renderedOn(s);
        Check.that(rendered.length >= 45 && rendered.length <= 50, what + ": pictures rendered: " + rendered.length);
        Check.equal((long) rendered.length, Arrays.stream(rendered).distinct().count(), what + ": each picture rendered once");
        Check.that(MediaCodec.maxOutstanding() <= limit, what + ": outstanding outputs " + MediaCodec.maxOutstanding());
        accountingHeld(what + ": play to the end");
        Check.equal(swallowEnd ? 1 : 0, countNativeLog(END_OVERDUE), what + ": the stream ended without the codec's end");
        String[] log = MediaCodec.takeLog();
        long ends = Arrays.stream(log).filter(l -> l.startsWith("queueInputBuffer ")).map(l -> l.split(" "))
            .filter(f -> f[3].equals("0") && (Integer.parseInt(f[5]) & MediaCodec.BUFFER_FLAG_END_OF_STREAM) != 0).count();
        Check.equal(1L, ends, what + ": the end of the stream went into the codec");
        if (rendered.length < 45)
            System.out.println("codec calls: " + countLog(log, "releaseOutputBuffer") + " releases, "
                               + countLog(log, "releaseOutputBuffer") + " with render "
                               + Arrays.stream(log).filter(l -> l.endsWith(" true")).count() + ", queued "
                               + countLog(log, "queueInputBuffer") + ", configure " + countLog(log, "configure"));
        p._release();
        // The first output dequeue after each start waits 0, the others 100 ms
        // (30 ms throughout in single-thread mode).
        boolean afterStart = false;
        int starts = 0, firsts = 0, others = 0, wrong = 0;
        for (String l : log) {
            if (l.equals("start")) {
                starts++;
                afterStart = true;
            } else if (l.startsWith("dequeueOutputBuffer ")) {
                String t = l.substring(20);
                if (sync)
                    wrong += t.equals("30000") ? 0 : 1;
                else if (afterStart)
                    wrong += t.equals("0") ? 0 : 1;
                else
                    wrong += t.equals("100000") ? 0 : 1;
                if (afterStart)
                    firsts++;
                else
                    others++;
                afterStart = false;
            }
        }
        Check.equal(1, starts, what + ": one start");
        Check.equal(1, firsts, what + ": one first dequeue");
        Check.that(others > 0, what + ": later dequeues");
        Check.equal(0, wrong, what + ": dequeue timeouts");
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    /** An accurate seek into the middle of a 2 s GOP with 4 output buffers: the video goes on. */
    static void accurateSeek() throws Exception {
        reset();
        MediaCodec.setOutputBufferLimit(4);
        Surface s = newSurface();
        ZuqMediaPlayer p = open("dec_frameno_gop2s_12s.mp4", s, "mediacodec-avc", 1L, "enable-accurate-seek", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared");
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 5), "pictures before the seek");
        p.takePlayerEvents();
        p.seekTo(3000);
        Check.that(p.awaitEvent(SEEK_COMPLETE, Integer.MIN_VALUE, WAIT_MS), "seek complete");
        Check.that(Check.within(WAIT_MS, () -> Arrays.stream(MediaCodec.renderedOn(s)).filter(t -> t >= 3000000).count() >= 10),
                   "pictures from 3 s on after the seek");
        long early = Arrays.stream(MediaCodec.renderedOn(s)).filter(t -> t >= 2000000 && t < 2960000).count();
        Check.equal(0L, early, "no picture between the key frame and the target");
        accountingHeld("accurate seek");
        p._release();
        accountingHeld("release");
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    /**
     * An accurate seek past the end of one stream (2 s of video with 4 s of
     * sound to 2.5 s; a 3 s clip to 2.97 s, after its last picture): the
     * video side is done once the codec has given out its last picture,
     * which the Surface then shows, and the seek completes at once, the
     * sound at the target. Only the end of the video stream ends its side:
     * a time-out alone brings no completion. A codec with 2 output buffers
     * that never gives its end back is done once its pictures are out.
     */
    static void seekPastAStreamsEnd() throws Exception {
        Object[][] rows = {
            // file, target (ms), the stream's last picture (us), output buffers (0: any), no end from the codec
            {"dec_frameno_2s_aac_4s.mp4", 2500, 1960000L, 0, false},
            {"dec_frameno_aac_3s.mp4", 2970, 2960000L, 0, false},
            {"dec_frameno_2s_aac_4s.mp4", 2500, 1960000L, 2, true},
        };
        for (Object[] row : rows) {
            int limit = (Integer) row[3];
            boolean swallowEnd = (Boolean) row[4];
            String file = row[0] + " (" + limit + " output buffers" + (swallowEnd ? ", no end from the codec)" : ")");
            int target = (Integer) row[1];
            long last = (Long) row[2];
            reset();
            MediaCodec.setOutputBufferLimit(limit);
            MediaCodec.setSwallowEndOfStream(swallowEnd);
            Surface s = newSurface();
            ZuqMediaPlayer p = open((String) row[0], s, "mediacodec-all-videos", 1L, "enable-accurate-seek", 1L,
                                    "accurate-seek-timeout", ACCURATE_SEEK_TIMEOUT_MAX_MS);
            Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), file + ": prepared");
            Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 1), file + ": a picture");
            p.takePlayerEvents();
            int before = MediaCodec.renderedOn(s).length;
            p.seekTo(target);
            List<ZuqMediaPlayer.Event> seen = new ArrayList<>();
            ZuqMediaPlayer.Event done = awaitPlayerEvent(p, seen, e -> e.what == INFO && e.arg1 == INFO_ACCURATE_SEEK_COMPLETE);
            Check.that(done != null, file + ": the accurate seek completes");
            if (done != null)
                Check.that(done.arg2 >= target && done.arg2 < target + 100, file + ": completed at " + done.arg2);
            Check.that(Check.within(WAIT_MS, () -> {
                long[] r = MediaCodec.renderedOn(s);
                return Arrays.stream(r, before, r.length).anyMatch(t -> t == last);
            }), file + ": the stream's last picture is shown: " + Arrays.toString(MediaCodec.renderedOn(s)));
            Check.that(awaitPlayerEvent(p, seen, e -> e.what == COMPLETED || e.what == ERROR) != null, file + ": the end");
            p._release();
            seen.addAll(Arrays.asList(p.takePlayerEvents()));
            Check.equal(1L, count(seen, INFO, INFO_ACCURATE_SEEK_COMPLETE), file + ": one accurate-seek completion");
            Check.equal(1L, count(seen, COMPLETED, Integer.MIN_VALUE), file + ": completed");
            accountingHeld(file);
            Check.equal(swallowEnd ? 1 : 0, countNativeLog(END_OVERDUE), file + ": the stream ended without the codec's end");
            KxTestNative.releaseWindow(s.getNativeWindow());
        }
    }

    // ---- input ----

    static List<String> run(String... cmd) throws Exception {
        ProcessBuilder b = new ProcessBuilder(cmd);
        b.environment().remove("LD_PRELOAD");
        b.environment().remove("ASAN_OPTIONS");
        b.redirectErrorStream(true);
        Process proc = b.start();
        List<String> out = new ArrayList<>();
        try (BufferedReader r = new BufferedReader(new InputStreamReader(proc.getInputStream()))) {
            for (String l; (l = r.readLine()) != null;)
                out.add(l);
        }
        Check.that(proc.waitFor(60, java.util.concurrent.TimeUnit.SECONDS), "process ends: " + cmd[0]);
        Check.equal(0, proc.exitValue(), String.join(" ", cmd) + " exit " + out);
        return out;
    }

    static void input() throws Exception {
        reset();
        String file = "e2e_h264_aac_2s.mp4";  // B-frames: pts and dts differ
        File dump = File.createTempFile("amc-input", ".h264");
        dump.deleteOnExit();
        MediaCodec.setDumpFile(dump.getPath());
        Surface s = newSurface();
        ZuqMediaPlayer p = open(file, s, "mediacodec-avc", 1L);
        Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), "completed");
        String[] log = MediaCodec.takeLog();
        p._release();
        MediaCodec.setDumpFile(null);

        // The dump is a clean Annex B stream of every picture.
        List<String> crc = run("ffmpeg", "-nostdin", "-v", "error", "-xerror", "-f", "h264", "-i", dump.getPath(), "-f", "framecrc", "-");
        long frames = crc.stream().filter(l -> !l.startsWith("#")).count();
        Check.equal(50L, frames, "frames decoded from the codec's input");

        // Each packet: its pts in microseconds (0 when negative), cut into
        // 4096-byte pieces, the later ones at time 0; last, the end of the
        // stream: an empty input flagged end of stream.
        String tb = run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=time_base", "-of", "csv=p=0", media(file)).get(0);
        long num = Long.parseLong(tb.split("/")[0]), den = Long.parseLong(tb.split("/")[1]);
        List<String> expected = new ArrayList<>();
        boolean large = false;
        for (String l : run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,dts,size", "-of", "csv=p=0", media(file))) {
            String[] f = l.split(",");
            long pts = f[0].equals("N/A") ? Long.parseLong(f[1]) : Long.parseLong(f[0]);
            long us = pts < 0 ? 0 : (pts * num * 1000000L + den / 2) / den;
            int size = Integer.parseInt(f[2]);
            large |= size > 4096;
            for (int off = 0; off < size; off += 4096)
                expected.add(Math.min(4096, size - off) + " " + (off == 0 ? us : 0));
        }
        Check.that(large, "a packet larger than one input buffer");
        expected.add("0 0 flags " + MediaCodec.BUFFER_FLAG_END_OF_STREAM);
        List<String> queued = new ArrayList<>();
        for (String l : log) {
            if (l.startsWith("queueInputBuffer ")) {
                String[] f = l.split(" ");
                queued.add(f[3] + " " + f[4] + (f[5].equals("0") ? "" : " flags " + f[5]));
            }
        }
        Check.equal(expected, queued, "queued sizes and times");
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    // ---- reordering ----

    static void reorder() throws Exception {
        for (String name : new String[] {"OMX.TI.DUCATI1.kx.decoder", "omx.ti.ducati1.kx.decoder"}) {
            reset();
            MediaCodec.registerName(name);
            ZuqMediaPlayer.setSelectCodecAnswer(name, false);
            // Outputs in the order 3, 1, 2, 4, then 4 again (frames of 40 ms).
            MediaCodec.setOutputPtsScript(120000, 40000, 80000, 160000, 160000);
            Surface s = newSurface();
            ZuqMediaPlayer p = open("amc_h264_baseline_2s.mp4", s, "mediacodec-avc", 1L);
            Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), name + ": prepared");
            Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 3), name + ": three rendered");
            long[] r = MediaCodec.renderedOn(s);
            Check.equal("[40000, 80000, 120000]", Arrays.toString(Arrays.copyOf(r, 3)), name + ": reordered");
            Check.that(Check.within(WAIT_MS, () -> MediaCodec.unrenderedReleases() >= 1), name + ": the duplicate released unrendered");
            Check.that(Arrays.stream(r).filter(t -> t == 160000).count() <= 1, name + ": the duplicate is never shown");
            accountingHeld(name);
            p._release();
            KxTestNative.releaseWindow(s.getNativeWindow());
        }
    }

    // ---- rotation ----

    static void rotation() throws Exception {
        int level = Build.VERSION.SDK_INT;
        boolean inDecoder = level >= 21;
        reset();
        Surface s = newSurface();
        ZuqMediaPlayer p = open("amc_h264_rot90_2s.mp4", s, "mediacodec-avc", 1L, "mediacodec-auto-rotate", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared");
        Check.that(p.awaitEvent(INFO, INFO_ROTATION_CHANGED, WAIT_MS), "rotation message");
        int w = inDecoder ? 240 : 320, h = inDecoder ? 320 : 240;
        Check.that(Check.within(WAIT_MS, () -> Arrays.stream(p.takePlayerEvents()).anyMatch(
                       e -> e.what == SET_VIDEO_SIZE && e.arg1 == w && e.arg2 == h)), "frames of " + w + " x " + h);
        ZuqMediaPlayer.Event[] rot = Arrays.stream(ZuqMediaPlayer.takeEvents())
            .filter(e -> e.what == INFO && e.arg1 == INFO_ROTATION_CHANGED).toArray(ZuqMediaPlayer.Event[]::new);
        Check.that(rot.length >= 1 && rot[0].arg2 == (inDecoder ? 0 : 90), "rotation told to the host: " + Arrays.toString(rot));
        MediaFormat[] f = MediaCodec.configuredFormats();
        Check.equal(1, f.length, "one configure");
        if (f.length == 1) {
            if (inDecoder)
                Check.equal(90, f[0].getInteger("rotation-degrees"), "rotation-degrees");
            else
                Check.that(!f[0].containsKey("rotation-degrees"), "no rotation-degrees");
        }
        p._release();
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    // ---- resolution change ----

    static void resize() throws Exception {
        for (boolean handle : new boolean[] {true, false}) {
            reset();
            Surface s = newSurface();
            ZuqMediaPlayer p = open("amc_h264_resize_2s.flv", s, "mediacodec-avc", 1L,
                                    "mediacodec-handle-resolution-change", handle ? 1L : 0L);
            Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), handle + ": completed");
            MediaFormat[] f = MediaCodec.configuredFormats();
            Check.equal(handle ? 2 : 1, f.length, handle + ": configures");
            if (f.length >= 1)
                Check.equal(320, f[0].getInteger("width"), handle + ": first width");
            if (handle && f.length == 2) {
                Check.equal(640, f[1].getInteger("width"), "new codec width");
                Check.equal(480, f[1].getInteger("height"), "new codec height");
                Check.equal(Arrays.asList(7, 8), nalTypes(bytes(f[1].getByteBuffer("csd-0")), false), "new codec csd-0");
            }
            Check.equal(handle ? 2 : 1, countLog(MediaCodec.takeLog(), "createByCodecName"), handle + ": codecs made");
            accountingHeld("resize " + handle);
            p._release();
            KxTestNative.releaseWindow(s.getNativeWindow());
        }
    }

    // ---- Surface changes ----

    static void surface() throws Exception {
        reset();
        Surface a = newSurface(), b = newSurface();
        ZuqMediaPlayer p = open("h264_aac_10s.mp4", a, "mediacodec-avc", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared");
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(a).length >= 5), "rendered on the first Surface");
        p._setVideoSurface(a);
        int onA = MediaCodec.renderedOn(a).length;
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(a).length >= onA + 5), "the same Surface goes on rendering");
        Check.equal(1, countLog(MediaCodec.takeLog(), "createByCodecName"), "the same Surface keeps the codec");

        p._setVideoSurface(b);
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(b).length >= 5), "rendered on the new Surface");
        Check.equal(1, countLog(MediaCodec.takeLog(), "createByCodecName"), "a new Surface makes a new codec");
        Check.that(MediaCodec.configuredFormats().length == 2, "configured twice");

        // Once the call returns the output has let the codec go: no picture
        // of it reaches the old Surface any more, neither one queued before
        // nor one its codec gives before the node replaces it, while the
        // next Surface plays.
        Surface c = newSurface();
        p._setVideoSurface(c);
        int onB = MediaCodec.renderedOn(b).length;
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(c).length >= 5), "rendered on the third Surface");
        Check.equal(onB, MediaCodec.renderedOn(b).length, "nothing more on the old Surface");
        Check.equal(1, countLog(MediaCodec.takeLog(), "createByCodecName"), "the third Surface makes a new codec");

        p._setVideoSurface(null);
        int onC = MediaCodec.renderedOn(c).length;
        Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), "the dummy codec plays to the end");
        Check.equal(0, countLog(MediaCodec.takeLog(), "createByCodecName"), "no Java codec without a Surface");
        Check.equal(onC, MediaCodec.renderedOn(c).length, "nothing more on the last Surface");
        accountingHeld("Surface changes");
        p._release();
        for (Surface s : new Surface[] {a, b, c})
            KxTestNative.releaseWindow(s.getNativeWindow());
    }

    // ---- two-step creation ----

    static void twoStep() throws Exception {
        reset();
        Surface s = newSurface();
        Object[] early = {"mediacodec-avc", 1L, "async-init-decoder", 1L, "mediacodec-default-name", CODEC,
                          "video-mime-type", "video/avc"};
        ZuqMediaPlayer p = open("amc_h264_baseline_2s.mp4", s, early);
        Check.equal(Thread.currentThread().getName(), MediaCodec.lastCreateThread(), "codec made on the prepare thread");
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared");
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 5), "the early codec renders");
        Check.equal(2L, p._getPropertyLong(PROP_VIDEO_DECODER, -1), "MediaCodec decoder");
        Check.equal("MediaCodec, " + CODEC, p._getVideoCodecInfo(), "codec info");
        String[] log = MediaCodec.takeLog();
        Check.equal(1, countLog(log, "createByCodecName"), "one codec");
        Check.equal(1, countLog(log, "configure"), "configured at stream open");
        Check.equal(0L, Arrays.stream(ZuqMediaPlayer.takeEvents()).filter(e -> e.callback.equals("onSelectCodec")).count(),
                    "the host is not asked");
        p._release();

        // A wrong mime type: the early node goes, a node is made afresh.
        reset();
        p = open("amc_h264_baseline_2s.mp4", s, "mediacodec-avc", 1L, "async-init-decoder", 1L,
                 "mediacodec-default-name", CODEC, "video-mime-type", "video/hevc");
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "wrong mime: prepared");
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 5), "wrong mime: a new codec renders");
        Check.equal(2, countLog(MediaCodec.takeLog(), "createByCodecName"), "wrong mime: a second codec");
        Check.equal(1, countNativeLog("amc: video_mime_type error"), "wrong mime: logged");
        p._release();

        // No Surface: the early Java codec is not run unconfigured; the
        // dummy plays.
        reset();
        p = open("amc_h264_baseline_2s.mp4", null, early);
        Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), "no Surface: completed");
        Check.equal(2L, p._getPropertyLong(PROP_VIDEO_DECODER, -1), "no Surface: MediaCodec node");
        Check.equal(0, countLog(MediaCodec.takeLog(), "dequeueInputBuffer"), "no Surface: the Java codec is not fed");
        p._release();

        // An audio-only source: the early codec goes once the streams are
        // open, not with the next prepare.
        reset();
        p = open("read_audio_only_aac_3s.m4a", s, early);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "audio only: prepared");
        Check.that(Check.within(WAIT_MS, () -> Arrays.asList(MediaCodec.takeLog()).contains("release")),
                   "audio only: the early codec is released");
        p._release();

        // A default name the device lacks: no early node.
        reset();
        p = open("amc_h264_baseline_2s.mp4", s, "mediacodec-avc", 1L, "async-init-decoder", 1L,
                 "mediacodec-default-name", "OMX.kx.missing", "video-mime-type", "video/avc");
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "missing default: prepared");
        Check.equal(2L, p._getPropertyLong(PROP_VIDEO_DECODER, -1), "missing default: made at stream open");
        p._release();
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    // ---- a codec that cannot be configured ----

    /**
     * A reconfiguration that fails leaves the node waiting for the next
     * Surface, which plays; when that one fails too the host hears of it.
     */
    static void broken() throws Exception {
        for (boolean recovers : new boolean[] {true, false}) {
            String what = recovers ? "a later Surface" : "failing again";
            reset();
            Surface a = newSurface(), b = newSurface(), c = newSurface();
            ZuqMediaPlayer p = open("h264_aac_10s.mp4", a, "mediacodec-avc", 1L);
            Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), what + ": prepared");
            Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(a).length >= 3), what + ": rendering");
            MediaCodec.setThrowing("configure", true);
            KxTestNative.takeLog();
            p._setVideoSurface(b);
            Check.that(Check.within(WAIT_MS, () -> countNativeLog("reconfigure_codec failed") > 0),
                       what + ": the reconfiguration failed");
            MediaCodec.setThrowing("configure", !recovers);
            p._setVideoSurface(c);
            ZuqMediaPlayer.Event end = awaitEnd(p);
            if (recovers) {
                Check.that(MediaCodec.renderedOn(c).length >= 5, what + ": pictures on the next Surface: "
                                                                 + MediaCodec.renderedOn(c).length);
                Check.equal(COMPLETED, end == null ? 0 : end.what, what + ": the end");
            } else {
                Check.equal(ERROR, end == null ? 0 : end.what, what + ": the host is told");
                Check.equal(0, MediaCodec.renderedOn(c).length, what + ": nothing on the refused Surface");
            }
            p._release();
            accountingHeld(what);
            for (Surface s : new Surface[] {a, b, c})
                KxTestNative.releaseWindow(s.getNativeWindow());
        }
    }

    // ---- a codec that fails mid-stream ----

    /** Whether the last play or pause of the track in log (entries gathered so far) was a pause. */
    static boolean endsPaused(List<String> log) {
        for (String l : AudioTrack.takeLog())
            log.add(l);
        for (int i = log.size() - 1; i >= 0; i--)
            if (log.get(i).equals("play") || log.get(i).equals("pause"))
                return log.get(i).equals("pause");
        return false;
    }

    /**
     * The codec throws from a call after 5 pictures: it takes no more input,
     * fails to queue one, or fails to give an output. Each ends the decoder
     * and the host hears of it once. The session stops where playback
     * failed: the sound pauses and the position holds there (the clocks
     * would otherwise run on past the duration).
     */
    static void failures() throws Exception {
        for (String method : new String[] {"dequeueInputBuffer", "queueInputBuffer", "dequeueOutputBuffer"}) {
            reset();
            MediaCodec.setThrowingAfter(method, 5);
            Surface s = newSurface();
            List<String> track = new ArrayList<>();
            AudioTrack.takeLog();
            ZuqMediaPlayer p = open("e2e_h264_aac_3s.mp4", s, "mediacodec-avc", 1L);
            List<ZuqMediaPlayer.Event> seen = new ArrayList<>();
            ZuqMediaPlayer.Event end = awaitEnd(p, seen);
            Check.that(MediaCodec.thrown(method) > 0, method + ": the codec threw");
            Check.equal(ERROR, end == null ? 0 : end.what, method + ": the end");
            if (end != null && end.what == ERROR)
                Check.equal(MEDIA_ERROR_UNKNOWN, end.arg1, method + ": the error");
            Check.that(Check.within(WAIT_MS, () -> endsPaused(track)), method + ": the sound stops: " + track);
            long held = p.getCurrentPosition();
            Check.that(held <= p.getDuration(), method + ": position " + held + " within the duration");
            // Paused, the clocks stand: no reading may differ (a running
            // clock moves within milliseconds).
            Check.that(!Check.within(HOLD_MS, () -> p.getCurrentPosition() != held),
                       method + ": the position holds at " + held + ", not " + p.getCurrentPosition());
            p._release();
            seen.addAll(Arrays.asList(p.takePlayerEvents()));
            Check.equal(1L, count(seen, ERROR, Integer.MIN_VALUE), method + ": one error");
            Check.equal(0L, count(seen, COMPLETED, Integer.MIN_VALUE), method + ": no completion");
            accountingHeld(method);
            KxTestNative.releaseWindow(s.getNativeWindow());
        }
    }

    // ---- a packet that cannot be made ready ----

    static List<String> probe(String... args) throws Exception {
        List<String> cmd = new ArrayList<>(Arrays.asList("ffprobe", "-v", "error"));
        cmd.addAll(Arrays.asList(args));
        return run(cmd.toArray(new String[0]));
    }

    /**
     * The packet that brings the new size breaks its resolution probe (its
     * first NAL length runs past the packet). The single-thread loop drops it
     * rather than feed it in its length-prefixed form; the threaded one ends,
     * and the host hears of it.
     */
    static void unreadyPacket() throws Exception {
        File source = new File(media("amc_h264_resize_2s.flv"));
        // The video packet that carries the new extradata: its place in the file.
        long pos = -1, pts = -1;
        for (String l : probe("-select_streams", "v:0", "-show_entries", "packet=pos,pts:packet_side_data=side_data_type",
                              "-of", "compact=p=0:nk=0", source.getPath())) {
            if (l.contains("New Extradata") || l.contains("new extradata")) {
                for (String f : l.split("\\|")) {
                    if (f.startsWith("pos="))
                        pos = Long.parseLong(f.substring(4));
                    else if (f.startsWith("pts="))
                        pts = Long.parseLong(f.substring(4));
                }
                break;
            }
        }
        Check.that(pos > 0 && pts > 0, "the packet with the new size: pos " + pos + ", pts " + pts);
        byte[] flv = java.nio.file.Files.readAllBytes(source.toPath());
        // An FLV video tag: 11 bytes of tag header, 5 of AVC header, then the
        // first NAL's 4-byte length.
        int at = (int) pos + 16;
        flv[at] = 0x7f;
        File broken = File.createTempFile("amc-unready", ".flv");
        broken.deleteOnExit();
        java.nio.file.Files.write(broken.toPath(), flv);

        reset();
        Surface s = newSurface();
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        if (sync)
            p._setOption(PLAYER, "mediacodec-sync", 1L);
        p._setOption(PLAYER, "mediacodec-avc", 1L);
        p._setOption(PLAYER, "mediacodec-handle-resolution-change", 1L);
        p._setVideoSurface(s);
        p._setDataSource(broken.getPath(), null, null);
        p._prepareAsync();
        ZuqMediaPlayer.Event end = awaitEnd(p);
        Check.equal(sync ? COMPLETED : ERROR, end == null ? 0 : end.what, "the end");
        // Every input that starts a packet (a timed one) begins with a start code.
        List<String> raw = new ArrayList<>();
        for (String l : MediaCodec.takeLog()) {
            String[] f = l.split(" ");
            if (f[0].equals("queueInputBuffer") && !f[4].equals("0") && f.length > 6 && !f[6].startsWith("000001")
                && !f[6].startsWith("00000001"))
                raw.add(l);
        }
        Check.equal("[]", raw.toString(), "inputs without a start code");
        p._release();
        accountingHeld("unready packet");
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    // ---- names beyond U+FFFF ----

    /** A codec name with a character beyond U+FFFF, from the host's answer and from the default-name option. */
    static void names() throws Exception {
        String name = "OMX.kx.\uD83C\uDFAC.decoder";
        reset();
        MediaCodec.registerName(name);
        ZuqMediaPlayer.setSelectCodecAnswer(name, false);
        Surface s = newSurface();
        ZuqMediaPlayer p = open("amc_h264_baseline_2s.mp4", s, "mediacodec-avc", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "host's name: prepared");
        Check.equal("MediaCodec, " + name, p._getVideoCodecInfo(), "host's name: codec info");
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 3), "host's name: rendering");
        p._release();

        reset();
        MediaCodec.registerName(name);
        p = open("amc_h264_baseline_2s.mp4", s, "mediacodec-avc", 1L, "async-init-decoder", 1L,
                 "mediacodec-default-name", name, "video-mime-type", "video/avc");
        Check.equal(1, countLog(MediaCodec.takeLog(), "createByCodecName " + name), "option's name: the codec made");
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(s).length >= 3), "option's name: rendering");
        p._release();
        KxTestNative.releaseWindow(s.getNativeWindow());
    }

    // ---- storms ----

    static void storms() throws Exception {
        Random random = new Random(33);
        // Seeks without waiting, then one awaited.
        reset();
        MediaCodec.setOutputBufferLimit(4);
        Surface a = newSurface(), b = newSurface(), c = newSurface();
        ZuqMediaPlayer p = open("h264_aac_10s.mp4", a, "mediacodec-avc", 1L, "enable-accurate-seek", 1L);
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "seek storm: prepared");
        for (int i = 0; i < 30; i++)
            p.seekTo(random.nextInt(9000));
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(a).length > 0), "seek storm: rendering");
        p.takePlayerEvents();
        p.seekTo(6000);
        Check.that(p.awaitEvent(SEEK_COMPLETE, Integer.MIN_VALUE, WAIT_MS), "seek storm: the last seek completes");
        Check.that(Check.within(WAIT_MS, () -> Arrays.stream(MediaCodec.renderedOn(a)).filter(t -> t >= 6000000).count() >= 5),
                   "seek storm: video after the last seek");
        accountingHeld("seek storm");

        // Surface swaps among three Surfaces and none.
        Surface[] all = {a, b, c, null};
        for (int i = 0; i < 20; i++)
            p._setVideoSurface(all[random.nextInt(all.length)]);
        p._setVideoSurface(b);
        int onB = MediaCodec.renderedOn(b).length;
        Check.that(Check.within(WAIT_MS, () -> MediaCodec.renderedOn(b).length >= onB + 5), "swap storm: rendering on the last Surface");
        accountingHeld("swap storm");
        p._release();

        // Stops and releases at every point of the start.
        for (int round = 0; round < 12; round++) {
            ZuqMediaPlayer q = open("h264_aac_10s.mp4", round % 2 == 0 ? a : null, "mediacodec-avc", 1L);
            if (round % 3 == 1)
                q.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS);
            if (round % 3 == 2)
                Check.that(q.awaitEvent(INFO, INFO_VIDEO_RENDERING_START, WAIT_MS), "release storm " + round + ": a picture");
            if (round % 4 == 0)
                q._stop();
            q._release();
            Check.equal(0L, q.nativeMediaPlayer(), "release storm " + round);
        }
        accountingHeld("release storm");
        for (Surface s : new Surface[] {a, b, c})
            KxTestNative.releaseWindow(s.getNativeWindow());
    }
}
