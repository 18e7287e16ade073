/*
 * Opens a media file, picks its best video stream and feeds that stream's packets to a decoder
 * until one frame comes out. Guards release the demuxer and decoder on every return.
 */
#include "frame_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace kxtest {

FramePtr decode_first_picture(const std::string &path)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> fmt_guard(
        fmt, [](AVFormatContext *f) { avformat_close_input(&f); });
    if (avformat_find_stream_info(fmt, nullptr) < 0)
        return nullptr;
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return nullptr;
    const AVCodec *codec = avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext *)> dec(
        avcodec_alloc_context3(codec), [](AVCodecContext *c) { avcodec_free_context(&c); });
    // The codec is tested only here because the context can be allocated without one; a stream
    // with no decoder ends at this return.
    if (!codec || !dec || avcodec_parameters_to_context(dec.get(), fmt->streams[index]->codecpar) < 0 ||
        avcodec_open2(dec.get(), codec, nullptr) < 0)
        return nullptr;
    FramePtr frame(av_frame_alloc());
    AVPacket *pkt = av_packet_alloc();
    // Tiny files: a few packets, then the drain.
    bool sent_eof = false;
    for (int guard = 0; guard < 64; guard++) {
        const int r = avcodec_receive_frame(dec.get(), frame.get());
        if (r == 0)
            break;
        // EAGAIN asks for more input. After the drain has begun there is none to give, so any
        // error then means no picture.
        if (r != AVERROR(EAGAIN) || sent_eof) {
            frame.reset();
            break;
        }
        if (av_read_frame(fmt, pkt) < 0) {
            // A null packet starts the drain, which releases frames the decoder holds back for
            // reordering.
            avcodec_send_packet(dec.get(), nullptr);
            sent_eof = true;
            continue;
        }
        if (pkt->stream_index == index)
            avcodec_send_packet(dec.get(), pkt);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return frame;
}

}  // namespace kxtest
