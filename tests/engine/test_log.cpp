#include <gtest/gtest.h>

extern "C" {
#include "libavutil/log.h"
}

#include <string>

#include "engine/ff_log.h"
#include "engine/ff_player.h"
#include "engine_support.h"
#include "kxtest.h"

namespace {

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        ffp_global_init();
        level_ = av_log_get_level();
    }
    void TearDown() override
    {
        av_log_set_level(level_);
        ffp_global_set_log_report(0);
    }

    // Lines whose text contains needle.
    std::vector<kxtest::LogLine> lines_with(const kxtest::LogCapture &log, const std::string &needle)
    {
        std::vector<kxtest::LogLine> out;
        for (const auto &line : log.lines())
            if (line.text.find(needle) != std::string::npos)
                out.push_back(line);
        return out;
    }

    int level_;
};

TEST_F(Log, AndroidPriorityToFrameworkLevel)
{
    struct Case {
        int priority;
        int level;
    } cases[] = {
        {100, AV_LOG_QUIET}, {9, AV_LOG_QUIET}, {8, AV_LOG_QUIET}, {7, AV_LOG_FATAL},
        {6, AV_LOG_ERROR},   {5, AV_LOG_WARNING}, {4, AV_LOG_INFO},  {3, AV_LOG_DEBUG},
        {2, AV_LOG_TRACE},   {0, AV_LOG_TRACE},   {-5, AV_LOG_TRACE},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ffp_log_level_from_android(c.priority), c.level) << c.priority;
        zuqmp_global_set_log_level(c.priority);
        EXPECT_EQ(av_log_get_level(), c.level) << c.priority;
    }
}

TEST_F(Log, FrameworkLevelToAndroidPriority)
{
    struct Case {
        int level;
        int priority;
    } cases[] = {
        {AV_LOG_PANIC, 7},   {AV_LOG_FATAL, 7}, {AV_LOG_FATAL + 1, 6}, {AV_LOG_ERROR, 6},
        {AV_LOG_WARNING, 5}, {AV_LOG_INFO, 4},  {AV_LOG_VERBOSE, 4},   {AV_LOG_VERBOSE + 1, 3},
        {AV_LOG_DEBUG, 3},   {AV_LOG_TRACE, 2}, {1000, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ffp_android_priority_from_log_level(c.level), c.priority) << c.level;
}

TEST_F(Log, LinesAboveTheCurrentLevelAreDropped)
{
    struct Case {
        int current;
        int line;
        int priority;  // -1: dropped
    } cases[] = {
        {AV_LOG_INFO, AV_LOG_VERBOSE, -1}, {AV_LOG_INFO, AV_LOG_INFO, 4}, {AV_LOG_INFO, AV_LOG_ERROR, 6},
        {AV_LOG_DEBUG, AV_LOG_DEBUG, 3},   {AV_LOG_QUIET, AV_LOG_FATAL, -1}, {AV_LOG_TRACE, AV_LOG_TRACE, 2},
    };
    for (bool report : {false, true}) {
        ffp_global_set_log_report(report);
        for (const Case &c : cases) {
            av_log_set_level(c.current);
            kxtest::LogCapture log;
            av_log(nullptr, c.line, "probe line %d\n", c.line);
            auto got = lines_with(log, "probe line");
            SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.line) + (report ? " report" : ""));
            if (c.priority < 0) {
                EXPECT_TRUE(got.empty());
            } else {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].prio, c.priority);
                EXPECT_EQ(got[0].tag, FFP_LOG_TAG);
                EXPECT_NE(got[0].text.find("probe line " + std::to_string(c.line)), std::string::npos);
            }
        }
    }
}

TEST_F(Log, ReportCallbackAddsTheContextPrefix)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    av_log_set_level(AV_LOG_INFO);
    struct Case {
        bool report;
        bool prefixed;
    } cases[] = {{false, false}, {true, true}};
    for (const Case &c : cases) {
        zuqmp_global_set_log_report(c.report);
        kxtest::LogCapture log;
        av_log(ffp, AV_LOG_INFO, "context line\n");
        auto got = lines_with(log, "context line");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text.rfind("[FFPlayer @ ", 0) == 0, c.prefixed) << got[0].text;
    }
    ffp_destroy(ffp);
}

TEST_F(Log, UrlMasking)
{
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"http://user:pass@example.com/live/a.m3u8?token=abc&x=1",
         "http://***@example.com/live/a.m3u8?token=***&x=***"},
        {"rtsp://admin:1234@10.0.0.1:554/ch1", "rtsp://***@10.0.0.1:554/ch1"},
        {"http://example.com/a.ts", "http://example.com/a.ts"},
        {"file:///sdcard/movie.mp4", "file:///sdcard/movie.mp4"},
        {"http://h/p?flag", "http://h/p?***"},
        {"http://h/p?a=&b=2", "http://h/p?a=&b=***"},
        {"http://h/p#access_token=zzz", "http://h/p#access_token=***"},
        {"http://h/p?k=v#frag", "http://h/p?k=***#***"},
        {"http://u@h?x=1", "http://***@h?x=***"},
        {"open \"http://u:p@h/x?k=v\" failed", "open \"http://***@h/x?k=***\" failed"},
        {"a http://u:p@h b rtmp://v:q@g/app c", "a http://***@h b rtmp://***@g/app c"},
        {"zuqio:cache:http://u:p@h/x", "zuqio:cache:http://***@h/x"},
        {"http://h/redirect?to=http://u:p@x/", "http://h/redirect?to=***"},
        {"mail user@example.com", "mail user@example.com"},
        {"pipe:5", "pipe:5"},
        {"://u:p@h", "://u:p@h"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ffp::mask_urls(c.in), c.out) << c.in;
    EXPECT_EQ(ffp::mask_urls(nullptr), "");
}

