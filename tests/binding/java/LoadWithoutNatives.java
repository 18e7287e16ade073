import java.io.File;

/**
 * Loads the three libraries with a host player class that declares none of
 * the natives: libkxsdl loads, the player library must be refused.
 */
public final class LoadWithoutNatives {
    public static void main(String[] args) {
        String libDir = System.getProperty("kx.lib.dir");
        System.load(new File(libDir, "libkxffmpeg.so").getAbsolutePath());
        System.load(new File(libDir, "libkxsdl.so").getAbsolutePath());
        try {
            System.load(new File(libDir, "libkxplayer.so").getAbsolutePath());
            Check.fail("the player library loaded without its natives");
        } catch (UnsatisfiedLinkError e) {
            System.out.println("LoadWithoutNatives: refused: " + e.getMessage());
        }
        Check.exit();
    }
}
