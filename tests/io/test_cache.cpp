// The file cache through the IO manager: every byte it serves is checked
// against its source, in synchronous and read-ahead mode, with a roomy and a
// tight data file, after a restart from the saved map, against another
// cache on the same data file, and while the data file fails underneath.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavutil/error.h"
}

#include "../framework/fw_support.h"
#include "../support/range_http_server.h"
#include "hook_support.h"
#include "io/zuq_av.h"
#include "io/zuq_cache_map.h"
#include "io_support.h"
#include "io/zuqav_register.h"
#include "kxtest.h"
#include "manager_support.h"
#include "nginx_support.h"

using namespace hooktest;
using namespace mgrtest;

namespace {

constexpr size_t kSourceSize = 3 * 1024 * 1024 + 777;

class Cache : public FrameworkUrlTest {
protected:
    void SetUp() override
    {
        dir_ = test_dir("io_cache_");
        content_ = write_pattern_file(dir_, "src.bin", kSourceSize);
        mgr_ = make_manager();
        ASSERT_TRUE(mgr_);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void serve()
    {
        server_ = std::make_unique<kxtest::RangeHttpServer>(dir_);
        ASSERT_NE(server_->port(), 0);
    }
    std::string http_url(const std::string &name = "src.bin") const
    {
        return "zuqio:cache:ffio:" + server_->url(name);
    }
    // nginx on this test's folder, for what a real server must show.
    void serve_nginx()
    {
        mkdir(path("nginx").c_str(), 0700);
        nginx_ = std::make_unique<cachetest::Nginx>(dir_, path("nginx"));
        ASSERT_NE(nginx_->port(), 0) << "nginx did not start";
    }
    std::string nginx_url(const std::string &name = "src.bin") const
    {
        return "zuqio:cache:ffio:" + nginx_->url(name);
    }
    std::string file_url(const std::string &name = "src.bin") const
    {
        return "zuqio:cache:ffio:file:" + path(name);
    }
    // Options naming mgr, its data file and map, plus extra.
    fwtest::DictPtr options(ZuqIOManagerContext *mgr,
                            const std::vector<std::pair<std::string, std::string>> &extra = {}) const
    {
        std::vector<std::pair<std::string, std::string>> all = {{"cache_file_path", path("cache.dat")},
                                                                {"cache_map_path", path("cache.map")}};
        all.insert(all.end(), extra.begin(), extra.end());
        return fwtest::DictPtr(manager_options(option_of(mgr), all));
    }
    ZuqIOApplicationContext *io_app() const { return mgr_->application; }

    std::string dir_;
    std::string content_;
    ManagerPtr mgr_;
    std::unique_ptr<kxtest::RangeHttpServer> server_;
    std::unique_ptr<cachetest::Nginx> nginx_;
};

// Reads from pos with a read of n: every byte returned must be the source's.
::testing::AssertionResult read_matches(URLContext *h, const std::string &src, int64_t pos, int n, int *got)
{
    std::vector<unsigned char> buf(static_cast<size_t>(n));
    int r = ffurl_read(h, buf.data(), n);
    *got = r;
    if (pos >= int64_t(src.size()))
        return r == AVERROR_EOF ? ::testing::AssertionSuccess()
                                : ::testing::AssertionFailure() << "read past the end gave " << r;
    if (r <= 0)
        return ::testing::AssertionFailure() << "read at " << pos << " gave " << r;
    if (pos + r > int64_t(src.size()))
        return ::testing::AssertionFailure() << "read at " << pos << " went past the end";
    for (int i = 0; i < r; i++)
        if (buf[size_t(i)] != static_cast<unsigned char>(src[size_t(pos) + size_t(i)]))
            return ::testing::AssertionFailure() << "byte " << pos + i << " differs (read of " << n << " at " << pos
                                                 << ")";
    return ::testing::AssertionSuccess();
}

// Reads on from *pos to end (or the source's end) in reads of n, every byte
// checked; *pos follows.
::testing::AssertionResult read_up_to(URLContext *h, const std::string &src, int64_t *pos, int64_t end, int n)
{
    end = std::min<int64_t>(end, int64_t(src.size()));
    int got = 0;
    while (*pos < end) {
        ::testing::AssertionResult ok = read_matches(h, src, *pos, n, &got);
        if (!ok)
            return ok;
        *pos += got;
    }
    return ::testing::AssertionSuccess();
}

// The driver: the whole source linearly in reads of varied sizes, then
// random seeks (some past the end, many backwards), each followed by a read.
void drive(URLContext *h, const std::string &src, unsigned seed, int seeks)
{
    std::mt19937 rng(seed);
    int64_t pos = 0;
    int got = 0;
    while (pos < int64_t(src.size())) {
        int n = 1 + int(rng() % 70000);
        ASSERT_TRUE(read_matches(h, src, pos, n, &got));
        pos += got;
    }
    ASSERT_TRUE(read_matches(h, src, pos, 100, &got));
    for (int i = 0; i < seeks; i++) {
        int64_t target = int64_t(rng() % (src.size() + src.size() / 8));
        if (i % 3 == 1)
            target = std::max<int64_t>(0, pos - int64_t(rng() % 300000));
        ASSERT_EQ(ffurl_seek(h, target, SEEK_SET), target) << "seek " << i;
        pos = target;
        for (int k = 0; k < 3; k++) {
            ASSERT_TRUE(read_matches(h, src, pos, 1 + int(rng() % 20000), &got)) << "seek " << i;
            if (got <= 0)
                break;
            pos += got;
        }
    }
}

struct Mode {
    const char *name;
    int64_t capacity;
    int64_t forwards;
};

const Mode kModes[] = {
    {"synchronous, 512 MiB", 536870912, 0},
    {"synchronous, 256 KiB", 262144, 0},
    {"read-ahead, 512 MiB", 536870912, 1048576},
    {"read-ahead, 256 KiB", 262144, 131072},
};

// What the data file holds after a source of size bytes was read through:
// all of it when it fits (nothing is ever dropped then); else at most the
// capacity, and how much depends on where the last flush fell.
void expect_held(const ZuqIOApplicationContext *app, const Mode &m, int64_t size)
{
    if (size <= m.capacity)
        EXPECT_EQ(app->last_physical_pos, size);
    else
        EXPECT_LE(app->last_physical_pos, m.capacity);
}

TEST_F(Cache, EveryByteServedIsTheSourcesInEachModeAndCapacity)
{
    serve_nginx();
    unsigned seed = 1;
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_max_capacity", std::to_string(m.capacity)},
                                                    {"cache_file_forwards_capacity", std::to_string(m.forwards)}});
        // Twice through one manager: the second pass is served from the
        // data file as far as it holds the source.
        for (int pass = 0; pass < 2; pass++) {
            SCOPED_TRACE(pass);
            UrlPtr h;
            ASSERT_EQ(open_with(&h, nginx_url(), opts.get()), 0);
            EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(content_.size()));
            drive(h.get(), content_, seed++, 60);
            if (HasFatalFailure())
                return;
        }
        expect_held(io_app(), m, int64_t(content_.size()));
    }
}

