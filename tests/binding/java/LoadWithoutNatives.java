import java.io.File;
import java.util.Arrays;

/**
 * Loads the three libraries with a host player class that declares none of
 * the natives: libkxsdl loads, the player library's hook refuses the class.
 * Argument: the test JNI library (its log capture).
 */
public final class LoadWithoutNatives {
    public static void main(String[] args) {
        String libDir = System.getProperty("kx.lib.dir");
        System.load(new File(libDir, "libkxffmpeg.so").getAbsolutePath());
        System.load(new File(libDir, "libkxsdl.so").getAbsolutePath());
        KxTestNative.load(args[0]);
        KxTestNative.captureLog(true);
        try {
            System.load(new File(libDir, "libkxplayer.so").getAbsolutePath());
            Check.fail("the player library loaded without its natives");
        } catch (UnsatisfiedLinkError e) {
            // The load hook itself said no (a version it refuses), and why.
            String message = String.valueOf(e.getMessage());
            Check.that(message.contains("unsupported JNI version") && message.contains("libkxplayer.so"),
                       "refused by the load hook: " + message);
            Check.that(Arrays.stream(KxTestNative.takeLog())
                           .anyMatch(l -> l.contains("RegisterNatives failed: varnu/zuq/media/tremaplayer/ZuqMediaPlayer")),
                       "the natives of the host class could not be registered");
        }
        Check.exit();
    }
}
