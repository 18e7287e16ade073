/*
 * Records what a headless player puts out: PCM goes to a WAV file, pictures go to memory copies,
 * brightness readings and PNG files. The WAV writer takes its format from the first write, puts a
 * header ahead of the samples and rewrites that header on close, once the length is known. For
 * pictures, the overlay's fourcc is first mapped to an FFmpeg pixel format, which both the copy
 * and the brightness reading depend on. The copy owns its planes, so the PNG step works from it
 * without the overlay.
 */
#include "kxplay_files.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <memory>

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavutil/error.h"
#include "libavutil/frame.h"
#include "libavutil/imgutils.h"
#include "libavutil/pixdesc.h"
#include "libswscale/swscale.h"
}

#include "platform/sdl_fourcc.h"

namespace kxplay {

namespace {

constexpr int kWavTagPcm = 1;
constexpr int kWavTagFloat = 3;
constexpr size_t kWavHeaderBytes = 44;

// Stores the low bytes of v, least significant first, whatever the host's byte order: 48000
// (0xBB80) in 4 bytes becomes 80 BB 00 00.
void put_le(uint8_t *p, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// FFmpeg's free calls take the address of a pointer and null it. Here that is only the by-value
// parameter, which is enough because unique_ptr drops its own copy.
struct CodecCtxFree {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext *s) const { sws_freeContext(s); }
};

}  // namespace

// The result of close() is lost here, so a caller that must know whether the file was completed
// has to call close() itself.
WavWriter::~WavWriter()
{
    close();
}

// Finishes any file still open, then starts afresh. No header is written yet, because the format
// is unknown until the first write(). Returns 0 or a negative errno.
int WavWriter::open(const std::string &path)
{
    close();
    file_ = fopen(path.c_str(), "wb");
    if (!file_)
        return -errno;
    have_format_ = false;
    data_bytes_ = 0;
    error_ = 0;
    return 0;
}

// Runs twice in a normal recording: at the first write, to reserve the 44 bytes with a length of
// 0, and at close, with the real length. The final seek to the end makes the samples follow the
// header.
int WavWriter::write_header()
{
    uint8_t h[kWavHeaderBytes];
    // The size fields are 32 bits wide and the RIFF size is data + 36, so data is capped at
    // 4294967259 to keep that sum from wrapping.
    const int64_t data = std::min<int64_t>(data_bytes_, 0xffffffffLL - 36);
    memcpy(h, "RIFF", 4);
    put_le(h + 4, static_cast<uint32_t>(36 + data), 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, tag_, 2);
    put_le(h + 22, channels_, 2);
    put_le(h + 24, rate_, 4);
    // Bytes per second, then bytes per sample frame: 48000 Hz, 2 channels, 16 bits give 192000 and
    // 4.
    put_le(h + 28, rate_ * channels_ * bits_ / 8, 4);
    put_le(h + 32, channels_ * bits_ / 8, 2);
    put_le(h + 34, bits_, 2);
    memcpy(h + 36, "data", 4);
    put_le(h + 40, static_cast<uint32_t>(data), 4);
    if (fseek(file_, 0, SEEK_SET) != 0 || fwrite(h, 1, sizeof(h), file_) != sizeof(h))
        return -EIO;
    return fseek(file_, 0, SEEK_END) == 0 ? 0 : -EIO;
}

// Appends samples in the format fixed by the first call. An unsupported format or a failed write
// is kept in error_ and returned by every later call until the next open().
int WavWriter::write(const SDL_AudioSpec &spec, const uint8_t *data, size_t size)
{
    if (!file_)
        return -EBADF;
    if (error_)
        return error_;
    const int tag = spec.format == kAudioF32 ? kWavTagFloat : spec.format == kAudioS16 ? kWavTagPcm : 0;
    // SDL audio formats hold the bits per sample in their low byte.
    const int bits = spec.format & 0xff;
    if (!tag || spec.freq <= 0 || spec.channels <= 0)
        return error_ = -EINVAL;
    if (!have_format_) {
        rate_ = spec.freq;
        channels_ = spec.channels;
        bits_ = bits;
        tag_ = tag;
        have_format_ = true;
        if (int ret = write_header())
            return error_ = ret;
    } else if (rate_ != spec.freq || channels_ != spec.channels || bits_ != bits || tag_ != tag) {
        // A change of format refuses this block only: error_ stays clear, so blocks in the first
        // format are still accepted.
        return -EINVAL;
    }
    if (size && fwrite(data, 1, size, file_) != size)
        return error_ = -EIO;
    data_bytes_ += static_cast<int64_t>(size);
    return 0;
}

// Returns the first error met, whether from an earlier write, the header or fclose. Calling it
// again, or without an open file, gives 0.
int WavWriter::close()
{
    if (!file_)
        return 0;
    int ret = error_;
    // A file that never saw a sample still gets a valid, empty header.
    if (!have_format_) {
        rate_ = 48000;
        channels_ = 2;
        bits_ = 16;
        tag_ = kWavTagPcm;
        have_format_ = true;
    }
    if (!ret)
        ret = write_header();
    // fclose stands first in the condition so that it runs even when ret already holds an error.
    if (fclose(file_) != 0 && !ret)
        ret = -EIO;
    file_ = nullptr;
    return ret;
}

// Gives the layout of the overlay's pixels, or -1 without an overlay. For a fourcc not listed here
// the answer is frame_format, so the caller must pass the format of the frame shown.
int overlay_pixel_format(const SDL_VoutOverlay *overlay, int frame_format)
{
    if (!overlay)
        return -1;
    switch (overlay->format) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12: return AV_PIX_FMT_YUV420P;
    case SDL_FCC_I4AL: return AV_PIX_FMT_YUV444P10LE;
    case SDL_FCC_RV16: return AV_PIX_FMT_RGB565LE;
    case SDL_FCC_RV24: return AV_PIX_FMT_RGB24;
    case SDL_FCC_RV32: return AV_PIX_FMT_RGB0;
    default: return frame_format;
    }
}