TEST_F(Cache, OverflowIsPastTheCapacityNotAtIt)
{
    const int64_t cap = 1048576;
    write_pattern_file(dir_, "exact.bin", size_t(cap));
    write_pattern_file(dir_, "over.bin", size_t(cap + 1));
    for (const char *name : {"exact.bin", "over.bin"}) {
        SCOPED_TRACE(name);
        mgr_ = make_manager();
        fwtest::AvLogCapture log;
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_max_capacity", std::to_string(cap)}});
        UrlPtr h;
        ASSERT_EQ(open_with(&h, file_url(name), opts.get()), 0);
        int last = 0;
        EXPECT_EQ(read_to_end(h.get(), 4096, &last), read_file(path(name)));
        EXPECT_EQ(last, AVERROR_EOF);
        EXPECT_EQ(log.count("zuqio_cache_file_overrang will flush file\n", AV_LOG_WARNING),
                  std::string(name) == "over.bin" ? 1u : 0u);
    }
}

// A later manager with the saved map asks the server for nothing it holds;
// another URL under the same file number, or a map without identities,
// gets nothing from the cache.
TEST_F(Cache, ARestartReusesTheDataFileOnlyForTheSameSource)
{
    serve_nginx();
    std::string copy = content_;
    std::ofstream(path("copy.bin"), std::ios::binary) << copy;
    {
        fwtest::DictPtr opts = options(mgr_.get(), {{"auto_save_map", "1"}});
        UrlPtr h;
        ASSERT_EQ(open_with(&h, nginx_url(), opts.get()), 0);
        int last = 0;
        ASSERT_EQ(read_to_end(h.get(), 65536, &last), content_);
    }
    mgr_.reset();
    ASSERT_TRUE(file_exists(path("cache.map")));
    const std::string saved_map = read_file(path("cache.map"));

    struct Case {
        const char *name;
        std::string url;
        bool strip_identity;
        bool served_from_cache;
    };
    const Case cases[] = {
        {"same URL", nginx_url(), false, true},
        {"another URL under the same file number", nginx_url("copy.bin"), false, false},
        {"a map without source identities", nginx_url(), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string map = saved_map;
        if (c.strip_identity) {
            size_t at = map.find("tree_source_sha256:");
            ASSERT_NE(at, std::string::npos);
            map.erase(at, map.find('\n', at) + 1 - at);
        }
        std::ofstream(path("cache.map"), std::ios::binary | std::ios::trunc) << map;
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"parse_cache_map", "1"}});
        const size_t before = nginx_->requests().size();
        UrlPtr h;
        ASSERT_EQ(open_with(&h, c.url, opts.get()), 0);
        int got = 0;
        drive(h.get(), content_, 7, 20);
        // The server's access log: a source served from the data file asks
        // for no range at all.
        h.reset();
        if (c.served_from_cache)
            EXPECT_EQ(nginx_->requests().size(), before) << "nothing cached is asked for";
        else
            EXPECT_GT(nginx_->requests().size(), before);
        (void)got;
        h.reset();
        mgr_.reset();
    }
}

TEST_F(Cache, TwoManagersOnOneDataFileEachServeTheirOwnSource)
{
    write_pattern_file(dir_, "second.bin", 500000);
    std::string second = read_file(path("second.bin"));
    // The second file's bytes differ from the first's at the same offsets.
    std::string shifted = content_.substr(1, 500000);
    std::ofstream(path("second.bin"), std::ios::binary | std::ios::trunc) << shifted;
    second = shifted;

    ManagerPtr other = make_manager();
    fwtest::AvLogCapture log;
    fwtest::DictPtr a_opts = options(mgr_.get(), {{"auto_save_map", "1"}});
    fwtest::DictPtr b_opts = options(other.get(), {{"auto_save_map", "1"}});
    UrlPtr a, b;
    ASSERT_EQ(open_with(&a, file_url(), a_opts.get()), 0);
    ASSERT_EQ(open_with(&b, file_url("second.bin"), b_opts.get()), 0);
    EXPECT_EQ(log.count_containing("in use by another cache"), 1u);
    int64_t pa = 0, pb = 0;
    int got = 0;
    while (pa < int64_t(content_.size()) || pb < int64_t(second.size())) {
        if (pa < int64_t(content_.size())) {
            ASSERT_TRUE(read_matches(a.get(), content_, pa, 30000, &got));
            pa += got;
        }
        if (pb < int64_t(second.size())) {
            ASSERT_TRUE(read_matches(b.get(), second, pb, 30000, &got));
            pb += got;
        }
    }
    for (int64_t pos : {int64_t(0), int64_t(100000)}) {
        ASSERT_EQ(ffurl_seek(a.get(), pos, SEEK_SET), pos);
        ASSERT_EQ(ffurl_seek(b.get(), pos, SEEK_SET), pos);
        EXPECT_TRUE(read_matches(a.get(), content_, pos, 4096, &got));
        EXPECT_TRUE(read_matches(b.get(), second, pos, 4096, &got));
    }
    a.reset();
    b.reset();
    // The manager without the data file saves no map over the other's.
    other.reset();
    EXPECT_FALSE(file_exists(path("cache.map")));
    mgr_.reset();
    EXPECT_TRUE(file_exists(path("cache.map")));
}

// A data file cut short under the cache: reads inside its entries come up
// short, which is a failure of the file, not the end of the source.
TEST_F(Cache, ADataFileCutUnderTheCacheIsRecreatedAndNoByteIsWrong)
{
    for (int64_t forwards : {int64_t(0), int64_t(262144)}) {
        SCOPED_TRACE(forwards);
        mgr_ = make_manager();
        fwtest::AvLogCapture log;
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", std::to_string(forwards)}});
        UrlPtr h;
        ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
        int last = 0;
        ASSERT_EQ(read_to_end(h.get(), 65536, &last), content_);
        for (int round = 0; round < 6; round++) {
            SCOPED_TRACE(round);
            // Once deleted the file is not made again by this instance.
            if (file_exists(path("cache.dat"))) {
                ASSERT_EQ(truncate(path("cache.dat").c_str(), 1000), 0);
            }
            ASSERT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), 0);
            EXPECT_EQ(read_to_end(h.get(), 65536, &last), content_);
            EXPECT_EQ(last, AVERROR_EOF);
        }
        EXPECT_GE(log.count("zuqio_cache_file_error\n", AV_LOG_WARNING), 1u);
        // More than three recreations delete the data file.
        EXPECT_EQ(log.count("zuqio_cache_file_error will remove file\n", AV_LOG_WARNING), 1u);
        EXPECT_FALSE(file_exists(path("cache.dat")));
    }
}

TEST_F(Cache, ASourceOfUnknownSizePassesThrough)
{
    serve();
    kxtest::RangeHttpServer::Faults faults;
    faults.no_content_length = true;
    faults.no_content_range = true;
    server_->set_faults(faults);
    fwtest::DictPtr opts = options(mgr_.get());
    UrlPtr h;
    ASSERT_EQ(open_with(&h, http_url(), opts.get()), 0);
    int last = 0;
    // (The framework's http reports the close of a body of unknown length
    // as an error of its own.)
    EXPECT_EQ(read_to_end(h.get(), 65536, &last), content_);
    EXPECT_LT(last, 0);
    EXPECT_EQ(io_app()->last_physical_pos, 0);
}

// Another instance's open pauses a read-ahead instance; its next read
// resumes it and goes on with the right bytes, not the pause's AVERROR_EXIT.
TEST_F(Cache, AReadAheadInstanceResumesWhereItWasPaused)
{
    serve();
    fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", "524288"}});
    UrlPtr a;
    ASSERT_EQ(open_with(&a, http_url(), opts.get()), 0);
    int got = 0;
    int64_t pos = 0;
    ASSERT_TRUE(read_matches(a.get(), content_, pos, 100000, &got));
    pos += got;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        fwtest::DictPtr b_opts = options(mgr_.get(), {{"cur_file_no", "9"}});
        UrlPtr b;
        ASSERT_EQ(open_with(&b, file_url(), b_opts.get()), 0);
        ASSERT_TRUE(read_matches(b.get(), content_, 0, 5000, &got));
        for (int k = 0; k < 5; k++) {
            ASSERT_TRUE(read_matches(a.get(), content_, pos, 50000, &got));
            pos += got;
        }
    }
}

