package android.media;

import java.io.ByteArrayOutputStream;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;

/**
 * A PCM track that keeps what it is given. The constructor refuses what the
 * platform refuses; write() captures the bytes and, while pacing is on (the
 * default), blocks until the backlog fits the track's buffer at the real-time
 * rate; a paused track plays nothing. Test controls (static) record play,
 * pause, stop, flush (and the frames written before it), release, volume,
 * rate and parameter calls, set the
 * minimum buffer size and the output rate, hold writes at a gate and make
 * chosen methods throw.
 */
public class AudioTrack {
    public static final int STATE_UNINITIALIZED = 0;
    public static final int STATE_INITIALIZED = 1;
    public static final int PLAYSTATE_STOPPED = 1;
    public static final int PLAYSTATE_PAUSED = 2;
    public static final int PLAYSTATE_PLAYING = 3;
    public static final int MODE_STATIC = 0;
    public static final int MODE_STREAM = 1;
    public static final int SUCCESS = 0;
    public static final int ERROR = -1;
    public static final int ERROR_BAD_VALUE = -2;
    public static final int ERROR_INVALID_OPERATION = -3;

    private static final int SAMPLE_RATE_MIN = 4000;
    private static final int SAMPLE_RATE_MAX = 192000;
    private static final int STREAM_TYPE_MAX = 10;

    // ---- test controls ----
    private static final Object controls = new Object();
    private static final List<String> log = new ArrayList<>();
    private static final List<Long> writtenAtFlush = new ArrayList<>();
    private static final HashSet<String> throwing = new HashSet<>();
    private static int minBufferSize = 0;          // 0: computed
    private static int nativeOutputSampleRate = 48000;
    private static boolean pacing = true;
    private static boolean gateClosed = false;
    private static int writesHeld = 0;
    private static int nextSessionId = 1;
    private static AudioTrack last;

    /** The log since the last call, emptied. */
    public static String[] takeLog() {
        synchronized (controls) {
            String[] out = log.toArray(new String[0]);
            log.clear();
            return out;
        }
    }
    /** The frames a track had been written when each flush came, since the last call, emptied. */
    public static long[] takeWrittenAtFlushes() {
        synchronized (controls) {
            long[] out = writtenAtFlush.stream().mapToLong(Long::longValue).toArray();
            writtenAtFlush.clear();
            return out;
        }
    }
    public static void setMinBufferSize(int size) { synchronized (controls) { minBufferSize = size; } }
    public static void setNativeOutputSampleRate(int rate) { synchronized (controls) { nativeOutputSampleRate = rate; } }
    /** Makes method (a Java name, "<init>" for the constructor) throw an
     *  IllegalStateException, or stop throwing. */
    public static void setThrowing(String method, boolean on) {
        synchronized (controls) { if (on) throwing.add(method); else throwing.remove(method); }
    }
    public static void clearControls() {
        synchronized (controls) {
            log.clear();
            writtenAtFlush.clear();
            throwing.clear();
            minBufferSize = 0;
            nativeOutputSampleRate = 48000;
        }
        setPacing(true);
        openGate();
    }
    /** The last track made. */
    public static AudioTrack last() { synchronized (controls) { return last; } }

    /** Turns real-time pacing of every track's writes on or off. */
    public static void setPacing(boolean on) {
        synchronized (AudioTrack.class) { pacing = on; AudioTrack.class.notifyAll(); }
    }
    /** While closed, every write waits at the gate before it captures. */
    public static void closeGate() { synchronized (AudioTrack.class) { gateClosed = true; } }
    public static void openGate() {
        synchronized (AudioTrack.class) { gateClosed = false; AudioTrack.class.notifyAll(); }
    }
    /** Waits until a write waits at the gate; false after timeoutMs. */
    public static boolean awaitHeldWrite(long timeoutMs) throws InterruptedException {
        long end = System.nanoTime() + timeoutMs * 1000000L;
        synchronized (AudioTrack.class) {
            while (writesHeld == 0) {
                long left = (end - System.nanoTime()) / 1000000L;
                if (left <= 0)
                    return false;
                AudioTrack.class.wait(left);
            }
            return true;
        }
    }

    private static void record(String entry) { synchronized (controls) { log.add(entry); } }
    private static void maybeThrow(String method) {
        synchronized (controls) {
            if (throwing.contains(method))
                throw new IllegalStateException("stand-in: " + method);
        }
    }

    // ---- the track ----
    private final int streamType;
    private final int sampleRate;
    private final int channelCount;
    private final int audioFormat;
    private final int frameSize;
    private final int bufferFrames;
    private final int sessionId;
    private final ByteArrayOutputStream captured = new ByteArrayOutputStream();
    // Guarded by AudioTrack.class (one lock for the gate, pacing and state).
    private int state = STATE_INITIALIZED;
    private int playState = PLAYSTATE_STOPPED;
    private int playbackRate;
    private PlaybackParams params = new PlaybackParams();
    private long writtenFrames;
    private double playedBase;      // frames played before playStartNanos
    private long playStartNanos;

