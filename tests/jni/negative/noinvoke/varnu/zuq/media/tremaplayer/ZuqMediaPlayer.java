package varnu.zuq.media.tremaplayer;

/** A host player class that lacks onNativeInvoke: binding it must fail. */
public class ZuqMediaPlayer {
    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {}
    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) { return null; }
}
