import android.media.AudioTrack;
import android.os.Bundle;
import com.sun.net.httpserver.HttpServer;
import java.io.File;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.Base64;
import java.util.Random;
import varnu.zuq.media.tremaplayer.ZuqMediaPlayer;
import varnu.zuq.media.tremaplayer.exceptions.ZuqMediaException;
import varnu.zuq.media.tremaplayer.ffmpeg.FFmpegApi;
import varnu.zuq.media.tremaplayer.misc.IAndroidIO;
import varnu.zuq.media.tremaplayer.misc.IMediaDataSource;

/**
 * The player library's natives driven from Java, as a host application
 * drives them. Arguments: the test JNI library, the media folder, the case.
 * The player class's static initialiser has loaded the three libraries.
 */
public final class BindingTests {
    static final int PLAYER = 4, FORMAT = 1;
    static final int MEDIA_PREPARED = 1, MEDIA_PLAYBACK_COMPLETE = 2, MEDIA_SEEK_COMPLETE = 4, MEDIA_GET_IMG_STATE = 6;
    static final int PROP_PLAYBACK_RATE = 10003;
    static final int LOG_DEBUG = 3, LOG_ERROR = 6;
    static final long WAIT_MS = 20000;
    static String mediaDir;

    static final IMediaDataSource SOURCE = new IMediaDataSource() {
        public int readAt(long position, byte[] buffer, int offset, int size) { return -1; }
        public long getSize() { return -1; }
        public void close() {}
    };
    static final IAndroidIO IO = new IAndroidIO() {
        public int open(String url) { return -1; }
        public int read(byte[] buffer, int size) { return -1; }
        public long seek(long offset, int whence) { return -1; }
        public int close() { return 0; }
    };

    public static void main(String[] args) throws Exception {
        Class.forName("varnu.zuq.media.tremaplayer.ZuqMediaPlayer");  // loads the libraries
        KxTestNative.load(args[0]);
        mediaDir = args[1];
        KxTestNative.captureLog(true);
        switch (args[2]) {
        case "natives": natives(); break;
        case "mapping": mapping(); break;
        case "base64": base64(); break;
        case "fd": fdPlayback(); break;
        case "release-race": releaseRace(); break;
        case "inject": inject(); break;
        case "player": withPlayer(); break;
        case "utf8": utf8(); break;
        default: Check.fail("unknown case " + args[2]);
        }
        Check.exit();
    }

    static String media(String name) { return new File(mediaDir, name).getAbsolutePath(); }

    static int countLog(String text) {
        int n = 0;
        for (String line : KxTestNative.takeLog())
            if (line.contains(text))
                n++;
        return n;
    }

