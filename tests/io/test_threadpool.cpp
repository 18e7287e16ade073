// The thread pool: creation limits, order, queue growth, shutdown kinds.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "io/zuq_threadpool.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Tasks that block until the gate opens, and a record of what ran.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool open = false;
    int inside = 0;             // tasks that reached the gate
    std::vector<int> ran;       // argument values, in the order tasks ran

    static void held(void *arg, int flags)
    {
        auto *g = static_cast<Gate *>(arg);
        std::unique_lock<std::mutex> lock(g->mutex);
        g->inside++;
        g->cond.notify_all();
        g->cond.wait_for(lock, kWait, [g] { return g->open; });
        g->ran.push_back(flags);
    }
    static void quick(void *arg, int flags)
    {
        auto *g = static_cast<Gate *>(arg);
        std::lock_guard<std::mutex> lock(g->mutex);
        g->ran.push_back(flags);
        g->cond.notify_all();
    }

    bool wait_inside(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kWait, [&] { return inside >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cond.notify_all();
    }
    std::vector<int> results()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ran;
    }
};

// Opens the gate and destroys the pool when a test ends early, so that no
// worker outlives the gate it waits on.
class PoolOwner {
public:
    PoolOwner(Gate &g, ZuqThreadPool *pool) : g_(g), pool_(pool) {}
    ~PoolOwner()
    {
        g_.release();
        if (pool_)
            zuq_threadpool_destroy(pool_, ZUQ_THREADPOOL_IMMEDIATE);
    }
    // The pool's own destroy: the owner lets go of it first.
    int destroy(int kind)
    {
        ZuqThreadPool *pool = pool_;
        pool_ = nullptr;
        return zuq_threadpool_destroy(pool, kind);
    }

private:
    Gate &g_;
    ZuqThreadPool *pool_;
};

// Gives each of the pool's workers a task that waits at the gate, and
// waits until they all have taken theirs.
bool hold_workers(ZuqThreadPool *pool, Gate &g, int workers)
{
    if (!pool)
        return false;
    for (int i = 0; i < workers; i++)
        if (zuq_threadpool_add(pool, Gate::held, &g, i) != 0)
            return false;
    return g.wait_inside(workers);
}

int queue_size_of(ZuqThreadPool *pool)
{
    pthread_mutex_lock(&pool->lock);
    int n = pool->queue_size;
    pthread_mutex_unlock(&pool->lock);
    return n;
}

int shutdown_of(ZuqThreadPool *pool)
{
    pthread_mutex_lock(&pool->lock);
    int n = pool->shutdown;
    pthread_mutex_unlock(&pool->lock);
    return n;
}

// Polls (bounded) until destroy, running on another thread, has marked the
// pool; destroy gives no other sign before it joins.
bool wait_shutdown(ZuqThreadPool *pool)
{
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!shutdown_of(pool)) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ThreadPool, CreationArgumentsOutsideTheirRangesGiveNull)
{
    struct Case {
        int threads, queue;
        bool made;
    };
    const Case cases[] = {
        {0, 5, false}, {101, 5, false}, {5, 0, false}, {5, 1025, false}, {-1, 5, false},
        {1, 1, true},  {100, 1024, true}, {5, 5, true},
    };
    for (const auto &c : cases) {
        ZuqThreadPool *pool = zuq_threadpool_create(c.threads, c.queue, 0);
        EXPECT_EQ(pool != nullptr, c.made) << c.threads << " threads, " << c.queue << " slots";
        if (pool) {
            EXPECT_EQ(pool->thread_count, c.threads);
            EXPECT_EQ(zuq_threadpool_destroy(pool, ZUQ_THREADPOOL_GRACEFUL), 0);
        }
    }
}

TEST(ThreadPool, BadArgumentsAreRefused)
{
    Gate g;
    EXPECT_EQ(zuq_threadpool_add(nullptr, Gate::quick, &g, 0), ZUQ_THREADPOOL_INVALID);
    EXPECT_EQ(zuq_threadpool_destroy(nullptr, ZUQ_THREADPOOL_GRACEFUL), ZUQ_THREADPOOL_INVALID);
    EXPECT_EQ(zuq_threadpool_free(nullptr), ZUQ_THREADPOOL_INVALID);

    ZuqThreadPool *pool = zuq_threadpool_create(1, 4, 0);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(zuq_threadpool_add(pool, nullptr, &g, 0), ZUQ_THREADPOOL_INVALID);
    EXPECT_EQ(zuq_threadpool_destroy(pool, 0), ZUQ_THREADPOOL_INVALID);
    EXPECT_EQ(zuq_threadpool_free(pool), ZUQ_THREADPOOL_INVALID) << "a worker still runs";
    EXPECT_EQ(zuq_threadpool_destroy(pool, ZUQ_THREADPOOL_IMMEDIATE), 0);
}

