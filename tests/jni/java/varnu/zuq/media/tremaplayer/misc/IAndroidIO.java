package varnu.zuq.media.tremaplayer.misc;

/** The application's IO for the player's "androidio:" URLs. */
public interface IAndroidIO {
    /** 0 when url was opened, else negative. */
    int open(String url);
    /** Reads up to size bytes into buffer; the count, 0 at the end, negative on error. */
    int read(byte[] buffer, int size);
    /** Seeks as lseek does (whence 0, 1, 2; 0x10000 asks the size); the position or negative. */
    long seek(long offset, int whence);
    int close();
}