// One player's run: a new manager on the data file data (with the map map
// when not empty, saved at its destroy) plays the source name to its end;
// every byte checked. between, when given, runs once half the source is
// read.
void play_through(const std::string &dir, const std::string &name, const std::string &data, const std::string &map,
                  const std::vector<std::pair<std::string, std::string>> &extra = {},
                  const std::function<void(ZuqIOManagerContext *)> &between = nullptr)
{
    ManagerPtr mgr = make_manager();
    ASSERT_TRUE(mgr);
    std::vector<std::pair<std::string, std::string>> all = {{"cache_file_path", dir + "/" + data}};
    if (!map.empty()) {
        all.push_back({"cache_map_path", dir + "/" + map});
        all.push_back({"auto_save_map", "1"});
    }
    all.insert(all.end(), extra.begin(), extra.end());
    fwtest::DictPtr opts(manager_options(option_of(mgr.get()), all));
    const std::string src = read_file(dir + "/" + name);
    UrlPtr h;
    ASSERT_EQ(open_with(&h, "zuqio:cache:ffio:file:" + dir + "/" + name, opts.get()), 0);
    int64_t pos = 0;
    int got = 0;
    while (pos < int64_t(src.size())) {
        ASSERT_TRUE(read_matches(h.get(), src, pos, 40000, &got));
        pos += got;
        if (between && pos >= int64_t(src.size()) / 2 && pos - got < int64_t(src.size()) / 2)
            between(mgr.get());
    }
}

// The pairings a host with one data file and a map per title makes: the map
// of one.bin meets its data file after other players used it, another
// data file, its own data file rewritten after it was saved, or is a map
// saved before maps named their data file. A player asking for one.bin
// with that map gets one.bin's bytes, every one, and takes the map's trees
// only where the map still describes the data file.
TEST_F(Cache, NoPairingOfAMapAndADataFileServesAByteThatIsNotTheSources)
{
    constexpr size_t kSize = 1048576;
    const std::string one = content_.substr(0, kSize);
    std::ofstream(path("one.bin"), std::ios::binary) << one;
    std::ofstream(path("two.bin"), std::ios::binary) << content_.substr(7, kSize);

    // Each leaves one.map, of one.bin, and the data file data for the next
    // player: by default a player of one.bin on d.dat with one.map, then
    // (with then_data) a player of two.bin on then_data with then_map;
    // make, when given, does it instead.
    struct Pairing {
        const char *name;
        const char *then_data, *then_map;
        std::function<void(const std::string &dir)> make;
        const char *data;
        bool reused;
    };
    const Pairing pairings[] = {
        {"its own data file, unchanged", nullptr, nullptr, nullptr, "d.dat", true},
        {"the same data file after a player with another map", "d.dat", "two.map", nullptr, "d.dat", false},
        {"the same data file after a player without a map", "d.dat", "", nullptr, "d.dat", false},
        {"another data file", "other.dat", "", nullptr, "other.dat", false},
        // The map saved halfway, whose bytes the same player's flush then
        // rewrites; it comes back as a power loss may leave it (its removal
        // or the next save lost).
        {"its data file rewritten after it was saved", nullptr, nullptr,
         [](const std::string &d) {
             play_through(d, "one.bin", "d.dat", "one.map", {{"cache_max_capacity", "700000"}},
                          [&](ZuqIOManagerContext *mgr) {
                              zuqio_manager_will_share_cache_map(mgr);
                              zuqio_manager_did_share_cache_map(mgr);
                              std::ofstream(d + "/saved.map", std::ios::binary) << read_file(d + "/one.map");
                          });
             std::ofstream(d + "/one.map", std::ios::binary | std::ios::trunc) << read_file(d + "/saved.map");
         },
         "d.dat", false},
        {"a map saved before maps named their data file", nullptr, nullptr,
         [](const std::string &d) {
             play_through(d, "one.bin", "d.dat", "one.map");
             std::istringstream in(read_file(d + "/one.map"));
             std::string line, old;
             while (std::getline(in, line))
                 if (line.rfind("data_file_", 0) != 0)
                     old += line + "\n";
             std::ofstream(d + "/one.map", std::ios::binary | std::ios::trunc) << old;
         },
         "d.dat", false},
    };
    for (const Pairing &p : pairings) {
        for (int64_t forwards : {int64_t(0), int64_t(262144)}) {
            SCOPED_TRACE(std::string(p.name) + (forwards ? ", read-ahead" : ", synchronous"));
            for (const char *f : {"d.dat", "d.dat.gen", "other.dat", "other.dat.gen", "one.map", "two.map"})
                unlink(path(f).c_str());
            if (p.make) {
                p.make(dir_);
            } else {
                play_through(dir_, "one.bin", "d.dat", "one.map");
                if (p.then_data)
                    play_through(dir_, "two.bin", p.then_data, p.then_map);
            }
            if (HasFatalFailure())
                return;
            ASSERT_TRUE(file_exists(path("one.map")));
            mgr_ = make_manager();
            fwtest::DictPtr opts(manager_options(
                option_of(mgr_.get()), {{"cache_file_path", path(p.data)},
                                        {"cache_map_path", path("one.map")},
                                        {"parse_cache_map", "1"},
                                        {"cache_file_forwards_capacity", std::to_string(forwards)}}));
            UrlPtr h;
            {
                fwtest::AvLogCapture log;
                ASSERT_EQ(open_with(&h, file_url("one.bin"), opts.get()), 0);
                EXPECT_EQ(log.count_containing("discarded") == 0, p.reused) << "the map's trees taken";
            }
            drive(h.get(), one, 17, 30);
            if (HasFatalFailure())
                return;
            h.reset();
            mgr_.reset();
        }
    }
}

// Does what it is given when its bound passes before it is dropped: what
// ends a read that would otherwise wait for good (an interrupt raised, a
// held connection released).
class DoAfter {
public:
    DoAfter(std::chrono::milliseconds bound, std::function<void()> action)
        : thread_([this, bound, action] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cond_.wait_for(lock, kxtest::scaled(bound), [this] { return done_; }))
                  action();
          })
    {
    }
    ~DoAfter()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};

// The logical position of the entry of tree file_number that starts at
// physical position physical (-1: none), read under the application mutex.
int64_t logical_at_physical(ZuqIOApplicationContext *app, int file_number, int64_t physical)
{
    struct Find {
        int64_t physical, logical;
    } find{physical, -1};
    pthread_mutex_lock(&app->mutex);
    auto *tree = static_cast<ZuqCacheTreeInfo *>(zuq_map_get(app->cache_info_map, file_number));
    if (tree)
        zuq_av_tree_enumerate(tree->root, &find, nullptr, [](void *o, void *elem) {
            auto *f = static_cast<Find *>(o);
            auto *e = static_cast<ZuqCacheEntry *>(elem);
            if (e->physical_pos == f->physical)
                f->logical = e->logical_pos;
            return 0;
        });
    pthread_mutex_unlock(&app->mutex);
    return find.logical;
}