    /** Every native on an object without a native player, in the table's order. */
    static void natives() {
        ZuqMediaPlayer p = ZuqMediaPlayer.withoutNative();
        Class<?> iae = IllegalArgumentException.class, ise = IllegalStateException.class;
        // 1 to 4 and 37 check their argument first.
        Check.throwsExactly(iae, "mpjni: setDataSource: null path", () -> p._setDataSource(null, null, null), "1 null");
        Check.throwsExactly(ise, "mpjni: setDataSource: null mp", () -> p._setDataSource("x", null, null), "1");
        Check.throwsExactly(iae, "mpjni: setDataSourceFd: null fd", () -> p._setDataSourceFd(0), "2 zero");
        Check.throwsExactly(iae, "mpjni: setDataSourceFd: null fd", () -> p._setDataSourceFd(-3), "2 negative");
        Check.throwsExactly(ise, "mpjni: setDataSourceFd: null mp", () -> p._setDataSourceFd(5), "2");
        Check.throwsExactly(iae, "mpjni: setDataSourceCallback: null fd", () -> p._setDataSource((IMediaDataSource) null), "3 null");
        Check.throwsExactly(ise, "mpjni: setDataSourceCallback: null mp", () -> p._setDataSource(SOURCE), "3");
        Check.throwsExactly(iae, "mpjni: setAndroidIOCallback: null fd", () -> p._setAndroidIOCallback(null), "4 null");
        Check.throwsExactly(ise, "mpjni: setAndroidIOCallback: null mp", () -> p._setAndroidIOCallback(IO), "4");
        Check.quiet(() -> p._setVideoSurface(null), "5");
        Check.throwsExactly(ise, "mpjni: prepareAsync: null mp", p::_prepareAsync, "6");
        Check.throwsExactly(ise, "mpjni: start: null mp", p::_start, "7");
        Check.throwsExactly(ise, "mpjni: stop: null mp", p::_stop, "8");
        Check.throwsExactly(ise, "mpjni: seekTo: null mp", () -> p.seekTo(100), "9");
        Check.throwsExactly(ise, "mpjni: pause: null mp", p::_pause, "10");
        Check.equal(false, p.isPlaying(), "11");
        Check.equal(0L, p.getCurrentPosition(), "12");
        Check.equal(0L, p.getDuration(), "13");
        Check.quiet(() -> { p._release(); p._release(); }, "14 twice");
        Check.quiet(p::_reset, "15");
        Check.quiet(() -> p.setVolume(0.5f, 0.5f), "16");
        Check.equal(0, p.getAudioSessionId(), "17");
        Check.quiet(ZuqMediaPlayer::native_init, "18");
        Check.quiet(p::native_finalize, "20");
        Check.throwsExactly(ise, "mpjni: setOption: null mp", () -> p._setOption(PLAYER, "loop", "1"), "21");
        Check.throwsExactly(ise, "mpjni: setOptionLong: null mp", () -> p._setOption(PLAYER, "loop", 1L), "22");
        Check.equal("FormatYUV420Planar", ZuqMediaPlayer._getColorFormatName(19), "23");
        Check.equal("FormatUnknown", ZuqMediaPlayer._getColorFormatName(-1), "23 unknown");
        Check.throwsExactly(ise, "mpjni: getVideoCodecInfo: null mp", p::_getVideoCodecInfo, "24");
        Check.throwsExactly(ise, "mpjni: getAudioCodecInfo: null mp", p::_getAudioCodecInfo, "25");
        Check.throwsExactly(ise, "mpjni: getMediaMeta: null mp", p::_getMediaMeta, "26");
        Check.quiet(() -> p._setLoopCount(3), "27");
        Check.equal(1, p._getLoopCount(), "28");
        Check.equal(2.5f, p._getPropertyFloat(10001, 2.5f), "29");
        Check.quiet(() -> p._setPropertyFloat(10003, 1.5f), "30");
        Check.equal(7L, p._getPropertyLong(20001, 7), "31");
        Check.quiet(() -> p._setPropertyLong(20001, 1), "32");
        Check.quiet(() -> p._setStreamSelected(0, true), "33");
        KxTestNative.takeLog();
        Check.quiet(() -> {
            ZuqMediaPlayer.native_profileBegin(null);
            ZuqMediaPlayer.native_profileBegin("libkxplayer.so");
            ZuqMediaPlayer.native_profileBegin("libkxplayer.so");
        }, "34");
        String[] log = KxTestNative.takeLog();
        Check.equal(1L, Arrays.stream(log).filter(l -> l.equals("aprof-fake: fake-monstartup libkxplayer.so\n")).count(), "34 runs once");
        Check.equal(1L, Arrays.stream(log).filter(l -> l.contains("monstartup already called\b")).count(), "34 warns");
        Check.quiet(() -> { ZuqMediaPlayer.native_profileEnd(); ZuqMediaPlayer.native_profileEnd(); }, "35");
        Check.equal(1, countLog("aprof-fake: fake-momcleanup"), "35 runs once");
        Check.quiet(() -> ZuqMediaPlayer.native_setLogLevel(4), "36");
        // The level filters the engine's lines (a refused rate is an error, a
        // set one information); the binding's own lines it does not.
        ZuqMediaPlayer r = new ZuqMediaPlayer();
        KxTestNative.takeLog();
        ZuqMediaPlayer.native_setLogLevel(LOG_ERROR);
        r._setPropertyFloat(PROP_PLAYBACK_RATE, 1.25f);
        r._setPropertyFloat(PROP_PLAYBACK_RATE, -1f);
        String[] quiet = KxTestNative.takeLog();
        ZuqMediaPlayer.native_setLogLevel(LOG_DEBUG);
        r._setPropertyFloat(PROP_PLAYBACK_RATE, 1.5f);
        String[] loud = KxTestNative.takeLog();
        Check.equal(0L, Arrays.stream(quiet).filter(l -> l.contains("Playback rate: 1.25")).count(), "36 error level");
        Check.equal(1L, Arrays.stream(quiet).filter(l -> l.contains("Playback rate: -1.000000 refused")).count(), "36 errors pass");
        Check.equal(1L, Arrays.stream(loud).filter(l -> l.contains("Playback rate: 1.5")).count(), "36 debug level");
        Check.that(Arrays.stream(quiet).anyMatch(l -> l.contains("ZuqMediaPlayer_native_setLogLevel(3)"))
                   || Arrays.stream(loud).anyMatch(l -> l.contains("ZuqMediaPlayer_native_setLogLevel(3)")),
                   "36 the binding's own line");
        r._release();
        Check.throwsExactly(iae, "mpjni: setFrameAtTime: null path", () -> p._setFrameAtTime(null, 0, 1, 1, 0), "37 null");
        Check.throwsExactly(ise, "mpjni: setFrameAtTime: null mp", () -> p._setFrameAtTime("/tmp", 0, 1, 1, 0), "37");
        Check.equal(0L, p.nativeMediaPlayer(), "no player was made");

        // With a player the argument checks still come first; a null option
        // name does nothing.
        ZuqMediaPlayer q = new ZuqMediaPlayer();
        Check.that(q.nativeMediaPlayer() != 0, "native_setup stores the player");
        Check.throwsExactly(iae, "mpjni: setDataSource: null path", () -> q._setDataSource(null, null, null), "1 null, player");
        Check.throwsExactly(iae, "mpjni: setDataSourceFd: null fd", () -> q._setDataSourceFd(0), "2 zero, player");
        Check.throwsExactly(iae, "mpjni: setDataSourceCallback: null fd", () -> q._setDataSource((IMediaDataSource) null), "3 null, player");
        Check.throwsExactly(iae, "mpjni: setAndroidIOCallback: null fd", () -> q._setAndroidIOCallback(null), "4 null, player");
        Check.throwsExactly(iae, "mpjni: setFrameAtTime: null path", () -> q._setFrameAtTime(null, 0, 1, 1, 0), "37 null, player");
        Check.quiet(() -> q._setOption(PLAYER, null, "1"), "21 null name");
        Check.quiet(() -> q._setOption(PLAYER, null, 1L), "22 null name");
        Check.equal(1, q._getLoopCount(), "28, player");
        q._setLoopCount(3);
        Check.equal(3, q._getLoopCount(), "27, player");
        q._release();
        Check.equal(0L, q.nativeMediaPlayer(), "release clears the field");
        Check.quiet(q::_release, "a second release is quiet");
        Check.throwsExactly(ise, "mpjni: start: null mp", q::_start, "start after release");
    }

