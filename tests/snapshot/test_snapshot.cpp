// Frame snapshots through the player API on the headless pipeline: the
// pictures of a time range saved as PNG files in a scratch folder, read
// back with the framework's PNG decoder; refused requests; a folder that
// cannot be written; the session's completion after its request, which
// decodes nothing more, and an accurate seek after it; a new request while
// pictures are being saved; a picture size that changes mid-stream; a
// request in a second session.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include "libavutil/pixfmt.h"
}

#include "engine/ff_error.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ff_snapshot.h"
#include "engine/zuqplayer_internal.h"
#include "fifo_feed.h"
#include "kxtest.h"
#include "snapshot_support.h"

namespace {

using snaptest::files_in;
using snaptest::Note;
using snaptest::Player;
using snaptest::read_png;

std::vector<std::string> names_of(const std::vector<Note> &notes)
{
    std::vector<std::string> out;
    for (const Note &n : notes)
        out.push_back(n.name);
    return out;
}

// Every picture of a run: its note names "<param1>.png", it is there as an
// RGB24 PNG of width x height with mode 0600, and only the last note says 1.
void expect_pictures(const std::string &dir, const std::vector<Note> &notes, int width, int height)
{
    for (size_t i = 0; i < notes.size(); i++) {
        const Note &n = notes[i];
        SCOPED_TRACE(n.name);
        EXPECT_TRUE(n.has_name);
        EXPECT_EQ(n.name, std::to_string(n.param1) + ".png");
        EXPECT_EQ(n.param2, i + 1 == notes.size() ? 1 : 0);
        const snaptest::Png png = read_png(dir + "/" + n.name);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, width);
        EXPECT_EQ(png.height, height);
        EXPECT_EQ(png.format, AV_PIX_FMT_RGB24);
        EXPECT_EQ(png.mode, 0600u);
    }
}

// Five pictures over 0..4000 ms of a 16:9 clip at 25 frames a second: the
// targets fall on frames, so the names are the targets; 640 x 360 each.
TEST(Snapshot, FivePicturesOfARangeAsPng)
{
    const std::string dir = kxtest::scratch_dir("snapshot_five");
    Player p;
    Note end{};
    ASSERT_TRUE(p.run_request(dir, kxtest::media("snap_h264_320x180_5s.mp4"), 0, 4000, 5, 2, &end));
    const std::vector<Note> notes = p.notes();
    EXPECT_EQ(names_of(notes), (std::vector<std::string>{"0.png", "1000.png", "2000.png", "3000.png", "4000.png"}));
    expect_pictures(dir, notes, 640, 360);
    EXPECT_EQ(files_in(dir), (std::vector<std::string>{"0.png", "1000.png", "2000.png", "3000.png", "4000.png"}));
}

// The size class is fitted to the source's display aspect ratio once per
// request, and every picture of the request has that size: 320 x 180
// stored with a 3:4 sample aspect ratio shows 4:3 (640 x 360 becomes
// 480 x 360), 480 x 200 is 2.4:1 (320 x 180 becomes 320 x 132), 370 x 200
// is 1.85:1 (640 x 360 becomes 640 x 344).
TEST(Snapshot, SizeIsFittedOncePerRequest)
{
    const struct Case {
        const char *media;
        int definition;
        int width, height;
    } cases[] = {
        {"snap_h264_sar3to4_1s.mp4", 2, 480, 360},
        {"snap_h264_480x200_1s.mp4", 1, 320, 132},
        {"snap_h264_370x200_1s.mp4", 2, 640, 344},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media);
        const std::string dir = kxtest::scratch_dir("snapshot_fit");
        Player p;
        kxtest::LogCapture log;
        Note end{};
        ASSERT_TRUE(p.run_request(dir, kxtest::media(c.media), 0, 800, 3, c.definition, &end));
        const std::vector<Note> notes = p.notes();
        EXPECT_EQ(names_of(notes), (std::vector<std::string>{"0.png", "400.png", "800.png"}));
        expect_pictures(dir, notes, c.width, c.height);
        EXPECT_EQ(log.count("", "convert_image img_info->width = " + std::to_string(c.width) +
                                    ", img_info->height = " + std::to_string(c.height)),
                  1u);
    }
}

