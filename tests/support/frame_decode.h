/*
 * The first picture of a media file, decoded by the framework: for tests
 * that need real decoded frames (overlays, rendering).
 */
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

namespace kxtest {

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// The first video frame of the file at path (a few packets, then the
// drain); NULL when the file cannot be opened or decoded.
FramePtr decode_first_picture(const std::string &path);

}  // namespace kxtest
