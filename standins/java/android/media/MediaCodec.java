package android.media;

import android.view.Surface;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.IdentityHashMap;
import java.util.List;

/**
 * A codec that decodes nothing but keeps the platform's rules: codecs exist
 * only under names a test registered; calls outside their state throw
 * IllegalStateException (uninitialized, configured, executing, released);
 * every queued input gives one output with its presentation time (with
 * partial inputs on, an input that fills its buffer is the first part of a
 * picture, which comes out after its last part); the first
 * output dequeue after each start says the format changed (-2); an output
 * release must name an index dequeued in the current generation (a flush or
 * stop begins a new one, and output indexes are never reused), else it
 * throws and counts as a violation. Rendering records the buffer's time on
 * the configured Surface. Test controls (static) register names, shape the
 * input buffers, ask for output-buffers-changed results, make chosen methods
 * throw (at once or once some pictures were rendered, counting the throws)
 * and read the log of calls (a queued input's entry ends with its first four
 * bytes in hex). They can hold the next output dequeue that has an output
 * until the test lets it return. They can also script the presentation
 * times of the first outputs (to stand for a codec that reorders), cap the
 * outputs held at once (a codec with few output buffers, which stops
 * giving outputs until some come back), make codecs that take the input
 * flagged end of stream and never give that end back (as some hardware
 * decoders do), and dump each configure's "csd-0" followed by every queued
 * input into a file. Output dequeues wait up to their timeout for an
 * output; input dequeues wait while as many outputs as there are input
 * buffers are not yet dequeued.
 */
public final class MediaCodec {
    public static final int INFO_TRY_AGAIN_LATER = -1;
    public static final int INFO_OUTPUT_FORMAT_CHANGED = -2;
    public static final int INFO_OUTPUT_BUFFERS_CHANGED = -3;
    public static final int BUFFER_FLAG_END_OF_STREAM = 4;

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

    // ---- test controls ----
    private static final Object controls = new Object();
    private static final List<String> log = new ArrayList<>();
    private static final HashSet<String> names = new HashSet<>();
    private static final HashMap<String, Integer> throwing = new HashMap<>();  // method -> pictures before
    private static final HashMap<String, Integer> thrown = new HashMap<>();
    private static int picturesRendered = 0;
    private static boolean holdNext = false;
    private static boolean holding = false;
    private static long heldPts = -1;
    private static MediaCodec heldBy;
    private static final IdentityHashMap<Surface, List<Long>> rendered = new IdentityHashMap<>();
    private static int inputBufferCount = 4;
    private static int inputBufferCapacity = 4096;
    private static boolean nonDirectInput = false;
    private static int buffersChangedLeft = 0;
    private static int violations = 0;
    private static MediaCodec last;
    private static long[] ptsScript = new long[0];
    private static int outputLimit = 0;
    private static boolean partialInputs = false;
    private static boolean swallowEnd = false;
    private static int maxOutstanding = 0;
    private static int unrenderedReleases = 0;
    private static int emptyFlushes = 0;
    private static FileOutputStream dump;
    private static String lastCreateThread;
    private static final List<MediaFormat> configured = new ArrayList<>();

