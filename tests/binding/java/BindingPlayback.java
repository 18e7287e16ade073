import android.media.AudioTrack;
import android.view.Surface;
import varnu.zuq.media.tremaplayer.ZuqMediaPlayer;

/**
 * A file played end to end through the natives into the AudioTrack stand-in
 * and a stand-in window: 3 s of solid red 320 x 240 at 25 fps with a 440 Hz
 * stereo tone at 44.1 kHz. Arguments: the test JNI library, the media folder.
 */
public final class BindingPlayback {
    static final int PLAYER = 4;
    static final int PREPARED = 1, COMPLETED = 2, SEEK_COMPLETE = 4, INFO = 200;
    static final int VIDEO_RENDERING_START = 3, AUDIO_RENDERING_START = 10002;
    static final int WINDOW_FORMAT_RGBX_8888 = 2;
    static final int RATE = 44100, FRAME_BYTES = 4;
    static final long WAIT_MS = 20000;
    static String file;

    public static void main(String[] args) throws Exception {
        Class.forName("varnu.zuq.media.tremaplayer.ZuqMediaPlayer");  // loads the libraries
        KxTestNative.load(args[0]);
        file = new java.io.File(args[1], "binding_red_tone_3s.mp4").getAbsolutePath();

        // The last reference to a released player may be the one its message
        // thread holds: the player goes when that thread has dropped it, and
        // the thread leaves the VM after. So the figures are read when the
        // VM's threads are back where they stood.
        int javaThreads = javaThreadCount();
        playToTheEnd(null);  // also loads what stays loaded
        Check.settlesAt(javaThreads, BindingPlayback::javaThreadCount, "Java threads after the first release");
        int fds = Check.resting(KxTestNative::countFds);
        String before = Check.openFiles();
        playToTheEnd("fcc-_es2");
        seekRun();
        Check.settlesAt(javaThreads, BindingPlayback::javaThreadCount, "Java threads after release");
        Check.settlesAt(fds, KxTestNative::countFds, "descriptors after release",
                        () -> "\nopen before:" + before + "\nopen after:" + Check.openFiles());
        Check.exit();
    }

    /** Milliseconds of sound the track has been given. */
    static long soundMs(AudioTrack track) {
        return Tone.soundingBytes(track.captured()) * 1000 / (RATE * FRAME_BYTES);
    }

    /** Threads the VM shows to Java: its own and every attached native thread. */
    static int javaThreadCount() { return Thread.getAllStackTraces().size(); }

    static ZuqMediaPlayer start(long window, String overlayFormat) throws Exception {
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        if (overlayFormat != null)
            p._setOption(PLAYER, "overlay-format", overlayFormat);
        p._setVideoSurface(new Surface(window));
        p._setDataSource(file, null, null);
        p._prepareAsync();
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), "prepared");
        Check.near(3000, p.getDuration(), 50, "duration");
        return p;
    }

    static void released(ZuqMediaPlayer p) {
        p._release();
        Check.equal(0L, p.nativeMediaPlayer(), "no player after release");
        Check.throwsExactly(IllegalStateException.class, "mpjni: start: null mp", p::_start, "start after release");
    }

    static void playToTheEnd(String overlayFormat) throws Exception {
        String run = overlayFormat == null ? "copy" : overlayFormat;
        AudioTrack.clearControls();
        long window = KxTestNative.createWindow(320, 240, WINDOW_FORMAT_RGBX_8888);
        ZuqMediaPlayer p = start(window, overlayFormat);
        Check.that(p.awaitEvent(INFO, VIDEO_RENDERING_START, WAIT_MS), run + ": video rendering start");
        Check.that(p.awaitEvent(INFO, AUDIO_RENDERING_START, WAIT_MS), run + ": audio rendering start");
        Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), run + ": completed");

        AudioTrack track = AudioTrack.last();
        Check.that(track != null, run + ": a track was made");
        if (track != null) {
            byte[] pcm = track.captured();
            // The silence the output writes while the engine has no sound
            // (start-up, a slow picture path) is not counted: it grows with load.
            Check.near(3L * RATE * FRAME_BYTES, Tone.soundingBytes(pcm), 3L * RATE * FRAME_BYTES / 10,
                       run + ": bytes of sound played");
            double tone = Tone.power(pcm, RATE, 440), off = Tone.power(pcm, RATE, 660);
            Check.that(tone > 100 * off, run + ": the sound peaks at 440 Hz (" + tone + " against " + off + ")");
        }
        Check.near(75, KxTestNative.windowPosted(window), 8, run + ": frames posted");
        int[] frame = KxTestNative.windowLastFrame(window);
        Check.that(frame != null && frame[1] == 320 && frame[2] == 240, run + ": a 320 x 240 frame");
        if (frame != null)
            Check.that(frame[3] > 200 && frame[4] < 60 && frame[5] < 60,
                       run + ": the centre is red (" + frame[3] + ", " + frame[4] + ", " + frame[5] + ")");
        released(p);
        KxTestNative.releaseWindow(window);
    }

    static void seekRun() throws Exception {
        AudioTrack.clearControls();
        long window = KxTestNative.createWindow(320, 240, WINDOW_FORMAT_RGBX_8888);
        ZuqMediaPlayer p = start(window, null);
        // One second of sound handed to the track (its own bytes, without the
        // silence written before the engine had any), not of wall time. The
        // position follows the sound: no further back than the track's
        // buffer behind what had been handed over before it was read, and
        // not ahead of what had been handed over after it (the clock runs on
        // between the engine's writes: a little slack).
        AudioTrack track = AudioTrack.last();
        Check.that(track != null && Check.settles(() -> Tone.soundingBytes(track.captured()) >= RATE * FRAME_BYTES),
                   "a second played");
        if (track != null) {
            long before = soundMs(track), position = p.getCurrentPosition(), after = soundMs(track);
            Check.that(position >= before - 300 && position <= after + 100,
                       "position " + position + " follows the sound handed over (" + before + " to " + after + " ms)");
        }
        p.seekTo(2000);
        Check.that(p.awaitEvent(SEEK_COMPLETE, Integer.MIN_VALUE, WAIT_MS), "seek complete");
        released(p);
        KxTestNative.releaseWindow(window);
    }
}
