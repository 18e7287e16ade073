// Seeks and stream selection while the read thread reads: the latest of
// several seeks is where playback ends up, a selection never races the
// thread's use of the streams (ASan sees any use of a freed node), and a
// deselected stream leaves no buffering behind that cannot end.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "fifo_feed.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
using kxread::Msg;

constexpr auto kLongWait = 20000ms;

std::vector<Msg> only(const std::vector<Msg> &msgs, int what)
{
    std::vector<Msg> out;
    for (const Msg &m : msgs)
        if (m.what == what)
            out.push_back(m);
    return out;
}

// Whether the read thread waits in read(2) on the FIFO at path for more,
// taking messages meanwhile (bounded).
bool reader_blocked(kxread::Engine &e, const std::string &path)
{
    for (int i = 0; i < 2000 && !kxtest::blocked_reading(getpid(), path); i++)
        e.pump_until([](const Msg &) { return false; }, 10ms);
    return kxtest::blocked_reading(getpid(), path);
}

// Three seeks in a row while the read thread reads a slow input: each
// request replaces the one not taken yet, and playback ends up at the
// third. The read thread may take any of the first two before the next
// comes (how many it takes depends on when it looks), so the runs are an
// increasing choice of the targets ending with the third, one completion
// per run.
TEST(SeekWhileSeeking, TheLatestTargetWins)
{
    kxread::HttpFileServer server(kxread::file_bytes(kxtest::media("h264_aac_10s.mp4")), 4096, 10ms);
    kxread::Engine e;
    ASSERT_EQ(e.prepare(server.url("/a.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    const size_t before = only(e.messages(), FFP_MSG_SEEK_COMPLETE).size();
    const std::vector<long> targets = {2000L, 4000L, 6000L};
    for (long target : targets)
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), target), 0);
    ASSERT_TRUE(e.pump_until([&](const Msg &m) {
        return m.what == FFP_MSG_SEEK_COMPLETE && m.param1 == targets.back();
    }, kLongWait));
    std::vector<Msg> done = only(e.messages(), FFP_MSG_SEEK_COMPLETE);
    done.erase(done.begin(), done.begin() + static_cast<long>(before));
    ASSERT_FALSE(done.empty());
    EXPECT_LE(done.size(), targets.size());
    for (size_t i = 0; i < done.size(); i++) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), done[i].param1), targets.end()) << done[i].param1;
        if (i > 0)
            EXPECT_GT(done[i].param1, done[i - 1].param1);
        EXPECT_GE(done[i].param2, 0);
    }
    EXPECT_FALSE(e.ffp()->is->seek_requested.load());
    EXPECT_EQ(e.ffp()->is->ic->seek_msec, 6000);
}

// A seek at or past the end while an earlier seek waits for the read
// thread (it waits in a read for more of the input): the latest request
// wins. Playback completes at once, at its end, and the earlier target is
// dropped: once the thread has read on to the end of the input, no report
// of that seek follows the completion, and the position still reads the
// duration.
TEST(SeekWhileSeeking, ASeekAtTheEndDropsTheOneWaiting)
{
    const std::string media = kxtest::media("probe_h264_aac_2s.flv");
    const size_t size = std::filesystem::file_size(media);
    kxread::Engine e;
    // Closed before the engine stops, whatever fails.
    kxtest::FifoFeed feed(kxtest::scratch_dir("seek_end_drops") + "/input.flv");
    ASSERT_TRUE(feed.ok()) << strerror(errno);
    e.player_option("enable-accurate-seek", 1);
    ffp_set_option_int(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "analyzeduration", 300000);
    ASSERT_EQ(e.prepare(feed.path()), 0);
    ASSERT_TRUE(feed.write_file(media, 0, size / 2));
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    PlaybackSession *is = e.ffp()->is;
    ASSERT_TRUE(reader_blocked(e, feed.path()));
    const long duration = ffp_get_duration_l(e.ffp());
    ASSERT_GT(duration, 1000);

    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 500), 0);
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), duration), 0);
    const bool fed = feed.write_file(media, size / 2);
    feed.close_end();
    ASSERT_TRUE(fed);
    for (int i = 0; i < 2000 && !is->eof.load(); i++)
        e.pump_until([](const Msg &) { return false; }, 10ms);
    ASSERT_EQ(is->eof.load(), 1);
    e.pump_until([](const Msg &) { return false; }, 10ms);

    const std::vector<int> whats = e.whats();
    const auto completed = std::find(whats.begin(), whats.end(), FFP_MSG_COMPLETED);
    ASSERT_NE(completed, whats.end());
    EXPECT_EQ(std::count(whats.begin(), completed, FFP_MSG_SEEK_COMPLETE), 1);
    EXPECT_EQ(std::count(completed, whats.end(), FFP_MSG_SEEK_COMPLETE), 0);
    EXPECT_EQ(std::count(completed, whats.end(), FFP_MSG_ACCURATE_SEEK_COMPLETE), 0);
    EXPECT_EQ(is->seek_requested.load(), 0);
    EXPECT_EQ(ffp_get_current_position_l(e.ffp()), duration);
}

