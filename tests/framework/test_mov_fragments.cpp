// The MP4 demuxer's fragment index: fragment positions and run starts on
// packets, the segment count, seeks by fragment position, the queries, the
// repeated configuration atom, and the seek trace lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"
#include "mov_peek.h"

extern "C" {
#include "libavutil/mathematics.h"
}

using namespace fwtest;

namespace {

// The sidx fixture is the one with fragment times, so tests that seek or query by fragment
// position use it, while the other serves to show what happens when those times are absent.
const char *const kSidx = "frag_gop1s_sidx_12s.mp4";     // H.264 + AAC, 12 fragments, one sidx per track
const char *const kNoSidx = "frag_gop1s_nosidx_12s.mp4";  // the same without sidx

// ---- the file's own boxes ----

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error; layout_of then finds no boxes
// in it.
Bytes read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const std::string &path, const Bytes &b)
{
    // Binary mode matters: where text mode translates line ends, a 0x0a byte in the media data
    // would grow and shift every offset behind it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Big-endian, as MP4 stores its integers: the bytes 00 00 01 2c give 300. The casts come before
// the shifts because a byte promotes to signed int, where 0x80 or more shifted by 24 would not
// fit. There is no bounds check, so at + 4 must not exceed the size of b.
uint32_t rb32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void wb32(Bytes &b, size_t at, uint32_t v)
{
    // The shifts run 24, 16, 8, 0, so the most significant byte goes first and rb32 reads the same
    // value back. The bytes are overwritten in place and no offset moves.
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The earliest presentation time of the sidx box at `at`, 32 or 64 bits by its version.
void set_sidx_ept(Bytes &b, size_t at, int64_t ept)
{
    // The version byte follows the 8-byte box header; reference id and timescale come next, which
    // puts the time at offset 20 in both versions. Version 1 stores the high half first.
    if (b[at + 8]) {
        wb32(b, at + 20, uint32_t(uint64_t(ept) >> 32));
        wb32(b, at + 24, uint32_t(ept));
    } else {
        // Version 0 has room for 32 bits only, so the new time must lie between 0 and 2^32 - 1 to
        // survive the round trip.
        wb32(b, at + 20, uint32_t(ept));
    }
}

// Offsets count from the start of the whole file, also for nested boxes, so they index the byte
// vector directly. They hold only until bytes are inserted before them.
struct Box {
    size_t at;    // offset of the size field
    size_t size;  // whole box
    std::string type;
};

// The boxes directly inside [from, to); 32-bit sizes only, as the muxer writes.
std::vector<Box> boxes(const Bytes &b, size_t from, size_t to)
{
    std::vector<Box> out;
    // Fewer than 8 bytes left cannot hold a size and a type, so the walk ends there. An empty
    // range gives an empty list.
    while (from + 8 <= to) {
        // The size includes the 8-byte header. Anything below 8 ends the walk, which covers the
        // special values 0 (to the end of the file) and 1 (a 64-bit size follows) and guarantees
        // that each turn moves forward; so does a box that reaches past its parent.
        size_t size = rb32(b, from);
        if (size < 8 || from + size > to)
            break;
        // The type is four characters without a terminating zero, hence the explicit length.
        out.push_back({from, size, std::string(reinterpret_cast<const char *>(&b[from + 4]), 4)});
        from += size;
    }
    return out;
}

// Gives the first box of the type, or null. The pointer goes into the caller's list, so that list
// must outlive it; passing a temporary would leave it dangling.
const Box *child(const std::vector<Box> &list, const char *type)
{
    for (const auto &box : list)
        if (box.type == type)
            return &box;
    return nullptr;
}

// What the muxer wrote about the fragments.
struct Layout {
    // In ascending order, because layout_of walks the file from front to back; fragment_of depends
    // on that.
    std::vector<int64_t> moofs;                   // offsets of the top-level moof boxes
    // The sets are sorted by offset, so with one run per track in each fragment the k-th element
    // is where fragment k starts for that track. The seek test counts on this.
    std::map<uint32_t, std::set<int64_t>> runs;   // track id -> offsets of every run's first sample
    struct Sidx {
        size_t at = 0;  // of the box
        uint32_t track = 0, timescale = 0;
        int64_t ept = 0;
        // In ticks of timescale, one per fragment: fragment k starts at ept plus the sum of the
        // first k durations.
        std::vector<uint32_t> durations;
    };
    std::vector<Sidx> sidx;
};

// Expected values come from this small parser and not from the demuxer under test, so an error in
// the demuxer's own index cannot hide itself. It reads only the fields the tests compare and skips
// the other boxes.
Layout layout_of(const Bytes &b)
{
    Layout l;
    for (const auto &top : boxes(b, 0, b.size())) {
        if (top.type == "sidx") {
            Layout::Sidx s;
            s.at = top.at;
            const uint8_t version = b[top.at + 8];
            s.track = rb32(b, top.at + 12);
            s.timescale = rb32(b, top.at + 16);
            size_t p = top.at + 20;
            // Version 1 joins two 32-bit halves into the 64-bit time, version 0 has a single word.
            s.ept = version ? int64_t(uint64_t(rb32(b, p)) << 32 | rb32(b, p + 4)) : rb32(b, p);
            // Steps over the earliest presentation time and the first offset, which are 8 bytes
            // each in version 1 and 4 bytes each in version 0.
            p += version ? 16 : 8;
            // Two reserved bytes come first, then the 16-bit number of references.
            const unsigned count = b[p + 2] << 8 | b[p + 3];
            p += 4;
            // Each reference takes 12 bytes: type and size, then the duration at offset 4, then
            // the access point word.
            for (unsigned i = 0; i < count; i++, p += 12)
                s.durations.push_back(rb32(b, p + 4));
            l.sidx.push_back(s);
        }
        if (top.type != "moof")
            continue;
        l.moofs.push_back(int64_t(top.at));
        for (const auto &traf : boxes(b, top.at + 8, top.at + top.size)) {
            if (traf.type != "traf")
                continue;
            // A traf is a plain container, so its children start right behind the 8-byte header,
            // as they do in the moof above.
            auto inner = boxes(b, traf.at + 8, traf.at + traf.size);
            const Box *tfhd = child(inner, "tfhd");
            if (!tfhd)
                continue;
            // The word behind the header holds the version in its top byte and the flags in the
            // lower 24 bits, hence the mask.
            const uint32_t tfhd_flags = rb32(b, tfhd->at + 8) & 0xffffff;
            const uint32_t track = rb32(b, tfhd->at + 12);
            // default-base-is-moof, as the fixture asks for
            EXPECT_TRUE(tfhd_flags & 0x020000);
            // Flag 0x1 says that the run carries a data offset, which sits at 16, behind the
            // sample count. It is signed and counts from the moof because of the flag checked
            // above: a moof at 1000 with offset 300 puts the first sample at 1300. A run without
            // the offset is not recorded.
            for (const auto &trun : inner)
                if (trun.type == "trun" && (rb32(b, trun.at + 8) & 0x1))
                    l.runs[track].insert(int64_t(top.at) + int32_t(rb32(b, trun.at + 16)));
        }
    }
    return l;
}

// Position of the fragment holding byte offset pos: the last moof before it.
int fragment_of(const Layout &l, int64_t pos)
{
    // Stays -1 for a position before the first moof. With moofs at 1000 and 5000, position 999
    // gives -1, 4999 gives 0 and 5000 gives 1.
    int k = -1;
    for (size_t i = 0; i < l.moofs.size(); i++)
        if (l.moofs[i] <= pos)
            k = int(i);
    return k;
}

// ---- reading ----

// How a file is read: as the player reads it (the parser rebuilds every
// H.264 packet, after a stream probe that reads ahead), or with the
// demuxer's own packets.
enum class Path { kPlayer, kDemuxer };

const char *path_name(Path p) { return p == Path::kPlayer ? "player" : "demuxer"; }

// Returns null on failure, with the error code in *result when the caller passes one. The caller
// keeps its dictionary, since only a copy is handed to the library.
FormatPtr open_file(const std::string &path, AVDictionary *options = nullptr, int *result = nullptr,
                    Path how = Path::kDemuxer)
{
    AVFormatContext *s = nullptr;
    AVDictionary *opts = nullptr;
    // These flags switch off the parsers and the filling in of missing timestamps, so that
    // positions, flags and times reach the test as the demuxer set them.
    if (how == Path::kDemuxer)
        av_dict_set(&opts, "fflags", "+noparse+nofillin", 0);
    // Copied after the flags, so a caller's own "fflags" entry would replace them.
    av_dict_copy(&opts, options, 0);
    int ret = avformat_open_input(&s, path.c_str(), nullptr, &opts);
    // avformat_open_input leaves the entries it did not use in the dictionary, which therefore has
    // to be freed on success and on failure.
    av_dict_free(&opts);
    // A failed open has already freed the context and set s to null, but a failed probe leaves it
    // open and it must be closed here.
    if (ret >= 0 && how == Path::kPlayer && (ret = avformat_find_stream_info(s, nullptr)) < 0)
        avformat_close_input(&s);
    if (result)
        *result = ret;
    return FormatPtr(ret < 0 ? nullptr : s);
}

// For the tests that vary a single option. The dictionary can go as soon as open_file returns,
// which works on its own copy.
FormatPtr open_with(const std::string &path, const char *key, const char *value, Path how = Path::kDemuxer)
{
    AVDictionary *d = nullptr;
    av_dict_set(&d, key, value, 0);
    auto s = open_file(path, d, nullptr, how);
    av_dict_free(&d);
    return s;
}

// A copy of the packet fields the tests compare, because read_packets reuses one packet and drops
// its contents before each further read.
struct Pkt {
    int stream;
    int64_t pos, pts, dts, duration;
    int flags, codec_id;
    int64_t frag_index, next_frag_index;
    std::vector<uint8_t> new_extradata;
    bool has_new_extradata;
};

// The limit counts packets of all streams together. End of file and a read error both just end the
// list, so callers check how many packets they got. The context stays behind the last packet read,
// which some tests use only to move the position.
std::vector<Pkt> read_packets(AVFormatContext *s, int limit = 5000)
{
    std::vector<Pkt> out;
    auto pkt = make_packet();
    for (int i = 0; i < limit && av_read_frame(s, pkt.get()) >= 0; i++) {
        size_t size = 0;
        // The side data belongs to the packet, so it is copied before the unref below. A null
        // pointer means there is none, and has_new_extradata keeps that apart from side data of
        // zero length.
        const uint8_t *side = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, &size);
        out.push_back({pkt->stream_index, pkt->pos, pkt->pts, pkt->dts, pkt->duration, pkt->flags, pkt->codec_id, pkt->frag_index,
                       pkt->next_frag_index, side ? std::vector<uint8_t>(side, side + size) : std::vector<uint8_t>(),
                       side != nullptr});
        av_packet_unref(pkt.get());
    }
    return out;
}

// The first packet of the stream after the read position.
Pkt first_of(AVFormatContext *s, int stream)
{
    // Reads up to 200 packets in one go, so the context is well past the returned packet
    // afterwards; a second call would not continue right behind it.
    for (const auto &p : read_packets(s, 200))
        if (p.stream == stream)
            return p;
    // This function returns a value, so the fatal assertions cannot be used here: the failure is
    // recorded and the caller goes on with a zeroed packet.
    ADD_FAILURE() << "no packet of stream " << stream;
    return Pkt{};
}

int video_stream(AVFormatContext *s)
{
    return av_find_best_stream(s, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
}

int audio_stream(AVFormatContext *s)
{
    return av_find_best_stream(s, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
}

// ---- packets ----

// Start of every fragment on a track, from the track's sidx, in ticks of tb.
std::vector<int64_t> sidx_starts(const Layout &l, uint32_t track, AVRational tb)
{
    // Uses the first sidx of the track; a track without one gives an empty list.
    for (const auto &x : l.sidx) {
        if (x.track != track)
            continue;
        std::vector<int64_t> out;
        // The sum is kept in sidx ticks and each start converted by itself, so rounding does not
        // add up. For example, durations of 1000 ticks at 48000 Hz start at 0, 21, 42, 63 and 83
        // ms, whereas adding rounded 21 ms steps would make the fifth 84.
        int64_t t = x.ept;
        for (uint32_t d : x.durations) {
            out.push_back(av_rescale_q(t, AVRational{1, int(x.timescale)}, tb));
            t += d;
        }
        return out;
    }
    return {};
}

// With "ignore_sidx_index" (the default) a packet belongs to the last fragment
// whose sidx time is not after its pts; without, by its dts, which here is the
// fragment that holds it (no edit list). The fixture's B-frames at the end of
// each group show pts after the next fragment's sidx time.
TEST(MovFragments, PacketsCarryTheirFragmentRunStartAndCodec)
{
    const std::string path = kxtest::media(kSidx);
    const Layout l = layout_of(read_all(path));
    ASSERT_EQ(12u, l.moofs.size());
    ASSERT_EQ(2u, l.runs.size());

    const std::pair<Path, const char *> cases[] = {
        {Path::kPlayer, "1"}, {Path::kPlayer, "0"}, {Path::kDemuxer, "1"}, {Path::kDemuxer, "0"}};
    for (const auto &[how, ignore] : cases) {
        SCOPED_TRACE(std::string(path_name(how)) + ", ignore_sidx_index " + ignore);
        const bool by_pts = *ignore == '1';
        // Set up before the open, because the sidx lines counted below are written while the file
        // is opened.
        AvLogCapture log;
        auto s = open_with(path, "ignore_sidx_index", ignore, how);
        ASSERT_TRUE(s);
        const AVDictionaryEntry *count = av_dict_get(s->metadata, "segment_count", nullptr, 0);
        ASSERT_NE(nullptr, count);
        EXPECT_STREQ("12", count->value);
        // One line for each of the two sidx boxes, both with twelve entries.
        EXPECT_EQ(2u, log.count("read sidx count = 12\n", AV_LOG_INFO));

        std::map<int, std::vector<int64_t>> starts_of;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            // The demuxer gives a stream its track id as id, which links the file's own boxes to
            // the stream. The starts are converted to the stream's time base so that they compare
            // with a pts directly.
            starts_of[int(i)] = sidx_starts(l, uint32_t(s->streams[i]->id), s->streams[i]->time_base);
            ASSERT_EQ(12u, starts_of[int(i)].size());
        }

        const auto packets = read_packets(s.get());
        // Guards the loop below, which would pass without checking anything if reading stopped
        // early.
        ASSERT_GT(packets.size(), 500u);
        std::map<int, size_t> run_starts;
        std::set<int> fragments_seen;
        size_t moved_by_pts = 0;
        for (const auto &p : packets) {
            SCOPED_TRACE("stream " + std::to_string(p.stream) + " pos " + std::to_string(p.pos));
            const AVStream *st = s->streams[p.stream];
            EXPECT_EQ(int(st->codecpar->codec_id), p.codec_id);
            // The fragment whose bytes hold the packet; this is the expected position when sidx
            // times are not ignored.
            const int held = fragment_of(l, p.pos);
            ASSERT_GE(held, 0);
            int k = held;
            if (by_pts) {
                const auto &starts = starts_of[p.stream];
                // upper_bound finds the first start after the pts, and the one before it is the
                // last start not after it. With starts 0, 1000 and 2000, a pts of 999 gives 0 and
                // a pts of 1000 gives 1.
                k = int(std::upper_bound(starts.begin(), starts.end(), p.pts) - starts.begin()) - 1;
                moved_by_pts += k != held;
            }
            fragments_seen.insert(k);
            EXPECT_EQ(k, p.frag_index);
            // The last fragment, 11, has no successor and so reports no next position.
            EXPECT_EQ(k + 1 < 12 ? k + 1 : AV_NOPTS_VALUE, p.next_frag_index);
            // The expectation comes from the data offsets in the file, and the comparison goes
            // both ways: a missing flag fails as well as one in the middle of a run.
            const bool run_start = l.runs.at(uint32_t(st->id)).count(p.pos) > 0;
            EXPECT_EQ(run_start, (p.flags & AV_PKT_FLAG_FRAGMENT_START) != 0);
            if (p.flags & AV_PKT_FLAG_FRAGMENT_START) {
                run_starts[p.stream]++;
                // Holds in the by-pts cases too: a packet that opens a run is not among those that
                // the pts moves to another fragment.
                EXPECT_EQ(held, p.frag_index);
            }
        }
        EXPECT_EQ(12u, fragments_seen.size());
        if (by_pts) {
            // Without such a packet both rules would give the same positions and the by-pts cases
            // would prove nothing.
            EXPECT_GT(moved_by_pts, 0u) << "the fixture has no B-frame past its fragment's end";
        }
        // Every run must have been met exactly once; the checks on single packets cannot notice a
        // run whose first packet was never read.
        for (unsigned i = 0; i < s->nb_streams; i++)
            EXPECT_EQ(l.runs.at(uint32_t(s->streams[i]->id)).size(), run_starts[int(i)]) << "stream " << i;
        EXPECT_EQ(0u, log.count_containing("search_frag_timestamp fail!"));
    }
}

// The fixture with every sidx time moved a fifth of a second past the
// fragment's tfdt time: a run starts at the sidx time only with
// "ignore_sidx_index" off and "use_tfdt" off.
TEST(MovFragments, RunsStartAtTheSidxTimeOnlyWhenAllowed)
{
    Bytes b = read_all(kxtest::media(kSidx));
    const Layout l = layout_of(b);
    ASSERT_EQ(2u, l.sidx.size());
    // Only the time field changes and the box keeps its size, so the offsets in the layout stay
    // valid while the bytes are edited. A fifth of the timescale is 0.2 s: at 12800 ticks a
    // second, for example, 2560 ticks.
    for (const auto &x : l.sidx)
        set_sidx_ept(b, x.at, x.ept + x.timescale / 5);
    const std::string path = kxtest::scratch_dir("mov_sidx_shift") + "/sidx_shift.mp4";
    write_all(path, b);
    // the moved sidx times (timescale and stream time base are the same here)
    const Layout moved = layout_of(b);
    std::map<uint32_t, std::vector<int64_t>> sidx;
    // Converting from 1/timescale to the same time base changes no value, so these starts can be
    // compared with a packet's dts as they are.
    for (const auto &x : moved.sidx)
        sidx[x.track] = sidx_starts(moved, x.track, AVRational{1, int(x.timescale)});

    // Opens the edited file anew for each pair of options and collects the dts of every packet
    // that opens a run, by track id. A failed open gives an empty map and a recorded failure, as a
    // lambda with a result cannot use the fatal assertions.
    auto run_start_dts = [&](const char *ignore, const char *use_tfdt) {
        AVDictionary *d = nullptr;
        av_dict_set(&d, "ignore_sidx_index", ignore, 0);
        av_dict_set(&d, "use_tfdt", use_tfdt, 0);
        auto s = open_file(path, d);
        av_dict_free(&d);
        std::map<uint32_t, std::vector<int64_t>> out;
        if (!s) {
            ADD_FAILURE() << "open";
            return out;
        }
        for (const auto &p : read_packets(s.get()))
            if (p.flags & AV_PKT_FLAG_FRAGMENT_START)
                out[uint32_t(s->streams[p.stream]->id)].push_back(p.dts);
        return out;
    };
    // The run with both options on serves as the reference for the tfdt times; the cases below are
    // compared with it or with the moved sidx times.
    const auto tfdt = run_start_dts("1", "1");
    ASSERT_EQ(2u, tfdt.size());
    for (const auto &track : tfdt)
        ASSERT_EQ(12u, track.second.size());

    // Each option is switched off alone and then both together, which shows that either one is
    // enough to keep the tfdt times.
    struct Case {
        const char *ignore, *use_tfdt;
        bool at_sidx;
    } cases[] = {{"1", "0", false}, {"0", "1", false}, {"0", "0", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ignore_sidx_index ") + c.ignore + " use_tfdt " + c.use_tfdt);
        const auto got = run_start_dts(c.ignore, c.use_tfdt);
        for (const auto &track : tfdt) {
            ASSERT_EQ(track.second.size(), got.at(track.first).size());
            for (size_t k = 0; k < track.second.size(); k++)
                EXPECT_EQ(c.at_sidx ? sidx.at(track.first)[k] : track.second[k], got.at(track.first)[k])
                    << "track " << track.first << " run " << k;
        }
    }
}

TEST(MovFragments, FilesWithoutSegmentIndexGiveNoPosition)
{
    // Two ways of reading times three files, six cases in all.
    std::vector<std::pair<Path, const char *>> cases;
    for (Path how : {Path::kPlayer, Path::kDemuxer})
        for (const char *name : {kNoSidx, "frag_h264_2s.mp4", "h264_aac_10s.mp4"})
            cases.push_back({how, name});
    for (const auto &[how, name] : cases) {
        SCOPED_TRACE(std::string(path_name(how)) + ", " + name);
        AvLogCapture log;
        auto s = open_file(kxtest::media(name), nullptr, nullptr, how);
        ASSERT_TRUE(s);
        EXPECT_EQ(nullptr, av_dict_get(s->metadata, "segment_count", nullptr, 0));
        const auto packets = read_packets(s.get());
        ASSERT_GT(packets.size(), 40u);
        for (const auto &p : packets) {
            EXPECT_EQ(AV_NOPTS_VALUE, p.frag_index);
            EXPECT_EQ(AV_NOPTS_VALUE, p.next_frag_index);
            EXPECT_EQ(int(s->streams[p.stream]->codecpar->codec_id), p.codec_id);
        }
        // Having no segment index is a normal state and not a failed lookup, so the demuxer must
        // not log one.
        EXPECT_EQ(0u, log.count_containing("search_frag_timestamp fail!"));
    }
}

// ---- seeks by fragment position ----

struct FragSeek {
    const char *name;
    bool given_stream;  // the video stream's index, else -1
    int64_t position;
    int flags;
    int fragment;  // where the video stream lands
};

TEST(MovFragments, SeekByFragmentPositionLandsOnTheFragmentsKeyFrame)
{
    const std::string path = kxtest::media(kSidx);
    const Layout l = layout_of(read_all(path));
    // The reference for the audio landing, read with a context of its own that is closed at the
    // end of the block, so the seeks below start from a fresh open.
    std::vector<int64_t> audio_pts;  // of every audio packet, in order
    {
        auto all = open_file(path);
        ASSERT_TRUE(all);
        for (const auto &p : read_packets(all.get()))
            if (p.stream == audio_stream(all.get()))
                audio_pts.push_back(p.pts);
        ASSERT_GT(audio_pts.size(), 500u);
    }
    const FragSeek cases[] = {
        {"fragment 5", false, 5, AVSEEK_FLAG_FRAG_INDEX, 5},
        {"fragment 5 backward", false, 5, AVSEEK_FLAG_FRAG_INDEX | AVSEEK_FLAG_BACKWARD, 5},
        {"past the end clamps to the last", false, 50, AVSEEK_FLAG_FRAG_INDEX, 11},
        {"negative clamps to the first", false, -3, AVSEEK_FLAG_FRAG_INDEX, 0},
        {"fragment 11", false, 11, AVSEEK_FLAG_FRAG_INDEX, 11},
        {"fragment 7 of the video stream", true, 7, AVSEEK_FLAG_FRAG_INDEX, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto s = open_file(path);
        ASSERT_TRUE(s);
        const int v = video_stream(s.get()), a = audio_stream(s.get());
        ASSERT_GE(v, 0);
        ASSERT_GE(a, 0);
        // A seek with stream -1 goes by the default stream. The landing checks look at the video
        // stream, so the two must be the same.
        ASSERT_EQ(v, av_find_default_stream_index(s.get()));
        // Moves the read position away from the start; otherwise a seek that did nothing could
        // pass for a landing on fragment 0.
        read_packets(s.get(), 30);  // somewhere else first

        AvLogCapture log;
        ASSERT_EQ(0, av_seek_frame(s.get(), c.given_stream ? v : -1, c.position, c.flags));
        EXPECT_EQ(1u, log.count("av_seek_frame, start to call  av_seek_frame_internal  flags:" +
                                    std::to_string(c.flags) + "\n",
                                AV_LOG_WARNING));
        // Fetched directly after the seek, before any packet is read, so that it is the value the
        // seek itself left.
        const int64_t landing = s->streams[v]->seek_landing_timestamp;

        const auto after = read_packets(s.get(), 200);
        const Pkt *video = nullptr, *audio = nullptr;
        for (const auto &p : after) {
            if (!video && p.stream == v)
                video = &p;
            if (!audio && p.stream == a)
                audio = &p;
        }
        ASSERT_TRUE(video && audio);
        const std::set<int64_t> &video_runs = l.runs.at(uint32_t(s->streams[v]->id));
        // The set is in file order, so stepping on by the fragment number gives the first byte of
        // that fragment's video run.
        EXPECT_EQ(*std::next(video_runs.begin(), c.fragment), video->pos);
        EXPECT_TRUE(video->flags & AV_PKT_FLAG_KEY);
        EXPECT_EQ(c.fragment, video->frag_index);
        // The landing time is in the demuxer's own timeline, which differs from the packet's dts
        // by the stream's time offset.
        EXPECT_EQ(video->dts + fwtest_mov_time_offset(s.get(), v), landing);
        // the other stream follows the landing time, in the request's direction
        const int64_t at = av_rescale_q(video->dts, s->streams[v]->time_base, s->streams[a]->time_base);
        // With audio at 0, 1024 and 2048 and a landing time of 1500, a backward seek continues at
        // 1024 and any other at 2048. Both lookups need an audio packet on their side of the
        // landing time, since the result is dereferenced at once.
        int64_t follow;
        if (c.flags & AVSEEK_FLAG_BACKWARD)
            follow = *std::prev(std::upper_bound(audio_pts.begin(), audio_pts.end(), at));
        else
            follow = *std::lower_bound(audio_pts.begin(), audio_pts.end(), at);
        EXPECT_EQ(follow, audio->pts);
    }
}

TEST(MovFragments, SeekIntoTheLastFragmentAndTheNextRootAtom)
{
    const std::string path = kxtest::media(kSidx);
    const Layout l = layout_of(read_all(path));
    for (const char *fix : {"1", "0"}) {
        SCOPED_TRACE(std::string("fix_fragment_seek ") + fix);
        // Only the video stream seeks by fragment: an audio stream sought
        // on its own would pick its next root atom after the video's.
        AVDictionary *d = nullptr;
        av_dict_set(&d, "fix_fragment_seek", fix, 0);
        av_dict_set(&d, "seek_streams_individually", "0", 0);
        auto s = open_file(path, d);
        av_dict_free(&d);
        ASSERT_TRUE(s);
        const int v = video_stream(s.get());
        read_packets(s.get());  // every fragment's headers are read now
        // Landing in fragment 3 makes the moof of fragment 4 the next one to read, which sets up a
        // known position for the seek after it.
        ASSERT_EQ(0, av_seek_frame(s.get(), -1, 3, AVSEEK_FLAG_FRAG_INDEX));
        EXPECT_EQ(l.moofs[4], fwtest_mov_next_root_atom(s.get()));
        ASSERT_EQ(0, av_seek_frame(s.get(), -1, 11, AVSEEK_FLAG_FRAG_INDEX));
        // on: nothing follows the last fragment; off: the stale position stays
        EXPECT_EQ(*fix == '1' ? 0 : l.moofs[4], fwtest_mov_next_root_atom(s.get()));
        // With either setting the packets must come from the last fragment; the option affects
        // only where reading goes on afterwards.
        const Pkt p = first_of(s.get(), v);
        EXPECT_EQ(11, p.frag_index);
    }
}

TEST(MovFragments, SeekByFragmentPositionWithoutSidxTimeFailsInPlace)
{
    const std::string path = kxtest::media(kNoSidx);
    auto reference = open_file(path);
    ASSERT_TRUE(reference);
    // Twelve packets read without any seek: the first six match what each context below reads
    // before its seeks, the other six what it must deliver after them.
    const auto expected = read_packets(reference.get(), 12);
    ASSERT_EQ(12u, expected.size());

    // Position 0 is tried as well: without fragment times even the first fragment cannot be sought
    // this way.
    for (int position : {5, 0}) {
        SCOPED_TRACE(position);
        auto s = open_file(path);
        ASSERT_TRUE(s);
        read_packets(s.get(), 6);
        EXPECT_EQ(AVERROR(EINVAL), av_seek_frame(s.get(), -1, position, AVSEEK_FLAG_FRAG_INDEX));
        // given stream: the demuxer's own seek says the same
        EXPECT_EQ(AVERROR(EINVAL), av_seek_frame(s.get(), video_stream(s.get()), position, AVSEEK_FLAG_FRAG_INDEX));
        // Reading must go on with the seventh packet, so packet i here is compared with entry 6 +
        // i: neither failed seek may move the position or drop a packet.
        const auto next = read_packets(s.get(), 6);
        ASSERT_EQ(6u, next.size());
        for (size_t i = 0; i < next.size(); i++) {
            EXPECT_EQ(expected[6 + i].pos, next[i].pos) << i;
            EXPECT_EQ(expected[6 + i].stream, next[i].stream) << i;
        }
    }
}

// What the engine does: a time seek lands on the last video key frame at or
// before the target, also on a fresh open, where the audio stream's seek
// reads the fragment before the video's.
TEST(MovFragments, TimeSeeksLandOnTheKeyFrameBeforeTheTarget)
{
    struct Case {
        const char *file;
        int64_t target_us;
    } cases[] = {
        {kSidx, 5500000}, {kSidx, 11900000}, {kSidx, 1200000}, {kNoSidx, 5500000}, {"h264_aac_10s.mp4", 5000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.target_us));
        // AV_NOPTS_VALUE is the smallest 64-bit value, so std::max below replaces it with the
        // first key frame found. The result is the latest key frame whose pts is not after the
        // target.
        int64_t expected = AV_NOPTS_VALUE;
        {
            auto all = open_file(kxtest::media(c.file));
            ASSERT_TRUE(all);
            const int v = video_stream(all.get());
            for (const auto &p : read_packets(all.get()))
                if (p.stream == v && (p.flags & AV_PKT_FLAG_KEY) &&
                    av_rescale_q(p.pts, all->streams[v]->time_base, AV_TIME_BASE_Q) <= c.target_us)
                    expected = std::max(expected, p.pts);
        }
        ASSERT_NE(AV_NOPTS_VALUE, expected);
        // A second context, because the one above has read the file and with it the fragment
        // headers that a fresh open does not know yet.
        auto s = open_file(kxtest::media(c.file));
        ASSERT_TRUE(s);
        const int v = video_stream(s.get());
        ASSERT_GE(avformat_seek_file(s.get(), -1, INT64_MIN, c.target_us, INT64_MAX, 0), 0);
        const Pkt p = first_of(s.get(), v);
        EXPECT_TRUE(p.flags & AV_PKT_FLAG_KEY);
        EXPECT_EQ(expected, p.pts);
    }
}

// ---- the queries ----

TEST(MovFragments, QueriesOverTheFragmentIndex)
{
    const std::string path = kxtest::media(kSidx);
    const Layout l = layout_of(read_all(path));
    ASSERT_EQ(2u, l.sidx.size());
    const Layout::Sidx &first = l.sidx[0];
    auto s = open_file(path);
    ASSERT_TRUE(s);
    // The expected times come from the first sidx in the file, so that box has to belong to the
    // first stream for the comparison to make sense.
    ASSERT_EQ(first.track, uint32_t(s->streams[0]->id));

    // start of each fragment in microseconds, from the file's own sidx
    std::vector<int64_t> start_us;
    int64_t t = first.ept;
    for (uint32_t d : first.durations) {
        // Adds up in ticks and converts each sum, so the rounding of one fragment does not carry
        // into the next.
        start_us.push_back(av_rescale(t, 1000000, first.timescale));
        t += d;
    }
    const int64_t end_us = av_rescale(t, 1000000, first.timescale);

    struct IndexCase {
        int index;
        int fragment;
    } index_cases[] = {{-3, 0}, {0, 0}, {5, 5}, {11, 11}, {50, 11}};
    // Positions outside 0 to 11 are clamped: -3 answers for the first fragment, 50 for the last.
    for (const auto &c : index_cases)
        EXPECT_EQ(start_us[c.fragment], mov_frag_get_timestamp_with_index(s.get(), c.index)) << c.index;

    // Probes 10 ms to either side of a start, which must fall into fragment k and the one before
    // it. Fragment 0 has none before it, so only its inner side is tried.
    for (int k : {0, 2, 5, 11}) {
        EXPECT_EQ(k, mov_frag_get_frag_index_with_timestamp(s.get(), start_us[k] + 10000)) << k;
        if (k) {
            EXPECT_EQ(k - 1, mov_frag_get_frag_index_with_timestamp(s.get(), start_us[k] - 10000)) << k;
        }
    }
    // The end of the index: the first start plus all twelve durations.
    EXPECT_EQ(end_us, mov_frag_get_last_pts(s.get()));
}

TEST(MovFragments, QueriesOnOtherContextsGiveSafeAnswers)
{
    {
        SCOPED_TRACE("no streams");
        AvLogCapture log;
        AVFormatContext *empty = avformat_alloc_context();
        ASSERT_NE(nullptr, empty);
        // Each query has its own value for no answer: -1 for a position, AV_NOPTS_VALUE for a time
        // and 0 for the last pts. Callers must not take one for another.
        EXPECT_EQ(-1, mov_frag_get_frag_index_with_timestamp(empty, 0));
        EXPECT_EQ(AV_NOPTS_VALUE, mov_frag_get_timestamp_with_index(empty, 0));
        EXPECT_EQ(0, mov_frag_get_last_pts(empty));
        avformat_free_context(empty);
        EXPECT_EQ(1u, log.count("mov_frag_get_frag_index_with_timestamp s->streams is NULL\n", AV_LOG_ERROR));
        EXPECT_EQ(1u, log.count("mov_frag_get_timestamp_with_index s->streams is NULL\n", AV_LOG_ERROR));
        EXPECT_EQ(1u, log.count("mov_frag_get_last_pts s->streams is NULL\n", AV_LOG_ERROR));
    }
    {
        // Another demuxer's context whose private data, read as the MP4
        // demuxer's, would give answers (or wild pointers).
        SCOPED_TRACE("mpegts context with foreign private data");
        AVFormatContext *s = avformat_alloc_context();
        ASSERT_NE(nullptr, s);
        s->iformat = find_demuxer("mpegts");
        ASSERT_NE(nullptr, s->iformat);
        AVStream *st = avformat_new_stream(s, nullptr);
        ASSERT_NE(nullptr, st);
        st->time_base = AVRational{1, 90000};
        const size_t size = 1 << 16;
        s->priv_data = av_malloc(size);
        st->priv_data = av_malloc(size);
        ASSERT_TRUE(s->priv_data && st->priv_data);
        // Filled with non-zero bytes so that a query which skips the demuxer check reads large
        // counts and non-null pointers; zeroed memory would look like an empty index and hide the
        // mistake.
        memset(s->priv_data, 0x7f, size);
        memset(st->priv_data, 0x7f, size);
        EXPECT_EQ(-1, mov_frag_get_frag_index_with_timestamp(s, 1000000));
        EXPECT_EQ(AV_NOPTS_VALUE, mov_frag_get_timestamp_with_index(s, 0));
        EXPECT_EQ(0, mov_frag_get_last_pts(s));
        s->iformat = nullptr;  // the buffers are no mpegts state to free
        avformat_free_context(s);
    }
    for (const char *name : {"read_h264_aac_2s.ts", "h264_aac_10s.mp4", kNoSidx}) {
        SCOPED_TRACE(name);
        auto s = open_file(kxtest::media(name));
        ASSERT_TRUE(s);
        read_packets(s.get(), 50);
        EXPECT_EQ(AV_NOPTS_VALUE, mov_frag_get_timestamp_with_index(s.get(), 0));
        // A negative index is clamped to the first fragment only where there is an index; here it
        // must not turn into a time.
        EXPECT_EQ(AV_NOPTS_VALUE, mov_frag_get_timestamp_with_index(s.get(), -3));
        EXPECT_EQ(0, mov_frag_get_last_pts(s.get()));
        if (strcmp(name, kNoSidx)) {
            EXPECT_EQ(-1, mov_frag_get_frag_index_with_timestamp(s.get(), 1000000));
        }
    }
}

// ---- hand-edited fixtures ----

// The generated file with the first sidx's earliest presentation time moved so
// that the index ends past 2^31 ticks.
TEST(MovFragments, SegmentIndexEndPastThirtyOneBits)
{
    Bytes b = read_all(kxtest::media(kSidx));
    const Layout l = layout_of(b);
    ASSERT_FALSE(l.sidx.empty());
    const Layout::Sidx &first = l.sidx[0];
    // With 12800 ticks a second and twelve 1 s fragments, for example, the start is 2147470847 and
    // the end 2147624447, while a signed 32-bit sum stops at 2147483647. The start itself still
    // fits the 32-bit field of a version 0 box.
    const int64_t ept = INT32_MAX - int64_t(first.timescale);  // the end passes 2^31 - 1 after one second
    set_sidx_ept(b, first.at, ept);
    int64_t end = ept;
    for (uint32_t d : first.durations)
        end += d;
    // Checks the edit and not the demuxer: the durations must really carry the end over the limit,
    // or the test would show nothing.
    ASSERT_GT(end, int64_t(INT32_MAX));
    const std::string path = kxtest::scratch_dir("mov_sidx_end") + "/sidx_end.mp4";
    write_all(path, b);

    auto s = open_file(path);
    ASSERT_TRUE(s);
    ASSERT_EQ(first.track, uint32_t(s->streams[0]->id));
    // With equal tick rates the stream's duration can be compared with the sum of sidx ticks
    // without conversion.
    ASSERT_EQ(first.timescale, uint32_t(s->streams[0]->time_base.den));
    EXPECT_EQ(av_rescale(end, 1000000, first.timescale), mov_frag_get_last_pts(s.get()));
    EXPECT_EQ(end, s->streams[0]->duration);
    EXPECT_EQ(av_rescale(ept, 1000000, first.timescale), mov_frag_get_timestamp_with_index(s.get(), 0));
}

// A plain H.264 file whose sample description gets a second configuration
// atom ("glbl") behind its avcC.
std::string two_glbl_fixture()
{
    Bytes b = read_all(kxtest::media("read_video_only_h264_2s.mp4"));
    // moov > trak > mdia > minf > stbl > stsd > avc1
    std::vector<const char *> path = {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1"};
    std::vector<Box> chain;
    // The range starts as the whole file and shrinks to the contents of each box found, so every
    // name is looked up only inside its parent.
    size_t from = 0, to = b.size();
    for (const char *type : path) {
        const std::vector<Box> list = boxes(b, from, to);
        const Box *found = child(list, type);
        if (!found) {
            ADD_FAILURE() << "no " << type;
            return "";
        }
        // Stored as a copy, because the pointer goes into a list that ends with this turn of the
        // loop.
        chain.push_back(*found);
        from = found->at + 8;
        if (!strcmp(type, "stsd"))
            from += 8;  // version, flags, entry count
        to = found->at + found->size;
    }
    const Box avc1 = chain.back();
    // 78 bytes of fixed video fields stand between the header of avc1 and its child boxes.
    const std::vector<Box> entries = boxes(b, avc1.at + 8 + 78, avc1.at + avc1.size);
    const Box *avcC = child(entries, "avcC");
    // The insertion shifts everything behind it. With the moov last in the file the sample data
    // lies before it, so the chunk offsets stay right without being rewritten.
    if (!avcC || b.size() != chain.front().at + chain.front().size) {
        ADD_FAILURE() << "no avcC, or the moov is not last";
        return "";
    }
    // the second atom repeats the configuration record
    Bytes glbl(avcC->size);
    std::memcpy(glbl.data(), &b[avcC->at], avcC->size);
    // Only the type at offset 4 is replaced; the size in front of it stays right, as the contents
    // have the same length.
    std::memcpy(&glbl[4], "glbl", 4);
    // Every box from moov down to avc1 now contains the new atom and must grow by its size, or a
    // reader would stop short of it. The insertion comes behind all of these size fields, so their
    // offsets stay valid.
    for (const Box &box : chain)
        wb32(b, box.at, uint32_t(box.size + glbl.size()));
    b.insert(b.begin() + long(avc1.at + avc1.size), glbl.begin(), glbl.end());
    const std::string out = kxtest::scratch_dir("mov_two_glbl") + "/two_glbl.mp4";
    write_all(out, b);
    return out;
}

TEST(MovFragments, RepeatedConfigurationAtomIsAnnouncedWhenAllowed)
{
    const std::string path = two_glbl_fixture();
    ASSERT_FALSE(path.empty());
    struct Case {
        const char *allow;
        const char *line;
        bool side_data;
    } cases[] = {
        {"1", "found multiple glbl\n", true},
        {"0", "ignoring multiple glbl\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("allow_multi_extradata ") + c.allow);
        AvLogCapture log;
        auto s = open_with(path, "allow_multi_extradata", c.allow);
        ASSERT_TRUE(s);
        // The line is written while the headers are read, which is why the log capture starts
        // before the open.
        EXPECT_EQ(1u, log.count(c.line, AV_LOG_WARNING));
        const AVCodecParameters *par = s->streams[0]->codecpar;
        ASSERT_GT(par->extradata_size, 1);
        const auto packets = read_packets(s.get(), 10);
        ASSERT_EQ(10u, packets.size());
        // The announcement belongs to the first packet alone; the loop at the end makes sure that
        // no later one repeats it.
        EXPECT_EQ(c.side_data, packets[0].has_new_extradata);
        if (c.side_data) {
            // The added atom repeats the record of the first, so the announced bytes must equal
            // the stream's own extradata.
            EXPECT_EQ(std::vector<uint8_t>(par->extradata, par->extradata + par->extradata_size),
                      packets[0].new_extradata);
        }
        for (size_t i = 1; i < packets.size(); i++)
            EXPECT_FALSE(packets[i].has_new_extradata) << i;
    }
}

// ---- trace lines of the other seek paths ----

TEST(MovFragments, SeekPathsLeaveTheirTraceLines)
{
    // Each case picks a file and flags that lead the generic seek code down a different path: the
    // demuxer's own seek, by byte, by binary timestamp search, and the generic one over read
    // packets.
    struct Case {
        const char *file;
        int64_t timestamp;
        int flags;
        const char *line;
    } cases[] = {
        {"h264_aac_10s.mp4", 1000000, 0, "seek_frame_internal, start to call  s->iformat->read_seek  flags:0\n"},
        {"read_h264_aac_2s.ts", 0, AVSEEK_FLAG_BYTE, "seek_frame_internal, start to call  seek_frame_byte  flags:2\n"},
        {"read_h264_aac_2s.ts", 1000000, AVSEEK_FLAG_BACKWARD,
         "seek_frame_internal, start to call ff_seek_frame_binary timestamp:"},
        {"h264_raw_2s.h264", 1000000, AVSEEK_FLAG_BACKWARD,
         "seek_frame_internal, start to call  seek_frame_generic  flags:1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        auto s = open_file(kxtest::media(c.file));
        ASSERT_TRUE(s);
        read_packets(s.get(), 5);
        // Started after the open and the first reads, so that only lines of the seek below are
        // counted.
        AvLogCapture log;
        // The result is left unchecked on purpose of the test: it is about the path taken, which
        // the log lines show.
        av_seek_frame(s.get(), -1, c.timestamp, c.flags);
        EXPECT_EQ(1u, log.count("av_seek_frame, start to call  av_seek_frame_internal  flags:" +
                                    std::to_string(c.flags) + "\n",
                                AV_LOG_WARNING));
        size_t found = 0;
        // Compares only the beginning of a line, since the binary search line goes on with a
        // timestamp that the case does not spell out. Exactly one match is wanted, so a path
        // entered twice fails too.
        for (const auto &line : log.lines())
            if (line.level == AV_LOG_WARNING && line.text.rfind(c.line, 0) == 0)
                found++;
        EXPECT_EQ(1u, found);
    }
}

}  // namespace
