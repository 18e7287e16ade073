// The framework records with this project's fields: packets, the header step
// of avformat_open_input with read_header_with_options, container and stream
// fields, and the narrowed index-entry size.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"

using namespace fwtest;

namespace {

// Holds the five extra packet fields as one value, so they can be compared and written together.
// The order of members matters: added_of and the constants below fill it by position, the three
// ints first and then the two 64-bit indexes.
struct Added {
    int reserved1, reserved2, codec_id;
    int64_t frag_index, next_frag_index;
};

Added added_of(const AVPacket *p)
{
    return {p->reserved1, p->reserved2, p->codec_id, p->frag_index, p->next_frag_index};
}

bool same(const Added &a, const Added &b)
{
    return a.reserved1 == b.reserved1 && a.reserved2 == b.reserved2 && a.codec_id == b.codec_id &&
           a.frag_index == b.frag_index && a.next_frag_index == b.next_frag_index;
}

void stamp(AVPacket *p, const Added &a)
{
    p->reserved1 = a.reserved1;
    p->reserved2 = a.reserved2;
    p->codec_id = a.codec_id;
    p->frag_index = a.frag_index;
    p->next_frag_index = a.next_frag_index;
}

// Checks field by field instead of through same(), so a failure names the field that was lost. The
// checks are non-fatal, and one run reports every field that differs.
void expect_added(const Added &want, const AVPacket *p)
{
    EXPECT_EQ(want.reserved1, p->reserved1);
    EXPECT_EQ(want.reserved2, p->reserved2);
    EXPECT_EQ(want.codec_id, p->codec_id);
    EXPECT_EQ(want.frag_index, p->frag_index);
    EXPECT_EQ(want.next_frag_index, p->next_frag_index);
}

const Added kZero = {0, 0, 0, 0, 0};
// All five values are non-zero and differ from each other, so a field that is dropped or swapped
// with its neighbour shows up in expect_added.
const Added kStamp = {0x11, 0x22, AV_CODEC_ID_H264, 5, 6};

// The returned pointer owns the context and is empty when the open fails; avformat_open_input has
// already freed the context by then. A caller passing opts still owns the dictionary and must free
// whatever the open leaves in it. Pass result when the error code itself matters.
FormatPtr open_file(const std::string &path, const AVInputFormat *fmt = nullptr, AVDictionary **opts = nullptr,
                    int *result = nullptr)
{
    AVFormatContext *s = nullptr;
    int ret = avformat_open_input(&s, path.c_str(), fmt, opts);
    if (result)
        *result = ret;
    return FormatPtr(ret < 0 ? nullptr : s);
}

TEST(PacketRecord, InitPacketClearsTheAddedFields)
{
    AVPacket pkt;
    // Fills the packet with a non-zero pattern first, so a zero found afterwards must have been
    // written by av_init_packet and can't be leftover stack content.
    memset(&pkt, 0xab, sizeof(pkt));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    av_init_packet(&pkt);
#pragma GCC diagnostic pop
    expect_added(kZero, &pkt);
    EXPECT_EQ(AV_NOPTS_VALUE, pkt.pts);
    EXPECT_EQ(AV_NOPTS_VALUE, pkt.dts);
    EXPECT_EQ(-1, pkt.pos);
    EXPECT_EQ(0, pkt.flags);
    EXPECT_EQ(nullptr, pkt.buf);
    EXPECT_EQ(nullptr, pkt.side_data);
}

// Every way the framework copies a packet carries the added fields along;
// unreferencing clears them.
TEST(PacketRecord, AddedFieldsTravelWithCopiesOfARealPacket)
{
    auto s = open_file(kxtest::media("h264_aac_10s.mp4"));
    ASSERT_TRUE(s);
    auto src = make_packet();
    ASSERT_EQ(0, av_read_frame(s.get(), src.get()));
    // The packet must be reference-counted: ref and clone then share its buffer, and make_writable
    // has something to separate.
    ASSERT_NE(nullptr, src->buf);
    uint8_t *side = av_packet_new_side_data(src.get(), AV_PKT_DATA_NEW_EXTRADATA, 4);
    ASSERT_NE(nullptr, side);
    // Four bytes including the terminator, which matches the implicit terminator of "kx!" in the
    // memcmp below.
    memcpy(side, "kx!\0", 4);
    stamp(src.get(), kStamp);
    // ORed in, so the flags set by the demuxer stay and the comparison below covers both kinds.
    src->flags |= AV_PKT_FLAG_FRAGMENT_START | AV_PKT_FLAG_NEW_SEGMENT;

    // Every case makes a new packet from the same source and must leave that source intact for the
    // next one. The move is tested after the loop because it empties its source.
    struct Case {
        const char *name;
        std::function<PacketPtr(AVPacket *)> copy;
    } cases[] = {
        {"copy_props", [](AVPacket *p) { auto d = make_packet(); EXPECT_EQ(0, av_packet_copy_props(d.get(), p)); return d; }},
        {"ref", [](AVPacket *p) { auto d = make_packet(); EXPECT_EQ(0, av_packet_ref(d.get(), p)); return d; }},
        {"clone", [](AVPacket *p) { return PacketPtr(av_packet_clone(p)); }},
        {"make_writable",
         [](AVPacket *p) {
             auto d = make_packet();
             // The extra reference makes the buffer shared, so av_packet_make_writable has to
             // allocate a new one. The fields must survive that replacement too.
             EXPECT_EQ(0, av_packet_ref(d.get(), p));
             EXPECT_EQ(0, av_packet_make_writable(d.get()));
             return d;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PacketPtr dst = c.copy(src.get());
        ASSERT_TRUE(dst);
        expect_added(kStamp, dst.get());
        EXPECT_EQ(src->flags, dst->flags);
        EXPECT_EQ(src->pts, dst->pts);
        // Fatal, because the next line indexes side_data[0].
        ASSERT_EQ(1, dst->side_data_elems);
        EXPECT_EQ(0, memcmp("kx!", dst->side_data[0].data, 4));
    }

    auto moved = make_packet();
    av_packet_move_ref(moved.get(), src.get());
    expect_added(kStamp, moved.get());
    expect_added(kZero, src.get());

    av_packet_unref(moved.get());
    expect_added(kZero, moved.get());
}

// ---- a raw H.264 demuxer that stamps the added fields on what it reads ----

int (*g_raw_read_packet)(AVFormatContext *, AVPacket *);

// Stands in for the raw demuxer's read callback: it forwards to the saved one and stamps the
// result. g_raw_read_packet must be set before a file is opened with this demuxer. A failed read
// is passed on unstamped, as it delivers no packet.
int stamping_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    int ret = g_raw_read_packet(s, pkt);
    if (ret >= 0)
        stamp(pkt, kStamp);
    return ret;
}

// Reads up to max packets; returns how many carried each pattern.
struct Counts {
    // A packet with a mixture of values raises only packets. That is why packets == zero or
    // packets == stamped proves that each packet read had the pattern in full.
    int packets = 0, zero = 0, stamped = 0;
};

Counts read_counts(AVFormatContext *s, int max)
{
    Counts c;
    auto pkt = make_packet();
    // Any negative result ends the loop, errors and end of file alike, so callers also check that
    // enough packets arrived.
    for (int i = 0; i < max && av_read_frame(s, pkt.get()) >= 0; i++) {
        c.packets++;
        Added a = added_of(pkt.get());
        if (same(a, kZero))
            c.zero++;
        if (same(a, kStamp))
            c.stamped++;
        av_packet_unref(pkt.get());
    }
    return c;
}

TEST(PacketRecord, PacketsRebuiltByAParserCarryZero)
{
    const AVInputFormat *raw = av_find_input_format("h264");
    ASSERT_NE(nullptr, raw);
    ASSERT_NE(nullptr, raw->read_packet);
    AVInputFormat *slot = find_demuxer("zuqswitch");
    ASSERT_NE(nullptr, slot);
    // Created before the registration below overwrites the placeholder record.
    RecordGuard<AVInputFormat> guard(slot);

    // Works on a copy, so the built-in h264 record stays as it is. The new name makes it reachable
    // by lookup, and without a probe function or extensions format detection can't pick it for
    // another file.
    AVInputFormat wrap = *raw;
    wrap.name = "kxtest_h264";
    wrap.read_probe = nullptr;
    wrap.extensions = nullptr;
    g_raw_read_packet = raw->read_packet;
    wrap.read_packet = stamping_read_packet;
    ASSERT_EQ(0, zuqav_register_zuqswitch_demuxer(&wrap, sizeof(wrap)));
    const AVInputFormat *fmt = av_find_input_format("kxtest_h264");
    // The lookup returns the placeholder's own address: registration fills that record in place.
    ASSERT_EQ(slot, fmt);

    // Through the parser of a byte stream: every packet is cut anew and
    // starts from zero (whole samples keep theirs: see the fragment tests).
    auto parsed = open_file(kxtest::media("h264_raw_2s.h264"), fmt);
    ASSERT_TRUE(parsed);
    Counts c = read_counts(parsed.get(), 500);
    // Keeps the equality below from passing on an empty read, where both counts would be 0.
    EXPECT_GT(c.packets, 10);
    EXPECT_EQ(c.packets, c.zero);

    // Without parsing the demuxer's packets come out whole, fields and all.
    AVFormatContext *s = avformat_alloc_context();
    ASSERT_NE(nullptr, s);
    // The flag has to be set before the open, which needs a context allocated here instead of
    // open_file. The context gets its owner only after the open succeeds, since a failed
    // avformat_open_input frees it itself.
    s->flags |= AVFMT_FLAG_NOPARSE;
    ASSERT_EQ(0, avformat_open_input(&s, kxtest::media("h264_raw_2s.h264").c_str(), fmt, nullptr));
    FormatPtr unparsed(s);
    c = read_counts(unparsed.get(), 500);
    EXPECT_GT(c.packets, 0);
    EXPECT_EQ(c.packets, c.stamped);
}

// ---- read_header_with_options ----

struct OptsContext {
    // The class pointer must come first: the option system finds the option table through the
    // first member of the private data.
    const AVClass *cls;
    int level;
};

struct HeaderLog {
    int with_options = 0;
    int read_header = 0;
    int read_close = 0;
    bool dict_pointer = false;
    // -1 lies outside the option's range of 0 to 100, so a header step that never ran can't be
    // mistaken for one that saw the default 0.
    int level = -1;
    std::map<std::string, std::string> received;
    int fail_with = 0;
};
HeaderLog g_log;

// Records what it was given before changing anything, then returns fail_with, which lets a test
// choose the outcome of the open.
int opts_read_header_with_options(AVFormatContext *s, AVDictionary **options)
{
    g_log.with_options++;
    g_log.dict_pointer = options != nullptr;
    g_log.level = static_cast<OptsContext *>(s->priv_data)->level;
    const AVDictionaryEntry *e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // back moves on to the next. The limit of 100 ends the loop even if the iteration doesn't.
    for (int i = 0; i < 100 && options && (e = av_dict_get(*options, "", e, AV_DICT_IGNORE_SUFFIX)); i++)
        g_log.received[e->key] = e->value;
    // Changes to the copy must stay inside the demuxer.
    av_dict_set(options, "demuxer_added", "1", 0);
    av_dict_set(options, "custom_key", "changed", 0);
    // A null value deletes the entry, so together the three calls add, overwrite and remove.
    av_dict_set(options, "probesize", nullptr, 0);
    return g_log.fail_with;
}

int opts_read_header(AVFormatContext *)
{
    g_log.read_header++;
    return 0;
}

int opts_read_packet(AVFormatContext *, AVPacket *)
{
    // Ends the stream at once; these tests are about the open only.
    return AVERROR_EOF;
}

int opts_read_close(AVFormatContext *)
{
    g_log.read_close++;
    return 0;
}

// Fills the table on the first call and returns the same object afterwards, with class_name
// serving as the "already built" mark. Both objects are static because demuxer records keep
// pointing at them. The second option stays zeroed, and its null name ends the list.
const AVClass *opts_class()
{
    static AVOption options[2];
    static AVClass cls;
    if (!cls.class_name) {
        options[0].name = "kxtest_level";
        options[0].help = "a private option of the test demuxer";
        // Tells the option system where to store the parsed value: "42" in the dictionary ends up
        // as 42 in OptsContext::level.
        options[0].offset = offsetof(OptsContext, level);
        options[0].type = AV_OPT_TYPE_INT;
        options[0].default_val.i64 = 0;
        options[0].min = 0;
        options[0].max = 100;
        options[0].flags = AV_OPT_FLAG_DECODING_PARAM;
        cls.class_name = "kxtest_opts";
        cls.item_name = av_default_item_name;
        cls.option = options;
        cls.version = LIBAVUTIL_VERSION_INT;
    }
    return &cls;
}

AVInputFormat opts_demuxer()
{
    AVInputFormat f{};
    f.name = "kxtest_opts";
    // With this flag the framework opens no input of its own, so names such as "kxtest:none" need
    // not exist.
    f.flags = AVFMT_NOFILE;
    f.priv_class = opts_class();
    f.priv_data_size = sizeof(OptsContext);
    f.read_header_with_options = opts_read_header_with_options;
    f.read_packet = opts_read_packet;
    f.read_close = opts_read_close;
    return f;
}

// Puts a test demuxer into the "zuqlivehook" placeholder for one test.
class PlacedDemuxer {
public:
    // guard_ is declared before fmt_ and so is built before the body registers anything. The body
    // also resets g_log, which means fail_with must be set after construction. fmt_ comes from the
    // lookup and not from f, so f may be a temporary. The checks are EXPECT because ASSERT can't
    // return from a constructor.
    explicit PlacedDemuxer(const AVInputFormat &f) : guard_(find_demuxer("zuqlivehook"))
    {
        g_log = HeaderLog();
        EXPECT_EQ(0, zuqav_register_zuqlivehook_demuxer(&f, sizeof(f)));
        fmt_ = av_find_input_format(f.name);
        EXPECT_NE(nullptr, fmt_);
    }
    const AVInputFormat *fmt() const { return fmt_; }

private:
    RecordGuard<AVInputFormat> guard_;
    const AVInputFormat *fmt_ = nullptr;
};

// Turns a dictionary into a sorted map, so comparisons don't depend on entry order. A null
// dictionary gives an empty map.
std::map<std::string, std::string> entries(const AVDictionary *d)
{
    std::map<std::string, std::string> m;
    const AVDictionaryEntry *e = nullptr;
    for (int i = 0; i < 100 && (e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)); i++)
        m[e->key] = e->value;
    return m;
}

TEST(ReadHeaderWithOptions, WithoutOptionsTheSlotGetsAnEmptyDictionary)
{
    PlacedDemuxer placed(opts_demuxer());
    auto s = open_file("kxtest:none", placed.fmt(), nullptr);
    ASSERT_TRUE(s);
    EXPECT_EQ(1, g_log.with_options);
    EXPECT_TRUE(g_log.dict_pointer);
    EXPECT_TRUE(g_log.received.empty());
}

TEST(ReadHeaderWithOptions, GetsEveryOptionAndTheCallerKeepsOnlyTheUnconsumed)
{
    PlacedDemuxer placed(opts_demuxer());
    AVDictionary *raw = nullptr;
    av_dict_set(&raw, "kxtest_level", "42", 0);   // the demuxer's private option
    av_dict_set(&raw, "probesize", "5000000", 0); // a context option
    av_dict_set(&raw, "custom_key", "v", 0);      // nobody's
    int ret = 0;
    auto s = open_file("kxtest:opts", placed.fmt(), &raw, &ret);
    // Takes ownership only after the open, because the open replaces the pointer in raw with the
    // dictionary of leftovers.
    DictPtr left(raw);
    ASSERT_EQ(0, ret);
    EXPECT_EQ(1, g_log.with_options);
    EXPECT_EQ(42, g_log.level) << "private options are applied before the header step";
    std::map<std::string, std::string> want = {{"kxtest_level", "42"}, {"probesize", "5000000"}, {"custom_key", "v"}};
    EXPECT_EQ(want, g_log.received);
    // kxtest_level went to the private options and probesize to the context, which leaves
    // custom_key. Its value is still "v", not the "changed" written by the header step, and
    // demuxer_added is absent.
    std::map<std::string, std::string> want_left = {{"custom_key", "v"}};
    EXPECT_EQ(want_left, entries(left.get())) << "what the demuxer did to its copy never reaches the caller";
}

TEST(ReadHeaderWithOptions, TakesPrecedenceOverReadHeader)
{
    AVInputFormat f = opts_demuxer();
    f.read_header = opts_read_header;
    PlacedDemuxer placed(f);
    auto s = open_file("kxtest:both", placed.fmt());
    ASSERT_TRUE(s);
    EXPECT_EQ(1, g_log.with_options);
    EXPECT_EQ(0, g_log.read_header);

    f.read_header_with_options = nullptr;
    // Uses the same placeholder again while placed is still alive. Its constructor resets the log,
    // so the counts below belong to the second open alone.
    PlacedDemuxer plain(f);
    auto s2 = open_file("kxtest:plain", plain.fmt());
    ASSERT_TRUE(s2);
    EXPECT_EQ(0, g_log.with_options);
    EXPECT_EQ(1, g_log.read_header);
}

// The copy, with what the demuxer added to it, is freed on the failure path
// too (the leak checker of the sanitizer build sees it otherwise); the
// demuxer's own cleanup runs only when it asked for it.
TEST(ReadHeaderWithOptions, AFailingHeaderEndsTheOpenAndLeaksNothing)
{
    struct Case {
        const char *name;
        int flags_internal;
        // Expected number of read_close calls after the failed header step.
        int closes;
    } cases[] = {{"no cleanup flag", 0, 0}, {"init cleanup", FF_FMT_INIT_CLEANUP, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AVInputFormat f = opts_demuxer();
        f.flags_internal = c.flags_internal;
        PlacedDemuxer placed(f);
        // Must follow the construction of placed, which resets the log and with it fail_with.
        g_log.fail_with = AVERROR_INVALIDDATA;
        AVDictionary *raw = nullptr;
        av_dict_set(&raw, "kxtest_level", "7", 0);
        av_dict_set(&raw, "custom_key", "v", 0);
        AVFormatContext *s = nullptr;
        EXPECT_EQ(AVERROR_INVALIDDATA, avformat_open_input(&s, "kxtest:fail", placed.fmt(), &raw));
        DictPtr left(raw);
        EXPECT_EQ(nullptr, s);
        EXPECT_EQ(1, g_log.with_options);
        EXPECT_EQ(c.closes, g_log.read_close);
        std::map<std::string, std::string> want = {{"kxtest_level", "7"}, {"custom_key", "v"}};
        // Unlike after a successful open, even kxtest_level is still there, although the demuxer
        // had consumed it.
        EXPECT_EQ(want, entries(left.get())) << "a failed open leaves the caller's options alone";
    }
}

// ---- container and stream fields ----

TEST(ContainerRecord, AddedFieldsStartAtZeroAndTheFrameworkLeavesThemAlone)
{
    AVFormatContext *fresh = avformat_alloc_context();
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(0, fresh->current_play_time);
    EXPECT_EQ(0, fresh->livestarttime);
    EXPECT_EQ(0, fresh->seek_msec);
    for (uint8_t b : fresh->reserved)
        EXPECT_EQ(0, b);
    AVStream *st = avformat_new_stream(fresh, nullptr);
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(0, st->seek_landing_timestamp);
    avformat_free_context(fresh);

    auto s = open_file(kxtest::media("h264_aac_10s.mp4"));
    ASSERT_TRUE(s);
    ASSERT_GE(avformat_find_stream_info(s.get(), nullptr), 0);
    // A non-zero value, so the check at the end would notice the framework either clearing or
    // overwriting it.
    s->seek_msec = 1500;  // as the player writes it before a seek
    // Stream -1 means the time is in microseconds: 1500 * 1000 is the same 1.5 seconds as
    // seek_msec.
    ASSERT_GE(av_seek_frame(s.get(), -1, 1500 * 1000, AVSEEK_FLAG_BACKWARD), 0);
    auto pkt = make_packet();
    int read = 0;
    for (int i = 0; i < 2000 && av_read_frame(s.get(), pkt.get()) >= 0; i++) {
        read++;
        av_packet_unref(pkt.get());
    }
    EXPECT_GT(read, 100);
    EXPECT_EQ(0, s->current_play_time);
    EXPECT_EQ(0, s->livestarttime);
    EXPECT_EQ(1500, s->seek_msec);
}

// ---- index entries ----

TEST(IndexEntry, SizesAboveTwentyEightBitsAreRefusedAndFlagsReadBack)
{
    AVFormatContext *s = avformat_alloc_context();
    ASSERT_NE(nullptr, s);
    // Owns the context from here on, so a fatal assertion further down still frees it and its
    // stream.
    FormatPtr owner(s);
    AVStream *st = avformat_new_stream(s, nullptr);
    ASSERT_NE(nullptr, st);
    st->time_base = {1, 1000};

    // The refused sizes are ones that would look valid if cut to 28 bits: 1 << 28 would become 0,
    // (1 << 29) + 5 would become 5, and 0x3fffffff would become exactly AVINDEX_MAX_SIZE.
    struct Case {
        int size;
        int flags;
        bool stored;
    } cases[] = {
        {0, AVINDEX_KEYFRAME, true},
        {AVINDEX_MAX_SIZE, AVINDEX_KEYFRAME, true},
        {(1 << 28) - 2, AVINDEX_FRAGMENT_START, true},
        {4096, AVINDEX_DISCARD_FRAME, true},
        {100, AVINDEX_KEYFRAME | AVINDEX_DISCARD_FRAME | AVINDEX_FRAGMENT_START, true},
        {1 << 28, AVINDEX_KEYFRAME, false},
        {(1 << 29) + 5, 0, false},
        {0x3fffffff, 0, false},
        {-1, 0, false},
    };
    EXPECT_EQ(268435455, AVINDEX_MAX_SIZE);
    int64_t ts = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // Advances for refused cases too, so each entry has a timestamp of its own and can't
        // replace an earlier one.
        ts += 40;
        int before = avformat_index_get_entries_count(st);
        int idx = av_add_index_entry(st, ts * 10, ts, c.size, 0, c.flags);
        if (!c.stored) {
            EXPECT_EQ(AVERROR(EINVAL), idx);
            // A refusal must leave the index as it was, not just return an error.
            EXPECT_EQ(before, avformat_index_get_entries_count(st));
            continue;
        }
        ASSERT_GE(idx, 0);
        const AVIndexEntry *e = avformat_index_get_entry(st, idx);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.size, e->size);
        EXPECT_EQ(unsigned(c.flags), e->flags);
        EXPECT_EQ(ts, e->timestamp);
        EXPECT_EQ(ts * 10, e->pos);
    }
}

