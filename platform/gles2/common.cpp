// Shader loading, the projection, GL error draining and the texture steps
// the per-format members share.

#include <string.h>

#include <vector>

#include "platform/gles2/internal.h"

namespace zuq_gles2 {

namespace {
// This thread's QuietLog state; false outside any scope.
thread_local bool t_log_quiet = false;
}  // namespace

bool log_quiet()
{
    return t_log_quiet;
}

QuietLog::QuietLog(bool quiet) : previous_(t_log_quiet)
{
    t_log_quiet = previous_ || quiet;
}

QuietLog::~QuietLog()
{
    t_log_quiet = previous_;
}

bool check_error(const char *op)
{
    // A lost context answers GL_CONTEXT_LOST (or keeps an error set) on every
    // read, so the loop is bounded; real errors come one or two at a time.
    bool clean = true;
    for (int i = 0; i < ZUQ_GLES2_MAX_ERROR_READS; i++) {
        const GLenum error = glGetError();
        if (error == GL_NO_ERROR)
            return clean;
        clean = false;
        ZUQ_GLES2_LOGE("%s: after %s() glError (0x%x)", "ZUQ_GLES2_checkError", op ? op : "", error);
    }
    return clean;
}

}  // namespace zuq_gles2

extern "C" void ZUQ_GLES2_checkError(const char *op)
{
    zuq_gles2::check_error(op);
}

extern "C" void ZUQ_GLES2_printString(const char *label, GLenum name)
{
    const GLubyte *value = glGetString(name);
    ZUQ_GLES2_LOGD("%s: %s = %s", __func__, label ? label : "", value ? (const char *)value : "(null)");
}

namespace {

// The info log of a shader or program, for the log only.
void log_info(GLuint object, bool is_program, const char *what)
{
    GLint length = 0;
    if (is_program)
        glGetProgramiv(object, GL_INFO_LOG_LENGTH, &length);
    else
        glGetShaderiv(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) {
        ZUQ_GLES2_LOGE("%s: %s failed (no info log)", __func__, what);
        return;
    }
    std::vector<char> text((size_t)length + 1, '\0');
    if (is_program)
        glGetProgramInfoLog(object, length, nullptr, text.data());
    else
        glGetShaderInfoLog(object, length, nullptr, text.data());
    ZUQ_GLES2_LOGE("%s: %s failed: %s", __func__, what, text.data());
}

}  // namespace

namespace zuq_gles2 {

void log_program_info(GLuint program)
{
    log_info(program, true, "link");
}

}  // namespace zuq_gles2

extern "C" GLuint ZUQ_GLES2_loadShader(GLenum shader_type, const char *shader_source)
{
    if (!shader_source)
        return 0;
    GLuint shader = glCreateShader(shader_type);
    ZUQ_GLES2_checkError("glCreateShader");
    if (!shader)
        return 0;
    glShaderSource(shader, 1, &shader_source, nullptr);
    ZUQ_GLES2_checkError("glShaderSource");
    glCompileShader(shader);
    ZUQ_GLES2_checkError("glCompileShader");
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    ZUQ_GLES2_checkError("glGetShaderiv");
    if (!compiled) {
        log_info(shader, false, "compile");
        glDeleteShader(shader);
        ZUQ_GLES2_checkError("glDeleteShader");
        return 0;
    }
    return shader;
}

extern "C" void ZUQ_GLES2_loadOrtho(GLfloat m[16], GLfloat left, GLfloat right, GLfloat bottom, GLfloat top,
                                    GLfloat near_z, GLfloat far_z)
{
    memset(m, 0, 16 * sizeof(GLfloat));
    m[0] = 2.0f / (right - left);
    m[5] = 2.0f / (top - bottom);
    m[10] = -2.0f / (far_z - near_z);
    m[12] = (right + left) / (left - right);
    m[13] = (top + bottom) / (bottom - top);
    m[14] = (far_z + near_z) / (near_z - far_z);
    m[15] = 1.0f;
}

namespace zuq_gles2 {

void select_program(GLuint program)
{
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    ZUQ_GLES2_checkError("glPixelStorei");
    glUseProgram(program);
    ZUQ_GLES2_checkError("glUseProgram");
}

void bind_plane_texture(GLuint unit, GLuint texture, GLint sampler)
{
    glActiveTexture(GL_TEXTURE0 + unit);
    ZUQ_GLES2_checkError("glActiveTexture");
    glBindTexture(GL_TEXTURE_2D, texture);
    ZUQ_GLES2_checkError("glBindTexture");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    ZUQ_GLES2_checkError("glTexParameteri");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    ZUQ_GLES2_checkError("glTexParameteri");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    ZUQ_GLES2_checkError("glTexParameteri");
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    ZUQ_GLES2_checkError("glTexParameteri");
    if (sampler >= 0) {
        glUniform1i(sampler, (GLint)unit);
        ZUQ_GLES2_checkError("glUniform1i");
    }
}

bool upload_plane(GLuint unit, GLuint texture, GLenum format, GLenum type, GLsizei width, GLsizei height,
                  const void *pixels)
{
    // Binding changes the active unit's texture: bind on the plane's own
    // unit, so every unit keeps its plane's texture whatever the order.
    glActiveTexture(GL_TEXTURE0 + unit);
    ZUQ_GLES2_checkError("glActiveTexture");
    glBindTexture(GL_TEXTURE_2D, texture);
    ZUQ_GLES2_checkError("glBindTexture");
    // The calls before have drained every error, so one now is the
    // upload's own: a plane wider than GL_MAX_TEXTURE_SIZE, or no memory.
    glTexImage2D(GL_TEXTURE_2D, 0, (GLint)format, width, height, 0, format, type, pixels);
    return check_error("glTexImage2D");
}

bool overlay_has_pixels(const SDL_VoutOverlay *overlay, int count)
{
    if (!overlay || !overlay->pixels || !overlay->pitches || overlay->planes < count)
        return false;
    for (int i = 0; i < count; i++) {
        if (!overlay->pixels[i])
            return false;
    }
    return true;
}

}  // namespace zuq_gles2
