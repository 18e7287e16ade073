// The read thread over loopback http: each prepare opens with the player's
// options as the host set them, whatever an earlier open did with its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavutil/application.h"
#include "libavutil/dict.h"
}

#include "../support/range_http_server.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10000ms;

std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_http_events;  // code, url

int record_inject(void *, int what, void *data, size_t size)
{
    if (what >= AVAPP_EVENT_WILL_HTTP_OPEN && what <= AVAPP_EVENT_DID_HTTP_SEEK &&
        size == sizeof(AVApplicationHttpEvent)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_http_events.push_back({what, static_cast<const AVApplicationHttpEvent *>(data)->url});
    }
    return 0;
}

struct InjectGuard {
    InjectGuard() { ffp_global_set_inject_callback(record_inject); }
    ~InjectGuard() { ffp_global_set_inject_callback(nullptr); }
};

TEST(ReadThreadHttp, EveryPrepareOpensWithThePlayersOptions)
{
    const std::filesystem::path file = kxtest::media("h264_aac_10s.mp4");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    kxtest::RangeHttpServer server(file.parent_path().string());
    ASSERT_NE(server.port(), 0);
    const std::string url = server.url(file.filename().string());

    InjectGuard inject;
    kxread::Engine e;
    int host = 0;
    ffp_set_inject_opaque(e.ffp(), &host);
    ASSERT_EQ(ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "user_agent", "kxtest-agent/1.0"), 0);
    kxtest::LogCapture log;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_http_events.clear();
        }
        if (round)
            ffp_msg_queue_start(&e.ffp()->msg_queue);
        ASSERT_EQ(e.prepare(url), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        e.stop();
        std::lock_guard<std::mutex> lock(g_mutex);
        int opens = 0, opened = 0;
        for (const auto &ev : g_http_events) {
            EXPECT_EQ(ev.second, url);
            opens += ev.first == AVAPP_EVENT_WILL_HTTP_OPEN;
            opened += ev.first == AVAPP_EVENT_DID_HTTP_OPEN;
        }
        EXPECT_EQ(opens, 1);
        EXPECT_EQ(opened, 1);
    }
    const auto heads = server.heads();
    ASSERT_GE(heads.size(), 2u);
    for (const std::string &head : heads)
        EXPECT_NE(head.find("\r\nUser-Agent: kxtest-agent/1.0\r\n"), std::string::npos) << head;
    EXPECT_EQ(log.count("", "Option zuq-http-code not found."), 0u);
    EXPECT_EQ(av_dict_get(e.ffp()->format_opts, "zuq-http-code", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(e.ffp()->format_opts, "user_agent", nullptr, 0)->value, "kxtest-agent/1.0");
}

// The host may set options at any time: while a slow input opens, format
// and codec options change without a pause, and every open goes on with the
// options it took (the address checker sees any access of the framework to
// a dictionary freed or grown under it). Several opens, each with its own
// chances of meeting a change.
TEST(ReadThreadHttp, OptionsSetWhileInputsOpen)
{
    kxread::HttpFileServer server(kxread::file_bytes(kxtest::media("read_h264_aac_2s.ts")), 4096, 2ms);
    kxread::Engine e;
    ASSERT_EQ(ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "user_agent", "kxtest-agent/1.0"), 0);
    // The player mutex: the host's calls, prepare and stop among them, take
    // it one at a time. The read thread never does.
    std::mutex player;
    std::atomic<bool> done{false};
    std::atomic<int> sets{0};
    std::thread host([&] {
        // Keys come and go, so the dictionaries grow and shrink under the
        // opens. Bounded in count; the opens end within kWait each.
        for (int i = 0; !done && i < 100000000; i++) {
            const std::string key = "kxtest-key-" + std::to_string(i % 16);
            const char *value = i % 3 ? "1" : nullptr;
            std::lock_guard<std::mutex> lock(player);
            ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, key.c_str(), value);
            ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_CODEC, key.c_str(), value);
            sets++;
        }
    });
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(player);
            ffp_msg_queue_start(&e.ffp()->msg_queue);
            ASSERT_EQ(e.prepare(server.url("/clip.ts")), 0);
        }
        EXPECT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        std::lock_guard<std::mutex> lock(player);
        e.stop();
    }
    done = true;
    host.join();
    EXPECT_GT(sets.load(), 0);
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    // What the read thread adds for its open stays in its own copy.
    EXPECT_EQ(av_dict_get(e.ffp()->format_opts, "scan_all_pmts", nullptr, 0), nullptr);
    EXPECT_STREQ(av_dict_get(e.ffp()->format_opts, "user_agent", nullptr, 0)->value, "kxtest-agent/1.0");
}

// A film whose input fails (a connection cut with reconnection off) is not
// read again until a seek: the MP4 demuxer would go on to its next sample
// and fail again on every turn (through the file cache each time with a
// request to the server that failed, whose failure took the place of the
// first). A seek reads afresh: the rest of the film comes in, and its end
// is no failure.
TEST(ReadThreadHttp, AFailedInputIsReadAgainOnlyAfterASeek)
{
    const std::filesystem::path file = kxtest::media("reconnect_faststart_h264_aac_6s.mp4");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    const int64_t size = static_cast<int64_t>(std::filesystem::file_size(file));
    kxtest::RangeHttpServer server(file.parent_path().string());
    ASSERT_NE(server.port(), 0);
    kxtest::RangeHttpServer::Faults faults;
    faults.drop_at = {size * 3 / 5};
    server.set_faults(faults);

    kxtest::LogCapture log;
    kxread::Engine e;
    ASSERT_EQ(ffp_set_option(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "reconnect", "0"), 0);
    ASSERT_EQ(e.prepare(server.url(file.filename().string())), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    ffp_pause_l(e.ffp());
    PlaybackSession *is = e.ffp()->is;
    const auto failures = [&] { return log.count("", "av_read_frame error: "); };
    const auto waits_ended = [is] {
        SDL_LockMutex(is->continue_read_mutex);
        const int n = is->read_waits_ended;
        SDL_UnlockMutex(is->continue_read_mutex);
        return n;
    };
    ASSERT_TRUE(kxtest::wait_until([&] { return failures() > 0; }, kWait));
    // A few turns of the read thread's loop after the failure.
    const int waits = waits_ended();
    ASSERT_TRUE(kxtest::wait_until([&] { return waits_ended() >= waits + 5; }, kWait));
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(log.count("", "av_read_frame error: Input/output error"), 1u);
    EXPECT_EQ(server.requests(), 1);

    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 0), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_SEEK_COMPLETE, kWait));
    ASSERT_TRUE(kxtest::wait_until([&] { return server.requests() == 2; }, kWait));
    ASSERT_TRUE(kxtest::wait_until([&] { return is->read_wait_state == FFP_READ_WAIT_END_OF_INPUT; }, kWait));
    EXPECT_EQ(failures(), 1u);
    EXPECT_EQ(server.requests(), 2);
    const std::vector<int64_t> sent = server.body_bytes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], size - std::stoll(server.ranges()[1].substr(6))) << server.ranges()[1];
    e.stop();
}

}  // namespace
