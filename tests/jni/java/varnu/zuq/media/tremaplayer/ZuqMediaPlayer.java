package varnu.zuq.media.tremaplayer;

import android.os.Bundle;
import android.view.Surface;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import varnu.zuq.media.tremaplayer.misc.IAndroidIO;
import varnu.zuq.media.tremaplayer.misc.IMediaDataSource;

/**
 * The test host's player class: the fields, callbacks and natives the native
 * libraries expect of it, plus controls through which tests steer and watch
 * the callbacks. The callbacks record every call; onSelectCodec and
 * onNativeInvoke answer as the controls say.
 */
public class ZuqMediaPlayer {
    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    /** One callback from native code. */
    public static final class Event {
        public final Object weakThiz;
        public final String callback;
        public final int what, arg1, arg2;
        public final Object obj;

        Event(Object weakThiz, String callback, int what, int arg1, int arg2, Object obj) {
            this.weakThiz = weakThiz;
            this.callback = callback;
            this.what = what;
            this.arg1 = arg1;
            this.arg2 = arg2;
            this.obj = obj;
        }

        @Override
        public String toString() { return callback + " " + what + " " + arg1 + " " + arg2 + " " + obj; }
    }

    private static final List<Event> events = new ArrayList<>();
    private static String selectCodecAnswer = null;
    private static boolean selectCodecThrows = false;
    private static boolean nativeInvokeAnswer = false;
    private static boolean nativeInvokeThrows = false;
    private static boolean postEventThrows = false;
    /** What onNativeInvoke does to the Bundle's "url": 0 nothing, 1 put nativeInvokeUrl, 2 remove it. */
    private static int nativeInvokeUrlMode = 0;
    private static String nativeInvokeUrl = null;

    /** This player's postEventFromNative calls, in order (the static list has them too). */
    private final List<Event> playerEvents = new ArrayList<>();

    /*
     * A host process (the library folder in "kx.lib.dir") loads the three
     * libraries as an application does; an embedded JVM whose test binds the
     * natives itself sets no folder.
     */
    static {
        String libDir = System.getProperty("kx.lib.dir");
        if (libDir != null) {
            for (String lib : new String[] {"kxffmpeg", "kxsdl", "kxplayer"})
                System.load(new java.io.File(libDir, "lib" + lib + ".so").getAbsolutePath());
            native_init();
        }
    }

    /** What onSelectCodec returns (null included), or that it throws. */
    public static synchronized void setSelectCodecAnswer(String answer, boolean doThrow) {
        selectCodecAnswer = answer;
        selectCodecThrows = doThrow;
    }
    public static synchronized void setNativeInvokeAnswer(boolean answer) { nativeInvokeAnswer = answer; }
    public static synchronized void setNativeInvokeThrows(boolean doThrow) { nativeInvokeThrows = doThrow; }
    /** mode 0 leaves "url", 1 puts url under it, 2 removes it. */
    public static synchronized void setNativeInvokeUrl(int mode, String url) {
        nativeInvokeUrlMode = mode;
        nativeInvokeUrl = url;
    }
    public static synchronized void setPostEventThrows(boolean doThrow) { postEventThrows = doThrow; }

    /** Waits until this player got postEventFromNative(what, arg1); false after timeoutMs. */
    public boolean awaitEvent(int what, int arg1, long timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + timeoutMs * 1000000L;
        synchronized (ZuqMediaPlayer.class) {
            while (true) {
                for (Event e : playerEvents) {
                    if (e.what == what && (arg1 == Integer.MIN_VALUE || e.arg1 == arg1))
                        return true;
                }
                long left = (end - System.nanoTime()) / 1000000L;
                if (left <= 0)
                    return false;
                ZuqMediaPlayer.class.wait(left);
            }
        }
    }
    /** This player's events so far, emptied. */
    public Event[] takePlayerEvents() {
        synchronized (ZuqMediaPlayer.class) {
            Event[] out = playerEvents.toArray(new Event[0]);
            playerEvents.clear();
            return out;
        }
    }
    /** The callbacks since the last call, emptied. */
    public static synchronized Event[] takeEvents() {
        Event[] out = events.toArray(new Event[0]);
        events.clear();
        return out;
    }
    /** Waits until at least count callbacks were recorded; false after timeoutMs. */
    public static synchronized boolean awaitEvents(int count, long timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + timeoutMs * 1000000L;
        while (events.size() < count) {
            long left = (end - System.nanoTime()) / 1000000L;
            if (left <= 0)
                return false;
            ZuqMediaPlayer.class.wait(left);
        }
        return true;
    }
    private static synchronized void record(Event e) {
        events.add(e);
        ZuqMediaPlayer.class.notifyAll();
    }

