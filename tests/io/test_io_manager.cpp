// The IO manager through the framework's "zuqio" protocol: inner URLs by
// prefix, one working context at a time, the option value that names the
// manager, the paths and the cache map, destroy with contexts still open.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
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
#include "io/zuq_cache_map.h"
#include "io/zuqav_register.h"
#include "kxtest.h"
#include "manager_support.h"

using namespace hooktest;
using namespace mgrtest;

namespace {

class IoManager : public FrameworkUrlTest {
protected:
    void SetUp() override
    {
        dir_ = test_dir("io_manager_");
        content_ = write_pattern_file(dir_, "data.bin", 200000);
        other_ = write_pattern_file(dir_, "other.bin", 3000);
        mgr_ = make_manager();
        ASSERT_TRUE(mgr_);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string file_url(const std::string &name = "data.bin") const { return "zuqio:ffio:file:" + path(name); }
    void serve()
    {
        server_ = std::make_unique<kxtest::RangeHttpServer>(dir_);
        ASSERT_NE(server_->port(), 0);
    }
    std::string http_url(const std::string &name = "data.bin") const
    {
        return "zuqio:httphook:ffio:" + server_->url(name);
    }
    // Options naming this test's manager.
    fwtest::DictPtr options(const std::vector<std::pair<std::string, std::string>> &extra = {}) const
    {
        return fwtest::DictPtr(manager_options(option_of(mgr_.get()), extra));
    }
    ZuqIOApplicationContext *io_app() const { return mgr_->application; }

    std::string dir_;
    std::string content_;
    std::string other_;
    ManagerPtr mgr_;
    std::unique_ptr<kxtest::RangeHttpServer> server_;
};

TEST_F(IoManager, FfioAndHttphookServeTheirInnerUrls)
{
    serve();
    fwtest::DictPtr opts = options();
    for (const std::string &url : {file_url(), http_url()}) {
        SCOPED_TRACE(url);
        UrlPtr h;
        ASSERT_EQ(open_with(&h, url, opts.get()), 0);
        EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(content_.size()));
        int last = 0;
        EXPECT_EQ(read_to_end(h.get(), 4096, &last), content_);
        EXPECT_EQ(last, AVERROR_EOF);
        // The force bit is the framework's, not the inner protocol's.
        EXPECT_EQ(ffurl_seek(h.get(), 1000, SEEK_SET | AVSEEK_FORCE), 1000);
        unsigned char byte = 0;
        EXPECT_EQ(ffurl_read(h.get(), &byte, 1), 1);
        EXPECT_EQ(byte, static_cast<unsigned char>(content_[1000]));
        h.reset();
        EXPECT_EQ(zuq_map_size(mgr_->url_contexts), 0);
    }
}

// Inner protocols are chosen by exact prefix; the Java IO needs its option;
// an http hook without an application needs "ffio:" itself.
TEST_F(IoManager, UnknownOrUnavailablePrefixesFailWithMinusOne)
{
    serve();
    fwtest::DictPtr opts = options();
    const std::string cases[] = {
        "zuqio:file:" + path("data.bin"),
        "zuqio:" + path("data.bin"),
        "zuqio:FFIO:file:" + path("data.bin"),
        "zuqio:CACHE:ffio:file:" + path("data.bin"),
        "zuqio:cache:" + path("data.bin"),
        "zuqio:androidio:whatever",
        "zuqio:httphook:" + server_->url("data.bin"),
        "zuqio:ffio:file:" + path("missing.bin"),
        "zuqio:httphook:ffio:http://127.0.0.1:1/gone.bin",
    };
    for (const std::string &url : cases) {
        SCOPED_TRACE(url);
        UrlPtr h;
        EXPECT_EQ(open_with(&h, url, opts.get()), -1);
        EXPECT_EQ(zuq_map_size(mgr_->url_contexts), 0);
    }
}

TEST_F(IoManager, AnOpenPausesTheOthersAndAReadResumesOne)
{
    serve();
    fwtest::DictPtr opts = options();
    UrlPtr a, b;
    ASSERT_EQ(open_with(&a, http_url(), opts.get()), 0);
    unsigned char buf[1000];
    ASSERT_EQ(ffurl_read_complete(a.get(), buf, 500), 500);
    ASSERT_EQ(open_with(&b, file_url("other.bin"), opts.get()), 0);
    ZuqURLContext *ca = context_of(mgr_.get(), a.get());
    ZuqURLContext *cb = context_of(mgr_.get(), b.get());
    ASSERT_TRUE(ca && cb);
    EXPECT_EQ(ca->state, ZUQIO_STATE_PAUSED);
    EXPECT_EQ(cb->state, ZUQIO_STATE_ACTIVE);

    // The paused hook refuses to ask or retry until it is resumed: its own
    // seek says so, while the manager resumes it first.
    EXPECT_EQ(ca->prot->url_seek(ca, 100, SEEK_SET), AVERROR_EXIT);
    ASSERT_EQ(ffurl_read_complete(a.get(), buf, 500), 500);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 500), content_.substr(500, 500));
    EXPECT_EQ(ca->state, ZUQIO_STATE_ACTIVE);
    EXPECT_EQ(cb->state, ZUQIO_STATE_ACTIVE);
    EXPECT_EQ(ca->prot->url_seek(ca, 100, SEEK_SET), 100);

    // Pausing again, then a seek through the manager resumes.
    UrlPtr c;
    ASSERT_EQ(open_with(&c, file_url("other.bin"), opts.get()), 0);
    EXPECT_EQ(ca->state, ZUQIO_STATE_PAUSED);
    EXPECT_EQ(ffurl_seek(a.get(), 4000, SEEK_SET), 4000);
    EXPECT_EQ(ca->state, ZUQIO_STATE_ACTIVE);
    ASSERT_EQ(ffurl_read_complete(a.get(), buf, 10), 10);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 10), content_.substr(4000, 10));
}

