#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "libavcodec/bsf.h"
#include "libavformat/avformat.h"
}

#include "android/amc_codec_data.h"
#include "kxtest.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unit(size_t n, uint8_t first)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(first + i);
    return b;
}

void append(Bytes &to, const Bytes &from)
{
    to.insert(to.end(), from.begin(), from.end());
}

void append_be16(Bytes &to, size_t v)
{
    to.push_back(uint8_t(v >> 8));
    to.push_back(uint8_t(v));
}

// An avcC record with the given SPS and PPS units and a 4-byte prefix.
Bytes avcc(const std::vector<Bytes> &sps, const std::vector<Bytes> &pps)
{
    Bytes r = {1, 0x42, 0xc0, 0x1e, 0xff, uint8_t(0xe0 | sps.size())};
    for (const Bytes &u : sps) {
        append_be16(r, u.size());
        append(r, u);
    }
    r.push_back(uint8_t(pps.size()));
    for (const Bytes &u : pps) {
        append_be16(r, u.size());
        append(r, u);
    }
    return r;
}

// An hvcC record: 22 header bytes (prefix size 4), then arrays of
// (type, units).
Bytes hvcc(const std::vector<std::pair<uint8_t, std::vector<Bytes>>> &arrays)
{
    Bytes r(23, 0);
    r[0] = 1;
    r[21] = 0x0f;  // length size minus one: 3
    r[22] = uint8_t(arrays.size());
    for (const auto &a : arrays) {
        r.push_back(a.first);
        append_be16(r, a.second.size());
        for (const Bytes &u : a.second) {
            append_be16(r, u.size());
            append(r, u);
        }
    }
    return r;
}

Bytes start_code_form(const std::vector<Bytes> &units)
{
    Bytes r;
    for (const Bytes &u : units) {
        append(r, {0, 0, 0, 1});
        append(r, u);
    }
    return r;
}

// Each call runs on a buffer of exactly out_size bytes on the heap, so
// ASan sees any write past it.
int sps_pps(const Bytes &in, size_t out_size, Bytes *out, int *nal)
{
    Bytes in_copy(in);  // exact size: reads past it are caught too
    std::vector<uint8_t> *buf = new std::vector<uint8_t>(out_size);
    const int n = convert_sps_pps(in_copy.data(), in_copy.size(), buf->data(), out_size, nal);
    if (n > 0)
        out->assign(buf->begin(), buf->begin() + n);
    delete buf;
    return n;
}

int hevc(const Bytes &in, size_t out_size, Bytes *out, int *nal)
{
    Bytes in_copy(in);
    std::vector<uint8_t> buf(out_size);
    size_t len = 0;
    const int ret = convert_hevc_nal_units(in_copy.data(), in_copy.size(), buf.data(), out_size, &len, nal);
    if (ret == 0)
        out->assign(buf.begin(), buf.begin() + len);
    return ret;
}

TEST(AmcCodecData, SpsPpsCases)
{
    const Bytes sps = unit(20, 0x67), pps = unit(4, 0x68);
    const Bytes record = avcc({sps}, {pps});
    Bytes out;
    int nal = 0;
    ASSERT_EQ(sps_pps(record, record.size() + AMC_CSD_PADDING, &out, &nal), 32);
    EXPECT_EQ(out, start_code_form({sps, pps}));
    EXPECT_EQ(nal, 4);

    kxtest::LogCapture log;
    EXPECT_EQ(sps_pps(Bytes{1, 0x42, 0, 0x1e, 0xff, 0xe1}, 64, &out, &nal), -1);
    EXPECT_EQ(log.count("DAReru", "Input Metadata too small"), 1u);

    // Two SPS and two PPS; a prefix size of 2 is reported as read.
    Bytes two = avcc({unit(5, 1), unit(7, 2)}, {unit(3, 3), unit(1, 4)});
    two[4] = 0xfd;
    ASSERT_EQ(sps_pps(two, two.size() + AMC_CSD_PADDING, &out, &nal), 4 * 4 + 5 + 7 + 3 + 1);
    EXPECT_EQ(out, start_code_form({unit(5, 1), unit(7, 2), unit(3, 3), unit(1, 4)}));
    EXPECT_EQ(nal, 2);

    // Too small an output: exactly one byte short fails, the exact size works.
    EXPECT_EQ(sps_pps(record, 31, &out, &nal), -1);
    EXPECT_EQ(sps_pps(record, 32, &out, &nal), 32);
    EXPECT_GE(log.count("DAReru", "Output SPS/PPS buffer too small"), 1u);

    // A count claiming more units than present.
    Bytes more = record;
    more[5] = 0xe3;
    EXPECT_EQ(sps_pps(more, more.size() + AMC_CSD_PADDING, &out, &nal), -1);
}

