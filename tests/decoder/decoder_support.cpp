/*
 * Opens one stream of a media file for packet reading and decoding, and builds a player whose
 * session a test feeds by hand. The MediaPackets methods share one container and one read
 * position, so a seek decides where the next read starts. FakePlayer starts the message queue,
 * creates the session, starts its packet queues and only then copies their serials to the
 * decoders. Messages collect in the player's queue until a test takes them out.
 */
#include "decoder_support.h"

#include "engine/ff_decoder.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_packet_queue.h"

namespace kxdec {

// Any failure leaves st_ null, which read, seek and open_codec check before they touch the
// container.
MediaPackets::MediaPackets(const std::string &file, AVMediaType type)
{
    if (avformat_open_input(&ic_, file.c_str(), nullptr, nullptr) < 0)
        return;
    if (avformat_find_stream_info(ic_, nullptr) < 0)
        return;
    const int index = av_find_best_stream(ic_, type, -1, -1, nullptr, 0);
    if (index >= 0)
        st_ = ic_->streams[index];
}

MediaPackets::~MediaPackets()
{
    avformat_close_input(&ic_);
}

std::vector<PacketPtr> MediaPackets::read(int count)
{
    std::vector<PacketPtr> out;
    if (!st_)
        return out;
    // Bounded by the file: every turn reads one packet or ends.
    while (static_cast<int>(out.size()) < count) {
        PacketPtr pkt(av_packet_alloc());
        if (!pkt || av_read_frame(ic_, pkt.get()) < 0)
            break;
        // Packets of other streams are freed at the end of the turn and do not count towards
        // count.
        if (pkt->stream_index == st_->index)
            out.push_back(std::move(pkt));
    }
    return out;
}

void MediaPackets::seek(double seconds)
{
    // Seconds become ticks of the stream: with a time base of 1/12800, 4.0 s is 51200.
    if (st_)
        av_seek_frame(ic_, st_->index, static_cast<int64_t>(seconds / av_q2d(st_->time_base)), AVSEEK_FLAG_BACKWARD);
}

AVCodecContext *MediaPackets::open_codec() const
{
    if (!st_)
        return nullptr;
    const AVCodec *codec = avcodec_find_decoder(st_->codecpar->codec_id);
    AVCodecContext *avctx = avcodec_alloc_context3(codec);
    if (!avctx)
        return nullptr;
    // A context can be allocated without a codec, so a missing decoder is handled here, where the
    // context is freed too.
    if (avcodec_parameters_to_context(avctx, st_->codecpar) < 0 || !codec) {
        avcodec_free_context(&avctx);
        return nullptr;
    }
    avctx->pkt_timebase = st_->time_base;
    AVDictionary *opts = nullptr;
    // Frame threads hold pictures back: a flush must drop them too.
    av_dict_set(&opts, "threads", "auto", 0);
    const int ret = avcodec_open2(avctx, codec, &opts);
    av_dict_free(&opts);
    // Freeing also nulls avctx, so the return below gives null on failure.
    if (ret < 0)
        avcodec_free_context(&avctx);
    return avctx;
}

FakePlayer::FakePlayer()
{
    ffp_global_init();
    ffp_ = ffp_create();
    ffp_msg_queue_start(&ffp_->msg_queue);
    ffp_->is = ffp::session_create(3);
    PlaybackSession *is = ffp_->is;
    ffp_packet_queue_start(&is->audio_packets);
    ffp_packet_queue_start(&is->video_packets);
    ffp_packet_queue_start(&is->subtitle_packets);
    // The decoders have met the flush packet of the start.
    is->audio_decoder.packet_serial = is->audio_packets.serial.load();
    is->video_decoder.packet_serial = is->video_packets.serial.load();
    is->subtitle_decoder.packet_serial = is->subtitle_packets.serial.load();
    // Drops whatever the setup posted, so that a test sees only later messages.
    take_messages();
}

FakePlayer::~FakePlayer()
{
    PlaybackSession *is = ffp_->is;
    // Detached first, so that ffp_destroy does not meet a session already destroyed.
    ffp_->is = nullptr;
    ffp::session_destroy(is);
    ffp_destroy(ffp_);
    avformat_free_context(streams_);
}

void FakePlayer::set_streams(bool audio, bool video)
{
    PlaybackSession *is = ffp_->is;
    // Built once and reused: later calls only switch the marks, with video at index 0 and audio at
    // 1.
    if (!streams_) {
        streams_ = avformat_alloc_context();
        avformat_new_stream(streams_, nullptr);
        avformat_new_stream(streams_, nullptr);
        streams_->streams[0]->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        streams_->streams[1]->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    }
    is->video_stream = video ? 0 : -1;
    is->video_st = video ? streams_->streams[0] : nullptr;
    is->audio_stream = audio ? 1 : -1;
    is->audio_st = audio ? streams_->streams[1] : nullptr;
}

void FakePlayer::accurate_seek(int64_t target_us)
{
    PlaybackSession *is = ffp_->is;
    is->seek_pos = target_us;
    ffp::accurate_seek_arm(is);
}

std::vector<Msg> FakePlayer::take_messages()
{
    std::vector<Msg> out;
    PlayerMessage m{};
    while (ffp_msg_queue_get(&ffp_->msg_queue, &m, 0) > 0) {
        out.push_back({m.what, m.param1, m.param2});
        ffp_msg_release_obj(&m);
    }
    return out;
}

std::vector<Msg> only(const std::vector<Msg> &msgs, int what)
{
    std::vector<Msg> out;
    for (const Msg &m : msgs)
        if (m.what == what)
            out.push_back(m);
    return out;
}

}  // namespace kxdec
