package android.media;

import android.view.Surface;
import java.nio.ByteBuffer;

/** The members the native code binds; a codec that decodes nothing. */
public final class MediaCodec {
    public static final int INFO_TRY_AGAIN_LATER = -1;

    /** One output buffer's place and time. */
    public static final class BufferInfo {
        public int flags;
        public int offset;
        public long presentationTimeUs;
        public int size;

        public BufferInfo() {}

        public void set(int offset, int size, long presentationTimeUs, int flags) {
            this.offset = offset;
            this.size = size;
            this.presentationTimeUs = presentationTimeUs;
            this.flags = flags;
        }
    }

    private final String name;
    private MediaFormat format;
    private final ByteBuffer[] inputBuffers = { ByteBuffer.allocateDirect(1 << 16) };

    private MediaCodec(String name) { this.name = name; }

    public static MediaCodec createByCodecName(String name) { return new MediaCodec(name); }

    public String getName() { return name; }
    public void configure(MediaFormat format, Surface surface, MediaCrypto crypto, int flags) { this.format = format; }
    public MediaFormat getOutputFormat() { return format != null ? format : new MediaFormat(); }
    public ByteBuffer[] getInputBuffers() { return inputBuffers; }
    public int dequeueInputBuffer(long timeoutUs) { return INFO_TRY_AGAIN_LATER; }
    public void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {}
    public int dequeueOutputBuffer(BufferInfo info, long timeoutUs) { return INFO_TRY_AGAIN_LATER; }
    public void releaseOutputBuffer(int index, boolean render) {}
    public void start() {}
    public void stop() {}
    public void flush() {}
    public void release() {}
}
