package varnu.zuq.media.tremaplayer;

/** A host player class with what libkxsdl binds but none of the natives: the player library's hook must fail. */
public class ZuqMediaPlayer {
    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {}
    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) { return null; }
    private static boolean onNativeInvoke(Object weakThiz, int what, android.os.Bundle args) { return false; }
}
