import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import varnu.zuq.media.tremaplayer.misc.IMediaDataSource;

/**
 * The test host's IMediaDataSource over a byte[], with switches that make it
 * answer as a faulty application would, and a record of every call.
 * Native code calls it from any thread: every member is synchronized.
 */
public final class MemoryDataSource implements IMediaDataSource {
    private final byte[] data;
    /** The next readAt answers 0 (once). */
    private boolean zeroOnce;
    /** Every readAt answers -1. */
    private boolean minusOne;
    /** readAt answers this many bytes more than asked (0: off); the array is filled as far as it goes. */
    private int overAnswer;
    /** readAt throws when the range asked reaches this position (-1: never). */
    private long throwAt = -1;
    /** getSize answers -1. */
    private boolean unknownSize;
    private final List<String> calls = new ArrayList<>();
    private final List<Integer> arrayLengths = new ArrayList<>();
    private final List<Long> readThreads = new ArrayList<>();
    private int closes;

    public MemoryDataSource(byte[] data) { this.data = data; }

    public static MemoryDataSource ofFile(String path) throws java.io.IOException {
        return new MemoryDataSource(Files.readAllBytes(Paths.get(path)));
    }

    public synchronized void setZeroOnce() { zeroOnce = true; }
    public synchronized void setMinusOne(boolean on) { minusOne = on; }
    public synchronized void setOverAnswer(int extra) { overAnswer = extra; }
    public synchronized void setThrowAt(long position) { throwAt = position; }
    public synchronized void setUnknownSize(boolean on) { unknownSize = on; }

    @Override
    public synchronized int readAt(long position, byte[] buffer, int offset, int size) {
        calls.add("readAt " + position + " " + size);
        arrayLengths.add(buffer.length);
        readThreads.add(Thread.currentThread().getId());
        if (throwAt >= 0 && position + size >= throwAt)
            throw new IllegalStateException("readAt fails at " + throwAt);
        if (minusOne || position > data.length)
            return -1;
        if (zeroOnce) {
            zeroOnce = false;
            return 0;
        }
        if (size == 0)
            return position < data.length ? 0 : -1;
        if (position == data.length)
            return -1;
        int n = (int) Math.min(size, data.length - position);
        System.arraycopy(data, (int) position, buffer, offset, n);
        if (overAnswer > 0) {
            int extra = Math.min(overAnswer, buffer.length - offset - n);
            java.util.Arrays.fill(buffer, offset + n, offset + n + extra, (byte) 0x5a);
            return size + overAnswer;
        }
        return n;
    }

    @Override
    public synchronized long getSize() {
        calls.add("getSize");
        return unknownSize ? -1 : data.length;
    }

    @Override
    public synchronized void close() {
        calls.add("close");
        closes++;
    }

    public synchronized int closeCount() { return closes; }
    public synchronized int readCount() {
        return (int) calls.stream().filter(c -> c.startsWith("readAt")).count();
    }

    /** The calls since the last take, as "readAt <position> <size>", "getSize", "close". */
    public synchronized String[] takeCalls() {
        String[] out = calls.toArray(new String[0]);
        calls.clear();
        return out;
    }

    /** The lengths of the arrays readAt was given since the last take. */
    public synchronized int[] takeArrayLengths() {
        int[] out = arrayLengths.stream().mapToInt(Integer::intValue).toArray();
        arrayLengths.clear();
        return out;
    }

    /** The ids of the threads readAt ran on since the last take. */
    public synchronized long[] takeReadThreads() {
        long[] out = readThreads.stream().mapToLong(Long::longValue).toArray();
        readThreads.clear();
        return out;
    }
}
