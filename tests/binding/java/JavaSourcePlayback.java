import java.io.File;
import varnu.zuq.media.tremaplayer.ZuqMediaPlayer;

/**
 * Java objects as a player's input through the natives: a MemoryDataSource
 * given to _setDataSource, and a FileAndroidIO given to _setAndroidIOCallback
 * for a "zuqio:androidio:" URL. The clip is 3 s of red with a tone.
 * Arguments: the test JNI library, the media folder, the case.
 */
public final class JavaSourcePlayback {
    static final int PREPARED = 1, COMPLETED = 2, ERROR = 100;
    static final long WAIT_MS = 20000;
    static String clip;

    public static void main(String[] args) throws Exception {
        Class.forName("varnu.zuq.media.tremaplayer.ZuqMediaPlayer");  // loads the libraries
        KxTestNative.load(args[0]);
        clip = new File(args[1], "binding_red_tone_3s.mp4").getAbsolutePath();
        switch (args[2]) {
        case "datasource": dataSource(); break;
        case "second-source": secondSource(); break;
        case "androidio": androidIo(); break;
        default: Check.fail("unknown case " + args[2]);
        }
        Check.exit();
    }

    static void playToTheEnd(ZuqMediaPlayer p, String what) throws InterruptedException {
        p._prepareAsync();
        Check.that(p.awaitEvent(PREPARED, Integer.MIN_VALUE, WAIT_MS), what + ": prepared");
        Check.that(p.awaitEvent(COMPLETED, Integer.MIN_VALUE, WAIT_MS), what + ": completed");
        Check.near(3000, p.getDuration(), 50, what + ": duration");
    }

    /** Played to completion; close() once, at the release. */
    static void dataSource() throws Exception {
        MemoryDataSource source = MemoryDataSource.ofFile(clip);
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        p._setDataSource(source);
        Check.that(p.nativeMediaDataSource() != 0, "the source is kept");
        playToTheEnd(p, "data source");
        Check.that(source.readCount() > 0, "the player read the source");
        Check.equal(0, source.closeCount(), "close() before the release");
        long number = p.nativeMediaDataSource();
        p._release();
        Check.equal(1, source.closeCount(), "close() after the release");
        Check.equal(0L, p.nativeMediaDataSource(), "the release lets the source go");
        p._release();
        Check.equal(1, source.closeCount(), "close() after a second release");

        // The released reference's number names nothing any more.
        ZuqMediaPlayer q = new ZuqMediaPlayer();
        q._setDataSource("zuqmediadatasource:" + number, null, null);
        q._prepareAsync();
        Check.that(q.awaitEvent(ERROR, Integer.MIN_VALUE, WAIT_MS), "a released source's number fails the prepare");
        q._release();
        Check.equal(1, source.closeCount(), "close() after the failed prepare");
    }

    /** A second source the player refuses leaves the first one working. */
    static void secondSource() throws Exception {
        MemoryDataSource first = MemoryDataSource.ofFile(clip);
        MemoryDataSource second = MemoryDataSource.ofFile(clip);
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        p._setDataSource(first);
        long kept = p.nativeMediaDataSource();
        Check.throwsExactly(IllegalStateException.class, null, () -> p._setDataSource(second), "a second source");
        Check.equal(kept, p.nativeMediaDataSource(), "the first source stays in the field");
        Check.equal(0, first.closeCount(), "the first source is not closed");
        playToTheEnd(p, "first source");
        Check.that(first.readCount() > 0, "the first source was read");
        Check.equal(0, second.readCount(), "the refused source was never read");
        p._release();
        Check.equal(1, first.closeCount(), "the first source closed at the release");
        Check.equal(0, second.closeCount(), "the refused source is not the player's to close");
    }

    /** "zuqio:androidio:" through the IO object. */
    static void androidIo() throws Exception {
        FileAndroidIO io = new FileAndroidIO();
        ZuqMediaPlayer p = new ZuqMediaPlayer();
        p._setAndroidIOCallback(io);
        p._setDataSource("zuqio:androidio:" + clip, null, null);
        playToTheEnd(p, "androidio");
        Check.that(io.openCount() >= 1, "the IO object was opened");
        String[] calls = io.takeCalls();
        Check.equal("open " + clip, calls.length > 0 ? calls[0] : null, "open() gets the path");
        p._release();
        Check.equal(io.openCount(), io.closeCount(), "every connection closed");
    }
}