// The reader finds the data file cut while the writer is inside an inner
// read from further on: the reader starts the data file anew and moves the
// writer back to itself, and the read that began before is dropped. The
// writer fetches again from the reader's position; the reader neither waits
// until interrupted (a small forwards capacity, which a hole behind the
// writer would fill) nor meets an early end (one that reaches the source's).
TEST_F(Cache, AFetchThatAFileRecreationOvertookIsDropped)
{
    constexpr int64_t kStall = 500000, kReader = 300000;
    for (int64_t forwards : {int64_t(262144), int64_t(4 << 20)}) {
        SCOPED_TRACE(forwards);
        iotest::InnerScript script;
        script.size = 1 << 20;
        script.stall_at = kStall;
        iotest::Inner inner(script);
        std::string src(size_t(script.size), '\0');
        for (int64_t i = 0; i < script.size; i++)
            src[size_t(i)] = char(iotest::pattern_byte(i));
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", std::to_string(forwards)}});
        Interrupt interrupt;
        UrlPtr h;
        ASSERT_EQ(open_with(&h, std::string("zuqio:cache:ffio:") + iotest::Inner::url(), opts.get(), &interrupt), 0);
        int got = 0;
        int64_t pos = 0;
        while (pos < kReader) {
            ASSERT_TRUE(read_matches(h.get(), src, pos, int(std::min<int64_t>(50000, kReader - pos)), &got));
            pos += got;
        }
        // The writer has fetched up to the stall and waits inside its read.
        ASSERT_TRUE(inner.wait_stalling());
        ASSERT_EQ(truncate(path("cache.dat").c_str(), 1000), 0);
        // Once the reader has made the data file anew (under the locks the
        // writer needs for what it fetched), the stalled read returns.
        std::thread release([&] {
            kxtest::wait_until(
                [&] {
                    struct stat st;
                    return stat(path("cache.dat").c_str(), &st) == 0 && st.st_size < 1000;
                },
                std::chrono::seconds(20));
            inner.release_stall();
        });
        {
            DoAfter bound(std::chrono::seconds(20), [&interrupt] { interrupt.raise(); });
            EXPECT_TRUE(read_matches(h.get(), src, pos, 50000, &got));
        }
        release.join();
        EXPECT_FALSE(interrupt.raised()) << "the read waited for good";
        // The new data file begins with the reader's bytes, not with what
        // the overtaken read brought from further on.
        EXPECT_EQ(logical_at_physical(io_app(), 0, 0), kReader);
        if (got > 0)
            pos += got;
        while (!interrupt.raised() && pos < script.size) {
            ASSERT_TRUE(read_matches(h.get(), src, pos, 50000, &got));
            pos += got;
        }
        h.reset();
        mgr_.reset();
    }
}

// A FIFO at the map's path, or at its save's temporary name, blocks neither
// the open that reads the map nor the host's will-share nor the destroy that
// save it (each with the application mutex held): the map is not read, or
// not saved, and playing goes on.
TEST_F(Cache, AFifoAtTheMapOrItsTemporaryNameBlocksNothing)
{
    const std::string map = path("cache.map");
    struct Case {
        const char *name;
        std::string fifo;
        int release;                // the open that ends a blocked one
        bool parse, share, save_at_destroy;
    };
    const Case cases[] = {
        {"the map read at open", map, O_WRONLY | O_NONBLOCK, true, false, false},
        {"the map saved at will-share", map + ".tmp", O_RDONLY | O_NONBLOCK, false, true, false},
        {"the map saved at destroy", map + ".tmp", O_RDONLY | O_NONBLOCK, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(map.c_str());
        unlink((map + ".tmp").c_str());
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0);
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        std::thread player([&] {
            {
                ManagerPtr mgr = make_manager();
                fwtest::DictPtr opts = options(mgr.get(), {{"parse_cache_map", c.parse ? "1" : "0"},
                                                           {"auto_save_map", c.save_at_destroy ? "1" : "0"}});
                UrlPtr h;
                EXPECT_EQ(open_with(&h, file_url(), opts.get()), 0);
                int got = 0;
                if (h) {
                    EXPECT_TRUE(read_matches(h.get(), content_, 0, 100000, &got));
                }
                if (c.share) {
                    zuqio_manager_will_share_cache_map(mgr.get());
                    zuqio_manager_did_share_cache_map(mgr.get());
                }
                h.reset();
            }
            finished.set_value();
        });
        bool ended = done.wait_for(kxtest::scaled(std::chrono::seconds(20))) == std::future_status::ready;
        EXPECT_TRUE(ended) << "blocked on the FIFO";
        int other = -1;
        if (!ended)
            other = open(c.fifo.c_str(), c.release);
        player.join();
        if (other >= 0)
            close(other);
        struct stat st;
        EXPECT_FALSE(stat(map.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << "no map was saved through it";
        unlink(c.fifo.c_str());
    }
}

// One segment's flush drops every other segment's tree: what they held is
// gone, but each goes on caching in a fresh tree when it reads again, its
// writer (in read-ahead mode) starting again from the reader, not from
// where it stood ahead of bytes that are gone.
TEST_F(Cache, AfterAnotherSegmentsFlushASegmentCachesAgain)
{
    const std::string other = content_.substr(11, 600000);
    std::ofstream(path("other.bin"), std::ios::binary) << other;
    for (int64_t forwards : {int64_t(0), int64_t(131072)}) {
        SCOPED_TRACE(forwards);
        mgr_ = make_manager();
        fwtest::DictPtr b_opts = options(mgr_.get(), {{"cache_max_capacity", "600000"},
                                                      {"cache_file_forwards_capacity", std::to_string(forwards)},
                                                      {"cur_file_no", "1"}});
        fwtest::DictPtr a_opts = options(mgr_.get(), {{"cache_max_capacity", "600000"}, {"cur_file_no", "0"}});
        UrlPtr b, a;
        Interrupt interrupt;
        ASSERT_EQ(open_with(&b, file_url("other.bin"), b_opts.get(), &interrupt), 0);
        int got = 0;
        int64_t pb = 0, pa = 0;
        while (pb < 100000) {
            ASSERT_TRUE(read_matches(b.get(), other, pb, 20000, &got));
            pb += got;
        }
        ASSERT_EQ(open_with(&a, file_url(), a_opts.get()), 0);
        while (pa < 700000) {
            ASSERT_TRUE(read_matches(a.get(), content_, pa, 20000, &got));
            pa += got;
        }
        EXPECT_EQ(zuq_map_get(io_app()->cache_info_map, 1), nullptr) << "the flush dropped the other tree";
        {
            DoAfter bound(std::chrono::seconds(20), [&interrupt] { interrupt.raise(); });
            while (pb < 200000) {
                ASSERT_TRUE(read_matches(b.get(), other, pb, 20000, &got));
                pb += got;
            }
        }
        // Once the writers have stopped.
        a.reset();
        b.reset();
        auto *tree = static_cast<ZuqCacheTreeInfo *>(zuq_map_get(io_app()->cache_info_map, 1));
        ASSERT_NE(tree, nullptr);
        EXPECT_NE(tree->root, nullptr);
        EXPECT_GE(tree->physical_size, 100000);
        EXPECT_EQ(tree->file_size, int64_t(other.size()));
    }
}

// While the host shares the map nothing it names is dropped: an overflow
// then passes through.
TEST_F(Cache, NoFlushWhileTheMapIsShared)
{
    for (int64_t forwards : {int64_t(0), int64_t(131072)}) {
        SCOPED_TRACE(forwards);
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_max_capacity", "262144"},
                                                    {"cache_file_forwards_capacity", std::to_string(forwards)}});
        UrlPtr h;
        ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
        int got = 0;
        int64_t pos = 0;
        ASSERT_TRUE(read_matches(h.get(), content_, pos, 100000, &got));
        pos += got;
        zuqio_manager_will_share_cache_map(mgr_.get());
        const std::string map = read_file(path("cache.map"));
        ASSERT_TRUE(read_up_to(h.get(), content_, &pos, INT64_MAX, 30000));
        EXPECT_EQ(read_file(path("cache.map")), map);
        // The writer has given up its data file: a seek does not wait for it.
        for (int64_t back : {int64_t(5000), int64_t(2000000)}) {
            ASSERT_EQ(ffurl_seek(h.get(), back, SEEK_SET), back);
            ASSERT_TRUE(read_matches(h.get(), content_, back, 30000, &got));
        }
        zuqio_manager_did_share_cache_map(mgr_.get());
    }
}