// Display aspect ratios far out of range (sample aspect ratios 170:1 and
// 1:255 on 320 x 180) are taken as 16:1 and 1:16, so the fitted size stays
// usable, and a fitted side is even; a time of more than 11 digits names its file in full.
TEST(Snapshot, ExtremeAspectAndLongTimesTable)
{
    const struct Case {
        const char *media;
        int64_t start_ms;
        int definition;
        const char *name;
        int width, height;
    } cases[] = {
        {"snap_mpeg4_sar170to1.avi", 0, 2, "0.png", 640, 40},
        {"snap_mpeg4_sar1to255.avi", 0, 2, "0.png", 22, 360},
        {"snap_mpeg4_sar1to255.avi", 0, 0, "0.png", 4, 90},  // 90 / 16 is 5, made even
        {"snap_h264_late_start_160x90.mkv", 123456789000LL, 0, "123456789000.png", 160, 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.media);
        const std::string dir = kxtest::scratch_dir("snapshot_table");
        Player p;
        Note end{};
        ASSERT_TRUE(p.run_request(dir, kxtest::media(c.media), c.start_ms, c.start_ms, 1, c.definition, &end));
        EXPECT_EQ(end.param2, 1);
        EXPECT_EQ(end.name, c.name);
        const snaptest::Png png = read_png(dir + "/" + c.name);
        EXPECT_TRUE(png.ok);
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
    }
}

// One colour all over: every pixel of the PNG is that colour, within the
// rounding of the YUV round trip; the small class of a 16:9 clip.
TEST(Snapshot, SolidColourComesBackAsItsColour)
{
    const std::string dir = kxtest::scratch_dir("snapshot_colour");
    Player p;
    Note end{};
    ASSERT_TRUE(p.run_request(dir, kxtest::media("snap_h264_color_4080c0_1s.mp4"), 200, 200, 1, 0, &end));
    EXPECT_EQ(end.name, "200.png");
    const snaptest::Png png = read_png(dir + "/200.png");
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, 160);
    ASSERT_EQ(png.height, 90);
    ASSERT_EQ(png.rgb.size(), 160u * 90u * 3u);
    const int want[3] = {0x40, 0x80, 0xc0};
    int worst = 0;
    for (size_t i = 0; i < png.rgb.size(); i++)
        worst = std::max(worst, abs(png.rgb[i] - want[i % 3]));
    EXPECT_LE(worst, 2);
}

// Refused requests each post (1000, 0, -1) at once and save nothing; the
// stream is held back until they are all made, and a request of one picture
// after them saves exactly one file.
TEST(Snapshot, RefusedRequestsTableThenOnePicture)
{
    const std::string dir = kxtest::scratch_dir("snapshot_refused");
    const std::string fifo_dir = kxtest::scratch_dir("snapshot_refused_fifo");
    Player p;
    kxtest::FifoFeed feed(fifo_dir + "/in.ts");
    ASSERT_TRUE(feed.ok());
    ASSERT_EQ(p.prepare(fifo_dir + "/in.ts"), 0);

    const std::string overlong = dir + "/" + std::string(FFP_SNAPSHOT_MAX_PATH, 'd');
    const struct Case {
        const char *name;
        bool has_dir;
        std::string dir;
        int64_t start_ms, end_ms;
        int num;
    } cases[] = {
        {"end before start", true, dir, 1000, 999, 2},
        {"negative start", true, dir, -1, 1000, 2},
        {"no pictures", true, dir, 0, 1000, 0},
        {"negative count", true, dir, 0, 1000, -3},
        {"overlong path", true, overlong, 0, 1000, 2},
        {"no directory", false, "", 0, 1000, 2},
    };
    size_t refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.has_dir)
            p.request(c.dir, c.start_ms, c.end_ms, c.num, 2);
        else
            p.request_without_dir(c.start_ms, c.end_ms, c.num, 2);
        refused++;
        ASSERT_TRUE(p.wait_notes([&](const std::vector<Note> &n) { return n.size() >= refused; }));
        const Note n = p.notes().back();
        EXPECT_EQ(n.param1, 0);
        EXPECT_EQ(n.param2, FFP_ERR_FAILED);
        EXPECT_FALSE(n.has_name);
    }

    p.request(dir, 0, 4000, 1, 0);
    ASSERT_TRUE(feed.write_file(kxtest::media("snap_part1_h264_320x180.ts")));
    feed.close_end();
    Note end{};
    ASSERT_TRUE(p.wait_end(&end, refused));
    EXPECT_EQ(end.param1, 0);
    EXPECT_EQ(end.param2, 1);
    EXPECT_EQ(end.name, "0.png");
    EXPECT_EQ(p.notes().size(), refused + 1);
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"0.png"});
    EXPECT_EQ(read_png(dir + "/0.png").width, 160);
}

