/*
 * The headless pipeline: a platform without a screen or a sound card, for the
 * engine's tests and the command-line player.
 *
 * Its audio output runs a writer thread that pulls the fill callback at the
 * real-time pace of the obtained spec: a modelled device holds at most
 * device_buffer of sound and drains at the audio format's byte rate times the
 * playback rate while playing, so the engine sees real back-pressure and a
 * true latency (what the device still holds). It plays at the stereo volume
 * it is given; the PCM it plays can be captured. Its video output records
 * every displayed overlay: when, size, formats and, when asked, the pixels.
 *
 * Everything observed lands in a HeadlessRecord shared by pointer, so a test
 * can read it after the player (and with it the outputs) is gone.
 */
#pragma once

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/ff_pipeline.h"
#include "platform/sdl_aout.h"
#include "platform/sdl_object_kind.h"
#include "platform/sdl_vout.h"

namespace kxtest {

struct HeadlessOptions {
    // Sound the modelled device holds at most; also the latency once full.
    std::chrono::milliseconds device_buffer{100};
    // Keep every byte the fill callback hands over.
    bool capture_pcm = false;
    // Keep a copy of the pixels of every displayed overlay.
    bool capture_pixels = false;
    // Specs the output accepts; empty: any spec with a rate, channels and
    // samples. A refused open returns -1 and starts nothing.
    std::function<bool(const SDL_AudioSpec &)> accept;
    // The pipeline makes no audio output at all (open_audio_output NULL).
    bool no_audio_output = false;
    // Makes the pipeline's audio output in place of the headless one (a
    // platform output under test); the record then sees none of its sound.
    std::function<SDL_Aout *()> audio_output;
    // Keep a DisplayedPicture per display in the record (a long-running
    // player turns this off and counts through on_display instead).
    bool keep_pictures = true;
    // Overlays are the platform's framework-frame overlays in the overlay
    // format the engine asks for (converting when it is not the decoded
    // one), instead of plain references to the decoded frame.
    bool framework_overlay = false;
    // The stereo volume the audio output starts with, as a platform
    // pipeline gives its outputs the host's volume (0..1; 0 is silence).
    float left_volume = 1.0f;
    float right_volume = 1.0f;
    // Called by the writer thread after each fill with the bytes handed to
    // the device (at its volume), when the first of them will sound (after
    // what the device held before them has played out) and the speed it
    // plays them at (seconds of sound per second; the playback rate). May
    // be empty.
    std::function<void(const uint8_t *data, size_t size, std::chrono::steady_clock::time_point sounds_at,
                       double speed)>
        on_pcm;
};

// One overlay handed to the video output's display.
struct DisplayedPicture {
    std::chrono::steady_clock::time_point when;
    int width = 0;
    int height = 0;
    uint32_t fourcc = 0;      // overlay format: SDL_FCC_I420 for 8-bit 4:2:0, else 0
    int frame_format = -1;    // the decoded frame's framework pixel format
    std::vector<uint8_t> pixels;  // planes one after another, when captured
};

// Called on the refresh thread for every displayed overlay, inside the
// overlay's lock: the overlay's planes may be read until it returns.
using DisplayHook = std::function<void(const DisplayedPicture &picture, const SDL_VoutOverlay *overlay)>;

// What the outputs saw. Thread-safe; every accessor copies.
class HeadlessRecord {
public:
    // Audio.
    std::vector<uint8_t> pcm() const;  // as played: at the output's volume
    SDL_AudioSpec obtained_spec() const;
    int64_t callbacks() const;
    int opens() const;
    std::vector<int> pause_calls() const;  // the argument of every pause_audio
    int flushes() const;
    float playback_rate() const;  // the last rate the output was given
    // Video.
    std::vector<DisplayedPicture> pictures() const;
    size_t picture_count() const;

    // Writers, for the outputs.
    void add_pcm(const uint8_t *data, size_t size, bool keep);
    void set_obtained(const SDL_AudioSpec &spec);
    void add_pause(int pause_on);
    void add_flush();
    void set_rate(float rate);
    void add_picture(DisplayedPicture picture);

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> pcm_;
    SDL_AudioSpec obtained_{};
    int64_t callbacks_ = 0;
    int opens_ = 0;
    std::vector<int> pauses_;
    int flushes_ = 0;
    float rate_ = 1.0f;
    std::vector<DisplayedPicture> pictures_;
};

extern const SDL_ObjectKind headless_pipeline_kind;
extern const SDL_ObjectKind headless_aout_kind;
extern const SDL_ObjectKind headless_vout_kind;

// An audio output recording into record. Free it with SDL_AoutFree.
SDL_Aout *headless_aout_create(std::shared_ptr<HeadlessRecord> record, const HeadlessOptions &options);
// The audio device's own account of time, taken in one step: sound heard
// (drained) since open in seconds of the stream's samples, the wall-clock
// time that sound took to play (heard_s / rate at a steady rate), time it
// played with nothing queued (starved: the writer came late), the latency it
// reports now (seconds of sound, as heard_s) and the speed it plays at. When
// paused, it first waits for a fill in progress, so the figures stand still
// afterwards.
struct HeadlessAoutClock {
    double heard_s = 0;
    double sounding_s = 0;
    double starved_s = 0;
    double latency_s = 0;
    double rate = 1;
};
HeadlessAoutClock headless_aout_clock(SDL_Aout *aout);
// A video output recording into record. Free it with SDL_VoutFree.
// on_display, when given, sees every displayed overlay.
SDL_Vout *headless_vout_create(std::shared_ptr<HeadlessRecord> record, const HeadlessOptions &options,
                               DisplayHook on_display = {});
// A pipeline whose open_audio_output makes a headless audio output and whose
// open_video_decoder makes the software video node. Free it with
// ffpipeline_free (ffp_destroy does).
FFPipeline *headless_pipeline_create(FFPlayer *ffp, std::shared_ptr<HeadlessRecord> record,
                                     const HeadlessOptions &options);

// Called on the read thread inside every flush of a video node that the
// headless pipeline made (after a seek), with the node; empty: none.
// Process-wide; a test that sets it clears it again.
using VideoNodeFlushHook = std::function<void(FFPipenode *node)>;
void set_video_node_flush_hook(VideoNodeFlushHook hook);

}  // namespace kxtest