    public ZuqMediaPlayer() {
        native_setup(new WeakReference<ZuqMediaPlayer>(this));
    }

    /** A player object without a native player, for natives that must cope with none. */
    public static ZuqMediaPlayer withoutNative() { return new ZuqMediaPlayer(false); }
    private ZuqMediaPlayer(boolean setup) {}

    public long nativeMediaPlayer() { return mNativeMediaPlayer; }
    public long nativeMediaDataSource() { return mNativeMediaDataSource; }
    public long nativeAndroidIO() { return mNativeAndroidIO; }

    @SuppressWarnings("unchecked")
    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {
        Event e = new Event(weakThiz, "postEventFromNative", what, arg1, arg2, obj);
        Object target = weakThiz instanceof WeakReference ? ((WeakReference<Object>) weakThiz).get() : null;
        boolean doThrow;
        synchronized (ZuqMediaPlayer.class) {
            if (target instanceof ZuqMediaPlayer)
                ((ZuqMediaPlayer) target).playerEvents.add(e);
            doThrow = postEventThrows;
        }
        record(e);
        if (doThrow)
            throw new IllegalStateException("postEventFromNative: " + what);
    }

    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) {
        String answer;
        boolean doThrow;
        synchronized (ZuqMediaPlayer.class) {
            answer = selectCodecAnswer;
            doThrow = selectCodecThrows;
        }
        record(new Event(weakThiz, "onSelectCodec", profile, level, 0, mimeType));
        if (doThrow)
            throw new IllegalStateException("onSelectCodec: " + mimeType);
        return answer;
    }

    private static boolean onNativeInvoke(Object weakThiz, int what, Bundle args) {
        record(new Event(weakThiz, "onNativeInvoke", what, 0, 0, args == null ? null : new Bundle(args)));
        synchronized (ZuqMediaPlayer.class) {
            if (nativeInvokeThrows)
                throw new IllegalStateException("onNativeInvoke: " + what);
            if (args != null && nativeInvokeUrlMode == 1)
                args.putString("url", nativeInvokeUrl);
            else if (args != null && nativeInvokeUrlMode == 2)
                args.remove("url");
            return nativeInvokeAnswer;
        }
    }

    // The natives the player library registers; those that never touch the
    // object are static.
    public native void _setDataSource(String path, String[] keys, String[] values);
    public native void _setDataSourceFd(int fd);
    public native void _setDataSource(IMediaDataSource mediaDataSource);
    public native void _setAndroidIOCallback(IAndroidIO androidIO);
    public native void _setVideoSurface(Surface surface);
    public native void _prepareAsync();
    public native void _start();
    public native void _stop();
    public native void seekTo(long msec);
    public native void _pause();
    public native boolean isPlaying();
    public native long getCurrentPosition();
    public native long getDuration();
    public native void _release();
    public native void _reset();
    public native void setVolume(float leftVolume, float rightVolume);
    public native int getAudioSessionId();
    public static native void native_init();
    public native void native_setup(Object weakThiz);
    public native void native_finalize();
    public native void _setOption(int category, String name, String value);
    public native void _setOption(int category, String name, long value);
    public static native String _getColorFormatName(int mediaCodecColorFormat);
    public native String _getVideoCodecInfo();
    public native String _getAudioCodecInfo();
    public native Bundle _getMediaMeta();
    public native void _setLoopCount(int loopCount);
    public native int _getLoopCount();
    public native float _getPropertyFloat(int property, float defaultValue);
    public native void _setPropertyFloat(int property, float value);
    public native long _getPropertyLong(int property, long defaultValue);
    public native void _setPropertyLong(int property, long value);
    public native void _setStreamSelected(int stream, boolean select);
    public static native void native_profileBegin(String libName);
    public static native void native_profileEnd();
    public static native void native_setLogLevel(int level);
    public native void _setFrameAtTime(String imgCachePath, long startTime, long endTime, int num, int imgDefinition);
}