// A folder that is not there: each of the four attempts at the first
// picture fails at the open, and the request ends with (1000, 0, -1).
TEST(Snapshot, MissingFolderFailsAfterFourAttempts)
{
    const std::string dir = kxtest::scratch_dir("snapshot_missing") + "/not-there";
    Player p;
    kxtest::LogCapture log;
    Note end{};
    ASSERT_TRUE(p.run_request(dir, kxtest::media("snap_h264_320x180_5s.mp4"), 0, 1000, 2, 1, &end));
    EXPECT_EQ(end.param1, 0);
    EXPECT_EQ(end.param2, FFP_ERR_FAILED);
    EXPECT_EQ(p.notes().size(), 1u);
    EXPECT_EQ(log.count("", "convert image error retry_convert_image"), 4u);
    EXPECT_EQ(log.count("", "convert_image open path = " + dir + "/0.png failed"), 4u);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A snapshot session plays to its end and completes, whether its request
// was served or ended on a failed picture: the video side is done with the
// request.
TEST(Snapshot, SessionCompletesAfterTheRequest)
{
    const struct Case {
        const char *name;
        const char *media;
        bool folder;
        int end_param2;  // of the note that ends the request
    } cases[] = {
        {"two pictures of a 3 s clip with sound", "e2e_h264_aac_3s.mp4", true, 1},
        {"four failed attempts at the first", "snap_h264_320x180_5s.mp4", false, FFP_ERR_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = kxtest::scratch_dir("snapshot_completes");
        if (!c.folder)
            dir += "/not-there";
        Player p;
        Note end{};
        ASSERT_TRUE(p.run_request(dir, kxtest::media(c.media), 0, 1000, 2, 0, &end));
        EXPECT_EQ(end.param2, c.end_param2);
        EXPECT_TRUE(p.wait_completed());
        // A failed request is over: no later picture is tried.
        EXPECT_EQ(p.notes().size(), c.folder ? 2u : 1u);
    }
}

// After its request the session decodes no more pictures: the decoder has
// given out the frames up to the last picture's (the 26th, at 1000 ms, of
// 125 or 75), and the session completes all the same: without sound at
// once, with sound once the sound has played; also without buffering, where
// the decoder takes its packets with a plain get.
TEST(Snapshot, NoPictureIsDecodedAfterTheRequest)
{
    const struct Case {
        const char *name;
        const char *media;
        int packet_buffering;
    } cases[] = {
        {"5 s without sound", "snap_h264_320x180_5s.mp4", 1},
        {"3 s with sound", "e2e_h264_aac_3s.mp4", 1},
        {"5 s without sound, no buffering", "snap_h264_320x180_5s.mp4", 0},
        {"3 s with sound, no buffering", "e2e_h264_aac_3s.mp4", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = kxtest::scratch_dir("snapshot_no_more");
        Player p;
        zuqmp_set_option_int(p.mp(), FFP_OPT_CATEGORY_PLAYER, "packet-buffering", c.packet_buffering);
        Note end{};
        ASSERT_TRUE(p.run_request(dir, kxtest::media(c.media), 0, 1000, 2, 0, &end));
        EXPECT_EQ(end.name, "1000.png");
        ASSERT_TRUE(p.wait_completed());
        // The session stays until the stop; its decoder has ended its work
        // (the completion saw it finished), and has taken every packet
        // queued meanwhile without decoding it.
        const PlaybackSession *is = p.mp()->ffplayer->is;
        ASSERT_NE(is, nullptr);
        ASSERT_TRUE(kxtest::wait_until([is] { return is->video_packets.packet_count.load() == 0; }, snaptest::kWait));
        ASSERT_NE(is->video_decoder.avctx, nullptr);
        EXPECT_EQ(is->video_decoder.avctx->frame_number, 1000 / 40 + 1);
    }
}

// An accurate seek after the request: the video side has nothing to decode
// for (it is done at its first picture after the seek), so the seek
// completes once the sound reaches the target; a video side left pending
// held the sound back for the whole time-out and no completion came.
TEST(Snapshot, AccurateSeekAfterTheRequestCompletes)
{
    const std::string dir = kxtest::scratch_dir("snapshot_accurate_seek");
    Player p;
    zuqmp_set_option_int(p.mp(), FFP_OPT_CATEGORY_PLAYER, "enable-accurate-seek", 1);
    Note end{};
    ASSERT_TRUE(p.run_request(dir, kxtest::media("e2e_h264_aac_3s.mp4"), 0, 0, 1, 0, &end));
    EXPECT_EQ(end.name, "0.png");
    ASSERT_EQ(zuqmp_seek_to(p.mp(), 2000), 0);
    int pos_ms = -1;
    ASSERT_TRUE(p.wait_accurate_seek(&pos_ms));
    EXPECT_GE(pos_ms, 2000);
    EXPECT_LT(pos_ms, 3000);
    EXPECT_TRUE(p.wait_completed());
    EXPECT_EQ(p.notes().size(), 1u);
}

// A video-only input fed through a FIFO that the test keeps open: once the
// request is served the session completes at the next packet it reads, not
// at the end of the input, also when a buffering phase runs then (the queue
// ran dry before the target came, and a mark of 5 s is never cached: only
// the end of the video side can end that phase).
TEST(Snapshot, VideoOnlySessionCompletesWithoutTheRestOfTheInput)
{
    // Less than the pipe holds: written whether or not it is read.
    constexpr size_t kMoreBytes = 32 * 1024;
    const std::string dir = kxtest::scratch_dir("snapshot_rest");
    const std::string fifo_dir = kxtest::scratch_dir("snapshot_rest_fifo");
    const std::string part = kxtest::media("snap_part1_h264_320x180.ts");
    Player p;
    kxtest::FifoFeed feed(fifo_dir + "/in.ts");
    ASSERT_TRUE(feed.ok());
    zuqmp_set_option_int(p.mp(), FFP_OPT_CATEGORY_FORMAT, "analyzeduration", 200000);
    zuqmp_set_option_int(p.mp(), FFP_OPT_CATEGORY_PLAYER, "first-high-water-mark-ms", 5000);
    p.request(dir, 1000, 1000, 1, 0);
    ASSERT_EQ(p.prepare(fifo_dir + "/in.ts"), 0);
    const PlaybackSession *is = p.mp()->ffplayer->is;
    ASSERT_NE(is, nullptr);
    // A third of the bytes lies before the target.
    const size_t third = std::filesystem::file_size(part) / 3;
    ASSERT_TRUE(feed.write_file(part, 0, third));
    ASSERT_TRUE(kxtest::wait_until([&] { return is->buffering_on.load() == 1; }, snaptest::kWait));
    ASSERT_TRUE(feed.write_file(part, third));
    Note end{};
    ASSERT_TRUE(p.wait_end(&end));
    EXPECT_EQ(end.name, "1000.png");
    // The reader waits for more: it reads on, and the session ends there.
    ASSERT_TRUE(feed.write_file(kxtest::media("snap_part2_h264_320x180.ts"), 0, kMoreBytes));
    EXPECT_TRUE(p.wait_completed());
}

// A new request of another size class after two of five pictures: the
// stream is fed in two parts, the second only once the second picture is
// saved, so the switch falls between 1 s and the 1.92 s where the second
// part starts. The new request replaces the three pictures still to come;
// scaler and encoder are rebuilt for the smaller size.
TEST(Snapshot, NewRequestOfAnotherSizeReplacesTheRest)
{
    const std::string dir = kxtest::scratch_dir("snapshot_switch");
    const std::string fifo_dir = kxtest::scratch_dir("snapshot_switch_fifo");
    Player p;
    kxtest::FifoFeed feed(fifo_dir + "/in.ts");
    ASSERT_TRUE(feed.ok());
    // MPEG-TS has no header: the probe reads 1 s of it, not the default 5.
    zuqmp_set_option_int(p.mp(), FFP_OPT_CATEGORY_FORMAT, "analyzeduration", 1000000);
    p.request(dir, 0, 4000, 5, 2);
    ASSERT_EQ(p.prepare(fifo_dir + "/in.ts"), 0);
    ASSERT_TRUE(feed.write_file(kxtest::media("snap_part1_h264_320x180.ts")));
    ASSERT_TRUE(p.wait_notes([](const std::vector<Note> &n) { return n.size() >= 2; }));
    p.request(dir, 2400, 3200, 2, 1);
    ASSERT_TRUE(feed.write_file(kxtest::media("snap_part2_h264_320x180.ts")));
    feed.close_end();
    Note end{};
    ASSERT_TRUE(p.wait_end(&end));

    const std::vector<Note> notes = p.notes();
    // The old request would have gone on at 2000 and 3000.
    ASSERT_EQ(names_of(notes), (std::vector<std::string>{"0.png", "1000.png", "2400.png", "3200.png"}));
    EXPECT_EQ(notes[1].param2, 0);
    EXPECT_EQ(notes[3].param2, 1);
    const int widths[] = {640, 640, 320, 320};
    const int heights[] = {360, 360, 180, 180};
    for (size_t i = 0; i < notes.size(); i++) {
        SCOPED_TRACE(notes[i].name);
        const snaptest::Png png = read_png(dir + "/" + notes[i].name);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.width, widths[i]);
        EXPECT_EQ(png.height, heights[i]);
    }
    EXPECT_EQ(files_in(dir).size(), 4u);
}

// Two MPEG-TS segments joined, 160 x 120 then 320 x 240 (both 4:3): the
// pictures on either side of the change are saved at the fitted 480 x 360.
TEST(Snapshot, PictureSizeChangeMidStream)
{
    const std::string dir = kxtest::scratch_dir("snapshot_resize");
    const std::string joined = kxtest::scratch_dir("snapshot_resize_media") + "/joined.ts";
    ASSERT_TRUE(kxtest::join_media(joined, {"video_seg_160x120_1s.ts", "video_seg_320x240_1s.ts"}));
    Player p;
    // Frames run from 1.48 s (small) and from 2.5 s (large), every 40 ms.
    Note end{};
    ASSERT_TRUE(p.run_request(dir, joined, 1480, 3400, 4, 2, &end));
    const std::vector<Note> notes = p.notes();
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].name, "1480.png");
    EXPECT_EQ(notes[1].name, "2120.png");
    // After the join the decoder's best-effort times may lead the stored
    // ones by a frame or two.
    const int64_t targets[] = {1480, 2120, 2760, 3400};
    for (size_t i = 2; i < 4; i++) {
        EXPECT_GE(notes[i].param1, targets[i]);
        EXPECT_LT(notes[i].param1, targets[i] + 120);
    }
    expect_pictures(dir, notes, 480, 360);
}

