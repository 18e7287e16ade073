// Stream selection on sessions set up by hand over generated files: which
// calls open and close which stream, what they answer, and that no call
// starts a second decoder for a stream.
#include <gtest/gtest.h>

#include <string>

#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/ff_stream.h"
#include "kxtest.h"
#include "props_support.h"

namespace {

const char *const kTwoTones = "props_two_tones_3s.mkv";  // audio 440 Hz, audio 880 Hz
const char *const kAudioThread = "ff_audio_dec";

TEST(StreamSelect, RefusedWithoutAPreparedSession)
{
    EXPECT_EQ(ffp_set_stream_selected(nullptr, 0, 1), -1);
    {
        kxread::Engine e;
        EXPECT_EQ(ffp_set_stream_selected(e.ffp(), 0, 1), -1);
        EXPECT_EQ(ffp_set_stream_selected(e.ffp(), 0, 0), -1);
    }

    // The read thread has not opened its streams yet: nothing may change
    // under it.
    kxprops::OpenedSession s(kTwoTones, false);
    ASSERT_NE(s.ic(), nullptr);
    for (int selected : {1, 0})
        EXPECT_EQ(ffp_set_stream_selected(s.ffp(), 1, selected), -1);
    EXPECT_EQ(s.is()->audio_stream.load(), -1);
    EXPECT_EQ(s.record().opens(), 0);
    EXPECT_EQ(kxprops::threads_named(kAudioThread), 0);

    s.is()->prepared = 1;
    EXPECT_EQ(ffp_set_stream_selected(s.ffp(), 1, 1), 0);
    EXPECT_EQ(s.is()->audio_stream.load(), 1);
}

// Starting from the first track open as the read thread opens it, each step
// is one call of the host.
TEST(StreamSelect, StepsOnTwoAudioTracks)
{
    av_log_set_level(AV_LOG_INFO);
    kxprops::OpenedSession s(kTwoTones);
    ASSERT_NE(s.ic(), nullptr);
    ASSERT_EQ(s.ic()->nb_streams, 2u);
    FFPlayer *ffp = s.ffp();
    ASSERT_EQ(stream_component_open(ffp, 0), 0);
    ASSERT_EQ(kxprops::settled_threads_named(kAudioThread, 1), 1);

    struct Step {
        const char *what;
        int stream;
        int selected;
        int result;
        int open;     // the open audio stream afterwards, -1 none
        int opens;    // audio output opens so far
        const char *log;  // error line, or nullptr
    } steps[] = {
        {"select the open track", 0, 1, 0, 0, 1, nullptr},
        {"deselect the track that is not open", 1, 0, 0, 0, 1, nullptr},
        {"index past the last", 2, 1, -1, 0, 1, "invalid stream index 2 >= stream number (2)"},
        {"negative index", -1, 0, -1, 0, 1, "invalid stream index -1 >= stream number (2)"},
        {"switch to the second track", 1, 1, 0, 1, 2, nullptr},
        {"select it again", 1, 1, 0, 1, 2, nullptr},
        {"deselect the open track", 1, 0, 0, -1, 2, nullptr},
        {"deselect it again", 1, 0, 0, -1, 2, nullptr},
        {"select the first track", 0, 1, 0, 0, 3, nullptr},
    };
    // The demuxer's discard flags are the read thread's to set, between its
    // reads (this session has none): a selection leaves them as they are.
    const AVDiscard discard[2] = {s.ic()->streams[0]->discard, s.ic()->streams[1]->discard};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        kxtest::LogCapture log;
        EXPECT_EQ(ffp_set_stream_selected(ffp, step.stream, step.selected), step.result);
        EXPECT_EQ(s.is()->audio_stream.load(), step.open);
        EXPECT_EQ(ffp_get_property_int64(ffp, 20002, -5), step.open);
        EXPECT_EQ(s.record().opens(), step.opens);
        EXPECT_EQ(kxprops::settled_threads_named(kAudioThread, step.open >= 0 ? 1 : 0), step.open >= 0 ? 1 : 0);
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(s.ic()->streams[i]->discard, discard[i]) << i;
        if (step.log) {
            EXPECT_EQ(log.count("", step.log), 1u);
        }
    }
}

// A stream that is neither audio, video nor subtitles cannot be selected or
// deselected.
TEST(StreamSelect, OtherMediaTypeRefused)
{
    av_log_set_level(AV_LOG_INFO);
    kxprops::OpenedSession s("props_timecode_1s.mp4");
    ASSERT_NE(s.ic(), nullptr);
    ASSERT_EQ(s.ic()->nb_streams, 2u);
    ASSERT_EQ(s.ic()->streams[1]->codecpar->codec_type, AVMEDIA_TYPE_DATA);
    struct Case {
        int selected;
        const char *log;
    } cases[] = {
        {1, "select invalid stream 1 of video type 2"},
        {0, "select invalid stream 1 of audio type 2"},
    };
    for (const Case &c : cases) {
        kxtest::LogCapture log;
        EXPECT_EQ(ffp_set_stream_selected(s.ffp(), 1, c.selected), -1);
        EXPECT_EQ(log.count("", c.log), 1u) << c.log;
        EXPECT_EQ(s.ic()->streams[1]->discard, AVDISCARD_ALL);
    }
}

}  // namespace