TEST(AmcCodecData, SpsPpsCutAtEveryOffset)
{
    const Bytes record = avcc({unit(20, 0x67), unit(9, 0x27)}, {unit(4, 0x68)});
    Bytes out;
    int nal = 0;
    for (size_t cut = 0; cut < record.size(); cut++) {
        const Bytes part(record.begin(), record.begin() + cut);
        EXPECT_EQ(sps_pps(part, part.size() + AMC_CSD_PADDING, &out, &nal), -1) << "cut at " << cut;
    }
}

TEST(AmcCodecData, HevcCases)
{
    const Bytes vps = unit(24, 0x40), sps = unit(40, 0x42), pps = unit(7, 0x44);
    const Bytes record = hvcc({{0x20, {vps}}, {0x21, {sps}}, {0x22, {pps}}});
    Bytes out;
    int nal = 0;
    ASSERT_EQ(hevc(record, record.size() + AMC_CSD_PADDING, &out, &nal), 0);
    EXPECT_EQ(out, start_code_form({vps, sps, pps}));
    EXPECT_EQ(nal, 4);

    // Already in start-code form: refused without a line.
    kxtest::LogCapture log;
    const Bytes annexb = start_code_form({vps, sps, pps});
    EXPECT_EQ(hevc(annexb, annexb.size() + AMC_CSD_PADDING, &out, &nal), -1);
    const Bytes annexb3 = {0, 0, 1, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    EXPECT_EQ(hevc(annexb3, 64, &out, &nal), -1);
    EXPECT_EQ(hevc(Bytes{1, 2, 3}, 64, &out, &nal), -1);
    EXPECT_EQ(log.lines().size(), 0u);

    // Too small an output; a count claiming more units than present.
    EXPECT_EQ(hevc(record, out.size() - 1, &out, &nal), -1);
    EXPECT_GE(log.count("DAReru", "Output buffer too small"), 1u);
    Bytes more = record;
    more[23 + 2] = 2;  // the VPS array claims two units
    EXPECT_EQ(hevc(more, more.size() + AMC_CSD_PADDING, &out, &nal), -1);
    Bytes arrays = record;
    arrays[22] = 4;
    EXPECT_EQ(hevc(arrays, arrays.size() + AMC_CSD_PADDING, &out, &nal), -1);
}

TEST(AmcCodecData, HevcCutAtEveryOffset)
{
    const Bytes record = hvcc({{0x20, {unit(24, 0x40)}}, {0x21, {unit(40, 0x42), unit(3, 9)}}, {0x22, {unit(7, 0x44)}}});
    Bytes out;
    int nal = 0;
    // A cut right after a whole array reads as a record with fewer arrays
    // only when the count says so: every cut here leaves the count at 3.
    for (size_t cut = 4; cut < record.size(); cut++) {
        const Bytes part(record.begin(), record.begin() + cut);
        EXPECT_EQ(hevc(part, part.size() + AMC_CSD_PADDING, &out, &nal), -1) << "cut at " << cut;
    }
}

Bytes esds(size_t L, int64_t bit_rate)
{
    const Bytes extra = unit(L, 0x10);
    std::vector<uint8_t> *buf = new std::vector<uint8_t>(L + AMC_ESDS_OVERHEAD);
    const int n = amc_write_mpeg4_esds(buf->data(), extra.data(), L, bit_rate);
    Bytes r;
    if (n > 0)
        r.assign(buf->begin(), buf->begin() + n);
    delete buf;
    return r;
}

Bytes expandable(uint32_t n)
{
    return {uint8_t(0x80 | ((n >> 21) & 0x7f)), uint8_t(0x80 | ((n >> 14) & 0x7f)), uint8_t(0x80 | ((n >> 7) & 0x7f)),
            uint8_t(n & 0x7f)};
}

TEST(AmcCodecData, Mpeg4EsDescriptor)
{
    for (size_t L : {0, 18, 95, 96, 200}) {
        SCOPED_TRACE(L);
        const int64_t rate = 0x1234567890ll;  // only the low 32 bits are written
        const Bytes got = esds(L, rate);
        Bytes want = {0x03};
        append(want, expandable(uint32_t(L + 32)));
        append(want, {0x00, 0x01, 0x00, 0x04});
        append(want, expandable(uint32_t(L + 24)));
        append(want, {0x20, 0x11, 0, 0, 0, 0x34, 0x56, 0x78, 0x90, 0x34, 0x56, 0x78, 0x90, 0x05});
        append(want, expandable(uint32_t(L)));
        append(want, unit(L, 0x10));
        append(want, {0x06, 0x80, 0x80, 0x80, 0x01, 0x02});
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size(), L + AMC_ESDS_OVERHEAD);
    }
    // Up to 127 the sizes read as the old one-byte form after 80 80 80.
    const Bytes small = esds(18, 0);
    EXPECT_EQ(Bytes(small.begin(), small.begin() + 5), (Bytes{0x03, 0x80, 0x80, 0x80, 18 + 32}));
    const Bytes big = esds(200, 0);
    EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0x03, 0x80, 0x80, 0x81, 232 - 128}));
}

