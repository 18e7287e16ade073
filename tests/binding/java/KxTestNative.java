/** The binding tests' JNI library (test_native.c): stand-in controls and process figures. */
public final class KxTestNative {
    private KxTestNative() {}

    public static void load(String path) { System.load(path); }

    public static native int openFile(String path);
    public static native void closeFd(int fd);
    /** Open descriptors of the process. */
    public static native int countFds();
    public static native int countFdsOf(String path);
    /** Makes the OpenSL ES stand-in's call fail with result (0 stops it). */
    public static native void slesFail(String call, int result);
    /** A stand-in native window (one reference), 0 on failure. */
    public static native long createWindow(int width, int height, int format);
    public static native void releaseWindow(long window);
    public static native long windowPosted(long window);
    /** {format, width, height, and the centre pixel's four bytes}, or null before any frame. */
    public static native int[] windowLastFrame(long window);
    public static native void captureLog(boolean on);
    public static native String[] takeLog();
}