// ---- the MP4 fragment reader ----

std::vector<uint8_t> read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads a big-endian 32-bit value; the caller makes sure that at + 3 is inside the buffer. The
// casts come before the shifts so that a high top byte doesn't overflow a signed int.
uint32_t rb32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Offset of the first sample size of the first "trun" box that lists sizes.
size_t first_trun_sample_size(const std::vector<uint8_t> &b)
{
    // i points at the box type, which follows a four-byte box size, hence the start at 4. From
    // there, i + 4 holds version and flags, i + 8 the sample count and i + 12 the optional fields.
    // The bound keeps these reads inside the buffer.
    for (size_t i = 4; i + 16 < b.size(); i++) {
        if (memcmp(&b[i], "trun", 4))
            continue;
        uint32_t flags = rb32(b, i + 4) & 0xffffff;
        // Skips boxes without per-sample sizes (flag 0x200) or without samples, as there would be
        // no size to patch.
        if (!(flags & 0x200) || rb32(b, i + 8) == 0)
            continue;
        // Steps over the optional fields that precede the first size. With flags 0x205, for
        // example, the data offset and first sample flags are present, and the result is i + 20.
        size_t p = i + 12;
        if (flags & 0x1)
            p += 4;  // data offset
        if (flags & 0x4)
            p += 4;  // first sample flags
        if (flags & 0x100)
            p += 4;  // sample duration
        return p;
    }
    // 0 can stand for "not found" because a real result is at least 16.
    return 0;
}