    /** Lets createByCodecName make codecs of this name. */
    public static void registerName(String name) { synchronized (controls) { names.add(name); } }
    /** Input buffers of the codecs started from now on. */
    public static void setInputBuffers(int count, int capacity) {
        synchronized (controls) { inputBufferCount = count; inputBufferCapacity = capacity; }
    }
    /** While on, codecs started from now on have heap (not direct) input buffers. */
    public static void setNonDirectInput(boolean on) { synchronized (controls) { nonDirectInput = on; } }
    /** The next count output dequeues (of any codec) answer -3. */
    public static void setOutputBuffersChanged(int count) { synchronized (controls) { buffersChangedLeft = count; } }
    /** Makes method (a Java name) throw an IllegalStateException, or stop throwing. */
    public static void setThrowing(String method, boolean on) {
        synchronized (controls) { if (on) throwing.put(method, 0); else throwing.remove(method); }
    }
    /** Makes method throw on every call once this many pictures (of any codec) were rendered. */
    public static void setThrowingAfter(String method, int pictures) {
        synchronized (controls) { throwing.put(method, pictures); }
    }
    /** How often method threw since the last clearControls. */
    public static int thrown(String method) {
        synchronized (controls) { return thrown.getOrDefault(method, 0); }
    }
    /** The next output dequeue that has an output waits with it until releaseHeldOutput. */
    public static void holdNextOutput() { synchronized (controls) { holdNext = true; } }
    /** The time (us) of the output a dequeue holds, -1 while none is held. */
    public static long heldOutputPts() { synchronized (controls) { return holding ? heldPts : -1; } }
    /** Lets the held dequeue return its output. */
    public static void releaseHeldOutput() {
        MediaCodec codec;
        synchronized (controls) {
            holding = false;
            codec = heldBy;
            heldBy = null;
        }
        if (codec != null)
            synchronized (codec) { codec.notifyAll(); }
    }
    /** Output releases refused since the last clearControls. */
    public static int violations() { synchronized (controls) { return violations; } }
    /** Presentation times rendered onto surface, in order. */
    public static long[] renderedOn(Surface surface) {
        synchronized (controls) {
            List<Long> times = rendered.get(surface);
            long[] out = new long[times == null ? 0 : times.size()];
            for (int i = 0; i < out.length; i++)
                out[i] = times.get(i);
            return out;
        }
    }
    /** The log since the last call, emptied: one entry per call, "method args...". */
    public static String[] takeLog() {
        synchronized (controls) {
            String[] out = log.toArray(new String[0]);
            log.clear();
            return out;
        }
    }
    /** The first outputs of codecs made from now on take these times (us) in turn. */
    public static void setOutputPtsScript(long... ptsUs) { synchronized (controls) { ptsScript = ptsUs.clone(); } }
    /** Codecs made from now on take an input that fills its buffer as part of a larger picture. */
    public static void setPartialInputs(boolean on) { synchronized (controls) { partialInputs = on; } }
    /** While on, codecs made from now on give no output for an input flagged end of stream. */
    public static void setSwallowEndOfStream(boolean on) { synchronized (controls) { swallowEnd = on; } }
    /** At most limit outputs dequeued and not yet released at once, per codec (0: no limit). */
    public static void setOutputBufferLimit(int limit) { synchronized (controls) { outputLimit = limit; } }
    /** The most outputs any codec had out at once since the last clearControls. */
    public static int maxOutstanding() { synchronized (controls) { return maxOutstanding; } }
    /** Output releases without render since the last clearControls. */
    public static int unrenderedReleases() { synchronized (controls) { return unrenderedReleases; } }
    /** Flushes of a codec that had no input queued since its start or last flush. */
    public static int emptyFlushes() { synchronized (controls) { return emptyFlushes; } }
    /** The formats of every configure since the last clearControls, in order. */
    public static MediaFormat[] configuredFormats() {
        synchronized (controls) { return configured.toArray(new MediaFormat[0]); }
    }
    /** Writes each configure's csd-0 and every queued input to path from now on (null: stop). */
    public static void setDumpFile(String path) throws IOException {
        synchronized (controls) {
            if (dump != null)
                dump.close();
            dump = path == null ? null : new FileOutputStream(path);
        }
    }
    private static void dumpBytes(ByteBuffer bytes) {
        synchronized (controls) {
            if (dump == null || bytes == null)
                return;
            byte[] out = new byte[bytes.remaining()];
            bytes.get(out);
            try {
                dump.write(out);
                dump.flush();
            } catch (IOException e) {
                throw new IllegalStateException("stand-in: dump failed", e);
            }
        }
    }

    /** The name of the thread that last called createByCodecName. */
    public static String lastCreateThread() { synchronized (controls) { return lastCreateThread; } }
    /** The last codec made. */
    public static MediaCodec last() { synchronized (controls) { return last; } }
    public static void clearControls() {
        releaseHeldOutput();
        synchronized (controls) {
            log.clear();
            names.clear();
            throwing.clear();
            thrown.clear();
            picturesRendered = 0;
            holdNext = false;
            rendered.clear();
            inputBufferCount = 4;
            inputBufferCapacity = 4096;
            nonDirectInput = false;
            buffersChangedLeft = 0;
            violations = 0;
            last = null;
            ptsScript = new long[0];
            outputLimit = 0;
            partialInputs = false;
            swallowEnd = false;
            maxOutstanding = 0;
            unrenderedReleases = 0;
            emptyFlushes = 0;
            configured.clear();
            lastCreateThread = null;
            if (dump != null) {
                try { dump.close(); } catch (IOException e) { /* nothing to keep */ }
                dump = null;
            }
        }
    }

    private static void enter(String method, String args) {
        synchronized (controls) {
            log.add(args.isEmpty() ? method : method + " " + args);
            Integer after = throwing.get(method);
            if (after != null && picturesRendered >= after) {
                thrown.merge(method, 1, Integer::sum);
                throw new IllegalStateException("stand-in: " + method);
            }
        }
    }

    // The first four bytes of a buffer from offset, in hex ("" when fewer).
    private static String head(ByteBuffer buffer, int offset, int size) {
        if (buffer == null || size < 4 || offset < 0 || offset + 4 > buffer.capacity())
            return "";
        StringBuilder out = new StringBuilder();
        for (int i = 0; i < 4; i++)
            out.append(String.format("%02x", buffer.get(offset + i) & 0xff));
        return out.toString();
    }