// Every packet's digest (its data and stream, and with pts its time), in
// order, through a demuxer: one pass, or with again a second after a seek
// back to the start (which the cache serves from its data file as far as it
// still holds it). The last read's result in *last.
std::vector<uint64_t> packet_digests(const std::string &url, const char *format, AVDictionary *options,
                                     bool pts_and_again, int *last)
{
    std::vector<uint64_t> sums;
    AVFormatContext *ctx = nullptr;
    AVDictionary *opts = nullptr;
    av_dict_copy(&opts, options, 0);
    *last = avformat_open_input(&ctx, url.c_str(), format ? av_find_input_format(format) : nullptr, &opts);
    av_dict_free(&opts);
    if (*last < 0)
        return sums;
    AVPacket *pkt = av_packet_alloc();
    for (int pass = 0; pass < (pts_and_again ? 2 : 1) && pkt; pass++) {
        if (pass == 1) {
            if (avio_seek(ctx->pb, 0, SEEK_SET) < 0)
                break;
            avformat_flush(ctx);
        }
        while ((*last = av_read_frame(ctx, pkt)) >= 0) {
            uint64_t h = 1469598103934665603ull;
            for (int i = 0; i < pkt->size; i++)
                h = (h ^ pkt->data[i]) * 1099511628211ull;
            h ^= uint64_t(pkt->stream_index) << 56;
            if (pts_and_again)
                h ^= uint64_t(pkt->pts) * 31 ^ uint64_t(pkt->size);
            sums.push_back(h);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return sums;
}

// The demuxer's view: every packet of a generated MPEG-TS read through the
// cache, in each mode and capacity, equals the packet read from the file.
TEST_F(Cache, DemuxedPacketsThroughTheCacheEqualTheFilesInEachMode)
{
    const std::string ts = kxtest::media("cache_h264_aac_40s.ts");
    ASSERT_EQ(link(ts.c_str(), path("movie.ts").c_str()) == 0 ||
                  (std::ofstream(path("movie.ts"), std::ios::binary) << read_file(ts)).good(),
              true);
    serve_nginx();
    int last = 0;
    const std::vector<uint64_t> want = packet_digests(ts, nullptr, nullptr, true, &last);
    ASSERT_GT(want.size(), 1000u);
    for (const Mode &m : kModes) {
        SCOPED_TRACE(m.name);
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_max_capacity", std::to_string(m.capacity)},
                                                    {"cache_file_forwards_capacity", std::to_string(m.forwards)}});
        EXPECT_TRUE(packet_digests(nginx_url("movie.ts"), nullptr, opts.get(), true, &last) == want);
        expect_held(io_app(), m, int64_t(read_file(ts).size()));
    }
}

// Where the top-level box of the given type starts in an MP4 and how long
// it is ({-1, 0}: none).
std::pair<int64_t, int64_t> mp4_box(const std::string &bytes, const char *type)
{
    size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const auto *b = reinterpret_cast<const unsigned char *>(bytes.data() + at);
        uint64_t size = uint64_t(b[0]) << 24 | uint64_t(b[1]) << 16 | uint64_t(b[2]) << 8 | b[3];
        if (size < 8)
            break;
        if (!memcmp(b + 4, type, 4))
            return {int64_t(at), int64_t(size)};
        at += size;
    }
    return {-1, 0};
}

// An MP4 whose index (moov) follows its media data, played through the
// cache as a player's demuxer reads it: the header at the start, the index
// at the end, then the media data from where the first read stopped. The
// first play asks for the file once and for the index once, and puts no
// more than those on the wire; the second, from the saved map, asks for
// nothing. In each mode.
TEST_F(Cache, AnMp4WithItsIndexAtTheEndIsFetchedOnceThenPlayedFromTheDataFile)
{
    const std::string bytes = read_file(kxtest::media("cache_moov_at_end_h264_aac_8s.mp4"));
    // Far more than the demuxer reads before it goes to the index (32 KiB)
    // and than a tree must hold for a play without the network (200 KiB): a
    // second fetch of the media data shows in the bytes sent.
    ASSERT_GT(bytes.size(), 1000000u);
    std::ofstream(path("movie.mp4"), std::ios::binary) << bytes;
    const std::pair<int64_t, int64_t> moov = mp4_box(bytes, "moov");
    const std::pair<int64_t, int64_t> mdat = mp4_box(bytes, "mdat");
    ASSERT_GE(mdat.first, 0);
    ASSERT_GT(moov.first, mdat.first) << "the index is not after the media data";
    const int64_t size = int64_t(bytes.size());
    serve();
    int last = 0;
    const std::vector<uint64_t> want = packet_digests(path("movie.mp4"), nullptr, nullptr, false, &last);
    ASSERT_GT(want.size(), 300u);

    for (const char *forwards : {"0", "1048576"}) {
        SCOPED_TRACE(std::string("cache_file_forwards_capacity ") + forwards);
        unlink(path("cache.dat").c_str());
        unlink(path("cache.map").c_str());
        for (int play = 0; play < 2; play++) {
            SCOPED_TRACE(play ? "second play" : "first play");
            mgr_ = make_manager();
            fwtest::DictPtr opts = options(mgr_.get(), {{"auto_save_map", "1"},
                                                        {"parse_cache_map", play ? "1" : "0"},
                                                        {"cache_file_forwards_capacity", forwards}});
            const size_t before = server_->heads().size();
            EXPECT_TRUE(packet_digests(http_url("movie.mp4"), nullptr, opts.get(), false, &last) == want);
            EXPECT_EQ(last, AVERROR_EOF);
            mgr_.reset();
            // Every reply counted in full: the connections that were left
            // have sent all they ever will.
            ASSERT_TRUE(server_->wait_idle(kxtest::scaled(std::chrono::milliseconds(20000))));
            const std::vector<std::string> ranges = server_->ranges();
            const std::vector<int64_t> sent = server_->body_bytes();
            std::string asked;
            int64_t total = 0;
            for (size_t i = before; i < ranges.size(); i++) {
                asked += " [" + ranges[i] + ": " + std::to_string(sent[i]) + "]";
                total += sent[i];
            }
            if (play == 0) {
                EXPECT_EQ(ranges.size() - before, 2u) << "the file and its index, each once:" << asked;
                EXPECT_LE(total, size + moov.second) << asked;
            } else {
                EXPECT_EQ(ranges.size(), before) << "the second play asked the server:" << asked;
            }
        }
    }
}