TEST_F(IoManager, CallsWithoutAContextGiveMinusOne)
{
    mgr_->current_key = 42;
    AVDictionary *d = nullptr;
    std::string inner = "ffio:file:" + path("data.bin");
    ASSERT_EQ(zuqio_manager_io_open(mgr_.get(), inner.c_str(), AVIO_FLAG_READ, &d), 0);
    unsigned char buf[16];
    EXPECT_EQ(zuqio_manager_io_read(mgr_.get(), buf, sizeof(buf)), 16);
    EXPECT_EQ(zuqio_manager_io_close(mgr_.get()), 0);
    EXPECT_EQ(zuqio_manager_io_read(mgr_.get(), buf, sizeof(buf)), -1);
    EXPECT_EQ(zuqio_manager_io_seek(mgr_.get(), 0, SEEK_SET), -1);
    EXPECT_EQ(zuqio_manager_io_close(mgr_.get()), -1);
    EXPECT_EQ(zuqio_manager_io_read(nullptr, buf, sizeof(buf)), -1);
    EXPECT_EQ(zuqio_manager_io_open(nullptr, inner.c_str(), AVIO_FLAG_READ, &d), -1);
}

// The option is a number: only a manager that exists is called through it.
TEST_F(IoManager, ForgedAndDestroyedManagerValuesAreRefused)
{
    int not_a_manager[64] = {};
    ManagerPtr gone = make_manager();
    const int64_t gone_value = option_of(gone.get());
    gone.reset();
    // Keep an allocation in the freed block (an allocator without a
    // quarantine hands it out again at once), so the address is not a new
    // manager's by chance.
    std::unique_ptr<void, decltype(&free)> hold(malloc(sizeof(ZuqIOManagerContext)), &free);
    ManagerPtr live = make_manager();
    ASSERT_NE(option_of(live.get()), gone_value);

    struct Case {
        int64_t value;
        int expected;
    } cases[] = {
        {option_of(not_a_manager), AVERROR(EINVAL)},
        {gone_value, AVERROR(EINVAL)},
        {0x1000, AVERROR(EINVAL)},
        {0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        fwtest::DictPtr opts(manager_options(c.value));
        UrlPtr h;
        EXPECT_EQ(open_with(&h, file_url(), opts.get()), c.expected);
    }
    EXPECT_EQ(not_a_manager[0], 0);
}

// Destroy aborts and closes what is still open before it frees what those
// contexts use; the instance left behind then gets refusals only.
TEST_F(IoManager, DestroyClosesContextsLeftOpen)
{
    serve();
    fwtest::DictPtr opts = options();
    UrlPtr a, b;
    ASSERT_EQ(open_with(&a, http_url(), opts.get()), 0);
    ASSERT_EQ(open_with(&b, file_url(), opts.get()), 0);
    fwtest::AvLogCapture log;
    mgr_.reset();
    EXPECT_EQ(log.count_containing("closing a context left open"), 2u);
    unsigned char buf[16];
    EXPECT_EQ(ffurl_read(a.get(), buf, sizeof(buf)), AVERROR(EINVAL));
    EXPECT_EQ(ffurl_seek(b.get(), 0, SEEK_SET), AVERROR(EINVAL));
    a.reset();
    b.reset();
}

// Open A, open B, close B, then make A's hook reconnect: A's retries check
// A's own interrupt callback, never the one of the closed B.
TEST_F(IoManager, ReconnectsAfterAnotherInstanceClosedUseTheirOwnInterrupt)
{
    serve();
    server_->set_faults({{30000, 120000}});
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts = options({{"zuqapplication", std::to_string(app.option())}});
    Interrupt ia;
    UrlPtr a;
    ASSERT_EQ(open_with(&a, http_url(), opts.get(), &ia), 0);
    {
        auto ib = std::make_unique<Interrupt>();
        UrlPtr b;
        ASSERT_EQ(open_with(&b, file_url("other.bin"), opts.get(), ib.get()), 0);
        b.reset();
        ib.reset();
    }
    int last = 0;
    EXPECT_EQ(read_to_end(a.get(), 4096, &last), content_);
    std::vector<std::string> ranges = server_->ranges();
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=30000-"), ranges.end());
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=120000-"), ranges.end());

    // A's own interrupt ends it, without a retry.
    ASSERT_EQ(ffurl_seek(a.get(), 140000, SEEK_SET), 140000);
    const size_t requests = server_->ranges().size();
    ia.raise();
    read_to_end(a.get(), 4096, &last);
    EXPECT_EQ(last, AVERROR_EXIT);
    EXPECT_EQ(server_->ranges().size(), requests);
}

TEST_F(IoManager, ImmediateReconnectFromAnotherThreadReopensBeforeTheNextRead)
{
    serve();
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts = options({{"zuqapplication", std::to_string(app.option())}});
    UrlPtr h;
    ASSERT_EQ(open_with(&h, http_url(), opts.get()), 0);
    std::vector<unsigned char> buf(10000);
    ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 10000), 10000);
    const size_t requests = server_->ranges().size();
    std::thread host([&] { zuqio_manager_immediate_reconnect(mgr_.get()); });
    host.join();
    ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 5000), 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 5000), content_.substr(10000, 5000));
    std::vector<std::string> ranges = server_->ranges();
    ASSERT_EQ(ranges.size(), requests + 1);
    EXPECT_EQ(ranges.back(), "bytes=10000-");
    EXPECT_EQ(io_app()->immediate_reconnect.load(), 0);

    // Declined: the read goes on where it was, on the same connection.
    app.set_handled(false);
    zuqio_manager_immediate_reconnect(mgr_.get());
    ASSERT_EQ(ffurl_read_complete(h.get(), buf.data(), 5000), 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), 5000), content_.substr(15000, 5000));
    EXPECT_EQ(server_->ranges().size(), requests + 1);
    EXPECT_EQ(io_app()->immediate_reconnect.load(), 0);
}