    // ---- the codec; every field guarded by this ----
    private enum State { UNINITIALIZED, CONFIGURED, EXECUTING, RELEASED }

    private final String name;
    private State state = State.UNINITIALIZED;
    private MediaFormat format;
    private Surface surface;
    private ByteBuffer[] inputBuffers = new ByteBuffer[0];
    private final ArrayDeque<Integer> freeInputs = new ArrayDeque<>();
    private final HashSet<Integer> dequeuedInputs = new HashSet<>();
    private final ArrayDeque<long[]> outputs = new ArrayDeque<>();  // {index, offset, size, pts, flags}
    private final HashMap<Integer, Long> dequeuedOutputs = new HashMap<>();  // index -> pts
    private int nextOutputIndex = 0;
    private boolean formatChangePending = false;
    private final long[] script;
    private int scriptUsed = 0;
    private final int limit;
    private final boolean partial;
    private final boolean swallowsEnd;
    private boolean inputSinceFlush = false;
    private long partialPts = -1;  // time of the first part of a picture in parts, -1 when none

    private MediaCodec(String name) {
        this.name = name;
        this.script = ptsScript.clone();
        this.limit = outputLimit;
        this.partial = partialInputs;
        this.swallowsEnd = swallowEnd;
    }

    public static MediaCodec createByCodecName(String name) {
        enter("createByCodecName", String.valueOf(name));
        synchronized (controls) {
            lastCreateThread = Thread.currentThread().getName();
            if (name == null || !names.contains(name))
                throw new IllegalArgumentException("stand-in: no codec " + name);
            last = new MediaCodec(name);
            return last;
        }
    }

    private void require(String method, State... allowed) {
        for (State s : allowed)
            if (state == s)
                return;
        throw new IllegalStateException("stand-in: " + method + " in state " + state);
    }

    /** Waits on this codec up to timeoutUs until ready holds; a stop, flush
     *  or release ends the wait too (true, and the caller's state check
     *  throws). False when the time ran out. */
    private boolean await(long timeoutUs, java.util.function.BooleanSupplier ready) {
        long deadline = System.nanoTime() + Math.max(0, timeoutUs) * 1000L;
        while (state == State.EXECUTING && !ready.getAsBoolean()) {
            long leftMs = (deadline - System.nanoTime()) / 1000000L;
            if (leftMs <= 0)
                return false;
            try {
                wait(leftMs);
            } catch (InterruptedException e) {
                return false;
            }
        }
        return true;
    }

    // A new generation: outputs not yet released belong to no one.
    private void dropOutputs() {
        outputs.clear();
        dequeuedOutputs.clear();
        inputSinceFlush = false;
        partialPts = -1;
        notifyAll();
        freeInputs.clear();
        dequeuedInputs.clear();
        for (int i = 0; i < inputBuffers.length; i++)
            freeInputs.add(i);
    }

    public String getName() { return name; }

    public synchronized void configure(MediaFormat format, Surface surface, MediaCrypto crypto, int flags) {
        enter("configure", format + " surface=" + (surface != null) + " crypto=" + (crypto != null) + " flags=" + flags);
        require("configure", State.UNINITIALIZED);
        this.format = format;
        this.surface = surface;
        state = State.CONFIGURED;
        synchronized (controls) { configured.add(format); }
        ByteBuffer csd = format == null ? null : format.getByteBuffer("csd-0");
        if (csd != null)
            dumpBytes(csd.duplicate());
    }

    public synchronized void start() {
        enter("start", "");
        require("start", State.CONFIGURED);
        synchronized (controls) {
            inputBuffers = new ByteBuffer[inputBufferCount];
            for (int i = 0; i < inputBufferCount; i++)
                inputBuffers[i] = nonDirectInput ? ByteBuffer.allocate(inputBufferCapacity)
                                                 : ByteBuffer.allocateDirect(inputBufferCapacity);
        }
        dropOutputs();
        formatChangePending = true;
        state = State.EXECUTING;
    }

    public synchronized void stop() {
        enter("stop", "");
        require("stop", State.CONFIGURED, State.EXECUTING);
        dropOutputs();
        state = State.UNINITIALIZED;
    }

    public synchronized void flush() {
        enter("flush", "");
        require("flush", State.EXECUTING);
        if (!inputSinceFlush)
            synchronized (controls) { emptyFlushes++; }
        dropOutputs();
    }

    public synchronized void release() {
        enter("release", "");
        dropOutputs();
        state = State.RELEASED;
    }

    public synchronized MediaFormat getOutputFormat() {
        enter("getOutputFormat", "");
        require("getOutputFormat", State.CONFIGURED, State.EXECUTING);
        return format != null ? format : new MediaFormat();
    }