// The request goes with its session: after a stop the next prepare closes
// the old session with its request, and a request made in the new session
// gets a record of its own and saves its pictures. A request that never
// meets a session goes with the player.
TEST(Snapshot, RequestInASecondSession)
{
    const std::string first = kxtest::scratch_dir("snapshot_session1");
    const std::string second = kxtest::scratch_dir("snapshot_session2");
    const std::string fifo_dir = kxtest::scratch_dir("snapshot_session_fifo");
    const std::string fifo = fifo_dir + "/in.ts";
    Player p;
    {
        kxtest::FifoFeed feed(fifo);
        ASSERT_TRUE(feed.ok());
        p.request(first, 0, 1000, 2, 2);
        ASSERT_EQ(p.prepare(fifo), 0);
        ASSERT_TRUE(feed.write_file(kxtest::media("snap_part1_h264_320x180.ts")));
        feed.close_end();
        Note end{};
        ASSERT_TRUE(p.wait_end(&end));
        EXPECT_EQ(end.name, "1000.png");
    }
    ASSERT_EQ(zuqmp_stop(p.mp()), 0);
    ASSERT_TRUE(p.wait_loop_ended());

    // The feed opens after the prepare: the prepare closes the first
    // session, whose reader must not wait on a new writer.
    const size_t before = p.notes().size();
    ASSERT_EQ(p.prepare(fifo), 0);
    kxtest::FifoFeed feed(fifo);
    ASSERT_TRUE(feed.ok());
    p.request(second, 400, 1200, 3, 0);
    ASSERT_TRUE(feed.write_file(kxtest::media("snap_part1_h264_320x180.ts")));
    feed.close_end();
    Note end{};
    ASSERT_TRUE(p.wait_end(&end, before));
    std::vector<Note> notes = p.notes();
    notes.erase(notes.begin(), notes.begin() + static_cast<ptrdiff_t>(before));
    EXPECT_EQ(names_of(notes), (std::vector<std::string>{"400.png", "800.png", "1200.png"}));
    expect_pictures(second, notes, 160, 90);
    EXPECT_EQ(files_in(first), (std::vector<std::string>{"0.png", "1000.png"}));

    // Freed with the player (the leak check at exit would say otherwise).
    Player idle;
    idle.request(second, 0, 1000, 2, 2);
}

}  // namespace
