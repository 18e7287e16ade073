/*
 * What the renderer, its per-format members and the EGL holder share inside
 * libkxsdl: the log and the texture steps every member takes.
 */
#ifndef KX_PLATFORM_GLES2_INTERNAL_H
#define KX_PLATFORM_GLES2_INTERNAL_H

#include <android/log.h>

#include "platform/gles2/zuq_gles2.h"

namespace zuq_gles2 {

// Whether the calling thread is inside a QuietLog that holds its lines back.
bool log_quiet();

// Holds back the renderer's and the EGL holder's lines on this thread while
// it lives (when quiet is true). The holder opens one around a display that
// follows a failed one, so a failure that repeats at frame rate is told once
// per streak. Scopes nest; each puts back what it found.
class QuietLog {
public:
    explicit QuietLog(bool quiet);
    ~QuietLog();
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;

private:
    bool previous_;
};

}  // namespace zuq_gles2

// libkxsdl's own tag.
#define ZUQ_GLES2_LOG_TAG "XNB"
#define ZUQ_GLES2_LOG(prio, ...)                                          \
    do {                                                                  \
        if (!zuq_gles2::log_quiet())                                      \
            __android_log_print(prio, ZUQ_GLES2_LOG_TAG, __VA_ARGS__);    \
    } while (0)
#define ZUQ_GLES2_LOGD(...) ZUQ_GLES2_LOG(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define ZUQ_GLES2_LOGE(...) ZUQ_GLES2_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)

namespace zuq_gles2 {

// Tightly packed uploads (every plane's lines are its pitch apart) and
// the renderer's program selected: the start of every member's use.
void select_program(GLuint program);

// Binds texture to texture unit `unit`, with linear filtering and edges
// clamped, and points sampler (when found) at that unit.
void bind_plane_texture(GLuint unit, GLuint texture, GLint sampler);

// Reads and logs pending GL errors after op (at most
// ZUQ_GLES2_MAX_ERROR_READS); true when there was none.
bool check_error(const char *op);

// One whole-image upload of a plane into texture, bound on unit `unit`
// (level 0, no border, the same internal format as format). False when GL
// refused it (the texture then holds no picture of this overlay).
bool upload_plane(GLuint unit, GLuint texture, GLenum format, GLenum type, GLsizei width, GLsizei height,
                  const void *pixels);

// The link log of a program, for the log only.
void log_program_info(GLuint program);

// Whether planes 0 .. count - 1 of the overlay all have pixels. The
// framework-frame overlay has none before its first fill.
bool overlay_has_pixels(const SDL_VoutOverlay *overlay, int count);

}  // namespace zuq_gles2

#endif
