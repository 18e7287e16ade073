/** The power of one frequency in the left channel of 16-bit stereo PCM (Goertzel). */
public final class Tone {
    private Tone() {}

    public static double power(byte[] pcm, int rate, double freq) {
        double coeff = 2 * Math.cos(2 * Math.PI * freq / rate), s1 = 0, s2 = 0;
        for (int i = 0; i + 1 < pcm.length; i += 4) {
            double x = (short) ((pcm[i] & 0xff) | (pcm[i + 1] << 8));
            double s = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        return s1 * s1 + s2 * s2 - coeff * s1 * s2;
    }

    /** Bytes of the 16-bit stereo frames that are not silence (all zero). */
    public static long soundingBytes(byte[] pcm) {
        long n = 0;
        for (int i = 0; i + 3 < pcm.length; i += 4)
            if ((pcm[i] | pcm[i + 1] | pcm[i + 2] | pcm[i + 3]) != 0)
                n += 4;
        return n;
    }
}