// open and last hold framework return codes. When the open fails, last stays 0 and no packet is
// counted. bad_entry is never reset once set.
struct ReadOutcome {
    int open = 0;
    int last = 0;
    int packets = 0;
    bool bad_entry = false;
};

ReadOutcome read_through(const std::string &path)
{
    ReadOutcome r;
    auto s = open_file(path, nullptr, nullptr, &r.open);
    if (!s)
        return r;
    auto check_index = [&] {
        for (unsigned i = 0; i < s->nb_streams; i++)
            for (int k = 0; k < avformat_index_get_entries_count(s->streams[i]); k++) {
                int size = avformat_index_get_entry(s->streams[i], k)->size;
                if (size < 0 || size > AVINDEX_MAX_SIZE)
                    r.bad_entry = true;
            }
    };
    // Checked after the open and again after each packet, because the reader can add index entries
    // as it reaches further fragments.
    check_index();
    auto pkt = make_packet();
    // The limit bounds the loop; a file that reaches it leaves last non-negative, which the
    // callers' error checks would catch.
    for (int i = 0; i < 5000; i++) {
        r.last = av_read_frame(s.get(), pkt.get());
        if (r.last < 0)
            break;
        r.packets++;
        av_packet_unref(pkt.get());
        check_index();
    }
    return r;
}