// A seek at or past the end while an earlier seek already runs (the read
// thread is inside it, held in the video node's flush): the one running is
// not reported, and the buffering phase it began ends with it, before the
// thread reads on. That phase stayed on after the completion until the mark
// was buffered; here the input after the seek comes as a trickle, so only
// its end by the seek itself is seen while the thread opens the input again.
// (The decoders, whose queues the seek emptied, may begin a phase of their
// own meanwhile: not one for a seek.)
TEST(SeekWhileSeeking, ASeekAtTheEndEndsThePhaseOfTheOneRunning)
{
    const std::string body = kxread::file_bytes(kxtest::media("h264_aac_10s.mp4"));
    kxread::HttpFileServer server(body, 65536, 1ms);
    kxread::Engine e;
    e.player_option("enable-accurate-seek", 1);
    ASSERT_EQ(e.prepare(server.url("/a.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    PlaybackSession *is = e.ffp()->is;
    // The whole input is read: the seek back to 500 ms needs a connection
    // of its own, which the thread opens once it is past the seek.
    for (int i = 0; i < 2000 && !is->eof.load(); i++)
        e.pump_until([](const Msg &) { return false; }, 10ms);
    ASSERT_EQ(is->eof.load(), 1);
    server.slow_new_connections(0, 64, 100ms);
    const long duration = ffp_get_duration_l(e.ffp());
    ASSERT_GT(duration, 1000);

    std::atomic<bool> in_seek{false}, go_on{false};
    std::atomic<int> connections_in_seek{-1}, seek_phase_in_seek{-1};
    kxtest::set_video_node_flush_hook([&](FFPipenode *) {
        connections_in_seek = server.connections();
        seek_phase_in_seek = is->buffering_on.load() && is->buffering_for_seek.load();
        in_seek = true;
        kxtest::wait_until([&] { return go_on.load(); }, kLongWait);
    });
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 500), 0);
    const bool held = kxtest::wait_until([&] { return in_seek.load(); }, kLongWait);
    if (held) {
        EXPECT_EQ(ffp_seek_to_l(e.ffp(), duration), 0);
    }
    go_on = true;
    ASSERT_TRUE(held);
    ASSERT_TRUE(kxtest::wait_until([&] { return server.connections() > connections_in_seek.load(); }, kLongWait));
    kxtest::set_video_node_flush_hook({});
    EXPECT_EQ(seek_phase_in_seek.load(), 1);
    EXPECT_EQ(is->buffering_for_seek.load(), 0);

    // The end of the seek's phase is heard after the completion; no report
    // of the dropped seek.
    ASSERT_TRUE(e.pump_until([](const Msg &m) { return m.what == FFP_MSG_BUFFERING_END && m.param1 == 1; },
                             kLongWait));
    const std::vector<int> whats = e.whats();
    const auto completed = std::find(whats.begin(), whats.end(), FFP_MSG_COMPLETED);
    ASSERT_NE(completed, whats.end());
    EXPECT_EQ(std::count(completed, whats.end(), FFP_MSG_SEEK_COMPLETE), 0);
    EXPECT_EQ(std::count(completed, whats.end(), FFP_MSG_ACCURATE_SEEK_COMPLETE), 0);
}

// With the audio stream gone the video queue decides when buffering ends:
// after a seek on an input that stops short of its end, buffering ends as
// soon as the video reaches the mark, not at the end of the input.
TEST(SeekAfterDeselect, BufferingEndsAtTheMarkOnTheVideoQueue)
{
    const std::string body = kxread::file_bytes(kxtest::media("h264_aac_10s.mp4"));
    kxread::HttpFileServer server(body, 8192, 5ms);
    kxread::Engine e;
    // The mark grows with every buffering phase; a slow run has more of them
    // before the seek. Held at 1 s, it stays well inside what the input holds
    // after the seek.
    for (const char *mark : {"first-high-water-mark-ms", "next-high-water-mark-ms", "last-high-water-mark-ms"})
        e.player_option(mark, 1000);
    ASSERT_EQ(e.prepare(server.url("/a.mp4")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    PlaybackSession *is = e.ffp()->is;
    const int audio = is->audio_stream.load();
    ASSERT_GE(audio, 0);
    ASSERT_GE(is->video_stream.load(), 0);
    ASSERT_EQ(ffp_set_stream_selected(e.ffp(), audio, 0), 0);
    EXPECT_EQ(is->audio_stream.load(), -1);
    EXPECT_EQ(is->buffer_indicator.load(), &is->video_packets);
    EXPECT_EQ(is->video_packets.is_buffer_indicator.load(), 1);
    EXPECT_EQ(is->audio_packets.is_buffer_indicator.load(), 0);

    // Start from a settled state: the thread has read the whole input, which
    // ends the first buffering phase, so the seek goes back over a connection
    // of its own and starts a phase of its own.
    const auto settled = [is] { return is->eof.load() == 1 && is->buffering_on.load() == 0; };
    for (int i = 0; i < 2000 && !settled(); i++)
        e.pump_until([](const Msg &) { return false; }, 10ms);
    ASSERT_TRUE(settled());
    // After the seek the input gives about 2.5 s of media at once, then a
    // trickle (about 0.1 s of media per second) that keeps the read thread
    // reading, so it checks the mark again however late it runs, and keeps
    // the end of the input out of reach while the test waits.
    server.slow_new_connections(body.size() / 4, 512, 100ms);
    ASSERT_EQ(ffp_seek_to_l(e.ffp(), 5000), 0);
    // The seek's completion and the end of its buffering may come in either
    // order; an end already queued before the seek's start does not count.
    bool seek_done = false, started = false, buffering_done = false;
    const bool ended = e.pump_until([&](const Msg &m) {
        seek_done = seek_done || m.what == FFP_MSG_SEEK_COMPLETE;
        started = started || m.what == FFP_MSG_BUFFERING_START;
        buffering_done = buffering_done || (started && m.what == FFP_MSG_BUFFERING_END);
        return seek_done && buffering_done;
    }, kLongWait);
    EXPECT_TRUE(ended);
    EXPECT_EQ(is->eof.load(), 0);
}

// A deselection while the read thread sits inside the demuxer's read leaves
// the streams' discard flags alone: the demuxer reads them more than once per
// packet, and a flag that changed in between made it skip a packet it had
// filled (a leak) or hand out an empty one. The thread sets them between reads.
TEST(SelectWhileReading, DeselectionLeavesTheDiscardFlagsToTheReadThread)
{
    const std::string media = kxtest::media("read_h264_aac_2s.ts");
    const size_t size = std::filesystem::file_size(media);
    kxread::Engine e;
    // Closed before the engine stops, whatever fails.
    kxtest::FifoFeed feed(kxtest::scratch_dir("deselect_discard") + "/input.ts");
    ASSERT_TRUE(feed.ok()) << strerror(errno);
    // The probe ends inside the first half of the input.
    ffp_set_option_int(e.ffp(), FFP_OPT_CATEGORY_FORMAT, "analyzeduration", 300000);
    ASSERT_EQ(e.prepare(feed.path()), 0);
    const auto idle = [&] { e.pump_until([](const Msg &) { return false; }, 10ms); };

    const size_t half = size / 2;
    ASSERT_TRUE(feed.write_file(media, 0, half));
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    PlaybackSession *is = e.ffp()->is;
    ASSERT_TRUE(reader_blocked(e, feed.path()));
    const int audio = is->audio_stream.load();
    ASSERT_GE(audio, 0);
    AVStream *st = is->ic->streams[audio];
    {
        // The thread's last write of the flag came before it took this lock.
        std::lock_guard<std::mutex> select_lock(is->select_mutex);
        EXPECT_EQ(st->discard, AVDISCARD_DEFAULT);
    }
    ASSERT_EQ(ffp_set_stream_selected(e.ffp(), audio, 0), 0);
    EXPECT_EQ(is->audio_stream.load(), -1);
    {
        std::lock_guard<std::mutex> select_lock(is->select_mutex);
        EXPECT_EQ(st->discard, AVDISCARD_DEFAULT) << "written while the demuxer reads";
    }

    // The rest of the input: the thread reads on and sets the flag itself
    // before its next read (so before the end of input is seen).
    const bool fed = feed.write_file(media, half);
    feed.close_end();
    ASSERT_TRUE(fed);
    for (int i = 0; i < 2000 && !is->eof.load(); i++)
        idle();
    ASSERT_EQ(is->eof.load(), 1);
    EXPECT_EQ(st->discard, AVDISCARD_ALL);
}

// Video re-selection between two video streams, each with a seek, while the
// read thread reads and seeks: every selection lands, and nothing touches a
// closed stream or a freed decoder node.
TEST(SelectWhileReading, VideoReselectionInterleavedWithFiftySeeks)
{
    kxread::Engine e;
    e.player_option("loop", 0);  // the thread keeps reading and seeking
    ASSERT_EQ(e.prepare(kxtest::media("read_mpeg4_then_h264_2s.mkv")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    PlaybackSession *is = e.ffp()->is;
    ASSERT_EQ(is->ic->nb_streams, 2u);
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(ffp_seek_to_l(e.ffp(), (i * 370) % 1800), 0);
        ASSERT_EQ(ffp_set_stream_selected(e.ffp(), i % 2, 1), 0);
        EXPECT_EQ(is->video_stream.load(), i % 2);
        EXPECT_EQ(is->video_st.load(), is->ic->streams[i % 2]);
        // Keep the queue short; the thread runs on meanwhile.
        e.pump_until([](const Msg &) { return false; }, 1ms);
    }
    ASSERT_TRUE(e.pump_until([&](const Msg &m) {
        return m.what == FFP_MSG_SEEK_COMPLETE && !is->seek_requested.load();
    }, kLongWait));
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
    EXPECT_EQ(is->buffer_indicator.load(), &is->video_packets);
}

// A re-selection that comes while the read thread flushes the video node for
// a seek waits until the flush is over: the node is never closed or freed
// under the flush.
TEST(SelectWhileReading, ReselectionWaitsForTheSeeksFlush)
{
    kxread::Engine e;
    e.player_option("loop", 0);
    ASSERT_EQ(e.prepare(kxtest::media("read_mpeg4_then_h264_2s.mkv")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    std::atomic<int> flushes{0};
    std::atomic<bool> selecting{false};
    std::atomic<int> replaced_under_flush{0};
    FFPlayer *ffp = e.ffp();
    kxtest::set_video_node_flush_hook([&](FFPipenode *node) {
        flushes++;
        // Holds the flush while the test selects: long enough for a
        // selection that does not wait to replace the node meanwhile.
        if (!kxtest::wait_until([&] { return selecting.load(); }, 2000ms))
            return;
        if (kxtest::wait_until([&] { return ffp->node_vdec != node; }, 300ms))
            replaced_under_flush++;
    });
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        const int before = flushes.load();
        ASSERT_EQ(ffp_seek_to_l(ffp, 500), 0);
        ASSERT_TRUE(kxtest::wait_until([&] { return flushes.load() > before; }, kLongWait));
        selecting = true;
        EXPECT_EQ(ffp_set_stream_selected(ffp, (i + 1) % 2, 1), 0);
        selecting = false;
        e.pump_until([](const Msg &) { return false; }, 1ms);
    }
    kxtest::set_video_node_flush_hook({});
    EXPECT_EQ(replaced_under_flush.load(), 0);
}

// Audio re-selection between two tracks during playback: sound goes on
// after every switch and the indicator follows the open track's queue.
TEST(SelectWhileReading, AudioReselectionDuringPlayback)
{
    kxread::Engine e;
    e.player_option("loop", 0);
    ASSERT_EQ(e.prepare(kxtest::media("props_two_tones_3s.mkv")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kLongWait));
    PlaybackSession *is = e.ffp()->is;
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        const int track = (i + 1) % 2;
        ASSERT_EQ(ffp_set_stream_selected(e.ffp(), track, 1), 0);
        EXPECT_EQ(is->audio_stream.load(), track);
        EXPECT_EQ(is->buffer_indicator.load(), &is->audio_packets);
        const int64_t callbacks = e.record->callbacks();
        EXPECT_TRUE(kxtest::wait_until([&] { return e.record->callbacks() > callbacks + 2; }, kLongWait));
    }
    EXPECT_EQ(e.count(FFP_MSG_ERROR), 0);
}

}  // namespace
