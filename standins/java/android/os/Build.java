package android.os;

/** The device's build. VERSION.SDK_INT comes from the system property
 *  "kx.api_level" (one level per JVM), default 23. */
public class Build {
    public static class VERSION {
        /** Not a constant: read when the class initialises. */
        public static int SDK_INT = Integer.getInteger("kx.api_level", 23);
    }
}
