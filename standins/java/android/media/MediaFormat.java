package android.media;

import java.nio.ByteBuffer;
import java.util.HashMap;

/** A map of format keys. getInteger of a missing key throws, as the
 *  platform's does; setByteBuffer keeps the buffer itself. */
public final class MediaFormat {
    public static final String KEY_MIME = "mime";
    public static final String KEY_WIDTH = "width";
    public static final String KEY_HEIGHT = "height";

    private final HashMap<String, Object> map = new HashMap<>();

    public MediaFormat() {}

    public static MediaFormat createVideoFormat(String mime, int width, int height) {
        MediaFormat format = new MediaFormat();
        format.setString(KEY_MIME, mime);
        format.setInteger(KEY_WIDTH, width);
        format.setInteger(KEY_HEIGHT, height);
        return format;
    }

    public int getInteger(String name) {
        Object v = map.get(name);
        if (v == null)
            throw new NullPointerException("no key " + name);
        return (Integer) v;
    }
    public void setInteger(String name, int value) { map.put(name, value); }

    public String getString(String name) { return (String) map.get(name); }
    public void setString(String name, String value) { map.put(name, value); }

    public ByteBuffer getByteBuffer(String name) { return (ByteBuffer) map.get(name); }
    public void setByteBuffer(String name, ByteBuffer bytes) { map.put(name, bytes); }

    public boolean containsKey(String name) { return map.containsKey(name); }

    @Override
    public String toString() { return "MediaFormat" + map; }
}
