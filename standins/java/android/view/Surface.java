package android.view;

/** Holds the handle of a stand-in native window (0: none). */
public class Surface {
    private final long nativeWindow;

    public Surface(long nativeWindow) { this.nativeWindow = nativeWindow; }

    public long getNativeWindow() { return nativeWindow; }
    public boolean isValid() { return nativeWindow != 0; }
}