TEST(IndexEntry, TheFragmentReaderRefusesOversizedSamples)
{
    const std::string path = kxtest::media("frag_h264_2s.mp4");
    // The unmodified file has to read cleanly to the end first, so that the later failure can be
    // put down to the patched size.
    ReadOutcome good = read_through(path);
    ASSERT_EQ(0, good.open);
    EXPECT_EQ(AVERROR_EOF, good.last);
    EXPECT_GE(good.packets, 50);
    EXPECT_FALSE(good.bad_entry);

    std::vector<uint8_t> bytes = read_all(path);
    size_t at = first_trun_sample_size(bytes);
    ASSERT_NE(0u, at) << "the fixture has no trun with sample sizes";
    // One more than AVINDEX_MAX_SIZE, written big-endian as 10 00 00 00. It replaces four bytes in
    // place, so the file length and all other offsets stay the same.
    const uint32_t huge = 1u << 28;
    bytes[at] = uint8_t(huge >> 24);
    bytes[at + 1] = uint8_t(huge >> 16);
    bytes[at + 2] = uint8_t(huge >> 8);
    bytes[at + 3] = uint8_t(huge);
    const std::string bad = kxtest::scratch_dir("frag_oversize") + "/oversize.mp4";
    {
        // The inner scope closes the stream, and so flushes the file, before it is read back.
        std::ofstream out(bad, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

    AvLogCapture log;
    ReadOutcome r = read_through(bad);
    // The bad fragment may be parsed during the open or during a later read, so the error is taken
    // from whichever step failed.
    int error = r.open < 0 ? r.open : r.last;
    EXPECT_EQ(AVERROR_INVALIDDATA, error) << "the open or a read fails instead of cutting the size";
    EXPECT_FALSE(r.bad_entry);
    EXPECT_EQ(1u, log.count("Sample size 268435456 is too large\n", AV_LOG_ERROR));
}

}  // namespace