TEST(AmcCodecData, StartCodesInPlace)
{
    struct Case {
        const char *what;
        int prefix;
        Bytes in, out;
        int units;
    };
    const std::vector<Case> cases = {
        {"two units, 4 bytes", 4, {0, 0, 0, 2, 9, 9, 0, 0, 0, 1, 7}, {0, 0, 0, 1, 9, 9, 0, 0, 0, 1, 7}, 2},
        {"two units, 3 bytes", 3, {0, 0, 2, 9, 9, 0, 0, 1, 7}, {0, 0, 1, 9, 9, 0, 0, 1, 7}, 2},
        {"a length beyond the data", 4, {0, 0, 0, 1, 9, 0, 0, 0, 9, 7}, {0, 0, 0, 1, 9, 0, 0, 0, 9, 7}, 1},
        {"top bit set", 4, {0x80, 0, 0, 1, 9}, {0x80, 0, 0, 1, 9}, 0},
        {"fewer bytes than the prefix left", 4, {0, 0, 0, 1, 9, 0, 0}, {0, 0, 0, 1, 9, 0, 0}, 1},
        {"prefix 2 is left alone", 2, {0, 1, 9}, {0, 1, 9}, 0},
        {"empty", 4, {}, {}, 0},
    };
    for (const Case &c : cases) {
        Bytes *data = new Bytes(c.in);  // exact size on the heap
        EXPECT_EQ(amc_convert_to_start_codes(data->data(), data->size(), c.prefix), c.units) << c.what;
        EXPECT_EQ(*data, c.out) << c.what;
        delete data;
    }
}

// The video stream's extradata and first packet after the named bitstream
// filter.
struct Converted {
    Bytes extradata;
    Bytes filtered;  // first packet in Annex B form, parameter sets in band
};