// Returns an empty PictureCopy if anything needed is absent. Rows are copied with their full
// pitch, padding included, so linesizes must be used to step through them.
PictureCopy copy_overlay(const SDL_VoutOverlay *overlay, int frame_format)
{
    PictureCopy out;
    const int format = overlay_pixel_format(overlay, frame_format);
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    if (!overlay || !desc || overlay->w <= 0 || overlay->h <= 0 || !overlay->pixels || !overlay->pitches)
        return out;
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(format));
    if (planes <= 0 || planes > 4 || planes > overlay->planes)
        return out;
    // YV12 holds V before U; the copy is plain 4:2:0 in Y, U, V order.
    const bool swap_uv = overlay->format == SDL_FCC_YV12;
    for (int i = 0; i < planes; i++) {
        // 3 - i exchanges planes 1 and 2 and leaves Y alone.
        const int src = swap_uv && i > 0 ? 3 - i : i;
        // Chroma rows round up, so an odd height keeps its last line: 1081 luma rows in 4:2:0 have
        // 541 chroma rows. RGB planes are never subsampled.
        const int rows = i > 0 && !(desc->flags & AV_PIX_FMT_FLAG_RGB)
                             ? AV_CEIL_RSHIFT(overlay->h, desc->log2_chroma_h)
                             : overlay->h;
        // Returns a new object rather than out, which may already hold some planes.
        if (!overlay->pixels[src] || !overlay->pitches[src])
            return PictureCopy();
        out.linesizes[i] = overlay->pitches[src];
        out.planes[i].assign(overlay->pixels[src],
                             overlay->pixels[src] + static_cast<size_t>(out.linesizes[i]) * rows);
    }
    out.width = overlay->w;
    out.height = overlay->h;
    out.format = format;
    return out;
}

