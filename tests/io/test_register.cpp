// Module registration, once per process: its log, the demuxer it cannot
// add, and "async:" opening through the player library's protocol.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../framework/fw_support.h"
#include "io/zuq_protocols.h"
#include "io/zuqav_register.h"
#include "kxtest.h"

using namespace fwtest;

namespace {

// One test, as registration happens once per process and the steps depend
// on what the first call did.
TEST(Registration, RegistersOnceLogsTheSkippedDemuxerAndReplacesAsync)
{
    URLProtocol *async_slot = find_protocol("async");
    ASSERT_NE(async_slot, nullptr);
    ASSERT_NE(async_slot->url_read, zuqimp_ff_async_protocol.url_read) << "registered before the test";

    AvLogCapture log;
    zuqav_register_all();
    std::vector<AvLogCapture::Line> first = log.lines();
    EXPECT_EQ(log.count("===== custom modules begin =====\n", AV_LOG_INFO), 1u);
    EXPECT_EQ(log.count("skip     demuxer : zuqlivehook (duplicated)\n", AV_LOG_WARNING), 1u);
    EXPECT_EQ(log.count("===== custom modules end =====\n", AV_LOG_INFO), 1u);
    EXPECT_EQ(log.count_containing("ABI mismatch"), 0u);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().text, "===== custom modules begin =====\n");
    EXPECT_EQ(first.back().text, "===== custom modules end =====\n");

    zuqav_register_all();
    EXPECT_EQ(log.lines().size(), first.size()) << "a second call does nothing";

    // The list entry "async" is now the player library's record, and the
    // placeholder demuxer is still the placeholder.
    async_slot = find_protocol("async");
    ASSERT_NE(async_slot, nullptr);
    EXPECT_EQ(async_slot->url_open2, zuqimp_ff_async_protocol.url_open2);
    EXPECT_EQ(async_slot->url_read, zuqimp_ff_async_protocol.url_read);
    EXPECT_STREQ(async_slot->priv_data_class->class_name, "Async");
    AVInputFormat *livehook = find_demuxer("zuqlivehook");
    ASSERT_NE(livehook, nullptr);
    EXPECT_EQ(livehook->read_packet, nullptr);
    EXPECT_NE(livehook, &zuqff_zuqlivehook_demuxer);
    URLProtocol *data_source = find_protocol("zuqmediadatasource");
    ASSERT_NE(data_source, nullptr);
    EXPECT_EQ(data_source->url_open2, zuqimp_ff_zuqmediadatasource_protocol.url_open2);
    EXPECT_STREQ(data_source->priv_data_class->class_name, "ZuqMediaDataSource");

    // "async:" opens through it, with its own options.
    std::string path = kxtest::scratch_dir("io_register") + "/bytes.bin";
    std::string content;
    for (int i = 0; i < 100000; i++)
        content += char('a' + i % 26);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);

    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "async-forwards-capacity", 262144, 0);
    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, ("async:file:" + path).c_str(), AVIO_FLAG_READ, nullptr, &opts), 0);
    AvioPtr owner(pb);
    EXPECT_EQ(av_dict_count(opts), 0) << "the options were taken";
    av_dict_free(&opts);
    std::vector<unsigned char> buf(content.size() + 10);
    int n = avio_read(pb, buf.data(), int(buf.size()));
    ASSERT_EQ(n, int(content.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), content);
    EXPECT_EQ(avio_size(pb), int64_t(content.size()));
}

}  // namespace