// A seek far ahead of what the first connection has brought (the server
// holds that connection's body short of the target) is served at once by a
// second connection asked for the target, not by waiting for the first to
// get there; a play that goes on from there costs no more than what the
// first connection had sent and the rest of the file from the target. In
// each mode.
TEST_F(Cache, ASeekAheadOfTheFetchIsServedAtOnceFromTheTarget)
{
    const int64_t size = int64_t(content_.size());
    const int64_t held_at = 512 * 1024;
    const int64_t target = size * 7 / 10;
    for (const char *forwards : {"0", "131072"}) {
        SCOPED_TRACE(std::string("cache_file_forwards_capacity ") + forwards);
        unlink(path("cache.dat").c_str());
        serve();
        kxtest::RangeHttpServer::Faults faults;
        faults.hold_at = held_at;
        server_->set_faults(faults);
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", forwards}});
        UrlPtr h;
        ASSERT_EQ(open_with(&h, http_url(), opts.get()), 0);
        int64_t pos = 0;
        ASSERT_TRUE(read_up_to(h.get(), content_, &pos, 65536, 16384));

        ASSERT_EQ(ffurl_seek(h.get(), target, SEEK_SET), target);
        int got = 0;
        {
            // A read that waited for the held connection would end only
            // when this releases it.
            DoAfter bound(std::chrono::seconds(20), [this] { server_->release_hold(); });
            ASSERT_TRUE(read_matches(h.get(), content_, target, 16384, &got));
        }
        EXPECT_FALSE(server_->hold_released()) << "the read at the target waited for the first connection";
        const std::vector<std::string> ranges = server_->ranges();
        ASSERT_EQ(ranges.size(), 2u);
        EXPECT_EQ(ranges[1], "bytes=" + std::to_string(target) + "-");

        pos = target + got;
        ASSERT_TRUE(read_up_to(h.get(), content_, &pos, size, 65536));
        ASSERT_TRUE(read_matches(h.get(), content_, size, 100, &got));
        h.reset();
        mgr_.reset();
        server_->release_hold();
        ASSERT_TRUE(server_->wait_idle(kxtest::scaled(std::chrono::milliseconds(20000))));
        const std::vector<int64_t> sent = server_->body_bytes();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_LE(sent[0], held_at);
        EXPECT_EQ(sent[1], size - target);
        EXPECT_LE(sent[0] + sent[1], size * 11 / 10);
    }
}

// Servers end a connection that stood idle for long (a minute, say): the
// one left standing after a jump (the first, or the second after reads
// went back and forth), here cut by the server short of the end, fails once
// reads come back to it and go on. The read is served by the other
// connection, asked for the bytes from where it failed, and reads go on
// there; the next jump ahead is served at once as before. Every byte right,
// in each mode.
TEST_F(Cache, AStandingConnectionThatTheServerEndedGivesWayToAFreshRequest)
{
    const int64_t size = int64_t(content_.size());
    const int64_t ahead = size * 7 / 10, further = size * 9 / 10;
    struct Step {
        int64_t at, end;    // a seek to at, then reads up to end
    };
    struct Case {
        const char *stood;
        int64_t cut;
        std::vector<int64_t> drop_at;   // the reply from 0 spends a cut inside it too
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the first", 300000, {300000}, {{0, 65536}, {ahead, ahead + 65536}, {0, 300000 + 65536}}},
        {"the second", ahead + 300000, {ahead + 300000, ahead + 300000},
         {{0, 65536}, {ahead, ahead + 65536}, {0, 131072}, {ahead, ahead + 300000 + 65536}}},
    };
    for (const Case &t : cases) {
        for (const char *forwards : {"0", "131072"}) {
            SCOPED_TRACE(std::string(t.stood) + ", cache_file_forwards_capacity " + forwards);
            unlink(path("cache.dat").c_str());
            serve();
            kxtest::RangeHttpServer::Faults faults;
            faults.drop_at = t.drop_at;
            server_->set_faults(faults);
            mgr_ = make_manager();
            fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", forwards}});
            UrlPtr h;
            ASSERT_EQ(open_with(&h, http_url(), opts.get()), 0);
            for (const Step &step : t.steps) {
                ASSERT_EQ(ffurl_seek(h.get(), step.at, SEEK_SET), step.at);
                int64_t pos = step.at;
                ASSERT_TRUE(read_up_to(h.get(), content_, &pos, step.end, 16384));
            }
            std::vector<std::string> ranges = server_->ranges();
            ASSERT_EQ(ranges.size(), 3u);
            EXPECT_EQ(ranges[2], "bytes=" + std::to_string(t.cut) + "-");

            ASSERT_EQ(ffurl_seek(h.get(), further, SEEK_SET), further);
            int64_t pos = further;
            ASSERT_TRUE(read_up_to(h.get(), content_, &pos, size, 65536));
            ranges = server_->ranges();
            ASSERT_EQ(ranges.size(), 4u);
            EXPECT_EQ(ranges[3], "bytes=" + std::to_string(further) + "-");
            h.reset();
            mgr_.reset();
        }
    }
}

// A server that answers a range with "200 OK" and no Content-Range fails an
// open at an offset (the framework cannot tell where such bytes start
// without the size of an earlier reply): the jump is served by moving the
// first connection, as with one connection, and the second is not asked
// for again.
TEST_F(Cache, JumpsOnASourceThatAnswersRangesWith200MoveTheOneConnection)
{
    serve();
    kxtest::RangeHttpServer::Faults faults;
    faults.range_as_200 = true;
    server_->set_faults(faults);
    fwtest::AvLogCapture log;
    fwtest::DictPtr opts = options(mgr_.get());
    UrlPtr h;
    ASSERT_EQ(open_with(&h, http_url(), opts.get()), 0);
    const int64_t size = int64_t(content_.size());
    for (int64_t at : {int64_t(0), size * 7 / 10, size * 9 / 10, int64_t(65536)}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(ffurl_seek(h.get(), at, SEEK_SET), at);
        int64_t pos = at;
        ASSERT_TRUE(read_up_to(h.get(), content_, &pos, at + 65536, 16384));
    }
    EXPECT_EQ(log.count_containing("no second connection"), 1u);
}

