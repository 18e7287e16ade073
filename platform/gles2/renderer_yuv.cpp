// The two YUV members: three luminance textures, one per plane, turned into
// RGB by the matrix the overlay is tagged with (BT.709 when untagged), for
// its range. yuv420p takes 8-bit 4:2:0 (I420, and YV12 with its chroma
// planes the other way round); yuv444p10le takes 10-bit 4:4:4 in 16-bit
// samples, each loaded as luminance (low byte) and alpha (high byte).

#include "platform/gles2/internal.h"
#include "platform/sdl_fourcc.h"

namespace {

const char *const kSamplerNames[ZUQ_GLES2_MAX_PLANE] = {"us2_SamplerX", "us2_SamplerY", "us2_SamplerZ"};

// Black level and neutral chroma, in texel units.
const GLfloat kLimitedOffset[3] = {16.0f / 255.0f, 0.5f, 0.5f};
const GLfloat kFullOffset[3] = {0.0f, 0.5f, 0.5f};

// Points the two uniforms at the conversion for a picture of this range
// and matrix. The program is the current one (use selected it).
void load_color(ZUQ_GLES2_Renderer *r, int32_t full_range, int32_t matrix)
{
    const GLfloat *m;
    if (matrix == SDL_YUV_MATRIX_BT601)
        m = full_range ? ZUQ_GLES2_getColorMatrix_bt601_full() : ZUQ_GLES2_getColorMatrix_bt601();
    else
        m = full_range ? ZUQ_GLES2_getColorMatrix_bt709_full() : ZUQ_GLES2_getColorMatrix_bt709();
    glUniformMatrix3fv(r->um3_color_conversion, 1, GL_FALSE, m);
    ZUQ_GLES2_checkError("glUniformMatrix3fv(um3_ColorConversion)");
    glUniform3fv(r->uv3_offset, 1, full_range ? kFullOffset : kLimitedOffset);
    ZUQ_GLES2_checkError("glUniform3fv(uv3_Offset)");
    r->color_full_range = full_range;
    r->color_matrix = matrix;
}

// Loads the overlay's conversion unless the uniforms hold it already.
void follow_color(ZUQ_GLES2_Renderer *r, const SDL_VoutOverlay *overlay)
{
    const int32_t full_range = overlay->full_range ? 1 : 0;
    if (full_range != r->color_full_range || overlay->color_matrix != r->color_matrix)
        load_color(r, full_range, overlay->color_matrix);
}

GLboolean yuv_use(ZUQ_GLES2_Renderer *r)
{
    zuq_gles2::select_program(r->program);
    if (!r->plane_textures[0]) {
        glGenTextures(ZUQ_GLES2_MAX_PLANE, r->plane_textures);
        ZUQ_GLES2_checkError("glGenTextures");
    }
    for (int i = 0; i < ZUQ_GLES2_MAX_PLANE; i++)
        zuq_gles2::bind_plane_texture((GLuint)i, r->plane_textures[i], r->us2_sampler[i]);
    load_color(r, 0, SDL_YUV_MATRIX_UNTAGGED);
    return GL_TRUE;
}

bool textures_ready(const ZUQ_GLES2_Renderer *r)
{
    for (int i = 0; i < ZUQ_GLES2_MAX_PLANE; i++) {
        if (!r->plane_textures[i])
            return false;
    }
    return true;
}

GLsizei yuv420p_buffer_width(ZUQ_GLES2_Renderer *, SDL_VoutOverlay *overlay)
{
    return overlay ? overlay->pitches[0] : 0;
}

GLboolean yuv420p_upload(ZUQ_GLES2_Renderer *r, SDL_VoutOverlay *overlay)
{
    if (!r || !overlay || (overlay->format != SDL_FCC_I420 && overlay->format != SDL_FCC_YV12) ||
        !textures_ready(r) || !zuq_gles2::overlay_has_pixels(overlay, 3) || overlay->h <= 0)
        return GL_FALSE;
    // Texture 1 samples U and texture 2 V; YV12 holds V in plane 1.
    static const int kI420Planes[3] = {0, 1, 2};
    static const int kYv12Planes[3] = {0, 2, 1};
    const int *planes = overlay->format == SDL_FCC_YV12 ? kYv12Planes : kI420Planes;
    // Chroma of an odd height has one more line than half: (h + 1) / 2.
    const GLsizei heights[3] = {overlay->h, (overlay->h + 1) / 2, (overlay->h + 1) / 2};
    for (int i = 0; i < 3; i++) {
        const GLsizei width = overlay->pitches[planes[i]];
        if (width <= 0)
            return GL_FALSE;
        if (!zuq_gles2::upload_plane((GLuint)i, r->plane_textures[i], GL_LUMINANCE, GL_UNSIGNED_BYTE, width,
                                     heights[i], overlay->pixels[planes[i]]))
            return GL_FALSE;
    }
    follow_color(r, overlay);
    return GL_TRUE;
}

GLsizei yuv444p10le_buffer_width(ZUQ_GLES2_Renderer *, SDL_VoutOverlay *overlay)
{
    return overlay ? overlay->pitches[0] / 2 : 0;
}

GLboolean yuv444p10le_upload(ZUQ_GLES2_Renderer *r, SDL_VoutOverlay *overlay)
{
    if (!r || !overlay || overlay->format != SDL_FCC_I4AL || !textures_ready(r) ||
        !zuq_gles2::overlay_has_pixels(overlay, 3) || overlay->h <= 0)
        return GL_FALSE;
    for (int i = 0; i < 3; i++) {
        const GLsizei width = overlay->pitches[i] / 2;
        if (width <= 0)
            return GL_FALSE;
        if (!zuq_gles2::upload_plane((GLuint)i, r->plane_textures[i], GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, width,
                                     overlay->h, overlay->pixels[i]))
            return GL_FALSE;
    }
    follow_color(r, overlay);
    return GL_TRUE;
}

ZUQ_GLES2_Renderer *create_yuv(const char *fragment_shader)
{
    ZUQ_GLES2_Renderer *r = ZUQ_GLES2_Renderer_create_base(fragment_shader);
    if (!r)
        return nullptr;
    for (int i = 0; i < ZUQ_GLES2_MAX_PLANE; i++) {
        r->us2_sampler[i] = glGetUniformLocation(r->program, kSamplerNames[i]);
        ZUQ_GLES2_checkError("glGetUniformLocation(us2_Sampler)");
    }
    r->um3_color_conversion = glGetUniformLocation(r->program, "um3_ColorConversion");
    ZUQ_GLES2_checkError("glGetUniformLocation(um3_ColorConversion)");
    r->uv3_offset = glGetUniformLocation(r->program, "uv3_Offset");
    ZUQ_GLES2_checkError("glGetUniformLocation(uv3_Offset)");
    r->use = yuv_use;
    return r;
}

}  // namespace

extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create_yuv420p(void)
{
    ZUQ_GLES2_Renderer *r = create_yuv(ZUQ_GLES2_getFragmentShader_yuv420p());
    if (!r)
        return nullptr;
    r->get_buffer_width = yuv420p_buffer_width;
    r->upload_texture = yuv420p_upload;
    return r;
}

extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create_yuv444p10le(void)
{
    ZUQ_GLES2_Renderer *r = create_yuv(ZUQ_GLES2_getFragmentShader_yuv444p10le());
    if (!r)
        return nullptr;
    r->get_buffer_width = yuv444p10le_buffer_width;
    r->upload_texture = yuv444p10le_upload;
    return r;
}
