/*
 * The integer-keyed map over std::map. No exception leaves this file: a
 * failed allocation makes create and put return NULL.
 */
#include "io/zuq_map.h"

#include <climits>
#include <iterator>
#include <map>
#include <new>

// Keeps the pairs sorted by key, so position lookup, traversal and the smallest-key query all
// follow ascending key order. Functions taking a map accept NULL, so a failed create can be passed
// on.
struct ZuqMap {
    std::map<int64_t, void *> elements;
};

extern "C" ZuqMap *zuq_map_create(void)
{
    return new (std::nothrow) ZuqMap();
}

extern "C" ZuqMap *zuq_map_put(ZuqMap *map, int64_t key, void *value)
{
    if (!map)
        return nullptr;
    try {
        // Only a new key allocates, so replacing a value cannot fail; the old pointer is
        // overwritten, and a caller that owns it must fetch it first.
        map->elements[key] = value;
    } catch (...) {
        return nullptr;
    }
    return map;
}

extern "C" void *zuq_map_get(ZuqMap *map, int64_t key)
{
    if (!map)
        return nullptr;
    auto it = map->elements.find(key);
    // A stored NULL looks the same as an absent key.
    return it == map->elements.end() ? nullptr : it->second;
}

extern "C" int zuq_map_remove(ZuqMap *map, int64_t key)
{
    if (!map)
        return -1;
    map->elements.erase(key);
    return 0;
}

extern "C" int zuq_map_size(ZuqMap *map)
{
    if (!map)
        return 0;
    size_t n = map->elements.size();
    return n > size_t(INT_MAX) ? INT_MAX : int(n);
}

extern "C" int zuq_map_max_size(ZuqMap *map)
{
    return map ? -1 : 0;
}

extern "C" void *zuq_map_index_get(ZuqMap *map, int index)
{
    if (!map || map->elements.empty())
        return nullptr;
    if (index < 0)
        index = 0;
    if (size_t(index) >= map->elements.size())
        return nullptr;
    // Steps from the first element, so the cost grows with index. With keys 5, 9 and 20, index 1
    // gives the value of 9.
    return std::next(map->elements.begin(), index)->second;
}

extern "C" void zuq_map_traversal_handle(ZuqMap *map, void *parm, ZuqMapTraversalFunc fn)
{
    if (!map || !fn)
        return;
    // Erasing the current element from fn would invalidate the iterator this loop advances.
    for (const auto &element : map->elements)
        fn(parm, element.first, element.second);
}

extern "C" int64_t zuq_map_get_min_key(ZuqMap *map)
{
    if (!map || map->elements.empty())
        return -1;
    return map->elements.begin()->first;
}

extern "C" void zuq_map_clear(ZuqMap *map)
{
    if (map)
        map->elements.clear();
}

extern "C" void zuq_map_destroy(ZuqMap *map)
{
    delete map;
}
