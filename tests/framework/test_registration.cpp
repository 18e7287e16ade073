// The registration stubs and the placeholder records in the framework's
// protocol and demuxer lists.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"

using namespace fwtest;

namespace {

using ProtocolStub = int (*)(const URLProtocol *, int);
using DemuxerStub = int (*)(const AVInputFormat *, int);

// The name must be the one find_protocol returns the stub's own record for: the tests look the
// record up by name and compare it with what the stub wrote.
struct ProtocolSlot {
    const char *name;
    ProtocolStub stub;
};
const ProtocolSlot kProtocolSlots[] = {
    {"async", zuqav_register_async_protocol},
    {"zuqhttphook", zuqav_register_zuqhttphook_protocol},
    {"zuqfilehook", zuqav_register_zuqfilehook_protocol},
    {"zuqlongurl", zuqav_register_zuqlongurl_protocol},
    {"zuqmediadatasource", zuqav_register_zuqmediadatasource_protocol},
    {"zuqsegment", zuqav_register_zuqsegment_protocol},
    {"zuqtcphook", zuqav_register_zuqtcphook_protocol},
    {"zuqio", zuqav_register_zuqio_protocol},
};

struct DemuxerSlot {
    const char *name;
    DemuxerStub stub;
};
// The names here and in kPlaceholderDemuxers must stay the same: this table drives the calls to
// the stubs, the set answers whether a demuxer found by iteration or probing is a placeholder.
const DemuxerSlot kDemuxerSlots[] = {
    {"zuqlivehook", zuqav_register_zuqlivehook_demuxer},
    {"zuqswitch", zuqav_register_zuqswitch_demuxer},
    {"zuqdash", zuqav_register_zuqdash_demuxer},
    {"zuqioproxy", zuqav_register_zuqioproxy_demuxer},
};

const std::set<std::string> kPlaceholderDemuxers = {"zuqlivehook", "zuqswitch", "zuqdash", "zuqioproxy"};

// ---- a small protocol that serves a fixed text ----

const char kServed[] = "hello from the test protocol";

struct TextContext {
    // Kept first, where the framework puts the class pointer of a protocol that has a class.
    // text_protocol sets no class, so only pos is used here.
    const AVClass *cls;
    // Index of the next byte of kServed to hand out, from 0 up to its length without the
    // terminator, 28.
    size_t pos;
};

// Ignores the address and the flags, so whatever follows the scheme opens and serves the same
// text. The framework has already allocated priv_data, by the priv_data_size given in
// text_protocol.
int text_open(URLContext *h, const char *, int)
{
    static_cast<TextContext *>(h->priv_data)->pos = 0;
    return 0;
}

int text_read(URLContext *h, unsigned char *buf, int size)
{
    auto *c = static_cast<TextContext *>(h->priv_data);
    // sizeof counts the terminating zero, which must not be served. With a size of 10 the reads
    // return 10, 10 and 8 bytes, and the next one ends with AVERROR_EOF.
    size_t left = sizeof(kServed) - 1 - c->pos;
    if (!left)
        return AVERROR_EOF;
    size_t n = std::min(left, size_t(size));
    memcpy(buf, kServed + c->pos, n);
    c->pos += n;
    return int(n);
}

int text_close(URLContext *)
{
    return 0;
}

// Fields not set here stay zero or null. The name is kept as a pointer, so the string must outlive
// every use of the record it is copied into; the callers pass literals.
URLProtocol text_protocol(const char *name)
{
    URLProtocol p{};
    p.name = name;
    p.url_open = text_open;
    p.url_read = text_read;
    p.url_close = text_close;
    p.priv_data_size = sizeof(TextContext);
    return p;
}

// Opens url and reads up to max bytes; returns the open's error or 0.
int open_and_read(const std::string &url, std::string *out, size_t max = 256)
{
    AVIOContext *pb = nullptr;
    int ret = avio_open2(&pb, url.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
    if (ret < 0)
        return ret;
    AvioPtr owner(pb);
    std::vector<unsigned char> buf(max);
    // avio_read goes on until max bytes have arrived or the input ends, so one call collects the
    // whole served text. max must fit in an int.
    int n = avio_read(pb, buf.data(), int(max));
    // A failed read gives an empty string while the function still returns 0, so a caller that
    // needs data has to check the contents too.
    if (out)
        out->assign(reinterpret_cast<char *>(buf.data()), n > 0 ? size_t(n) : 0);
    return 0;
}

// Copies the whole record, pointers as plain values, so the result is a snapshot that later writes
// to the record don't change. Equal results mean the same pointers, not merely equal strings
// behind them.
template <typename Record>
std::vector<uint8_t> bytes_of(const Record *r)
{
    const auto *p = reinterpret_cast<const uint8_t *>(r);
    return std::vector<uint8_t>(p, p + sizeof(Record));
}

TEST(Registration, ProtocolStubsRefuseEveryOtherSizeAndLogTheMismatch)
{
    const int full = int(sizeof(URLProtocol));
    for (const auto &slot : kProtocolSlots) {
        SCOPED_TRACE(slot.name);
        URLProtocol *record = find_protocol(slot.name);
        ASSERT_NE(nullptr, record);
        // The record belongs to the list that the whole process shares, so the guard must stand
        // before the first stub call that succeeds; it puts the old contents back at the end of
        // each round.
        RecordGuard<URLProtocol> guard(record);
        const std::vector<uint8_t> before = bytes_of(record);
        URLProtocol replacement = text_protocol(slot.name);

        AvLogCapture log;
        // Sizes just below and just above the right one show that the stub wants an exact match,
        // not a minimum.
        for (int size : {full - 1, full + 1, 0, -1, full * 2}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(ZUQAV_ERROR_ABI_MISMATCH, slot.stub(&replacement, size));
            // The second call pins the constant's numeric value, and it logs as well: five sizes
            // with two calls each make the 10 messages counted below.
            EXPECT_EQ(-1, slot.stub(&replacement, size));
            EXPECT_EQ(before, bytes_of(record)) << "the record is unchanged";
        }
        // The ##x## is expected literally, so the message is the same for every slot and doesn't
        // tell which stub was called.
        EXPECT_EQ(10u, log.count("zuqav_register_##x##_protocol: ABI mismatch.\n", AV_LOG_ERROR));
        // Comes after the count, so that nothing this call may log can change it. The size is
        // right here, which leaves the null pointer as the reason for the refusal.
        EXPECT_EQ(AVERROR(EINVAL), slot.stub(nullptr, full));

        EXPECT_EQ(0, slot.stub(&replacement, full));
        EXPECT_EQ(bytes_of(&replacement), bytes_of(record)) << "every field is copied";
        EXPECT_EQ(0, slot.stub(record, full)) << "registering the record onto itself is harmless";
        EXPECT_EQ(bytes_of(&replacement), bytes_of(record));
    }
}

TEST(Registration, DemuxerStubsRefuseEveryOtherSizeAndLogTheMismatch)
{
    const int full = int(sizeof(AVInputFormat));
    for (const auto &slot : kDemuxerSlots) {
        SCOPED_TRACE(slot.name);
        AVInputFormat *record = find_demuxer(slot.name);
        ASSERT_NE(nullptr, record);
        RecordGuard<AVInputFormat> guard(record);
        const std::vector<uint8_t> before = bytes_of(record);
        // A shallow copy of a real demuxer, so that the record receives contents that differ from
        // the placeholder's. Only the name is put back to the slot's.
        AVInputFormat replacement = *av_find_input_format("h264");
        replacement.name = slot.name;

        AvLogCapture log;
        for (int size : {full - 1, full + 1, 0}) {
            SCOPED_TRACE(size);
            EXPECT_EQ(-1, slot.stub(&replacement, size));
            EXPECT_EQ(before, bytes_of(record));
        }
        // One call for each of the three wrong sizes, unlike the protocol test, which calls twice
        // for each.
        EXPECT_EQ(3u, log.count("zuqav_register_##x##_demuxer: ABI mismatch.\n", AV_LOG_ERROR));
        EXPECT_EQ(AVERROR(EINVAL), slot.stub(nullptr, full));

        EXPECT_EQ(0, slot.stub(&replacement, full));
        EXPECT_EQ(bytes_of(&replacement), bytes_of(record));
    }
}

TEST(Registration, UnregisteredPlaceholderProtocolsFailToOpen)
{
    for (const auto &slot : kProtocolSlots) {
        if (!strcmp(slot.name, "async"))
            continue;  // a working protocol until replaced
        SCOPED_TRACE(slot.name);
        EXPECT_EQ(ZUQAV_ERROR_UNREGISTERED, open_and_read(std::string(slot.name) + ":anything", nullptr));
        // The scheme ends at the colon, so both forms of address reach the same placeholder. The
        // literal -1 again pins the value of the constant.
        EXPECT_EQ(-1, open_and_read(std::string(slot.name) + "://host/path", nullptr));
    }
}

TEST(Registration, ARegisteredProtocolIsFoundByItsNewNameAndOpens)
{
    URLProtocol *record = find_protocol("zuqfilehook");
    ASSERT_NE(nullptr, record);
    {
        RecordGuard<URLProtocol> guard(record);
        URLProtocol renamed = text_protocol("kxtestproto");
        ASSERT_EQ(0, zuqav_register_zuqfilehook_protocol(&renamed, sizeof(renamed)));
        // The same pointer under the new name shows that the stub overwrites the entry in place
        // and adds none.
        EXPECT_EQ(record, find_protocol("kxtestproto")) << "the list entry itself changed its scheme";
        std::string got;
        ASSERT_EQ(0, open_and_read("kxtestproto:whatever", &got));
        EXPECT_EQ(kServed, got);
        // The old scheme has left the list, so the error is that of an unknown protocol and no
        // longer the placeholder's -1, which returns once the guard's scope ends.
        EXPECT_EQ(AVERROR_PROTOCOL_NOT_FOUND, open_and_read("zuqfilehook:whatever", nullptr));
    }
    EXPECT_EQ(nullptr, find_protocol("kxtestproto"));
    EXPECT_EQ(-1, open_and_read("zuqfilehook:whatever", nullptr));

    URLProtocol *hook = find_protocol("zuqhttphook");
    ASSERT_NE(nullptr, hook);
    RecordGuard<URLProtocol> guard(hook);
    URLProtocol same_name = text_protocol("zuqhttphook");
    ASSERT_EQ(0, zuqav_register_zuqhttphook_protocol(&same_name, sizeof(same_name)));
    std::string got;
    // The outer scheme alone picks the protocol, and text_open ignores the rest, so no connection
    // to the inner host is tried.
    ASSERT_EQ(0, open_and_read("zuqhttphook:http://media.invalid/x", &got));
    EXPECT_EQ(kServed, got);
}

TEST(Registration, AsyncWorksUntilItIsReplaced)
{
    const std::string path = kxtest::media("h264_aac_10s.mp4");
    std::string direct, through_async;
    ASSERT_EQ(0, open_and_read("file:" + path, &direct, 64));
    ASSERT_EQ(0, open_and_read("async:file:" + path, &through_async, 64));
    EXPECT_EQ(direct, through_async);
    // Without this, two empty strings would pass as equal, since open_and_read returns 0 even when
    // the read fails.
    ASSERT_EQ(64u, direct.size());

    URLProtocol *record = find_protocol("async");
    ASSERT_NE(nullptr, record);
    RecordGuard<URLProtocol> guard(record);
    URLProtocol replacement = text_protocol("async");
    ASSERT_EQ(0, zuqav_register_async_protocol(&replacement, sizeof(replacement)));
    std::string got;
    ASSERT_EQ(0, open_and_read("async:file:" + path, &got));
    EXPECT_EQ(kServed, got);
}

// The framework stores the class pointer in the first bytes of the private
// data of every protocol and demuxer that has a class.
TEST(Registration, EveryRecordWithAClassHasRoomForItsPointer)
{
    // With no white list and no black list this returns every protocol, in an allocated array that
    // ends with a null entry; the caller frees the array but not the records.
    const URLProtocol **protocols = ffurl_get_protocols(nullptr, nullptr);
    ASSERT_NE(nullptr, protocols);
    int n = 0;
    for (int i = 0; protocols[i]; i++, n++)
        if (protocols[i]->priv_data_class) {
            EXPECT_GE(protocols[i]->priv_data_size, int(sizeof(void *))) << protocols[i]->name;
        }
    av_freep(&protocols);
    // n counts entries with and without a class. kProtocolSlots has eight, so a larger count shows
    // that the walk also reached other protocols.
    EXPECT_GT(n, 8);

    void *opaque = nullptr;
    const AVInputFormat *fmt;
    while ((fmt = av_demuxer_iterate(&opaque)))
        if (fmt->priv_class) {
            EXPECT_GE(fmt->priv_data_size, int(sizeof(void *))) << fmt->name;
        }
}

TEST(Registration, APlaceholderDemuxerForcedByNameFailsCleanly)
{
    const std::string path = kxtest::media("h264_aac_10s.mp4");
    for (const auto &slot : kDemuxerSlots) {
        SCOPED_TRACE(slot.name);
        const AVInputFormat *fmt = av_find_input_format(slot.name);
        ASSERT_NE(nullptr, fmt);
        AVFormatContext *s = nullptr;
        // The file exists and is a real one, so the error comes from the placeholder and not from
        // the input. A failed open frees the context and leaves s null, so there is nothing to
        // close.
        EXPECT_EQ(AVERROR(ENOSYS), avformat_open_input(&s, path.c_str(), fmt, nullptr));
        EXPECT_EQ(nullptr, s);
    }
}

// The framework's own demuxers without a file and without a packet reader
// open as in the stock framework: the RTSP client opens the RDT one so.
extern "C" const AVInputFormat ff_rdt_demuxer;

TEST(Registration, ADemuxerWithoutAFileOpensWithoutAPacketReader)
{
    // These two checks hold the case in place: no packet reader, as with the placeholders, but
    // with AVFMT_NOFILE set. If either changed, the open below would no longer test the exception.
    ASSERT_EQ(nullptr, ff_rdt_demuxer.read_packet);
    ASSERT_TRUE(ff_rdt_demuxer.flags & AVFMT_NOFILE);
    AVFormatContext *s = nullptr;
    EXPECT_EQ(0, avformat_open_input(&s, "", &ff_rdt_demuxer, nullptr));
    ASSERT_NE(nullptr, s);
    avformat_close_input(&s);
}

// The ENOSYS rule above must not refuse any real demuxer.
TEST(Registration, EveryRealDemuxerCanReadPackets)
{
    void *opaque = nullptr;
    const AVInputFormat *fmt;
    int n = 0;
    while ((fmt = av_demuxer_iterate(&opaque))) {
        n++;
        if (kPlaceholderDemuxers.count(fmt->name)) {
            EXPECT_EQ(nullptr, fmt->read_packet) << fmt->name;
        } else {
            // ff_rdt_demuxer has no packet reader either and would fail here if the iteration
            // returned it.
            EXPECT_NE(nullptr, fmt->read_packet) << fmt->name;
        }
    }
    // Keeps a short or empty iteration from passing unnoticed.
    EXPECT_GT(n, 100);
}

TEST(Registration, ProbingNeverPicksAPlaceholderDemuxer)
{
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(KX_TEST_MEDIA_DIR)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.empty() || name[0] == '.')
            continue;
        SCOPED_TRACE(name);
        files++;
        // The length check comes first because size() - 4 would wrap around for a shorter name.
        // For "seg1.m4s", 8 characters, the comparison starts at index 4.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".m4s") == 0) {
            // A media segment of fMP4 HLS: fragments without the movie
            // header, which open only behind their init section; only its
            // probe is looked at.
            AVIOContext *pb = nullptr;
            ASSERT_EQ(0, avio_open(&pb, entry.path().c_str(), AVIO_FLAG_READ));
            const AVInputFormat *fmt = nullptr;
            EXPECT_GE(av_probe_input_buffer2(pb, &fmt, name.c_str(), nullptr, 0, 0), 0);
            // Closed before the assertion below, which leaves the function on failure. fmt stays
            // valid, as it points to a demuxer record and not into pb.
            avio_closep(&pb);
            ASSERT_NE(nullptr, fmt);
            EXPECT_EQ(0u, kPlaceholderDemuxers.count(fmt->name)) << fmt->name;
            continue;
        }
        AVFormatContext *s = nullptr;
        // The null format makes the framework probe the file, which is the choice under test.
        ASSERT_EQ(0, avformat_open_input(&s, entry.path().c_str(), nullptr, nullptr));
        FormatPtr owner(s);
        EXPECT_EQ(0u, kPlaceholderDemuxers.count(s->iformat->name)) << s->iformat->name;
    }
    EXPECT_GE(files, 2);

    // Arbitrary contents, with and without a name, opened or not.
    std::mt19937 rng(20240601);
    // Probe functions may read beyond buf_size, so the buffer has room for the padding they rely
    // on after the longest content.
    std::vector<uint8_t> buf(2048 + AVPROBE_PADDING_SIZE);
    const char *names[] = {"", "x.zuqlivehook", "zuqdash:live", "stream.bin"};
    for (int round = 0; round < 400; round++) {
        // The 400 rounds give lengths from 0 to 399, so the empty input is covered too; the modulo
        // keeps the length inside the buffer if the rounds are raised.
        size_t len = round % 2048;
        for (size_t i = 0; i < len; i++)
            buf[i] = uint8_t(rng());
        // Clears the padding and whatever lies behind this round's bytes.
        std::fill(buf.begin() + long(len), buf.end(), 0);
        AVProbeData pd{};
        pd.filename = names[round % 4];
        pd.buf = buf.data();
        pd.buf_size = int(len);
        int score = 0;
        // The flag selects between demuxers that need an opened file and those with AVFMT_NOFILE,
        // so both values are needed to cover the list.
        for (int opened = 0; opened <= 1; opened++) {
            const AVInputFormat *fmt = av_probe_input_format3(&pd, opened, &score);
            // No match is a valid outcome for random bytes; only a match on a placeholder fails.
            if (fmt) {
                EXPECT_EQ(0u, kPlaceholderDemuxers.count(fmt->name)) << fmt->name << " round " << round;
            }
        }
    }
}

}  // namespace
