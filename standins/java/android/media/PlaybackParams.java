package android.media;

/** A track's playback parameters; the setters return the same object. */
public final class PlaybackParams {
    private float speed = 1.0f;
    private float pitch = 1.0f;

    public PlaybackParams() {}

    public PlaybackParams setSpeed(float speed) { this.speed = speed; return this; }
    public float getSpeed() { return speed; }
    public PlaybackParams setPitch(float pitch) { this.pitch = pitch; return this; }
    public float getPitch() { return pitch; }

    @Override
    public String toString() { return "speed=" + speed + " pitch=" + pitch; }
}
