package android.media;

/** An AudioTrack of a device before API level 23: no playback parameters. */
public class AudioTrack {
    public AudioTrack(int streamType, int sampleRateInHz, int channelConfig, int audioFormat,
                      int bufferSizeInBytes, int mode) {}

    public static int getMinBufferSize(int sampleRateInHz, int channelConfig, int audioFormat) { return 0; }
    public static float getMaxVolume() { return 1.0f; }
    public static float getMinVolume() { return 0.0f; }
    public static int getNativeOutputSampleRate(int streamType) { return 48000; }
    public void play() {}
    public void pause() {}
    public void stop() {}
    public void flush() {}
    public void release() {}
    public int write(byte[] audioData, int offsetInBytes, int sizeInBytes) { return sizeInBytes; }
    public int setStereoVolume(float leftGain, float rightGain) { return 0; }
    public int getAudioSessionId() { return 1; }
    public int getStreamType() { return 3; }
    public int getSampleRate() { return 44100; }
    public int getPlaybackRate() { return 44100; }
    public int setPlaybackRate(int sampleRateInHz) { return 0; }
}