    public synchronized ByteBuffer[] getInputBuffers() {
        enter("getInputBuffers", "");
        require("getInputBuffers", State.EXECUTING);
        return inputBuffers.clone();
    }

    public synchronized int dequeueInputBuffer(long timeoutUs) {
        enter("dequeueInputBuffer", Long.toString(timeoutUs));
        require("dequeueInputBuffer", State.EXECUTING);
        // Input waits while as many outputs as there are input buffers wait
        // to be dequeued: a codec decodes no further ahead than that.
        if (!await(timeoutUs, () -> outputs.size() < inputBuffers.length))
            return INFO_TRY_AGAIN_LATER;
        require("dequeueInputBuffer", State.EXECUTING);
        Integer index = freeInputs.poll();
        if (index == null)
            return INFO_TRY_AGAIN_LATER;
        dequeuedInputs.add(index);
        return index;
    }

    public synchronized void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {
        ByteBuffer input = index >= 0 && index < inputBuffers.length ? inputBuffers[index] : null;
        enter("queueInputBuffer", index + " " + offset + " " + size + " " + presentationTimeUs + " " + flags + " "
              + head(input, offset, size));
        require("queueInputBuffer", State.EXECUTING);
        if (!dequeuedInputs.remove(index))
            throw new IllegalStateException("stand-in: input buffer " + index + " not dequeued");
        ByteBuffer data = inputBuffers[index].duplicate();
        data.limit(offset + size).position(offset);
        dumpBytes(data);
        freeInputs.add(index);
        // An input that fills its buffer is taken as the first part of a
        // larger picture: the picture comes out after its last part, with
        // the first part's time.
        if (partial && size == inputBuffers[index].capacity()) {
            if (partialPts < 0)
                partialPts = presentationTimeUs;
            inputSinceFlush = true;
            notifyAll();
            return;
        }
        long time = partialPts >= 0 ? partialPts : presentationTimeUs;
        partialPts = -1;
        if (swallowsEnd && (flags & BUFFER_FLAG_END_OF_STREAM) != 0) {
            // The end never comes out; a picture in the same input does.
            flags &= ~BUFFER_FLAG_END_OF_STREAM;
            if (size == 0) {
                inputSinceFlush = true;
                notifyAll();
                return;
            }
        }
        long pts = scriptUsed < script.length ? script[scriptUsed++] : time;
        outputs.add(new long[] {nextOutputIndex++, offset, size, pts, flags});
        inputSinceFlush = true;
        notifyAll();
    }

    public synchronized int dequeueOutputBuffer(BufferInfo info, long timeoutUs) {
        enter("dequeueOutputBuffer", Long.toString(timeoutUs));
        require("dequeueOutputBuffer", State.EXECUTING);
        synchronized (controls) {
            if (buffersChangedLeft > 0) {
                buffersChangedLeft--;
                return INFO_OUTPUT_BUFFERS_CHANGED;
            }
        }
        if (formatChangePending) {
            formatChangePending = false;
            return INFO_OUTPUT_FORMAT_CHANGED;
        }
        // Waits for an output and a free output buffer.
        if (!await(timeoutUs, () -> !outputs.isEmpty() && (limit <= 0 || dequeuedOutputs.size() < limit)))
            return INFO_TRY_AGAIN_LATER;
        require("dequeueOutputBuffer", State.EXECUTING);
        long[] out = outputs.poll();
        notifyAll();  // room for an input
        boolean hold;
        synchronized (controls) {
            hold = holdNext;
            holdNext = false;
            if (hold) {
                holding = true;
                heldPts = out[3];
                heldBy = this;
            }
        }
        // The codec stays usable meanwhile (the wait lets go of it).
        while (hold) {
            synchronized (controls) { hold = holding; }
            if (hold) {
                try {
                    wait();
                } catch (InterruptedException e) {
                    break;
                }
            }
        }
        info.set((int) out[1], (int) out[2], out[3], (int) out[4]);
        dequeuedOutputs.put((int) out[0], out[3]);
        synchronized (controls) { maxOutstanding = Math.max(maxOutstanding, dequeuedOutputs.size()); }
        return (int) out[0];
    }

    public synchronized void releaseOutputBuffer(int index, boolean render) {
        enter("releaseOutputBuffer", index + " " + render);
        Long pts = state == State.EXECUTING ? dequeuedOutputs.remove(index) : null;
        if (pts == null) {
            synchronized (controls) { violations++; }
            throw new IllegalStateException("stand-in: output buffer " + index + " not dequeued in state " + state);
        }
        notifyAll();
        synchronized (controls) {
            if (render && surface != null) {
                rendered.computeIfAbsent(surface, s -> new ArrayList<>()).add(pts);
                picturesRendered++;
            }
            else if (!render)
                unrenderedReleases++;
        }
    }
}
