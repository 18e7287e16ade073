// The two YUV members: three luminance textures, one per plane, turned into
// RGB by the BT.709 matrix. yuv420p takes 8-bit 4:2:0 (I420, and YV12 with
// its chroma planes the other way round); yuv444p10le takes 10-bit 4:4:4 in
// 16-bit samples, each loaded as luminance (low byte) and alpha (high byte).

#include "platform/gles2/internal.h"
#include "platform/sdl_fourcc.h"

namespace {

const char *const kSamplerNames[ZUQ_GLES2_MAX_PLANE] = {"us2_SamplerX", "us2_SamplerY", "us2_SamplerZ"};

GLboolean yuv_use(ZUQ_GLES2_Renderer *r)
{
    zuq_gles2::select_program(r->program);
    if (!r->plane_textures[0]) {
        glGenTextures(ZUQ_GLES2_MAX_PLANE, r->plane_textures);
        ZUQ_GLES2_checkError("glGenTextures");
    }
    for (int i = 0; i < ZUQ_GLES2_MAX_PLANE; i++)
        zuq_gles2::bind_plane_texture((GLuint)i, r->plane_textures[i], r->us2_sampler[i]);
    glUniformMatrix3fv(r->um3_color_conversion, 1, GL_FALSE, ZUQ_GLES2_getColorMatrix_bt709());
    ZUQ_GLES2_checkError("glUniformMatrix3fv(um3_ColorConversion)");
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
        zuq_gles2::upload_plane((GLuint)i, r->plane_textures[i], GL_LUMINANCE, GL_UNSIGNED_BYTE, width, heights[i],
                                overlay->pixels[planes[i]]);
    }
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
        zuq_gles2::upload_plane((GLuint)i, r->plane_textures[i], GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, width,
                                overlay->h, overlay->pixels[i]);
    }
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
