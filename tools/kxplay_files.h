/*
 * Files kxplay writes: the played audio as WAV, shown pictures as PNG.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "platform/sdl_audio.h"
#include "platform/sdl_vout.h"

namespace kxplay {

// Sample formats of the audio spec that kxplay reads.
constexpr int kAudioS16 = 0x8010;
constexpr int kAudioF32 = 0x8120;

// A WAV file of 16-bit or float PCM. The header is written with the first
// samples and its sizes fixed by close(). Not thread-safe: one writer.
class WavWriter {
public:
    ~WavWriter();
    // Creates the file; 0 or a negative errno.
    int open(const std::string &path);
    // Appends bytes of the given spec; the first call fixes the format. A
    // later spec that differs is refused (-EINVAL): one file, one format.
    int write(const SDL_AudioSpec &spec, const uint8_t *data, size_t size);
    // Fixes the header and closes; 0 or a negative errno. Idempotent.
    int close();
    int64_t data_bytes() const { return data_bytes_; }

private:
    int write_header();
    FILE *file_ = nullptr;
    bool have_format_ = false;
    int rate_ = 0, channels_ = 0, bits_ = 0, tag_ = 0;
    int64_t data_bytes_ = 0;
    int error_ = 0;
};

// A copy of one displayed picture in a framework pixel format.
struct PictureCopy {
    int width = 0;
    int height = 0;
    int format = -1;                      // AVPixelFormat
    std::vector<uint8_t> planes[4];
    int linesizes[4] = {0, 0, 0, 0};
    bool valid() const { return width > 0 && height > 0 && format >= 0; }
};

// The framework pixel format of an overlay: its fourcc for converted
// overlays, else frame_format (the decoded frame's, for referencing ones).
int overlay_pixel_format(const SDL_VoutOverlay *overlay, int frame_format);
// Copies the overlay's planes (caller holds its lock). Invalid on failure.
PictureCopy copy_overlay(const SDL_VoutOverlay *overlay, int frame_format);
// Mean of a sparse grid of the picture's first plane: luma for YUV, the
// green-ish byte for packed RGB. 0..255; -1 when it cannot tell.
int overlay_brightness(const SDL_VoutOverlay *overlay, int frame_format);

// Encodes picture as an RGB24 PNG through the framework's PNG encoder; 0 or
// a negative framework error. *why gets a short reason on failure.
int write_png(const std::string &path, const PictureCopy &picture, std::string *why);

}  // namespace kxplay
