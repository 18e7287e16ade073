import java.io.IOException;
import java.io.RandomAccessFile;
import java.util.ArrayList;
import java.util.List;
import varnu.zuq.media.tremaplayer.misc.IAndroidIO;

/**
 * The test host's IAndroidIO over files: open(url) opens the file at the
 * path after "androidio:" (or url itself). Switches make read answer as a
 * faulty application would; every call is recorded. Native code calls it
 * from any thread: every member is synchronized.
 */
public final class FileAndroidIO implements IAndroidIO {
    private RandomAccessFile file;
    /** The next read answers 0 (once). */
    private boolean zeroOnce;
    /** Every read answers -1. */
    private boolean minusOne;
    /** read answers this many bytes more than asked (0: off). */
    private int overAnswer;
    /** The next read throws (once). */
    private boolean throwOnce;
    private final List<String> calls = new ArrayList<>();
    private final List<Long> readThreads = new ArrayList<>();
    private int opens, closes;

    public synchronized void setZeroOnce() { zeroOnce = true; }
    public synchronized void setMinusOne(boolean on) { minusOne = on; }
    public synchronized void setOverAnswer(int extra) { overAnswer = extra; }
    public synchronized void setThrowOnce() { throwOnce = true; }

    @Override
    public synchronized int open(String url) {
        calls.add("open " + url);
        opens++;
        String path = url.startsWith("androidio:") ? url.substring("androidio:".length()) : url;
        try {
            if (file != null)
                file.close();
            file = new RandomAccessFile(path, "r");
            return 0;
        } catch (IOException e) {
            file = null;
            return -2;
        }
    }

    @Override
    public synchronized int read(byte[] buffer, int size) {
        calls.add("read " + size + " " + buffer.length);
        readThreads.add(Thread.currentThread().getId());
        if (throwOnce) {
            throwOnce = false;
            throw new IllegalStateException("read fails");
        }
        if (minusOne || file == null)
            return -1;
        if (zeroOnce) {
            zeroOnce = false;
            return 0;
        }
        try {
            int n = file.read(buffer, 0, size);
            if (n > 0 && overAnswer > 0)
                return size + overAnswer;
            return n;
        } catch (IOException e) {
            return -5;
        }
    }

    @Override
    public synchronized long seek(long offset, int whence) {
        calls.add("seek " + offset + " " + whence);
        if (file == null)
            return -1;
        try {
            switch (whence) {
            case 0x10000: return file.length();
            case 0: file.seek(offset); break;
            case 1: file.seek(file.getFilePointer() + offset); break;
            case 2: file.seek(file.length() + offset); break;
            default: return -22;
            }
            return file.getFilePointer();
        } catch (IOException e) {
            return -22;
        }
    }

    @Override
    public synchronized int close() {
        calls.add("close");
        closes++;
        try {
            if (file != null)
                file.close();
        } catch (IOException e) {
            // nothing more to do
        }
        file = null;
        return 0;
    }

    public synchronized int openCount() { return opens; }
    public synchronized int closeCount() { return closes; }

    /** The calls since the last take: "open <url>", "read <size> <array length>", "seek <offset> <whence>", "close". */
    public synchronized String[] takeCalls() {
        String[] out = calls.toArray(new String[0]);
        calls.clear();
        return out;
    }

    /** The ids of the threads read ran on since the last take. */
    public synchronized long[] takeReadThreads() {
        long[] out = readThreads.stream().mapToLong(Long::longValue).toArray();
        readThreads.clear();
        return out;
    }
}
