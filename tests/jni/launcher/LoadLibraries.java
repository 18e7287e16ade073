import java.io.File;

/**
 * Loads libkxffmpeg and libkxsdl as a host application does. With "ok" the
 * load must succeed (the hook bound every class); with "refused" the VM must
 * refuse libkxsdl (its hook returned -1). Exits 0 when it went as expected.
 */
public class LoadLibraries {
    public static void main(String[] args) {
        String expect = args.length > 0 ? args[0] : "ok";
        String libDir = System.getProperty("kx.lib.dir");
        System.load(new File(libDir, "libkxffmpeg.so").getAbsolutePath());
        boolean loaded;
        try {
            System.load(new File(libDir, "libkxsdl.so").getAbsolutePath());
            loaded = true;
        } catch (UnsatisfiedLinkError e) {
            System.out.println("LoadLibraries: refused: " + e.getMessage());
            loaded = false;
        }
        boolean wanted = expect.equals("ok");
        System.out.println("LoadLibraries: loaded=" + loaded + ", expected " + expect);
        System.exit(loaded == wanted ? 0 : 1);
    }
}