    /** Player API failures as exceptions; reset; replaced players and sources. */
    static void mapping() throws Exception {
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        p._setDataSource(media("aout_tone440_stereo_30s.wav"), null, null);
        Check.throwsExactly(IllegalStateException.class, null,
                            () -> p._setDataSource(media("aout_tone440_stereo_30s.wav"), null, null), "a second data source");

        // A refused source of another kind keeps the first: the field stays
        // empty, and a refused descriptor is closed again.
        Check.throwsExactly(IllegalStateException.class, null, () -> p._setDataSource(SOURCE), "a refused callback source");
        Check.equal(0L, p.nativeMediaDataSource(), "a refused callback source is not kept");
        int fd = KxTestNative.openFile(media("aout_tone440_stereo_30s.wav"));
        int fds = KxTestNative.countFdsOf(media("aout_tone440_stereo_30s.wav"));
        Check.that(fds >= 1, "the test's own descriptor is counted: " + fds);
        Check.throwsExactly(IllegalStateException.class, null, () -> p._setDataSourceFd(fd), "a refused descriptor");
        Check.equal(fds, KxTestNative.countFdsOf(media("aout_tone440_stereo_30s.wav")),
                    "a refused descriptor's duplicate is closed");
        KxTestNative.closeFd(fd);
        Check.throwsExactly(IllegalArgumentException.class, "mpjni: setDataSourceFd: dup failed",
                            () -> p._setDataSourceFd(1 << 20), "a descriptor that cannot be duplicated");

        // Reset: a new player at state 0 for the same object, still posting
        // to it.
        long before = p.nativeMediaPlayer();
        p._reset();
        Check.that(p.nativeMediaPlayer() != 0, "reset makes a new player");
        Check.quiet(() -> p._setDataSource(SOURCE), "a callback source after reset");
        Check.that(p.nativeMediaDataSource() != 0, "the accepted callback source is kept");
        p._setAndroidIOCallback(IO);
        p._setAndroidIOCallback(IO);
        Check.that(p.nativeAndroidIO() != 0, "the IO object is kept");
        p._release();
        Check.equal(0L, p.nativeMediaDataSource(), "release lets the callback source go");

        // native_setup on an object that has a player replaces it.
        ZuqMediaPlayer r = new ZuqMediaPlayer();
        long first = r.nativeMediaPlayer();
        r.native_setup(new java.lang.ref.WeakReference<ZuqMediaPlayer>(r));
        Check.that(r.nativeMediaPlayer() != 0 && r.nativeMediaPlayer() != first, "native_setup replaces the player");
        r._release();

        // No audio output: OpenSL ES refuses its engine.
        AudioTrack.clearControls();
        ZuqMediaPlayer s = new ZuqMediaPlayer();
        s._setOption(PLAYER, "opensles", 1L);
        s._setDataSource(media("aout_tone440_stereo_30s.wav"), null, null);
        KxTestNative.slesFail("slCreateEngine", 1);
        Check.throwsExactly(ZuqMediaException.class, null, s::_prepareAsync, "prepare without an audio output");
        KxTestNative.slesFail("slCreateEngine", 0);
        s._release();

        // With OpenSL ES working no AudioTrack is made; the volume set before
        // the prepare reaches the output all the same.
        ZuqMediaPlayer o = new ZuqMediaPlayer();
        o._setOption(PLAYER, "opensles", 1L);
        o._setDataSource(media("aout_tone440_stereo_30s.wav"), null, null);
        o._prepareAsync();
        Check.that(o.awaitEvent(MEDIA_PREPARED, Integer.MIN_VALUE, WAIT_MS), "OpenSL ES player prepared");
        Check.equal(null, AudioTrack.last(), "no AudioTrack with \"opensles\"");
        Check.equal(0, o.getAudioSessionId(), "OpenSL ES has no session id");
        o._release();
    }