Converted read_first(const std::string &file, const char *filter)
{
    Converted c;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, kxtest::media(file).c_str(), nullptr, nullptr) < 0)
        return c;
    avformat_find_stream_info(ic, nullptr);
    const int v = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    AVBSFContext *bsf = nullptr;
    AVPacket *pkt = av_packet_alloc();
    if (v >= 0 && av_bsf_alloc(av_bsf_get_by_name(filter), &bsf) == 0) {
        AVCodecParameters *par = ic->streams[v]->codecpar;
        c.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        avcodec_parameters_copy(bsf->par_in, par);
        av_bsf_init(bsf);
        while (av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index == v && av_bsf_send_packet(bsf, pkt) == 0 && av_bsf_receive_packet(bsf, pkt) == 0) {
                c.filtered.assign(pkt->data, pkt->data + pkt->size);
                break;
            }
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_bsf_free(&bsf);
    avformat_close_input(&ic);
    return c;
}

// The NAL units of an Annex B stream whose type (by the extractor) is in
// types, each after a 4-byte start code.
Bytes parameter_sets(const Bytes &annexb, int (*type_of)(uint8_t), std::vector<int> types)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= annexb.size(); i++)
        if (annexb[i] == 0 && annexb[i + 1] == 0 && annexb[i + 2] == 1)
            starts.push_back(i + 3);
    Bytes r;
    for (size_t k = 0; k < starts.size(); k++) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : annexb.size();
        while (end > starts[k] && annexb[end - 1] == 0)
            end--;  // the zero of the next 4-byte start code
        if (std::find(types.begin(), types.end(), type_of(annexb[starts[k]])) == types.end())
            continue;
        append(r, {0, 0, 0, 1});
        r.insert(r.end(), annexb.begin() + starts[k], annexb.begin() + end);
    }
    return r;
}

TEST(AmcCodecData, H264CsdEqualsTheFilterParameterSets)
{
    const Converted c = read_first("amc_h264_baseline_2s.mp4", "h264_mp4toannexb");
    ASSERT_FALSE(c.extradata.empty());
    ASSERT_EQ(c.extradata[0], 1);
    Bytes csd;
    int nal = 0;
    ASSERT_GT(sps_pps(c.extradata, c.extradata.size() + AMC_CSD_PADDING, &csd, &nal), 0);
    EXPECT_EQ(nal, 4);
    EXPECT_EQ(csd, parameter_sets(c.filtered, [](uint8_t b) { return b & 0x1f; }, {7, 8}));
}

TEST(AmcCodecData, HevcCsdOfARealHvcC)
{
    const Converted c = read_first("amc_hevc_main_1s.mp4", "hevc_mp4toannexb");
    ASSERT_GE(c.extradata.size(), 23u);
    Bytes csd;
    int nal = 0;
    ASSERT_EQ(hevc(c.extradata, c.extradata.size() + AMC_CSD_PADDING, &csd, &nal), 0);
    EXPECT_EQ(nal, 4);
    // The record's arrays in its order: VPS, SPS, PPS, then the prefix SEI
    // the muxer kept from the encoder's headers; the parameter sets are the
    // filter's.
    const Bytes sets = parameter_sets(c.filtered, [](uint8_t b) { return (b >> 1) & 0x3f; }, {32, 33, 34});
    ASSERT_GE(csd.size(), sets.size());
    EXPECT_EQ(Bytes(csd.begin(), csd.begin() + sets.size()), sets);
    std::vector<int> types;
    for (size_t i = 0; i + 4 < csd.size(); i++)
        if (csd[i] == 0 && csd[i + 1] == 0 && csd[i + 2] == 0 && csd[i + 3] == 1)
            types.push_back((csd[i + 4] >> 1) & 0x3f);
    EXPECT_EQ(types, (std::vector<int>{32, 33, 34, 39}));
}

}  // namespace