    public AudioTrack(int streamType, int sampleRateInHz, int channelConfig, int audioFormat,
                      int bufferSizeInBytes, int mode) {
        maybeThrow("<init>");
        if (streamType < 0 || streamType > STREAM_TYPE_MAX)
            throw new IllegalArgumentException("stand-in: stream type " + streamType + " refused");
        if (sampleRateInHz < SAMPLE_RATE_MIN || sampleRateInHz > SAMPLE_RATE_MAX)
            throw new IllegalArgumentException("stand-in: sample rate " + sampleRateInHz + " Hz refused");
        int channels = channelCount(channelConfig);
        if (channels <= 0)
            throw new IllegalArgumentException("stand-in: channel mask " + channelConfig + " refused");
        int bytes = bytesPerSample(audioFormat);
        if (bytes <= 0)
            throw new IllegalArgumentException("stand-in: encoding " + audioFormat + " refused");
        if (mode != MODE_STREAM && mode != MODE_STATIC)
            throw new IllegalArgumentException("stand-in: mode " + mode + " refused");
        int frame = channels * bytes;
        if (bufferSizeInBytes <= 0 || bufferSizeInBytes % frame != 0)
            throw new IllegalArgumentException("stand-in: buffer size " + bufferSizeInBytes + " refused");
        this.streamType = streamType;
        this.sampleRate = sampleRateInHz;
        this.channelCount = channels;
        this.audioFormat = audioFormat == 1 ? 2 : audioFormat;
        this.frameSize = frame;
        this.bufferFrames = bufferSizeInBytes / frame;
        this.playbackRate = sampleRateInHz;
        synchronized (controls) {
            this.sessionId = nextSessionId++;
            last = this;
        }
    }

    /** Channels of a channel mask; 0 when the platform refuses it. */
    private static int channelCount(int config) {
        switch (config) {
        case 2: case 4: return 1;    // CHANNEL_CONFIGURATION_MONO, CHANNEL_OUT_MONO
        case 3: case 12: return 2;   // CHANNEL_CONFIGURATION_STEREO, CHANNEL_OUT_STEREO
        default:
            // A position mask: front left and right, nothing outside 0x3ffc, at most 8.
            if ((config & ~0x3ffc) != 0 || (config & 0xc) != 0xc || Integer.bitCount(config) > 8)
                return 0;
            return Integer.bitCount(config);
        }
    }

    private static int bytesPerSample(int format) {
        switch (format) {
        case 1: case 2: return 2;   // ENCODING_DEFAULT, ENCODING_PCM_16BIT
        case 3: return 1;           // ENCODING_PCM_8BIT
        case 4: return 4;           // ENCODING_PCM_FLOAT
        default: return 0;
        }
    }

    public static int getMinBufferSize(int sampleRateInHz, int channelConfig, int audioFormat) {
        maybeThrow("getMinBufferSize");
        int channels = channelCount(channelConfig);
        int bytes = bytesPerSample(audioFormat);
        if (channels <= 0 || bytes <= 0 || sampleRateInHz < SAMPLE_RATE_MIN || sampleRateInHz > SAMPLE_RATE_MAX)
            return ERROR_BAD_VALUE;
        synchronized (controls) {
            if (minBufferSize != 0)
                return minBufferSize;
        }
        return sampleRateInHz / 25 * channels * bytes;  // 40 ms
    }

    public static float getMaxVolume() { return 1.0f; }
    public static float getMinVolume() { return 0.0f; }

    public static int getNativeOutputSampleRate(int streamType) {
        maybeThrow("getNativeOutputSampleRate");
        synchronized (controls) { return nativeOutputSampleRate; }
    }

    // Frames played so far, with the lock held.
    private double playedFrames() {
        if (playState != PLAYSTATE_PLAYING)
            return playedBase;
        double elapsed = (System.nanoTime() - playStartNanos) / 1e9;
        return Math.min(writtenFrames, playedBase + elapsed * playbackRate * params.getSpeed());
    }

    private void rebase() {
        playedBase = playedFrames();
        playStartNanos = System.nanoTime();
    }

    public void play() {
        maybeThrow("play");
        record("play");
        synchronized (AudioTrack.class) {
            if (state != STATE_INITIALIZED)
                throw new IllegalStateException("stand-in: play on a released track");
            rebase();
            playState = PLAYSTATE_PLAYING;
            AudioTrack.class.notifyAll();
        }
    }

    public void pause() {
        maybeThrow("pause");
        record("pause");
        synchronized (AudioTrack.class) {
            if (state != STATE_INITIALIZED)
                throw new IllegalStateException("stand-in: pause on a released track");
            rebase();
            playState = PLAYSTATE_PAUSED;
            AudioTrack.class.notifyAll();
        }
    }