// The manager takes the framework's force bit off before the inner seek: a
// seek to where the hook stands is then no seek at all, and asks nothing.
TEST_F(IoManager, TheForceBitNeverReachesTheInnerSeek)
{
    serve();
    ControlRecorder app;
    fwtest::DictPtr opts = options({{"zuqapplication", std::to_string(app.option())}});
    mgr_->current_key = 7;
    AVDictionary *d = nullptr;
    av_dict_copy(&d, opts.get(), 0);
    const std::string inner = "httphook:ffio:" + server_->url("data.bin");
    ASSERT_EQ(zuqio_manager_io_open(mgr_.get(), inner.c_str(), AVIO_FLAG_READ, &d), 0);
    av_dict_free(&d);
    const size_t asked = app.count();
    EXPECT_EQ(zuqio_manager_io_seek(mgr_.get(), 0, SEEK_SET | AVSEEK_FORCE), 0);
    EXPECT_EQ(app.count(), asked);
    EXPECT_EQ(zuqio_manager_io_seek(mgr_.get(), 0, AVSEEK_SIZE | AVSEEK_FORCE), int64_t(content_.size()));
    EXPECT_EQ(zuqio_manager_io_close(mgr_.get()), 0);
}

TEST_F(IoManager, TestFailPointReconnectsAtEachMultiple)
{
    content_ = write_pattern_file(dir_, "small.bin", 5000);
    serve();
    ControlRecorder app;
    app.set_handled(true);
    fwtest::DictPtr opts =
        options({{"zuqapplication", std::to_string(app.option())}, {"zuqhttphook-test-fail-point", "1000"}});
    UrlPtr h;
    ASSERT_EQ(open_with(&h, http_url("small.bin"), opts.get()), 0);
    int last = 0;
    EXPECT_EQ(read_to_end(h.get(), 500, &last, true), content_);
    std::vector<std::string> ranges = server_->ranges();
    for (const char *r : {"bytes=1000-", "bytes=2000-", "bytes=3000-", "bytes=4000-"})
        EXPECT_NE(std::find(ranges.begin(), ranges.end(), r), ranges.end()) << r;
}