// A segment list of two segments through the cache (each its own file
// number) and a third that fails: the first run fetches, the second, from a
// new manager with the saved map, serves both from the data file; both are
// exact, and the failing segment ends the list with an error, not a wrong
// byte.
TEST_F(Cache, ASegmentListOfTwoCachedSegmentsAndAFailingThirdStaysExact)
{
    const std::string ts = kxtest::media("cache_h264_aac_40s.ts");
    const std::string bytes = read_file(ts);
    ASSERT_FALSE(bytes.empty());
    std::ofstream(path("seg0.ts"), std::ios::binary) << bytes;
    std::ofstream(path("seg1.ts"), std::ios::binary) << bytes.substr(0, bytes.size() / 2 / 188 * 188);
    serve();
    int last = 0;
    std::vector<uint64_t> want = packet_digests(path("seg0.ts"), nullptr, nullptr, false, &last);
    const std::vector<uint64_t> second = packet_digests(path("seg1.ts"), nullptr, nullptr, false, &last);
    want.insert(want.end(), second.begin(), second.end());
    ASSERT_GT(want.size(), 1000u);
    std::ofstream(path("list.ffconcat")) << "ffconcat version 1.0\n"
                                         << "file '" << http_url("seg0.ts") << "'\n"
                                         << "file '" << http_url("seg1.ts") << "'\n"
                                         << "file '" << http_url("missing.ts") << "'\n";
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        mgr_ = make_manager();
        fwtest::DictPtr opts = options(mgr_.get(), {{"safe", "0"}, {"protocol_whitelist", "file,zuqio,http,tcp"}, {"auto_save_map", "1"},
                                                    {"parse_cache_map", run ? "1" : "0"}});
        const int before = server_->requests();
        std::vector<uint64_t> got = packet_digests(path("list.ffconcat"), "concat", opts.get(), false, &last);
        EXPECT_TRUE(got == want) << got.size() << " packets of " << want.size();
        EXPECT_LT(last, 0);
        EXPECT_NE(last, AVERROR_EOF) << "the failing segment ends the list";
        EXPECT_NE(zuq_map_get(io_app()->cache_info_map, 0), nullptr);
        EXPECT_NE(zuq_map_get(io_app()->cache_info_map, 1), nullptr);
        if (run == 1) {
            // Only the failing segment was asked for (and retried).
            std::vector<std::string> ranges = server_->heads();
            for (size_t i = size_t(before); i < ranges.size(); i++)
                EXPECT_NE(ranges[i].find("missing.ts"), std::string::npos) << ranges[i];
        }
        mgr_.reset();
    }
}

// The data file under the cache goes away, is replaced by other bytes or
// loses its permissions: the cache's own descriptor still serves its bytes.
TEST_F(Cache, TheDataFileChangedByNameUnderTheCacheServesNoWrongByte)
{
    struct Case {
        const char *name;
        std::function<void(const std::string &)> change;
    };
    const Case cases[] = {
        {"unlinked", [](const std::string &p) { unlink(p.c_str()); }},
        {"replaced", [](const std::string &p) {
             unlink(p.c_str());
             std::ofstream(p, std::ios::binary) << std::string(4 * 1024 * 1024, 'x');
         }},
        {"made unreadable", [](const std::string &p) { chmod(p.c_str(), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path("cache.dat").c_str());
        mgr_ = make_manager();
        for (int64_t forwards : {int64_t(0), int64_t(262144)}) {
            SCOPED_TRACE(forwards);
            fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", std::to_string(forwards)},
                                                        {"cur_file_no", std::to_string(forwards ? 1 : 0)}});
            UrlPtr h;
            ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
            int64_t pos = 0;
            ASSERT_TRUE(read_up_to(h.get(), content_, &pos, 1000000, 50000));
            if (forwards == 0)
                c.change(path("cache.dat"));
            ASSERT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), 0);
            drive(h.get(), content_, 3, 30);
        }
    }
}

// A data file that cannot grow (the process's file size limit, with
// SIGXFSZ ignored, as a full disk behaves): every failed write counts, the
// file is recreated, and after more than three recreations deleted; the
// bytes stay right throughout.
TEST_F(Cache, WritesThatFailCountTowardsRecreationAndRemoval)
{
    for (int64_t forwards : {int64_t(0), int64_t(262144)}) {
        SCOPED_TRACE(forwards);
        mgr_ = make_manager();
        fwtest::AvLogCapture log;
        struct sigaction ignore {}, old {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
        struct rlimit limit {}, saved {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        limit = saved;
        limit.rlim_cur = 300000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        {
            fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", std::to_string(forwards)}});
            UrlPtr h;
            EXPECT_EQ(open_with(&h, file_url(), opts.get()), 0);
            if (h)
                drive(h.get(), content_, 5, 30);
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &old, nullptr);
        EXPECT_GE(log.count("zuqio_cache_file_error\n", AV_LOG_WARNING), 4u);
        EXPECT_EQ(log.count("zuqio_cache_file_error will remove file\n", AV_LOG_WARNING), 1u);
        EXPECT_FALSE(file_exists(path("cache.dat")));
    }
}

TEST_F(Cache, OpensThatWouldCutTheURLOrFollowALinkAreRefusedOrPassThrough)
{
    fwtest::DictPtr opts = options(mgr_.get());
    UrlPtr h;
    EXPECT_EQ(open_with(&h, "zuqio:cache:ffio:file:" + path("src.bin") + "?" + std::string(4096, 'a'), opts.get()),
              -1);
    EXPECT_EQ(open_with(&h, "zuqio:cache:cache:ffio:file:" + path("src.bin"), opts.get()), -1);

    // A link at the data file's path is never followed: the cache passes
    // through and the link's target keeps its bytes.
    std::ofstream(path("victim"), std::ios::binary) << "keep";
    ASSERT_EQ(symlink(path("victim").c_str(), path("cache.dat").c_str()), 0);
    ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
    drive(h.get(), content_, 9, 10);
    EXPECT_EQ(read_file(path("victim")), "keep");
    EXPECT_EQ(io_app()->fd, -1);
}

// Read-ahead playback while the host shares and unshares the map from its
// own thread (also a case for ThreadSanitizer).
TEST_F(Cache, SharingFromAnotherThreadDuringReadAheadKeepsEveryByte)
{
    fwtest::DictPtr opts = options(mgr_.get(), {{"cache_max_capacity", "400000"},
                                                {"cache_file_forwards_capacity", "131072"}});
    UrlPtr h;
    ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int i = 0; i < 100000 && !stop.load(); i++) {
            zuqio_manager_will_share_cache_map(mgr_.get());
            zuqio_manager_did_share_cache_map(mgr_.get());
        }
    });
    drive(h.get(), content_, 13, 40);
    stop.store(true);
    host.join();
}

// A source whose size changed since its bytes were cached is another
// source: nothing cached for it is served.
TEST_F(Cache, ATreeWhoseSourceChangedSizeIsDropped)
{
    {
        fwtest::DictPtr opts = options(mgr_.get(), {{"auto_save_map", "1"}});
        UrlPtr h;
        ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
        int got = 0;
        ASSERT_TRUE(read_matches(h.get(), content_, 0, 100000, &got));
    }
    mgr_.reset();
    const std::string changed = content_.substr(5, 2000000);
    std::ofstream(path("src.bin"), std::ios::binary | std::ios::trunc) << changed;
    mgr_ = make_manager();
    fwtest::DictPtr opts = options(mgr_.get(), {{"parse_cache_map", "1"}});
    UrlPtr h;
    ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
    EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(changed.size()));
    drive(h.get(), changed, 21, 20);
}

// Event 4099 carries the cache's figures: the source's size, the total read
// through the cache, and the writer ahead of the reader in read-ahead mode.
TEST_F(Cache, StatisticsReportTheSourceAndWhatWasRead)
{
    ASSERT_EQ(zuqio_manager_set_callback(mgr_.get(), EventLog::callback), 0);
    EventLog::take();
    fwtest::DictPtr opts = options(mgr_.get(), {{"cache_file_forwards_capacity", "262144"}});
    UrlPtr h;
    ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
    int got = 0;
    ASSERT_TRUE(read_matches(h.get(), content_, 0, 4096, &got));
    h.reset();
    std::vector<Event> events = EventLog::take();
    ASSERT_FALSE(events.empty());
    ZuqIOCacheStatistic last{};
    for (const Event &e : events) {
        ASSERT_EQ(e.event, ZUQIO_EVENT_CACHE_STATISTIC);
        ASSERT_EQ(e.size, int(sizeof(ZuqIOCacheStatistic)));
        memcpy(&last, e.data.data(), sizeof(last));
        EXPECT_EQ(last.source_size, int64_t(content_.size()));
        EXPECT_GE(last.cached_ahead, 0);
    }
    EXPECT_GE(last.cached_total, 4096);
    EXPECT_GE(last.writer_pos, 4096);
}

