package android.media;

/** Named by MediaCodec.configure only. */
public final class MediaCrypto {
}