// The inner open obeys the outer instance's protocol whitelist.
TEST_F(IoManager, InnerOpensObeyTheCallersWhitelist)
{
    serve();
    fwtest::DictPtr opts = options();
    UrlPtr h;
    EXPECT_EQ(open_with(&h, file_url(), opts.get(), nullptr, "zuqio,http,tcp"), -1);
    EXPECT_EQ(open_with(&h, file_url(), opts.get(), nullptr, "zuqio,file"), 0);
    h.reset();
    EXPECT_EQ(open_with(&h, http_url(), opts.get(), nullptr, "zuqio,http,tcp"), 0);
    h.reset();
    EXPECT_EQ(open_with(&h, http_url(), opts.get(), nullptr, "zuqio,http"), -1) << "http's tcp is not listed";
}

TEST_F(IoManager, PathsAreCheckedNeverCut)
{
    fwtest::DictPtr base = options();
    auto open_opts = [&](const std::vector<std::pair<std::string, std::string>> &extra) {
        fwtest::DictPtr opts = options(extra);
        UrlPtr h;
        return open_with(&h, file_url("other.bin"), opts.get());
    };
    const std::string data = path("cache.dat");
    std::string long_path = dir_ + "/";
    long_path += std::string(ZUQIO_PATH_SIZE - long_path.size(), 'x');
    ASSERT_EQ(long_path.size(), size_t(ZUQIO_PATH_SIZE));

    EXPECT_EQ(open_opts({{"cache_file_path", long_path}}), -1);
    EXPECT_EQ(open_opts({{"cache_map_path", long_path}}), -1);
    EXPECT_STREQ(io_app()->cache_file_path, "");
    EXPECT_EQ(open_opts({{"cache_file_path", long_path.substr(0, ZUQIO_PATH_SIZE - 1)}}), 0);
    EXPECT_EQ(std::string(io_app()->cache_file_path), long_path.substr(0, ZUQIO_PATH_SIZE - 1));

    EXPECT_EQ(open_opts({{"cache_file_path", data}}), 0);
    EXPECT_EQ(std::string(io_app()->cache_file_path), data);
    // The map may not be the data file, by name or by another name for it.
    ASSERT_TRUE(std::ofstream(data).good());
    ASSERT_EQ(link(data.c_str(), path("alias.dat").c_str()), 0);
    EXPECT_EQ(open_opts({{"cache_map_path", data}}), -1);
    EXPECT_EQ(open_opts({{"cache_map_path", path("alias.dat")}}), -1);
    EXPECT_EQ(open_opts({{"cache_file_path", path("new.dat")}, {"cache_map_path", path("new.dat")}}), -1);
    EXPECT_STREQ(mgr_->cache_map_path, "");
    EXPECT_EQ(std::string(io_app()->cache_file_path), data) << "a refused open takes no path";
    EXPECT_EQ(open_opts({{"cache_map_path", path("cache.map")}}), 0);
    EXPECT_EQ(std::string(mgr_->cache_map_path), path("cache.map"));

    // Once the data file is open its path stays.
    io_app()->fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(io_app()->fd, 0);
    fwtest::AvLogCapture log;
    EXPECT_EQ(open_opts({{"cache_file_path", path("later.dat")}}), 0);
    EXPECT_EQ(std::string(io_app()->cache_file_path), data);
    EXPECT_EQ(log.count_containing("cache_file_path is fixed"), 1u);
}

// A map of one tree with one entry, as the map writer writes it.
// A map of one tree, of a data file that no cache has opened here (what
// it claims of it travels unchecked into a map saved again).
std::string map_text(int64_t index, int64_t size)
{
    std::ostringstream s;
    s << "data_file_dev:1\ndata_file_ino:2\ndata_file_generation:00112233445566778899aabbccddeeff\n"
      << "tree_index:" << index << "\ntree_physical_init_pos:0\ntree_physical_size:" << size
      << "\ntree_file_size:" << size << "\ntree-info-flush\n"
      << "entry_logical_pos:0\nentry_physical_pos:0\nentry_size:" << size << "\nentry-info-flush\n";
    return s.str();
}

