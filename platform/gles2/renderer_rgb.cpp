// The three RGB members: one texture of packed pixels, drawn by the rgb
// fragment shader. They differ only in the pixel size and the GL format.

#include "platform/gles2/internal.h"
#include "platform/sdl_fourcc.h"

namespace {

// The texture is made on the first use and kept until reset, so later calls only select the
// program and bind the texture to unit 0 again.
GLboolean rgb_use(ZUQ_GLES2_Renderer *r)
{
    zuq_gles2::select_program(r->program);
    if (!r->plane_textures[0]) {
        glGenTextures(1, r->plane_textures);
        ZUQ_GLES2_checkError("glGenTextures");
    }
    zuq_gles2::bind_plane_texture(0, r->plane_textures[0], r->us2_sampler[0]);
    return GL_TRUE;
}

// One packed format: the overlay format it takes, the bytes of a pixel and
// how GL reads them.
struct RgbLayout {
    uint32_t overlay_format;
    GLsizei pixel_bytes;
    GLenum gl_format;
    GLenum gl_type;
};

constexpr RgbLayout kRgb565 = {SDL_FCC_RV16, 2, GL_RGB, GL_UNSIGNED_SHORT_5_6_5};
constexpr RgbLayout kRgb888 = {SDL_FCC_RV24, 3, GL_RGB, GL_UNSIGNED_BYTE};
constexpr RgbLayout kRgbx8888 = {SDL_FCC_RV32, 4, GL_RGBA, GL_UNSIGNED_BYTE};

// Width in pixels of a whole line with its padding: an RV24 pitch of 2208 bytes gives 736.
// renderOverlay stores it as buffer_width, from which the crop is worked out.
template <const RgbLayout &L>
GLsizei rgb_buffer_width(ZUQ_GLES2_Renderer *, SDL_VoutOverlay *overlay)
{
    return overlay ? overlay->pitches[0] / L.pixel_bytes : 0;
}

// Uploads full lines, padding included, since GLES2 has no row length setting to skip it; the
// texture coordinates hide it later. Any mismatch or empty size returns GL_FALSE before GL is
// touched.
template <const RgbLayout &L>
GLboolean rgb_upload(ZUQ_GLES2_Renderer *r, SDL_VoutOverlay *overlay)
{
    if (!r || !overlay || overlay->format != L.overlay_format || !r->plane_textures[0] ||
        !zuq_gles2::overlay_has_pixels(overlay, 1))
        return GL_FALSE;
    const GLsizei width = rgb_buffer_width<L>(r, overlay);
    if (width <= 0 || overlay->h <= 0)
        return GL_FALSE;
    return zuq_gles2::upload_plane(0, r->plane_textures[0], L.gl_format, L.gl_type, width, overlay->h,
                                   overlay->pixels[0])
               ? GL_TRUE
               : GL_FALSE;
}

// The layout is a template argument, so each format gets its own plain functions that fit the
// record's function pointers and need no lookup at run time.
template <const RgbLayout &L>
ZUQ_GLES2_Renderer *create_rgb()
{
    ZUQ_GLES2_Renderer *r = ZUQ_GLES2_Renderer_create_base(ZUQ_GLES2_getFragmentShader_rgb());
    if (!r)
        return nullptr;
    // rgb_use later points this sampler at unit 0, the unit rgb_upload binds the texture on.
    r->us2_sampler[0] = glGetUniformLocation(r->program, "us2_SamplerX");
    ZUQ_GLES2_checkError("glGetUniformLocation(us2_SamplerX)");
    r->use = rgb_use;
    r->get_buffer_width = rgb_buffer_width<L>;
    r->upload_texture = rgb_upload<L>;
    return r;
}

}  // namespace

extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create_rgb565(void)
{
    return create_rgb<kRgb565>();
}

extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create_rgb888(void)
{
    return create_rgb<kRgb888>();
}

extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create_rgbx8888(void)
{
    return create_rgb<kRgbx8888>();
}