    static void base64() {
        Random random = new Random(1);
        for (int n : new int[] {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 255, 4096}) {
            byte[] data = new byte[n];
            random.nextBytes(data);
            Check.equal(Base64.getEncoder().encodeToString(data), FFmpegApi.av_base64_encode(data), "base64 of " + n + " bytes");
        }
        Check.equal(null, FFmpegApi.av_base64_encode(new byte[0]), "base64 of nothing");
        Check.equal(null, FFmpegApi.av_base64_encode(null), "base64 of null");
    }

    /** One MPEG-TS played from a descriptor; what it leaves behind. */
    static void playFd(boolean check) throws Exception {
        AudioTrack.clearControls();
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        Check.equal(0, p.getAudioSessionId(), "session id before prepare");
        p.setVolume(0.25f, 0.5f);
        int fd = KxTestNative.openFile(media("read_h264_aac_2s.ts"));
        Check.that(fd > 0, "media opened");
        p._setDataSourceFd(fd);
        KxTestNative.closeFd(fd);  // the player reads its own duplicate
        p._prepareAsync();
        boolean prepared = p.awaitEvent(MEDIA_PREPARED, Integer.MIN_VALUE, WAIT_MS);
        boolean completed = p.awaitEvent(MEDIA_PLAYBACK_COMPLETE, Integer.MIN_VALUE, WAIT_MS);
        if (check) {
            Check.that(prepared, "prepared from a descriptor");
            Check.that(completed, "played to the end from a descriptor");
            AudioTrack track = AudioTrack.last();
            Check.that(track != null && track.capturedSize() > 0, "the track played sound");
            Check.that(track != null && p.getAudioSessionId() == track.getAudioSessionId(), "session id of the track");
            long volumes = Arrays.stream(AudioTrack.takeLog()).filter(l -> l.equals("setStereoVolume 0.25 0.5")).count();
            Check.that(volumes >= 1, "the volume set before prepare reaches the new track");
        }
        p._release();
    }

    static void fdPlayback() throws Exception {
        // The player's native threads are attached while they run and show
        // as Java threads; a released player's message thread may still be
        // on its way out, holding the player's last reference.
        java.util.function.IntSupplier javaThreads = () -> Thread.getAllStackTraces().size();
        int threads = javaThreads.getAsInt();
        playFd(false);  // the first run loads what stays loaded
        Check.settlesAt(threads, javaThreads, "Java threads after the first release");
        int fds = Check.resting(KxTestNative::countFds);
        String before = Check.openFiles();
        playFd(true);
        Check.settlesAt(fds, KxTestNative::countFds, "descriptors after release",
                        () -> "\nopen before:" + before + "\nopen after:" + Check.openFiles());
        Check.settlesAt(threads, javaThreads, "Java threads after release");
    }