    public void stop() {
        maybeThrow("stop");
        record("stop");
        synchronized (AudioTrack.class) {
            if (state != STATE_INITIALIZED)
                throw new IllegalStateException("stand-in: stop on a released track");
            playState = PLAYSTATE_STOPPED;
            playedBase = writtenFrames;
            AudioTrack.class.notifyAll();
        }
    }

    public void flush() {
        maybeThrow("flush");
        record("flush");
        synchronized (AudioTrack.class) {
            synchronized (controls) { writtenAtFlush.add(writtenFrames); }
            // The platform flushes only a track that is not playing.
            if (state == STATE_INITIALIZED && playState != PLAYSTATE_PLAYING) {
                playedBase = writtenFrames;
                AudioTrack.class.notifyAll();
            }
        }
    }

    public void release() {
        maybeThrow("release");
        record("release");
        synchronized (AudioTrack.class) {
            state = STATE_UNINITIALIZED;
            playState = PLAYSTATE_STOPPED;
            AudioTrack.class.notifyAll();
        }
    }

    public int write(byte[] audioData, int offsetInBytes, int sizeInBytes) {
        maybeThrow("write");
        synchronized (AudioTrack.class) {
            if (state != STATE_INITIALIZED)
                return ERROR_INVALID_OPERATION;
            if (audioData == null || offsetInBytes < 0 || sizeInBytes < 0
                    || offsetInBytes + sizeInBytes < 0 || offsetInBytes + sizeInBytes > audioData.length)
                return ERROR_BAD_VALUE;
            writesHeld++;
            AudioTrack.class.notifyAll();
            try {
                while (gateClosed && state == STATE_INITIALIZED)
                    AudioTrack.class.wait();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return ERROR;
            } finally {
                writesHeld--;
            }
            if (state != STATE_INITIALIZED)
                return ERROR_INVALID_OPERATION;
            captured.write(audioData, offsetInBytes, sizeInBytes);
            writtenFrames += sizeInBytes / frameSize;
            // Blocks while more than a buffer's worth waits to be played.
            try {
                while (pacing && state == STATE_INITIALIZED && writtenFrames - playedFrames() > bufferFrames) {
                    double backlog = writtenFrames - playedFrames() - bufferFrames;
                    long ms = playState == PLAYSTATE_PLAYING
                            ? Math.max(1, (long) (backlog * 1000 / (playbackRate * params.getSpeed())))
                            : 0;
                    AudioTrack.class.wait(ms);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            return sizeInBytes;
        }
    }

    public int setStereoVolume(float leftGain, float rightGain) {
        maybeThrow("setStereoVolume");
        record("setStereoVolume " + leftGain + " " + rightGain);
        synchronized (AudioTrack.class) {
            return state == STATE_INITIALIZED ? SUCCESS : ERROR_INVALID_OPERATION;
        }
    }

    public int getAudioSessionId() { maybeThrow("getAudioSessionId"); return sessionId; }

    public PlaybackParams getPlaybackParams() {
        maybeThrow("getPlaybackParams");
        synchronized (AudioTrack.class) {
            return new PlaybackParams().setSpeed(params.getSpeed()).setPitch(params.getPitch());
        }
    }

    public void setPlaybackParams(PlaybackParams params) {
        maybeThrow("setPlaybackParams");
        if (params == null)
            throw new IllegalArgumentException("stand-in: no parameters");
        if (params.getSpeed() <= 0)
            throw new IllegalArgumentException("stand-in: speed " + params.getSpeed() + " refused");
        record("setPlaybackParams speed=" + params.getSpeed());
        synchronized (AudioTrack.class) {
            rebase();
            this.params = new PlaybackParams().setSpeed(params.getSpeed()).setPitch(params.getPitch());
            AudioTrack.class.notifyAll();
        }
    }

    public int getStreamType() { maybeThrow("getStreamType"); return streamType; }
    public int getSampleRate() { maybeThrow("getSampleRate"); return sampleRate; }
    public int getChannelCount() { return channelCount; }
    public int getAudioFormat() { return audioFormat; }
    public int getPlayState() { synchronized (AudioTrack.class) { return playState; } }
    public int getState() { synchronized (AudioTrack.class) { return state; } }

    public int getPlaybackRate() {
        maybeThrow("getPlaybackRate");
        synchronized (AudioTrack.class) { return playbackRate; }
    }

    public int setPlaybackRate(int sampleRateInHz) {
        maybeThrow("setPlaybackRate");
        record("setPlaybackRate " + sampleRateInHz);
        synchronized (AudioTrack.class) {
            if (state != STATE_INITIALIZED)
                return ERROR_INVALID_OPERATION;
            if (sampleRateInHz <= 0)
                return ERROR_BAD_VALUE;
            rebase();
            playbackRate = sampleRateInHz;
            AudioTrack.class.notifyAll();
            return SUCCESS;
        }
    }

    /** Every byte written so far. */
    public byte[] captured() { synchronized (AudioTrack.class) { return captured.toByteArray(); } }
    /** How many bytes were written so far. */
    public int capturedSize() { synchronized (AudioTrack.class) { return captured.size(); } }
}