TEST(ThreadPool, OneWorkerRunsTasksInOrderOfSubmission)
{
    Gate g;
    ZuqThreadPool *pool = zuq_threadpool_create(1, 4, 0);
    PoolOwner owner(g, pool);
    // Held first, so the rest queue up (and the queue grows) behind it.
    ASSERT_TRUE(hold_workers(pool, g, 1));
    std::vector<int> expected{0};
    for (int i = 1; i <= 40; i++) {
        ASSERT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, i), 0);
        expected.push_back(i);
    }
    g.release();
    ASSERT_EQ(owner.destroy(ZUQ_THREADPOOL_GRACEFUL), 0);
    EXPECT_EQ(g.results(), expected);
}

TEST(ThreadPool, QueueGrowsWhenOneFreeSlotIsLeft)
{
    Gate g;
    // One worker: the order the tasks ran in is the order they left the
    // queue (with more, two workers that took tasks in order may record
    // them the other way round).
    const int workers = 1;
    ZuqThreadPool *pool = zuq_threadpool_create(workers, 5, 0);
    PoolOwner owner(g, pool);
    ASSERT_TRUE(hold_workers(pool, g, workers));

    // Four tasks wait in five slots; the fifth finds one free slot and
    // doubles the queue first.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, 10 + i), 0);
    EXPECT_EQ(queue_size_of(pool), 5);
    ASSERT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, 14), 0);
    EXPECT_EQ(queue_size_of(pool), 10);

    g.release();
    ASSERT_EQ(owner.destroy(ZUQ_THREADPOOL_GRACEFUL), 0);
    std::vector<int> ran = g.results();
    ASSERT_EQ(ran.size(), size_t(workers + 5));
    // The waiting tasks keep their order across the growth.
    std::vector<int> queued;
    for (int v : ran)
        if (v >= 10)
            queued.push_back(v);
    EXPECT_EQ(queued, (std::vector<int>{10, 11, 12, 13, 14}));
}

TEST(ThreadPool, An1025thWaitingTaskIsRefused)
{
    Gate g;
    ZuqThreadPool *pool = zuq_threadpool_create(1, 1, 0);
    PoolOwner owner(g, pool);
    ASSERT_TRUE(hold_workers(pool, g, 1));
    for (int i = 0; i < ZUQ_THREADPOOL_MAX_QUEUE; i++)
        ASSERT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, 1), 0) << "task " << i;
    EXPECT_EQ(queue_size_of(pool), ZUQ_THREADPOOL_MAX_QUEUE);
    EXPECT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, 1), ZUQ_THREADPOOL_QUEUE_FULL);
    g.release();
    ASSERT_EQ(owner.destroy(ZUQ_THREADPOOL_IMMEDIATE), 0);
}

// Destroy runs on a thread of its own while a worker is held, so that what
// it does to the queued tasks (and to additions meanwhile) shows.
struct ShutdownCase {
    int kind;
    size_t expected_runs;       // the held task plus the queued ones that ran
};

void PrintTo(const ShutdownCase &c, std::ostream *os)
{
    *os << (c.kind == ZUQ_THREADPOOL_GRACEFUL ? "graceful" : "immediate");
}

class ThreadPoolShutdown : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ThreadPoolShutdown, QueuedTasksRunOnlyOnAGracefulShutdown)
{
    const ShutdownCase &c = GetParam();
    Gate g;
    ZuqThreadPool *pool = zuq_threadpool_create(1, 8, 0);
    PoolOwner owner(g, pool);
    ASSERT_TRUE(hold_workers(pool, g, 1));
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, i), 0);

    int destroy_result = 1;
    std::thread destroyer([&] { destroy_result = owner.destroy(c.kind); });
    struct Joiner {
        Gate &g;
        std::thread &t;
        ~Joiner()
        {
            g.release();
            if (t.joinable())
                t.join();
        }
    } joiner{g, destroyer};
    ASSERT_TRUE(wait_shutdown(pool));
    EXPECT_EQ(zuq_threadpool_add(pool, Gate::quick, &g, 99), ZUQ_THREADPOOL_SHUTDOWN);
    EXPECT_EQ(zuq_threadpool_destroy(pool, c.kind), ZUQ_THREADPOOL_SHUTDOWN) << "destroy is once";
    g.release();
    destroyer.join();
    EXPECT_EQ(destroy_result, 0);
    EXPECT_EQ(g.results().size(), c.expected_runs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ThreadPoolShutdown,
                         ::testing::Values(ShutdownCase{ZUQ_THREADPOOL_GRACEFUL, 4},
                                           ShutdownCase{ZUQ_THREADPOOL_IMMEDIATE, 1}),
                         [](const ::testing::TestParamInfo<ShutdownCase> &info) {
                             return info.param.kind == ZUQ_THREADPOOL_GRACEFUL ? std::string("Graceful")
                                                                                : std::string("Immediate");
                         });

}  // namespace