// Averages a 16 by 16 grid of samples from plane 0, giving 0 to 255, or -1 for no picture or a
// format not handled. YUV formats are read as luma, RGB ones by their green byte alone.
int overlay_brightness(const SDL_VoutOverlay *overlay, int frame_format)
{
    const int format = overlay_pixel_format(overlay, frame_format);
    if (!overlay || !overlay->pixels || !overlay->pixels[0] || !overlay->pitches || overlay->w <= 0 ||
        overlay->h <= 0)
        return -1;
    int step = 1;  // bytes per pixel in plane 0, and the byte to sample
    int offset = 0;
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_NV12:
        break;
    case AV_PIX_FMT_RGB0:
    case AV_PIX_FMT_RGBA:
    case AV_PIX_FMT_BGRA:
        step = 4;
        offset = 1;
        break;
    case AV_PIX_FMT_RGB24:
        step = 3;
        offset = 1;
        break;
    default:
        return -1;
    }
    constexpr int kGrid = 16;
    int64_t sum = 0;
    int n = 0;
    for (int gy = 0; gy < kGrid; gy++) {
        // Dividing by kGrid - 1 puts the first sample on row 0 and the last exactly on row h - 1,
        // never past it. With h = 1080, gy = 1 gives row 71 and gy = 15 row 1079.
        const int y = (overlay->h - 1) * gy / (kGrid - 1);
        const uint8_t *row = overlay->pixels[0] + static_cast<size_t>(overlay->pitches[0]) * y;
        for (int gx = 0; gx < kGrid; gx++) {
            const int x = (overlay->w - 1) * gx / (kGrid - 1);
            sum += row[x * step + offset];
            n++;
        }
    }
    return static_cast<int>(sum / n);
}

// Converts the copy to RGB24, encodes it in memory and only then opens the file, so a failure
// before that leaves an existing file untouched. On failure *why gets a short reason, so why must
// not be null; on success it is not changed.
int write_png(const std::string &path, const PictureCopy &picture, std::string *why)
{
    auto fail = [why](const char *text, int ret) {
        *why = text;
        return ret;
    };
    if (!picture.valid())
        return fail("no picture", AVERROR(EINVAL));
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec)
        return fail("the framework has no PNG encoder", AVERROR_ENCODER_NOT_FOUND);
    std::unique_ptr<AVCodecContext, CodecCtxFree> enc(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameFree> rgb(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!enc || !rgb || !pkt)
        return fail("out of memory", AVERROR(ENOMEM));
    enc->width = picture.width;
    enc->height = picture.height;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    // A single picture has no timing, but the encoder needs a valid time base to open.
    enc->time_base = AVRational{1, 25};
    int ret = avcodec_open2(enc.get(), codec, nullptr);
    if (ret < 0)
        return fail("the PNG encoder did not open", ret);

    rgb->width = picture.width;
    rgb->height = picture.height;
    rgb->format = AV_PIX_FMT_RGB24;
    if ((ret = av_frame_get_buffer(rgb.get(), 0)) < 0)
        return fail("out of memory", ret);
    std::unique_ptr<SwsContext, SwsFree> sws(
        sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format), picture.width,
                       picture.height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws)
        return fail("no conversion from the picture's pixel format", AVERROR(EINVAL));
    const uint8_t *src[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; i < 4; i++)
        src[i] = picture.planes[i].empty() ? nullptr : picture.planes[i].data();
    sws_scale(sws.get(), src, picture.linesizes, 0, picture.height, rgb->data, rgb->linesize);

    // The null frame ends the stream, so the encoder hands over the packet below instead of asking
    // for more input.
    if ((ret = avcodec_send_frame(enc.get(), rgb.get())) < 0 || (ret = avcodec_send_frame(enc.get(), nullptr)) < 0)
        return fail("the PNG encoder refused the picture", ret);
    if ((ret = avcodec_receive_packet(enc.get(), pkt.get())) < 0)
        return fail("the PNG encoder gave nothing", ret);
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return fail(strerror(errno), AVERROR(errno));
    const bool ok = fwrite(pkt->data, 1, pkt->size, f) == static_cast<size_t>(pkt->size);
    // fclose is tested as well because buffered data may reach the disk only then, and it comes
    // first so the file is closed even after a short write.
    if (fclose(f) != 0 || !ok)
        return fail("write failed", AVERROR(EIO));
    return 0;
}

}  // namespace kxplay
