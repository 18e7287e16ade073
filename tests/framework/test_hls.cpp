// The HLS demuxer against playlists that list playlists without end: one
// that lists itself, two that list each other, a chain of masters under
// ever new names; and the shared media playlists of an ordinary master,
// which stay as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>

#include "fw_support.h"
#include "kxtest.h"
#include "tests/read/read_support.h"

using namespace fwtest;
using kxread::LoopbackServer;

namespace {

using Clock = std::chrono::steady_clock;

// Ends every framework call that looks at it once the time is up, so that
// a demuxer that loops still returns (stock code adds playlists without end
// but opens each through the callback).
struct Deadline {
    Clock::time_point until;
    std::atomic<bool> stop{false};
    static int check(void *opaque)
    {
        Deadline *d = static_cast<Deadline *>(opaque);
        return d->stop.load() || Clock::now() > d->until;
    }
};

// avformat_open_input of url with a deadline of 30 s: its result; *streams
// gets the stream count of a successful open.
int open_hls(const std::string &url, Deadline *deadline, unsigned *streams = nullptr)
{
    AVFormatContext *ic = avformat_alloc_context();
    if (!ic)
        return AVERROR(ENOMEM);
    ic->interrupt_callback.callback = Deadline::check;
    ic->interrupt_callback.opaque = deadline;
    const int ret = avformat_open_input(&ic, url.c_str(), nullptr, nullptr);
    if (ret >= 0) {
        if (streams)
            *streams = ic->nb_streams;
        avformat_close_input(&ic);
    }
    return ret;
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string master_of(const std::string &uri)
{
    return "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + uri + "\n";
}

void reply(int fd, const std::string &body)
{
    kxread::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace

// Masters that list themselves or each other open to an error or to nothing
// playable, and each playlist is read a bounded number of times.
TEST(Hls, PlaylistsListingThemselvesEnd)
{
    const std::string dir = kxtest::scratch_dir("fw_hls_self");
    write_file(dir + "/self.m3u8", master_of("self.m3u8"));
    write_file(dir + "/a.m3u8", master_of("b.m3u8"));
    write_file(dir + "/b.m3u8", master_of("a.m3u8"));
    for (const char *name : {"self.m3u8", "a.m3u8"}) {
        AvLogCapture log;
        Deadline deadline{Clock::now() + std::chrono::seconds(30)};
        unsigned streams = 0;
        const int ret = open_hls(dir + "/" + name, &deadline, &streams);
        EXPECT_TRUE(ret < 0 || streams == 0) << name << ": " << ret;
        EXPECT_FALSE(Deadline::check(&deadline)) << name << ": the deadline ended it";
        EXPECT_GE(log.count_containing("its playlist is listed already"), 1u) << name;
    }
}

// Each master names a new one: past 1000 playlists the open fails with
// AVERROR_INVALIDDATA.
TEST(Hls, ChainOfMastersIsBounded)
{
    AvLogCapture log;   // a line or two per playlist
    LoopbackServer server(
        [](int fd, const std::string &request) {
            // "GET /m<N>.m3u8 HTTP/1.1" lists m<N+1>.m3u8.
            const size_t at = request.find("/m");
            const long n = at == std::string::npos ? 0 : strtol(request.c_str() + at + 2, nullptr, 10);
            reply(fd, master_of("m" + std::to_string(n + 1) + ".m3u8"));
        },
        1200);
    Deadline deadline{Clock::now() + std::chrono::seconds(60)};
    const int ret = open_hls("http://127.0.0.1:" + std::to_string(server.port()) + "/m0.m3u8", &deadline);
    EXPECT_EQ(ret, AVERROR_INVALIDDATA);
    EXPECT_FALSE(Deadline::check(&deadline)) << "the deadline ended it";
    EXPECT_LE(server.requests().size(), 1001u);
    deadline.stop = true;
}

// A master whose two variants share one media playlist keeps both, as
// before: each variant's playlist is opened with its streams.
TEST(Hls, VariantsSharingAPlaylistStay)
{
    const std::string dir = kxtest::scratch_dir("fw_hls_shared");
    const std::string media = kxtest::media("e2e_hls_vod_3s.m3u8");
    write_file(dir + "/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\n" + media +
                                         "\n#EXT-X-STREAM-INF:BANDWIDTH=200000\n" + media + "\n");
    Deadline deadline{Clock::now() + std::chrono::seconds(30)};
    unsigned one = 0, both = 0;
    ASSERT_GE(open_hls(media, &deadline, &one), 0);
    ASSERT_GE(open_hls(dir + "/master.m3u8", &deadline, &both), 0);
    EXPECT_GT(one, 0u);
    EXPECT_EQ(both, 2 * one);
}