    /** Getters on one thread while another releases the player. */
    static void releaseRace() throws Exception {
        for (int round = 0; round < 20; round++) {
            ZuqMediaPlayer p = new ZuqMediaPlayer();
            p._setDataSource(media("aout_tone440_stereo_30s.wav"), null, null);
            final boolean[] started = {false};
            final Throwable[] error = {null};
            Thread getter = new Thread(() -> {
                try {
                    for (int i = 0; i < 200000 && (i < 2000 || p.nativeMediaPlayer() != 0); i++) {
                        p.getCurrentPosition();
                        p.getDuration();
                        p.isPlaying();
                        p._getPropertyLong(20001, 0);
                        p._getLoopCount();
                        if (i == 100) {
                            synchronized (started) {
                                started[0] = true;
                                started.notifyAll();
                            }
                        }
                    }
                } catch (Throwable t) {
                    error[0] = t;
                }
            });
            getter.start();
            synchronized (started) {
                while (!started[0] && getter.isAlive())
                    started.wait(100);
            }
            p._release();
            getter.join(WAIT_MS);
            Check.that(!getter.isAlive(), "getter ended");
            Check.equal(null, error[0], "getters during release");
        }
    }

    /**
     * Natives with a player: a null option value, the audio codec info, the
     * playback rate, stream selection, a seek beyond 32 bits.
     */
    static void withPlayer() throws Exception {
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        // A null value removes the option: the player starts on prepared.
        p._setOption(PLAYER, "start-on-prepared", "0");
        p._setOption(PLAYER, "start-on-prepared", (String) null);
        p._setDataSource(media("e2e_h264_aac_3s.mp4"), null, null);
        p._prepareAsync();
        Check.that(p.awaitEvent(MEDIA_PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared");
        Check.that(p.isPlaying(), "a null value removes the option");
        String audio = p._getAudioCodecInfo();
        Check.that(audio != null && audio.endsWith(", aac"), "audio codec info: " + audio);

        // Only a finite positive rate is taken.
        Check.equal(1.0f, p._getPropertyFloat(PROP_PLAYBACK_RATE, -1f), "rate");
        for (float bad : new float[] {Float.NaN, Float.POSITIVE_INFINITY, Float.NEGATIVE_INFINITY, -1f, 0f}) {
            p._setPropertyFloat(PROP_PLAYBACK_RATE, bad);
            Check.equal(1.0f, p._getPropertyFloat(PROP_PLAYBACK_RATE, -1f), "rate " + bad + " refused");
        }
        p._setPropertyFloat(PROP_PLAYBACK_RATE, 1.5f);
        Check.equal(1.5f, p._getPropertyFloat(PROP_PLAYBACK_RATE, -1f), "rate 1.5");
        p._setPropertyFloat(PROP_PLAYBACK_RATE, 1.0f);

        // A stream that does not exist is not selected, and says so.
        KxTestNative.takeLog();
        p._setStreamSelected(99, true);
        Check.equal(1, countLog("failed to select 99"), "selecting no stream");

        // The low 32 bits of the milliseconds are the target.
        p.takePlayerEvents();
        p.seekTo((1L << 32) + 1000);
        Check.that(p.awaitEvent(MEDIA_SEEK_COMPLETE, Integer.MIN_VALUE, WAIT_MS), "seek beyond 32 bits completes");
        long position = p.getCurrentPosition();
        Check.that(position >= 900 && position < 2500, "position after the seek: " + position);
        p._release();
    }

    /** A character beyond U+FFFF in a file name and a snapshot folder (native text is UTF-8, not Java's form). */
    static void utf8() throws Exception {
        String clapper = "\uD83C\uDFAC";
        File dir = Files.createTempDirectory("kx-" + clapper).toFile();
        try {
            File clip = new File(dir, "clip-" + clapper + ".ts");
            Files.copy(new File(media("read_h264_aac_2s.ts")).toPath(), clip.toPath());
            File snapshots = new File(dir, "snap-" + clapper);
            Check.that(snapshots.mkdir(), "snapshot folder made");

            // Two pictures of the first second, saved as the video decodes.
            ZuqMediaPlayer p = new ZuqMediaPlayer();
            p._setOption(PLAYER, "get-frame-mode", 1L);
            p._setFrameAtTime(snapshots.getPath(), 0, 1000, 2, 0);
            p._setDataSource(clip.getPath(), null, null);
            p._prepareAsync();
            Check.that(p.awaitEvent(MEDIA_PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared from " + clip.getName());
            java.util.List<ZuqMediaPlayer.Event> states = new java.util.ArrayList<>();
            Check.that(Check.within(WAIT_MS, () -> {
                for (ZuqMediaPlayer.Event e : p.takePlayerEvents())
                    if (e.what == MEDIA_GET_IMG_STATE)
                        states.add(e);
                return states.stream().anyMatch(e -> e.arg2 != 0);
            }), "the last snapshot reported");
            p._release();
            String[] saved = snapshots.list();
            Check.that(states.size() == 2 && states.get(1).arg2 == 1, "two snapshots, the last marked: " + states);
            Check.equal(2, saved == null ? -1 : saved.length, "snapshots in " + snapshots.getName());
            for (ZuqMediaPlayer.Event e : states)
                Check.that(new File(snapshots, String.valueOf(e.obj)).isFile(), "snapshot " + e.obj + " saved");
        } finally {
            for (File f : dir.listFiles())
                if (f.isDirectory())
                    for (File g : f.listFiles())
                        g.delete();
            for (File f : dir.listFiles())
                f.delete();
            dir.delete();
        }
    }

    /** The onNativeInvoke calls of what since the last takeEvents. */
    static Bundle[] invokes(ZuqMediaPlayer.Event[] events, int what) {
        return Arrays.stream(events).filter(e -> e.callback.equals("onNativeInvoke") && e.what == what)
            .map(e -> (Bundle) e.obj).toArray(Bundle[]::new);
    }

    /** Http and tcp events of a loopback server, and a hook URL the host rewrites. */
    static void inject() throws Exception {
        byte[] body = Files.readAllBytes(new File(media("read_h264_aac_2s.ts")).toPath());
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), 0), 0);
        server.createContext("/", exchange -> {
            boolean found = exchange.getRequestURI().getPath().equals("/a.ts");
            exchange.getResponseHeaders().add("Content-Type", "video/mp2t");
            exchange.sendResponseHeaders(found ? 200 : 404, found ? body.length : -1);
            try (OutputStream out = exchange.getResponseBody()) {
                if (found)
                    out.write(body);
            } catch (java.io.IOException e) {
                // the player may close early
            }
        });
        server.start();
        String base = "http://127.0.0.1:" + server.getAddress().getPort() + "/";
        try {
            ZuqMediaPlayer.takeEvents();
            ZuqMediaPlayer p = new ZuqMediaPlayer();
            p._setDataSource(base + "a.ts", null, null);
            p._prepareAsync();
            Check.that(p.awaitEvent(MEDIA_PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared over http");
            p._release();
            ZuqMediaPlayer.Event[] events = ZuqMediaPlayer.takeEvents();
            Bundle[] willOpen = invokes(events, 1), didOpen = invokes(events, 2), tcp = invokes(events, 0x20002);
            Check.that(willOpen.length >= 1 && (base + "a.ts").equals(willOpen[0].getString("url")), "will http open");
            Check.that(didOpen.length >= 1 && didOpen[0].getInt("http_code") == 200, "did http open with 200");
            Check.that(didOpen.length >= 1 && didOpen[0].getLong("file_size") == body.length, "did http open with the size");
            Check.that(tcp.length >= 1 && "127.0.0.1".equals(tcp[0].getString("ip")), "did tcp open to 127.0.0.1");

            // The host answers the hook's request with the URL to open.
            ZuqMediaPlayer.setNativeInvokeUrl(1, base + "a.ts");
            ZuqMediaPlayer q = new ZuqMediaPlayer();
            q._setDataSource("zuqhttphook:" + base + "missing.ts", null, null);
            q._prepareAsync();
            Check.that(q.awaitEvent(MEDIA_PREPARED, Integer.MIN_VALUE, WAIT_MS), "a rewritten hook URL plays");
            q._release();
            Check.that(invokes(ZuqMediaPlayer.takeEvents(), 0x20003).length >= 1, "the hook asked the host");
        } finally {
            ZuqMediaPlayer.setNativeInvokeUrl(0, null);
            server.stop(0);
        }
    }
}