TEST_F(IoManager, TheCacheMapIsReadOnceAndWrittenWhenAsked)
{
    const std::string map = path("cache.map");
    auto open_opts = [&](const std::vector<std::pair<std::string, std::string>> &extra) {
        fwtest::DictPtr opts = options(extra);
        UrlPtr h;
        return open_with(&h, file_url("other.bin"), opts.get());
    };

    // Without auto_save_map destroy writes nothing.
    ASSERT_EQ(open_opts({{"cache_map_path", map}}), 0);
    mgr_.reset();
    EXPECT_FALSE(file_exists(map));

    // parse_cache_map counts while no tree is known.
    mgr_ = make_manager();
    std::ofstream(map) << map_text(3, 700);
    ASSERT_EQ(open_opts({{"cache_map_path", map}, {"parse_cache_map", "0"}}), 0);
    EXPECT_EQ(zuq_map_size(io_app()->cache_info_map), 0);
    ASSERT_EQ(open_opts({{"cache_map_path", map}, {"parse_cache_map", "1"}}), 0);
    EXPECT_NE(zuq_map_get(io_app()->cache_info_map, 3), nullptr);
    EXPECT_EQ(io_app()->last_physical_pos, 700);
    std::ofstream(map) << map_text(5, 900);
    ASSERT_EQ(open_opts({{"cache_map_path", map}, {"parse_cache_map", "1"}, {"auto_save_map", "1"}}), 0);
    EXPECT_EQ(zuq_map_get(io_app()->cache_info_map, 5), nullptr);
    EXPECT_EQ(zuq_map_size(io_app()->cache_info_map), 1);
    EXPECT_EQ(io_app()->last_physical_pos, 700);

    // Sharing writes the trees the manager knows, and marks them shared.
    const std::string shared_map = path("shared.map");
    ASSERT_EQ(open_opts({{"cache_map_path", shared_map}}), 0);
    zuqio_manager_will_share_cache_map(mgr_.get());
    EXPECT_EQ(io_app()->shared, 1);
    EXPECT_EQ(read_file(shared_map), map_text(3, 700));
    zuqio_manager_did_share_cache_map(mgr_.get());
    EXPECT_EQ(io_app()->shared, 0);

    // With auto_save_map destroy writes them.
    mgr_.reset();
    EXPECT_EQ(read_file(shared_map), map_text(3, 700));
}

TEST_F(IoManager, SharingWithoutAMapPathOnlyLogs)
{
    fwtest::AvLogCapture log;
    zuqio_manager_will_share_cache_map(mgr_.get());
    EXPECT_EQ(io_app()->shared, 0);
    zuqio_manager_did_share_cache_map(mgr_.get());
    zuqio_manager_immediate_reconnect(mgr_.get());
    EXPECT_EQ(log.count("will share cache\n", AV_LOG_INFO), 1u);
    EXPECT_EQ(log.count("did share cache\n", AV_LOG_INFO), 1u);
    EXPECT_EQ(log.count("zuqio manager immediate reconnect\n", AV_LOG_INFO), 1u);
    zuqio_manager_will_share_cache_map(nullptr);
    zuqio_manager_did_share_cache_map(nullptr);
    zuqio_manager_immediate_reconnect(nullptr);
    EXPECT_EQ(zuqio_manager_set_callback(nullptr, EventLog::callback), -1);
}

TEST_F(IoManager, CacheStatisticsReachTheCallback)
{
    ZuqIOCacheStatistic rec = {11, 22, 33, 44, -1};
    EXPECT_EQ(zuqio_application_on_cache_statistic(io_app(), &rec), 0) << "no callback yet";
    ASSERT_EQ(zuqio_manager_set_callback(mgr_.get(), EventLog::callback), 0);
    EventLog::take();
    zuqio_application_on_cache_statistic(io_app(), &rec);
    std::vector<Event> events = EventLog::take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, 4099);
    ASSERT_EQ(events[0].size, 40);
    int64_t figures[5];
    memcpy(figures, events[0].data.data(), sizeof(figures));
    EXPECT_EQ(std::vector<int64_t>(figures, figures + 5), (std::vector<int64_t>{11, 22, 33, 44, -1}));
    EXPECT_EQ(zuqio_application_on_cache_statistic(nullptr, &rec), 0);
}

}  // namespace