// While the host shares the map, a data file that fails under a
// synchronous read is not recreated (which would drop what the map names):
// the instance passes through.
TEST_F(Cache, TheSynchronousRecreationWaitsWhileTheMapIsShared)
{
    fwtest::DictPtr opts = options(mgr_.get());
    UrlPtr h;
    ASSERT_EQ(open_with(&h, file_url(), opts.get()), 0);
    int last = 0;
    ASSERT_EQ(read_to_end(h.get(), 65536, &last), content_);
    zuqio_manager_will_share_cache_map(mgr_.get());
    ASSERT_EQ(truncate(path("cache.dat").c_str(), 1000), 0);
    ASSERT_EQ(ffurl_seek(h.get(), 0, SEEK_SET), 0);
    EXPECT_EQ(read_to_end(h.get(), 65536, &last), content_);
    struct stat st;
    ASSERT_EQ(stat(path("cache.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000) << "nothing was written while shared";
    zuqio_manager_did_share_cache_map(mgr_.get());
}

// The crash rounds: a child process plays two sources through one manager
// with a small data file, saving the map at random (will-share, and at
// every destroy), until the parent kills it at a random moment. Whatever
// the moment, the next manager that reads the map serves the right bytes.
constexpr size_t kCrashSourceSize = 700000;
constexpr int kCrashRoundsMax = 200;
constexpr auto kCrashTimeBudget = std::chrono::seconds(45);

std::string crash_url(const std::string &dir, int source)
{
    return "zuqio:cache:ffio:file:" + dir + (source ? "/b.bin" : "/a.bin");
}

fwtest::DictPtr crash_options(const std::string &dir, ZuqIOManagerContext *mgr, int source, bool read_ahead)
{
    return fwtest::DictPtr(manager_options(option_of(mgr), {{"cache_file_path", dir + "/cache.dat"},
                                                            {"cache_map_path", dir + "/cache.map"},
                                                            {"parse_cache_map", "1"},
                                                            {"auto_save_map", "1"},
                                                            {"cache_max_capacity", "600000"},
                                                            {"cache_file_forwards_capacity", read_ahead ? "65536" : "0"},
                                                            {"cur_file_no", std::to_string(source)}}));
}

// The child's side: runs only when the parent starts it.
TEST(CacheChild, DISABLED_PlaysUntilKilled)
{
    const char *dir_env = getenv("KX_CACHE_CHILD_DIR");
    const char *fd_env = getenv("KX_CACHE_CHILD_FD");
    const char *seed_env = getenv("KX_CACHE_CHILD_SEED");
    if (!dir_env || !fd_env || !seed_env)
        GTEST_SKIP() << "started by Cache.AKilledPlayerNeverLeavesAMapThatServesAWrongByte";
    const std::string dir = dir_env;
    zuqav_register_all();
    av_log_set_level(AV_LOG_QUIET);
    const std::string src[2] = {read_file(dir + "/a.bin"), read_file(dir + "/b.bin")};
    std::mt19937 rng(unsigned(atoi(seed_env)));
    bool told = false;
    // Bounded: the parent kills it long before.
    for (int life = 0; life < 1000; life++) {
        ManagerPtr mgr = make_manager();
        if (!mgr)
            _exit(4);
        for (int open = 0; open < 4; open++) {
            int source = int(rng() % 2);
            fwtest::DictPtr opts = crash_options(dir, mgr.get(), source, rng() % 2);
            UrlPtr h;
            if (open_with(&h, crash_url(dir, source), opts.get()))
                _exit(5);
            for (int step = 0; step < 40; step++) {
                int64_t pos = int64_t(rng() % src[source].size());
                if (ffurl_seek(h.get(), pos, SEEK_SET) != pos)
                    _exit(7);
                int got = 0;
                for (int k = 0; k < 4 && pos < int64_t(src[source].size()); k++) {
                    if (!read_matches(h.get(), src[source], pos, 1 + int(rng() % 40000), &got))
                        _exit(3);
                    pos += got;
                }
                // Ready once a map naming cached bytes is saved: however
                // slow the machine, the parent's kill finds one to judge.
                if (!told) {
                    zuqio_manager_will_share_cache_map(mgr.get());
                    zuqio_manager_did_share_cache_map(mgr.get());
                    char b = 'r';
                    if (write(atoi(fd_env), &b, 1) != 1)
                        _exit(6);
                    told = true;
                }
                if (rng() % 8 == 0) {
                    zuqio_manager_will_share_cache_map(mgr.get());
                    zuqio_manager_did_share_cache_map(mgr.get());
                }
            }
        }
    }
}

TEST_F(Cache, AKilledPlayerNeverLeavesAMapThatServesAWrongByte)
{
    const std::string src[2] = {write_pattern_file(dir_, "a.bin", kCrashSourceSize),
                                content_.substr(3, kCrashSourceSize)};
    std::ofstream(path("b.bin"), std::ios::binary | std::ios::trunc) << src[1];
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const auto start = std::chrono::steady_clock::now();
    std::mt19937 rng(11);
    int rounds = 0, reused = 0;
    // Past the budget only while no round has reused a map yet, for twice
    // the budget at most.
    const auto within_budget = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < kxtest::scaled(kCrashTimeBudget) || (reused == 0 && spent < 2 * kxtest::scaled(kCrashTimeBudget));
    };
    for (; rounds < kCrashRoundsMax && within_budget(); rounds++) {
        SCOPED_TRACE(rounds);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            setenv("KX_CACHE_CHILD_DIR", dir_.c_str(), 1);
            setenv("KX_CACHE_CHILD_FD", std::to_string(fds[1]).c_str(), 1);
            setenv("KX_CACHE_CHILD_SEED", std::to_string(rounds).c_str(), 1);
            // Through the shell, so that a cross build's emulator runs it.
            const std::string cmd = "exec " + std::string(kxtest::exec_prefix()) + "'" + self +
                                    "' --gtest_filter=CacheChild.DISABLED_PlaysUntilKilled"
                                    " --gtest_also_run_disabled_tests";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char b = 0;
        bool ready = read(fds[0], &b, 1) == 1;
        close(fds[0]);
        if (ready)
            usleep(useconds_t(rng() % 150000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << WEXITSTATUS(status);
        ASSERT_TRUE(ready);

        // A new player on what the killed one left.
        for (int source = 0; source < 2; source++) {
            SCOPED_TRACE(source);
            ManagerPtr mgr = make_manager();
            fwtest::DictPtr opts = crash_options(dir_, mgr.get(), source, rounds % 2);
            UrlPtr h;
            ASSERT_EQ(open_with(&h, crash_url(dir_, source), opts.get()), 0);
            // What the open took from the map, seen before any writer runs
            // (synchronous rounds only: a read-ahead writer is at work at once).
            if (rounds % 2 == 0) {
                auto *tree = static_cast<ZuqCacheTreeInfo *>(zuq_map_get(mgr->application->cache_info_map, source));
                reused += tree && tree->root;
            }
            drive(h.get(), src[source], unsigned(rounds), 10);
            if (HasFatalFailure())
                return;
        }
    }
    EXPECT_GE(rounds, 3);
    EXPECT_GT(reused, 0) << "no round found cached data to serve";
    RecordProperty("rounds", rounds);
    RecordProperty("reused", reused);
}
}  // namespace
