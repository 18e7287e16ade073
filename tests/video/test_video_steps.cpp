// The pure steps of the video path: nominal duration, target delay and the
// subtitle text of an ASS event, as tables.

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/ff_frame_queue.h"
#include "engine/ff_video.h"

namespace {

// Marks a time that is not known: a picture without pts, or no master clock to compare with.
constexpr double kNaN = NAN;
constexpr double kMaxFrameDuration = 10.0;

// Only the three fields that the timing steps are tested on are set. The rest stays zero from the
// braces, so these frames own nothing that would need freeing.
QueuedFrame picture(int serial, double pts, double duration)
{
    QueuedFrame f{};
    f.serial = serial;
    f.pts = pts;
    f.duration = duration;
    return f;
}

TEST(VideoSteps, NominalDuration)
{
    // The pts difference is used when it is above zero and at most 10 s: 1.04 - 1.00 gives 0.04
    // although the picture says 0.033. A missing, equal or backward pts, or a gap of 10.01 s,
    // falls back on 0.033. A serial change gives 0 even with good pts on both sides.
    const struct {
        const char *what;
        QueuedFrame shown, next;
        double want;
    } cases[] = {
        {"pts difference", picture(1, 1.00, 0.033), picture(1, 1.04, 0.033), 0.04},
        {"next without pts", picture(1, 1.00, 0.033), picture(1, kNaN, 0.033), 0.033},
        {"shown without pts", picture(1, kNaN, 0.033), picture(1, 1.04, 0.033), 0.033},
        {"same pts", picture(1, 1.00, 0.033), picture(1, 1.00, 0.033), 0.033},
        {"pts going back", picture(1, 1.00, 0.033), picture(1, 0.50, 0.033), 0.033},
        {"jump over 10 s", picture(1, 1.00, 0.033), picture(1, 11.01, 0.033), 0.033},
        {"jump of exactly 10 s", picture(1, 1.00, 0.033), picture(1, 11.00, 0.033), 10.0},
        {"serial change", picture(1, 1.00, 0.033), picture(2, 1.04, 0.033), 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Differences such as 1.04 - 1.00 are not exact in binary, so the results are compared
        // within a tolerance.
        EXPECT_NEAR(ffp::frame_nominal_duration(&c.shown, &c.next, kMaxFrameDuration), c.want, 1e-9);
    }
}

TEST(VideoSteps, TargetDelay)
{
    // A negative diff means the video is late. The rows put the threshold at 0.04 for a 0.04 delay
    // and at 0.1 for 0.2 and 0.5, and reaching it exactly already corrects. Late pictures wait
    // delay + diff, not below zero: 0.2 - 0.1 = 0.1, while 0.04 - 0.2 becomes 0. Early ones add
    // diff to a long delay (0.2 + 0.2 = 0.4) and double a short one (0.04 to 0.08). From 100 s
    // either way the delay is left alone.
    const struct {
        const char *what;
        double delay, diff, want;
    } cases[] = {
        {"no master reading", 0.04, kNaN, 0.04},
        {"in sync", 0.04, 0.0, 0.04},
        {"0.2 s late: shown at once", 0.04, -0.2, 0.0},
        {"late by less than the threshold", 0.04, -0.039, 0.04},
        {"late by the threshold", 0.04, -0.04, 0.0},
        {"late, long frame: threshold 0.1", 0.2, -0.05, 0.2},
        {"late by 0.1 with a long frame", 0.2, -0.1, 0.1},
        {"0.2 s early, frame over 0.15: adds", 0.2, 0.2, 0.4},
        {"0.2 s early, short frame: doubles", 0.04, 0.2, 0.08},
        {"early by the threshold: doubles", 0.04, 0.04, 0.08},
        {"early by less than the threshold", 0.04, 0.039, 0.04},
        {"early within a long frame's threshold", 0.5, 0.09, 0.5},
        {"zero delay stays zero when early", 0.0, 0.05, 0.0},
        {"99.9 s early still corrected", 0.2, 99.9, 100.1},
        {"100 s early: not corrected", 0.2, 100.0, 0.2},
        {"100 s late: not corrected", 0.04, -100.0, 0.04},
        {"infinitely far: not corrected", 0.04, INFINITY, 0.04},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(ffp::video_target_delay(c.delay, c.diff), c.want, 1e-9);
    }
}

// The block starts full of 'x', so the text ends in the right place only if the call wrote its own
// terminator. The returned length must match strlen, which means that the terminator is not
// counted.
std::string ass_text(const char *event, size_t size = FFP_SUBTITLE_TEXT_BLOCK)
{
    std::vector<char> block(size, 'x');
    const size_t len = ffp::ass_event_text(event, block.data(), block.size());
    EXPECT_EQ(strlen(block.data()), len);
    return std::string(block.data());
}

TEST(VideoSteps, AssEventText)
{
    // The text starts after the eighth comma in the decoder form and after the ninth in the
    // Dialogue form, which carries start and end times. Later commas belong to the text, and too
    // few commas give an empty text.
    const struct {
        const char *what;
        const char *event;
        const char *want;
    } cases[] = {
        {"decoder form", "0,0,Default,,0,0,0,,Hello", "Hello"},
        {"decoder form, commas in the text", "3,0,Default,Bob,0,0,0,,Hello, world", "Hello, world"},
        {"Dialogue form", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello, world", "Hello, world"},
        {"line breaks", "12,0,Default,,0,0,0,,First\\NSecond\\NThird", "First\nSecond\nThird"},
        {"Dialogue form with line breaks", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,First\\NSecond",
         "First\nSecond"},
        {"line break at the end dropped", "0,0,Default,,0,0,0,,line\\N", "line"},
        {"only the last line feed dropped", "0,0,Default,,0,0,0,,line\\N\\N", "line\n"},
        {"soft break kept as it is", "0,0,Default,,0,0,0,,a\\nb", "a\\nb"},
        {"lone backslash at the end", "0,0,Default,,0,0,0,,a\\", "a\\"},
        {"empty text", "0,0,Default,,0,0,0,,", ""},
        {"decoder form missing a comma", "0,0,Default,,0,0,0,Hello", ""},
        {"Dialogue form missing a comma", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,Hello", ""},
        {"no commas", "Hello", ""},
        {"empty event", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ass_text(c.event), c.want);
    }
    // A null event still leaves a terminated empty string in the block. A null block yields length
    // 0 even when the size passed with it is 16.
    EXPECT_EQ(ass_text(nullptr), "");
    EXPECT_EQ(ffp::ass_event_text("0,0,Default,,0,0,0,,x", nullptr, 16), 0u);
}

// Long texts are cut to the block, never inside a character.
TEST(VideoSteps, AssEventTextIsCutToTheBlock)
{
    const std::string head = "0,0,Default,,0,0,0,,";
    // The default block leaves 4095 bytes for text. In the last row 4094 letters and the line feed
    // fill it exactly, "d" is cut off, and the line feed, now last, is dropped as well, which
    // leaves 4094.
    const struct {
        const char *what;
        std::string text;
        std::string want;
    } cases[] = {
        {"5000 bytes", std::string(5000, 'a'), std::string(4095, 'a')},
        {"exactly 4095 bytes", std::string(4095, 'b'), std::string(4095, 'b')},
        {"two-byte characters across the cut", [] {
             std::string s;
             for (int i = 0; i < 2500; i++)
                 s += "\xc3\xa9";
             return s;
         }(),
         [] {
             // 4095 is odd, so a plain cut would keep half of the 2048th character. Going back to
             // a whole one leaves 2047 * 2 = 4094 bytes.
             std::string s;
             for (int i = 0; i < 2047; i++)
                 s += "\xc3\xa9";
             return s;
         }()},
        {"line break that ends the cut", std::string(4094, 'c') + "\\Nd", std::string(4094, 'c')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = ass_text((head + c.text).c_str());
        EXPECT_EQ(got.size(), c.want.size());
        EXPECT_EQ(got, c.want);
    }
    // A small block.
    EXPECT_EQ(ass_text("0,0,Default,,0,0,0,,Hello", 4), "Hel");
    // A block of one byte has room for the terminator alone.
    EXPECT_EQ(ass_text("0,0,Default,,0,0,0,,Hello", 1), "");
}

TEST(VideoSteps, PlainTextIsCutToTheBlock)
{
    std::vector<char> block(FFP_SUBTITLE_TEXT_BLOCK, 'x');
    const std::string long_text(5000, 'p');
    EXPECT_EQ(ffp::bounded_text(long_text.c_str(), block.data(), block.size()), 4095u);
    EXPECT_EQ(std::string(block.data()), std::string(4095, 'p'));
    // Plain text keeps its line feeds, the last one too.
    EXPECT_EQ(ffp::bounded_text("a\nb\n", block.data(), block.size()), 4u);
    EXPECT_STREQ(block.data(), "a\nb\n");
    // A three-byte character cut after its first two bytes goes whole.
    EXPECT_EQ(ffp::bounded_text("ab\xe2\x82\xac", block.data(), 5), 2u);
    EXPECT_STREQ(block.data(), "ab");
    // The block still holds "ab" from the call before, so the empty string proves that null text
    // clears it.
    EXPECT_EQ(ffp::bounded_text(nullptr, block.data(), block.size()), 0u);
    EXPECT_STREQ(block.data(), "");
}

}  // namespace
