package android.os;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.Map;
import java.util.Set;

/** A map of typed values; a missing or mistyped key gives the default. */
public class Bundle {
    private final HashMap<String, Object> map = new HashMap<>();

    public Bundle() {}
    public Bundle(Bundle other) { map.putAll(other.map); }

    // Test control: after this many more puts (any Bundle), the next put
    // throws once; negative: never.
    private static int putsBeforeThrow = -1;
    public static synchronized void throwAfterPuts(int puts) { putsBeforeThrow = puts; }
    private static synchronized void countPut() {
        if (putsBeforeThrow < 0)
            return;
        if (putsBeforeThrow-- == 0)
            throw new IllegalStateException("Bundle: put refused");
    }

    public int getInt(String key) { return getInt(key, 0); }
    public int getInt(String key, int defaultValue) {
        Object v = map.get(key);
        return v instanceof Integer ? (Integer) v : defaultValue;
    }
    public void putInt(String key, int value) { countPut(); map.put(key, value); }

    public long getLong(String key) { return getLong(key, 0L); }
    public long getLong(String key, long defaultValue) {
        Object v = map.get(key);
        return v instanceof Long ? (Long) v : defaultValue;
    }
    public void putLong(String key, long value) { countPut(); map.put(key, value); }

    public String getString(String key) {
        Object v = map.get(key);
        return v instanceof String ? (String) v : null;
    }
    public void putString(String key, String value) { countPut(); map.put(key, value); }

    @SuppressWarnings("unchecked")
    public <T> ArrayList<T> getParcelableArrayList(String key) {
        Object v = map.get(key);
        return v instanceof ArrayList ? (ArrayList<T>) v : null;
    }
    public void putParcelableArrayList(String key, ArrayList<?> value) { countPut(); map.put(key, value); }

    public void remove(String key) { map.remove(key); }
    public boolean containsKey(String key) { return map.containsKey(key); }
    public Object get(String key) { return map.get(key); }
    public Set<String> keySet() { return map.keySet(); }
    public int size() { return map.size(); }

    @Override
    public String toString() { return "Bundle" + map; }
}
