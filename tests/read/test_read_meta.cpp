// The metadata tree as the read thread leaves it: filled from the opened
// container with the chosen stream indexes at the root, started clean on
// every prepare of a reused player, and filled late with
// "zuqmeta-delay-init" once the first frames are out.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavutil/dict.h"
}

#include "engine/ff_meta.h"
#include "engine/ff_session.h"
#include "kxtest.h"
#include "read_support.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10000ms;

// A copy of the tree taken under the root's lock, as the binding reads it.
struct Tree {
    std::map<std::string, std::string> root;
    std::vector<std::string> child_types;
};

Tree snapshot(FFPlayer *ffp)
{
    Tree t;
    MediaMeta *meta = ffp_get_meta_l(ffp);
    zuqmeta_lock(meta);
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(meta->dict, "", e, AV_DICT_IGNORE_SUFFIX)))
        t.root[e->key] = e->value;
    for (size_t i = 0; i < zuqmeta_get_children_count_l(meta); i++) {
        const char *type = zuqmeta_get_string_l(zuqmeta_get_child_l(meta, i), "type");
        t.child_types.push_back(type ? type : "");
    }
    zuqmeta_unlock(meta);
    return t;
}

std::string key(const Tree &t, const char *name)
{
    auto it = t.root.find(name);
    return it == t.root.end() ? "(none)" : it->second;
}

struct Expected {
    const char *file;
    const char *format;
    const char *video;      // root "video": the chosen index, "(none)" when absent
    const char *audio;
    std::vector<std::string> child_types;
};

const Expected kMp4 = {"h264_aac_10s.mp4", "mov,mp4,m4a,3gp,3g2,mj2", "0", "1", {"video", "audio"}};
const Expected kAudioOnly = {"read_audio_only_aac_3s.m4a", "mov,mp4,m4a,3gp,3g2,mj2", "(none)", "0", {"audio"}};
const Expected kTs = {"read_h264_aac_2s.ts", "mpegts", "0", "1", {"video", "audio"}};

void expect_tree(const Tree &t, const Expected &x)
{
    EXPECT_EQ(key(t, "format"), x.format);
    EXPECT_EQ(key(t, "video"), x.video);
    EXPECT_EQ(key(t, "audio"), x.audio);
    EXPECT_EQ(key(t, "timedtext"), "(none)");
    EXPECT_NE(key(t, "duration_us"), "(none)");
    EXPECT_EQ(t.child_types, x.child_types);
}

TEST(ReadMeta, TreeAfterPreparedTable)
{
    for (const Expected &x : {kMp4, kAudioOnly, kTs}) {
        SCOPED_TRACE(x.file);
        kxread::Engine e;
        ASSERT_EQ(e.prepare(kxtest::media(x.file)), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        expect_tree(snapshot(e.ffp()), x);
    }
}

// A player prepared again after a stop (the reset keeps the children) gets
// exactly the streams of the new input, and no root key of the old one.
TEST(ReadMeta, SecondPrepareStartsFromACleanTree)
{
    struct Case {
        Expected first;
        Expected second;
    } cases[] = {
        {kMp4, kMp4},
        {kMp4, kAudioOnly},
        {kAudioOnly, kMp4},
        {kTs, kAudioOnly},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first.file) + " then " + c.second.file);
        kxread::Engine e;
        ASSERT_EQ(e.prepare(kxtest::media(c.first.file)), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        e.stop();
        ffp_msg_queue_start(&e.ffp()->msg_queue);
        ASSERT_EQ(e.prepare(kxtest::media(c.second.file)), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        expect_tree(snapshot(e.ffp()), c.second);
    }
}

// With "zuqmeta-delay-init" the container keys and children come from the
// read loop once the first frames are out; the indexes are there at once.
// The render marks are set here in place of the outputs, before the start.
TEST(ReadMeta, DelayedFillAfterFirstFrames)
{
    for (const Expected &x : {kMp4, kAudioOnly}) {
        SCOPED_TRACE(x.file);
        kxread::Engine e;
        e.player_option("zuqmeta-delay-init", 1);
        e.ffp()->first_video_frame_rendered = 1;
        e.ffp()->first_audio_frame_rendered = 1;
        ASSERT_EQ(e.prepare(kxtest::media(x.file)), 0);
        ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
        EXPECT_EQ(key(snapshot(e.ffp()), "audio"), x.audio);
        Tree t;
        const auto end = std::chrono::steady_clock::now() + kWait;
        for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; i++) {
            t = snapshot(e.ffp());
            if (t.child_types.size() == x.child_types.size())
                break;
            std::this_thread::sleep_for(10ms);
        }
        expect_tree(t, x);
    }
}

// "skip-calc-frame-rate" reaches the probe through the container's metadata;
// the file's own ID3v2 tags stay in that metadata beside it.
TEST(ReadMeta, SkipCalcFrameRateKeepsId3Tags)
{
    kxread::Engine e;
    e.player_option("skip-calc-frame-rate", 1);
    ASSERT_EQ(e.prepare(kxtest::media("probe_id3_title_2s.mp3")), 0);
    ASSERT_TRUE(e.pump_until_what(FFP_MSG_PREPARED, kWait));
    const AVDictionary *metadata = e.ffp()->is->ic->metadata;
    const AVDictionaryEntry *title = av_dict_get(metadata, "title", nullptr, 0);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title->value, "Probe Title");
    const AVDictionaryEntry *skip = av_dict_get(metadata, "skip-calc-frame-rate", nullptr, AV_DICT_MATCH_CASE);
    ASSERT_NE(skip, nullptr);
    EXPECT_STREQ(skip->value, "1");
}

}  // namespace
