// The integer-keyed map: ordered access, replacement, the NULL conventions,
// and no exception out of a failed put.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "io/zuq_map.h"

// Allocation failure on demand, for the put that must not throw. Every form
// of new and delete is replaced, so that memory is always freed by the
// allocator that gave it.
namespace {
// Thread-local, so switching it on makes allocations fail for the calling thread alone; other
// threads of the process keep their memory.
thread_local bool g_fail_allocations = false;

void *allocate(std::size_t size)
{
    if (g_fail_allocations)
        return nullptr;
    // malloc(0) may return null, which the callers here would take for a failed allocation, so a
    // request for 0 bytes asks for 1.
    return std::malloc(size ? size : 1);
}
}  // namespace

void *operator new(std::size_t size)
{
    if (void *p = allocate(size))
        return p;
    // Plain new may not return null, so the failure becomes an exception here; the nothrow forms
    // hand the null back instead.
    throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
// The size is ignored, as free needs only the pointer.
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    std::free(p);
}

namespace {

// Only the addresses count: the tests compare pointers and never read the ints.
int v[16];  // distinct addresses to store

struct MapCloser {
    void operator()(ZuqMap *m) const { zuq_map_destroy(m); }
};
using MapPtr = std::unique_ptr<ZuqMap, MapCloser>;

// Puts the pairs in the order listed, so a test can insert keys unsorted and then check the order
// the map gives them.
MapPtr map_of(std::initializer_list<std::pair<int64_t, void *>> pairs)
{
    MapPtr m(zuq_map_create());
    for (const auto &p : pairs)
        zuq_map_put(m.get(), p.first, p.second);
    return m;
}

TEST(ZuqMap, OrderedAccessAndTheEdgeCases)
{
    MapPtr m = map_of({{7, &v[7]}, {-3, &v[3]}, {12, &v[12]}});
    ASSERT_EQ(zuq_map_size(m.get()), 3);

    struct IndexCase {
        int index;
        void *value;
    };
    // The keys sort to -3, 7, 12, so index 0 holds v[3] although 7 went in first. Index 3 is the
    // first past the end and gives null, while -1 gives the first element.
    const IndexCase index_cases[] = {{0, &v[3]}, {1, &v[7]}, {2, &v[12]}, {3, nullptr}, {100, nullptr},
                                     {-1, &v[3]}};
    for (const auto &c : index_cases)
        EXPECT_EQ(zuq_map_index_get(m.get(), c.index), c.value) << "index " << c.index;

    EXPECT_EQ(zuq_map_get(m.get(), -3), &v[3]);
    // 8 falls between the stored 7 and 12, so a lookup that settled for a neighbour would show
    // here.
    EXPECT_EQ(zuq_map_get(m.get(), 8), nullptr);
    EXPECT_EQ(zuq_map_get_min_key(m.get()), -3);
    EXPECT_EQ(zuq_map_max_size(m.get()), -1);

    // Replacing keeps the size.
    EXPECT_EQ(zuq_map_put(m.get(), 7, &v[0]), m.get());
    EXPECT_EQ(zuq_map_size(m.get()), 3);
    EXPECT_EQ(zuq_map_get(m.get(), 7), &v[0]);

    // Removing an absent key is no failure.
    EXPECT_EQ(zuq_map_remove(m.get(), 99), 0);
    EXPECT_EQ(zuq_map_size(m.get()), 3);
    EXPECT_EQ(zuq_map_remove(m.get(), -3), 0);
    EXPECT_EQ(zuq_map_size(m.get()), 2);
    EXPECT_EQ(zuq_map_get_min_key(m.get()), 7);

    // -1 comes back both for an empty map and for a real key -1.
    MapPtr with_minus_one = map_of({{-1, &v[1]}, {5, &v[5]}});
    EXPECT_EQ(zuq_map_get_min_key(with_minus_one.get()), -1);
    zuq_map_clear(with_minus_one.get());
    EXPECT_EQ(zuq_map_size(with_minus_one.get()), 0);
    // The key alone cannot tell the two cases apart; the size, 0 here, can.
    EXPECT_EQ(zuq_map_get_min_key(with_minus_one.get()), -1);
    EXPECT_EQ(zuq_map_index_get(with_minus_one.get(), 0), nullptr);

    // Keys at both ends of the range keep signed order.
    MapPtr extremes = map_of({{INT64_MAX, &v[2]}, {INT64_MIN, &v[1]}, {0, &v[0]}});
    // Compared as unsigned, the order would be 0, INT64_MAX, INT64_MIN, and the smallest key would
    // come out as 0.
    EXPECT_EQ(zuq_map_get_min_key(extremes.get()), INT64_MIN);
    EXPECT_EQ(zuq_map_index_get(extremes.get(), 2), &v[2]);
}

TEST(ZuqMap, NullMapsGiveTheDocumentedAnswers)
{
    EXPECT_EQ(zuq_map_put(nullptr, 1, &v[1]), nullptr);
    EXPECT_EQ(zuq_map_get(nullptr, 1), nullptr);
    // Unlike an absent key in a real map, which gives 0.
    EXPECT_EQ(zuq_map_remove(nullptr, 1), -1);
    EXPECT_EQ(zuq_map_size(nullptr), 0);
    EXPECT_EQ(zuq_map_max_size(nullptr), 0);
    EXPECT_EQ(zuq_map_index_get(nullptr, 0), nullptr);
    EXPECT_EQ(zuq_map_get_min_key(nullptr), -1);
    // For these last three calls the test asks only that they return.
    zuq_map_traversal_handle(nullptr, nullptr, [](void *, int64_t, void *) { return 0; });
    zuq_map_clear(nullptr);
    zuq_map_destroy(nullptr);
}

TEST(ZuqMap, TraversalVisitsEveryElementInKeyOrder)
{
    MapPtr m = map_of({{40, &v[4]}, {-10, &v[1]}, {20, &v[2]}});
    std::vector<std::pair<int64_t, void *>> seen;
    // The lambda captures nothing, so the vector reaches it through parm.
    zuq_map_traversal_handle(m.get(), &seen, [](void *parm, int64_t key, void *value) {
        static_cast<std::vector<std::pair<int64_t, void *>> *>(parm)->push_back({key, value});
        return 1;
    });
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, void *>>{{-10, &v[1]}, {20, &v[2]}, {40, &v[4]}}));
}

TEST(ZuqMap, AFailedPutReturnsNullInsteadOfThrowing)
{
    MapPtr m = map_of({{1, &v[1]}});
    // Set only after the map is built, and cleared before the checks, since gtest itself allocates
    // when it reports.
    g_fail_allocations = true;
    ZuqMap *result = zuq_map_put(m.get(), 2, &v[2]);
    ZuqMap *replaced = zuq_map_put(m.get(), 1, &v[0]);   // no allocation needed
    g_fail_allocations = false;
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(replaced, m.get());
    // Key 2 left no trace, and the replacement of key 1 still took effect.
    EXPECT_EQ(zuq_map_size(m.get()), 1);
    EXPECT_EQ(zuq_map_get(m.get(), 1), &v[0]);
}

}  // namespace