TEST_F(Log, SecretOptionValues)
{
    struct Case {
        const char *key;
        const char *value;
        const char *shown;
    } cases[] = {
        {"headers", "Authorization: Bearer abc\r\n", "***"},
        {"cookies", "sid=42", "***"},
        {"password", "hunter2", "***"},
        {"rtsp_passwd", "x", "***"},
        {"auth_type", "basic", "***"},
        {"decryption_key", "00ff", "***"},
        {"headers", "", ""},
        {"user_agent", "kxplayer", "kxplayer"},
        {"zuqlongurl-url", "http://u:p@h/x?t=1", "http://***@h/x?t=***"},
        {"timeout", "5000000", "5000000"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ffp::mask_option_value(c.key, c.value), c.shown) << c.key;
}

TEST_F(Log, FrameworkLinesAreMasked)
{
    av_log_set_level(AV_LOG_INFO);
    for (bool report : {false, true}) {
        ffp_global_set_log_report(report);
        kxtest::LogCapture log;
        av_log(nullptr, AV_LOG_INFO, "Opening '%s' for reading\n", "http://alice:s3cret@tv.example/live?token=t0k");
        auto got = lines_with(log, "Opening");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_NE(got[0].text.find("'http://***@tv.example/live?token=***'"), std::string::npos) << got[0].text;
        EXPECT_EQ(log.count("", "s3cret"), 0u);
        EXPECT_EQ(log.count("", "t0k"), 0u);
    }
}

TEST_F(Log, DataSourceLinesAreMasked)
{
    enginetest::TestPlayer player;
    kxtest::LogCapture log;
    zuqmp_set_data_source(player.mp(), "http://alice:s3cret@tv.example/live.m3u8?token=t0k");
    EXPECT_EQ(log.count(FFP_LOG_TAG, "zuqmp_set_data_source(url=\"http://***@tv.example/live.m3u8?token=***\")"),
              2u);
    EXPECT_EQ(log.count("", "s3cret"), 0u);
    EXPECT_EQ(log.count("", "t0k"), 0u);
}

TEST_F(Log, OptionDumpKeepsItsFormatAndMasksSecrets)
{
    av_log_set_level(AV_LOG_INFO);
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    ffp_set_option(ffp, FFP_OPT_CATEGORY_FORMAT, "headers", "Cookie: sid=s3cret\r\n");
    ffp_set_option(ffp, FFP_OPT_CATEGORY_FORMAT, "cookies", "s3cret");
    ffp_set_option(ffp, FFP_OPT_CATEGORY_FORMAT, "user_agent", "kxplayer");
    ffp_set_option(ffp, FFP_OPT_CATEGORY_FORMAT, "zuqlongurl-url", "http://alice:s3cret@h/x");
    ffp_set_option(ffp, FFP_OPT_CATEGORY_PLAYER, "max-fps", "30");
    ffp_set_option(ffp, FFP_OPT_CATEGORY_CODEC, "threads", "2");
    kxtest::LogCapture log;
    ffp_show_versions_and_options(ffp);
    std::vector<std::string> texts;
    for (const auto &line : log.lines())
        texts.push_back(line.text);
    auto has = [&](const std::string &text) {
        for (const auto &t : texts)
            if (t == text)
                return true;
        return false;
    };
    EXPECT_TRUE(has("===== versions =====\n"));
    EXPECT_TRUE(has("zuqplayer    : v1.2.14-3-ga1cbfdb\n"));
    EXPECT_TRUE(has("===== options =====\n"));
    EXPECT_TRUE(has("player-opts : max-fps                      = 30\n"));
    EXPECT_TRUE(has("format-opts : headers                      = ***\n"));
    EXPECT_TRUE(has("format-opts : cookies                      = ***\n"));
    EXPECT_TRUE(has("format-opts : user_agent                   = kxplayer\n"));
    EXPECT_TRUE(has("format-opts : zuqlongurl-url               = http://***@h/x\n"));
    EXPECT_TRUE(has("codec-opts  : threads                      = 2\n"));
    EXPECT_TRUE(has("===================\n"));
    EXPECT_EQ(log.count("", "s3cret"), 0u);
    ffp_destroy(ffp);
}

TEST_F(Log, GlobalInitRunsOnce)
{
    ffp_global_uninit();
    kxtest::LogCapture log;
    zuqmp_global_init();
    zuqmp_global_init();
    EXPECT_EQ(log.count(FFP_LOG_TAG, "zuqmediaplayer version : v1.2.14-3-ga1cbfdb"), 1u);
    zuqmp_global_uninit();
    zuqmp_global_uninit();
    zuqmp_global_init();
    EXPECT_EQ(log.count(FFP_LOG_TAG, "zuqmediaplayer version"), 2u);
    EXPECT_STREQ(zuqmp_version(), "v1.2.14-3-ga1cbfdb");
}

TEST_F(Log, FlushPacketPointsAtItself)
{
    EXPECT_EQ(ffp_flush_packet.data, reinterpret_cast<uint8_t *>(&ffp_flush_packet));
    EXPECT_EQ(ffp_flush_packet.size, 0);
    EXPECT_EQ(ffp_flush_packet.buf, nullptr);
    EXPECT_EQ(ffp_flush_packet.pts, AV_NOPTS_VALUE);
}

}  // namespace
