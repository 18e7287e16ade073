// Helpers of the audio path tests: a player with a session whose audio
// stream is "open" for a fake output, frames pushed into its sample ring by a
// feeder thread (generated or decoded from a media file), and measures of
// captured 16-bit PCM.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/channel_layout.h"
#include "libavutil/frame.h"
#include "libavutil/samplefmt.h"
}

#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "platform/sdl_aout.h"

namespace audiotest {

// What the fake output was asked, and the latency it reports.
struct FakeOutput {
    std::atomic<int> flushes{0};
    std::atomic<int> rate_calls{0};
    std::atomic<float> rate{1.0f};
    std::atomic<int> volume_calls{0};
    std::atomic<double> latency{0.0};
};

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// One frame with the time and serial it is queued with.
struct TimedFrame {
    FramePtr frame;
    double pts = 0;   // seconds
    int serial = 1;
};

// A sine of freq Hz at amplitude (of full scale), starting at sample index
// first, in fmt (S16 interleaved or FLTP) with channel_mask's channels;
// channels outside only_mask (when non-zero) are silent.
FramePtr sine_frame(AVSampleFormat fmt, int rate, uint64_t channel_mask, int nb_samples, double freq,
                    double amplitude, int64_t first, uint64_t only_mask = 0);
// nb frames of sine_frame one after another from sample 0, with their pts.
std::vector<TimedFrame> sine_frames(AVSampleFormat fmt, int rate, uint64_t channel_mask, int frame_samples, int nb,
                                    double freq, double amplitude, int serial = 1, double pts0 = 0);
// Every audio frame of the first audio stream of a media file, decoded, with
// pts in seconds (NaN without one).
std::vector<TimedFrame> decode_file(const std::string &path);

// A player whose session has an open audio stream on a fake output: target
// rate and channels as given (16-bit), source params the same, audio packets
// started (serial 1) and the decoder at that serial, full volume, audio
// master, the message queue started. The destructor stops the feeder and
// frees everything.
class AudioSession {
public:
    AudioSession(int rate = 48000, int channels = 2);
    ~AudioSession();
    AudioSession(const AudioSession &) = delete;
    AudioSession &operator=(const AudioSession &) = delete;

    FFPlayer *ffp() const { return ffp_; }
    PlaybackSession *is() const { return ffp_->is; }
    FakeOutput &output() { return *output_; }
    // A stream record for audio_st / video_st, which only tell that a
    // stream is open.
    AVStream *stream_record() { return &stream_record_; }

    // Hands the frames to a feeder thread that pushes them into
    // sample_frames in order after those of earlier calls, waiting while the
    // ring is full; it ends when audio_packets is aborted.
    void feed(std::vector<TimedFrame> frames);
    // Waits (bounded) until the feeder has pushed everything handed to it.
    bool wait_fed(int timeout_ms = 10000);
    // Calls the fill callback with chunk bytes at a time until total bytes
    // have been written; the bytes written.
    std::vector<uint8_t> pull(size_t total, int chunk);
    // A seek as the read thread makes it: a flush packet into audio_packets
    // (serial + 1); the decoder follows at once when decoder_follows.
    int seek(bool decoder_follows = true);
    // Messages with code what queued so far.
    int messages(int what);
    // Ends the feeder: audio_packets aborted, the ring woken, the thread
    // joined.
    void stop_feeder();

private:
    FFPlayer *ffp_ = nullptr;
    FakeOutput *output_ = nullptr;
    AVStream stream_record_{};
    std::thread feeder_;
    std::mutex feed_mutex_;
    std::condition_variable feed_cv_;
    std::deque<TimedFrame> pending_;  // guarded by feed_mutex_
    bool stopping_ = false;           // guarded by feed_mutex_
    std::atomic<int> in_flight_{0};   // handed over, not yet pushed
};

// Samples of channel ch of interleaved 16-bit PCM with channels channels.
std::vector<int16_t> channel_of(const std::vector<uint8_t> &pcm, int channels, int ch);
// Frequency estimate of s from the spacing of its rising zero crossings;
// gaps of silence in it do not count.
double zero_crossing_hz(const std::vector<int16_t> &s, int rate);
// Power of the freq Hz component of s (one DFT bin), relative to full scale.
double tone_power(const std::vector<int16_t> &s, int rate, double freq);
// Largest absolute sample.
int peak(const std::vector<int16_t> &s);
// Index of the first sample whose magnitude exceeds threshold (s.size()
// when none does).
size_t first_sounding(const std::vector<int16_t> &s, int threshold);
// The run of samples from the first to the last whose magnitude exceeds
// threshold (the sound in silence around it), as a count.
size_t sounding_samples(const std::vector<int16_t> &s, int threshold);

}  // namespace audiotest
