import java.util.ArrayList;
import java.util.List;

/** The Java tests' checks: failures are collected, and the run exits 1 when any was met. */
public final class Check {
    private static final List<String> failures = new ArrayList<>();

    private Check() {}

    public static void fail(String what) {
        failures.add(what);
        System.out.println("FAILED: " + what);
    }

    public static void that(boolean ok, String what) {
        if (!ok)
            fail(what);
    }

    public static void equal(Object expected, Object actual, String what) {
        boolean ok = expected == null ? actual == null : expected.equals(actual);
        if (!ok)
            fail(what + ": expected " + expected + ", got " + actual);
    }

    public static void near(long expected, long actual, long tolerance, String what) {
        if (Math.abs(expected - actual) > tolerance)
            fail(what + ": expected " + expected + " +- " + tolerance + ", got " + actual);
    }

    /** Polls c every 20 ms for at most ms: true once it held (c may consume what it reads). */
    public static boolean within(long ms, java.util.function.BooleanSupplier c) throws InterruptedException {
        long end = System.nanoTime() + ms * 1000000L;
        while (true) {
            if (c.getAsBoolean())
                return true;
            if (System.nanoTime() >= end)
                return false;
            Thread.sleep(20);
        }
    }

    /** Waits, bounded, for what threads that are ending leave behind to be gone. */
    public static boolean settles(java.util.function.BooleanSupplier c) throws InterruptedException {
        return within(10000, c);
    }

    /**
     * A figure of the whole process (descriptors, threads) where it rests:
     * the JVM opens and closes files of its own at any time, which only adds
     * for a moment, so the least of a few reads.
     */
    public static int resting(java.util.function.IntSupplier figure) throws InterruptedException {
        int least = figure.getAsInt();
        for (int i = 0; i < 10; i++) {
            Thread.sleep(20);
            least = Math.min(least, figure.getAsInt());
        }
        return least;
    }

    /** The figure must come back to expected; a leak never settles. */
    public static void settlesAt(int expected, java.util.function.IntSupplier figure, String what)
        throws InterruptedException {
        settlesAt(expected, figure, what, () -> "");
    }

    /** As above; a figure that does not settle adds detail to the failure. */
    public static void settlesAt(int expected, java.util.function.IntSupplier figure, String what,
                                 java.util.function.Supplier<String> detail) throws InterruptedException {
        settles(() -> figure.getAsInt() == expected);
        final int got = figure.getAsInt();
        if (got != expected)
            fail(what + ": expected " + expected + ", got " + got + detail.get());
    }

    /** The files the process holds open, one line each ("fd -> target"). */
    public static String openFiles() {
        StringBuilder out = new StringBuilder();
        java.nio.file.Path dir = java.nio.file.Paths.get("/proc/self/fd");
        try (java.util.stream.Stream<java.nio.file.Path> fds = java.nio.file.Files.list(dir)) {
            fds.sorted().forEach(fd -> {
                String target;
                try {
                    target = java.nio.file.Files.readSymbolicLink(fd).toString();
                } catch (java.io.IOException e) {
                    target = "(gone)";
                }
                out.append("\n  ").append(fd.getFileName()).append(" -> ").append(target);
            });
        } catch (java.io.IOException e) {
            out.append("\n  (cannot list ").append(dir).append(": ").append(e).append(")");
        }
        return out.toString();
    }

    public interface Call {
        void run() throws Throwable;
    }

    /** call must throw exactly the class with exactly the message (null: none). */
    public static void throwsExactly(Class<?> clazz, String message, Call call, String what) {
        try {
            call.run();
            fail(what + ": nothing thrown, expected " + clazz.getName());
        } catch (Throwable t) {
            if (t.getClass() != clazz)
                fail(what + ": threw " + t + ", expected " + clazz.getName());
            else if (message == null ? t.getMessage() != null : !message.equals(t.getMessage()))
                fail(what + ": message \"" + t.getMessage() + "\", expected \"" + message + "\"");
        }
    }

    public static void quiet(Call call, String what) {
        try {
            call.run();
        } catch (Throwable t) {
            fail(what + ": threw " + t);
        }
    }

    /** Prints the outcome and ends the process: 0 when every check held. */
    public static void exit() {
        System.out.println(failures.isEmpty() ? "OK" : failures.size() + " check(s) failed");
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
