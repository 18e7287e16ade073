// Helpers of the decoder tests: a player with a session that no read thread
// fills (the test plays the read thread), the packets of one stream of a
// generated file, a decoder opened on it, and the messages posted.
#pragma once

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
}

#include <memory>
#include <string>
#include <vector>

#include "engine/ff_player.h"
#include "engine/ff_session.h"

namespace kxdec {

struct Msg {
    int what;
    int param1;
    int param2;
};

struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct FrameFree {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// The packets of the first stream of one media type in a generated file,
// opened with the framework; the container stays open for its streams.
class MediaPackets {
public:
    MediaPackets(const std::string &file, AVMediaType type);
    ~MediaPackets();
    MediaPackets(const MediaPackets &) = delete;
    MediaPackets &operator=(const MediaPackets &) = delete;

    AVFormatContext *ic() const { return ic_; }
    AVStream *stream() const { return st_; }
    // The next count packets of the stream (fewer at the end) from the
    // current read position.
    std::vector<PacketPtr> read(int count);
    // Moves the read position to the keyframe at or before seconds.
    void seek(double seconds);
    // A decoder context for the stream, opened; NULL when that fails.
    AVCodecContext *open_codec() const;

private:
    AVFormatContext *ic_ = nullptr;
    AVStream *st_ = nullptr;
};

// A player (option defaults, message queue started) holding a session made
// by the engine, with its three packet queues started (serial 1, which the
// decoders' packet serials follow) and no thread running. Streams are only marked: set_streams gives the session
// stream indexes and stream records of a private container, so that the
// master clock and the accurate seek see them.
class FakePlayer {
public:
    FakePlayer();
    ~FakePlayer();
    FakePlayer(const FakePlayer &) = delete;
    FakePlayer &operator=(const FakePlayer &) = delete;

    FFPlayer *ffp() const { return ffp_; }
    PlaybackSession *is() const { return ffp_->is; }
    void set_streams(bool audio, bool video);
    // What the read thread does after a seek to target_us with accurate
    // seek on: the target, then under accurate_seek_mutex the flags of the
    // open streams (the drop counts and start time cleared), both conditions
    // signalled.
    void accurate_seek(int64_t target_us);
    // Every message posted so far (taken out of the queue).
    std::vector<Msg> take_messages();

private:
    FFPlayer *ffp_ = nullptr;
    AVFormatContext *streams_ = nullptr;
};

// Messages with code what.
std::vector<Msg> only(const std::vector<Msg> &msgs, int what);

}  // namespace kxdec
