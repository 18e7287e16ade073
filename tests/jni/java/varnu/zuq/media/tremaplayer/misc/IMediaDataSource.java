package varnu.zuq.media.tremaplayer.misc;

/** A source of media bytes served by the application. */
public interface IMediaDataSource {
    /** Reads up to size bytes at position into buffer[offset..]; the count, or -1 at the end. */
    int readAt(long position, byte[] buffer, int offset, int size);
    /** The size in bytes, or -1 when unknown. */
    long getSize();
    void close();
}
