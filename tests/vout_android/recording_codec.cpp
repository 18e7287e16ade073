/*
 * Stands in for a codec by filling the slots of an SDL_AMediaCodec with functions that get back to
 * their record through its opaque pointer. Each buffer release is noted under a lock, even when
 * the answer is a failure, and the destroy slot deletes the record itself.
 */
#include "recording_codec.h"

#include <stddef.h>

namespace kxvout {

RecordingCodec::RecordingCodec(int serial, std::atomic<bool> *destroyed) : destroyed_(destroyed)
{
    static const SDL_ObjectKind kind = {"RecordingCodec"};
    codec_.kind = &kind;
    codec_.ref_count = 1;
    codec_.object_serial = serial;
    codec_.opaque = reinterpret_cast<SDL_AMediaCodec_Opaque *>(this);
    codec_.destroy = destroy;
    codec_.releaseOutputBuffer = release_output_buffer;
}

RecordingCodec *RecordingCodec::of(SDL_AMediaCodec *codec)
{
    return reinterpret_cast<RecordingCodec *>(codec->opaque);
}

std::vector<RecordingCodec::Release> RecordingCodec::releases()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
}

int RecordingCodec::destroy(SDL_AMediaCodec *codec)
{
    RecordingCodec *self = of(codec);
    // Copied out because self is gone after the delete.
    std::atomic<bool> *destroyed = self->destroyed_;
    delete self;
    if (destroyed)
        *destroyed = true;
    return 0;
}

int RecordingCodec::release_output_buffer(SDL_AMediaCodec *codec, size_t index, bool render)
{
    RecordingCodec *self = of(codec);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->releases_.push_back({index, render});
    return self->release_result_;
}

}  // namespace kxvout
