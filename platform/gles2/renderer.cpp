// The renderer record: program creation, the drawing steps shared by every
// overlay format, and the geometry (cropping of padded lines and the
// gravity that fits the picture to a layer).

#include <stdlib.h>

#include "platform/gles2/internal.h"
#include "platform/sdl_fourcc.h"

namespace {

// Bottom-left, bottom-right, top-left, top-right: the strip's order. The
// picture's first line is uploaded first, so v = 0 is the top.
const GLfloat kFullQuad[8] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};
const GLfloat kFullTexcoords[8] = {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f};

// GL keeps the pointer and reads the array only when it draws, since no buffer object is bound
// here. The array therefore has to outlive the draw, which is why callers pass the arrays inside
// the renderer record and not a local one.
void attach_array(GLint location, const GLfloat *array, const char *op)
{
    glVertexAttribPointer((GLuint)location, 2, GL_FLOAT, GL_FALSE, 0, array);
    ZUQ_GLES2_checkError(op);
    glEnableVertexAttribArray((GLuint)location);
    ZUQ_GLES2_checkError("glEnableVertexAttribArray");
}

void set_quad(GLfloat *dst, const GLfloat *src)
{
    for (int i = 0; i < 8; i++)
        dst[i] = src[i];
}

// The quad for the gravity: the whole viewport, or the picture's display
// size (its width scaled by the sample aspect ratio) fitted inside the
// layer (gravity 1) or filling it (gravity 2), centred.
void compute_vertices(ZUQ_GLES2_Renderer *r)
{
    // The four size checks also guard the divisions below. Until a layer size and a first overlay
    // are known, the quad stays the whole viewport.
    const bool fitted = (r->gravity == ZUQ_GLES2_GRAVITY_RESIZE_ASPECT ||
                         r->gravity == ZUQ_GLES2_GRAVITY_RESIZE_ASPECT_FILL) &&
                        r->layer_width > 0 && r->layer_height > 0 && r->frame_width > 0 && r->frame_height > 0;
    if (!fitted) {
        set_quad(r->vertices, kFullQuad);
        return;
    }
    float width = (float)r->frame_width;
    // A ratio with a zero or negative part counts as square pixels. With 16:15, a 720 x 576
    // picture is laid out as 768 x 576.
    if (r->frame_sar_num > 0 && r->frame_sar_den > 0)
        width = width * (float)r->frame_sar_num / (float)r->frame_sar_den;
    const float height = (float)r->frame_height;
    const float dw = (float)r->layer_width / width;
    const float dh = (float)r->layer_height / height;
    // Fitting takes the smaller scale so both sides stay inside the layer, filling the larger so
    // neither leaves a gap. A 1920 x 1080 picture in a 1080 x 1920 layer has dw 0.5625 and dh
    // 1.778: fitted gives nw 1 and nh 0.316, with bars above and below; filled gives nw 3.16 and
    // nh 1, and GL clips what lies past the sides.
    const float d = r->gravity == ZUQ_GLES2_GRAVITY_RESIZE_ASPECT ? (dw < dh ? dw : dh) : (dw > dh ? dw : dh);
    const float nw = d * width / (float)r->layer_width;
    const float nh = d * height / (float)r->layer_height;
    const GLfloat quad[8] = {-nw, -nh, nw, -nh, -nw, nh, nw, nh};
    set_quad(r->vertices, quad);
}

// Texture coordinates that leave out the padding at the end of each line.
// The crop is the share of the padded line that is padding; 0 before any
// overlay (no buffer width yet) or when the picture is not narrower.
void compute_texcoords(ZUQ_GLES2_Renderer *r)
{
    float crop = 0.0f;
    if (r->buffer_width > 0 && r->frame_width > 0 && r->frame_width < r->buffer_width)
        crop = (float)(r->buffer_width - r->frame_width) / (float)r->buffer_width;
    set_quad(r->texcoords, kFullTexcoords);
    // Elements 2 and 6 are the u of the two right-hand corners; the left edge and v stay as they
    // are. A 720 wide picture in lines of 736 pixels has crop 16 / 736 = 0.0217, so u ends at
    // 0.9783.
    r->texcoords[2] = 1.0f - crop;
    r->texcoords[6] = 1.0f - crop;
    // These are the widths this crop was made for. renderOverlay compares against them to tell
    // whether the coordinates still hold.
    r->last_buffer_width = r->buffer_width;
    r->last_frame_width = r->frame_width;
}

}  // namespace

// Compiles and links the shared vertex shader with the member's fragment shader. A GL context must
// be current. The caller gets either a record with a linked program, whose function pointers it
// still has to fill in, or NULL with nothing left allocated.
extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create_base(const char *fragment_shader_source)
{
    ZUQ_GLES2_Renderer *r = static_cast<ZUQ_GLES2_Renderer *>(calloc(1, sizeof(ZUQ_GLES2_Renderer)));
    if (!r)
        return nullptr;
    // calloc left these at 0, which is a valid location, so -1 has to mark the ones not looked up.
    // bind_plane_texture relies on this to skip a missing sampler.
    r->av4_position = r->av2_texcoord = r->um4_mvp = -1;
    for (int i = 0; i < ZUQ_GLES2_MAX_PLANE; i++)
        r->us2_sampler[i] = -1;
    r->um3_color_conversion = r->uv3_offset = -1;

    // On failure reset deletes whatever GL objects were made already.
    r->vertex_shader = ZUQ_GLES2_loadShader(GL_VERTEX_SHADER, ZUQ_GLES2_getVertexShader_default());
    // Each step runs only if the one before it gave an object, so the single test of program below
    // catches a failure in any of them.
    if (r->vertex_shader)
        r->fragment_shader = ZUQ_GLES2_loadShader(GL_FRAGMENT_SHADER, fragment_shader_source);
    if (r->fragment_shader) {
        r->program = glCreateProgram();
        ZUQ_GLES2_checkError("glCreateProgram");
    }
    if (!r->program) {
        ZUQ_GLES2_Renderer_reset(r);
        free(r);
        return nullptr;
    }
    glAttachShader(r->program, r->vertex_shader);
    ZUQ_GLES2_checkError("glAttachShader(vertex)");
    glAttachShader(r->program, r->fragment_shader);
    ZUQ_GLES2_checkError("glAttachShader(fragment)");
    glLinkProgram(r->program);
    ZUQ_GLES2_checkError("glLinkProgram");
    GLint linked = GL_FALSE;
    glGetProgramiv(r->program, GL_LINK_STATUS, &linked);
    ZUQ_GLES2_checkError("glGetProgramiv");
    if (!linked) {
        zuq_gles2::log_program_info(r->program);
        ZUQ_GLES2_Renderer_reset(r);
        free(r);
        return nullptr;
    }
    r->av4_position = glGetAttribLocation(r->program, "av4_Position");
    ZUQ_GLES2_checkError("glGetAttribLocation(av4_Position)");
    r->av2_texcoord = glGetAttribLocation(r->program, "av2_Texcoord");
    ZUQ_GLES2_checkError("glGetAttribLocation(av2_Texcoord)");
    r->um4_mvp = glGetUniformLocation(r->program, "um4_ModelViewProjection");
    ZUQ_GLES2_checkError("glGetUniformLocation(um4_ModelViewProjection)");
    return r;
}

// Reads only the overlay's format and uploads nothing. The new renderer must go through
// ZUQ_GLES2_Renderer_use before it draws, since that makes the textures and attaches the arrays.
extern "C" ZUQ_GLES2_Renderer *ZUQ_GLES2_Renderer_create(SDL_VoutOverlay *overlay)
{
    if (!overlay)
        return nullptr;
    ZUQ_GLES2_printString("Version", GL_VERSION);
    ZUQ_GLES2_printString("Vendor", GL_VENDOR);
    ZUQ_GLES2_printString("Renderer", GL_RENDERER);
    ZUQ_GLES2_printString("Extensions", GL_EXTENSIONS);

    ZUQ_GLES2_Renderer *r = nullptr;
    switch (overlay->format) {
    case SDL_FCC_I420:
    case SDL_FCC_YV12:
        r = ZUQ_GLES2_Renderer_create_yuv420p();
        break;
    case SDL_FCC_RV32:
        r = ZUQ_GLES2_Renderer_create_rgbx8888();
        break;
    case SDL_FCC_RV24:
        r = ZUQ_GLES2_Renderer_create_rgb888();
        break;
    case SDL_FCC_RV16:
        r = ZUQ_GLES2_Renderer_create_rgb565();
        break;
    case SDL_FCC_I4AL:
        r = ZUQ_GLES2_Renderer_create_yuv444p10le();
        break;
    default:
        ZUQ_GLES2_LOGE("%s: no renderer for overlay format 0x%08x", __func__, overlay->format);
        return nullptr;
    }
    // isFormat compares this exact value: a renderer made for I420 answers false for YV12,
    // although the same member draws both.
    if (r)
        r->format = overlay->format;
    return r;
}

extern "C" GLboolean ZUQ_GLES2_Renderer_isValid(ZUQ_GLES2_Renderer *renderer)
{
    return renderer && renderer->program ? GL_TRUE : GL_FALSE;
}

extern "C" GLboolean ZUQ_GLES2_Renderer_isFormat(ZUQ_GLES2_Renderer *renderer, uint32_t format)
{
    return ZUQ_GLES2_Renderer_isValid(renderer) && renderer->format == format ? GL_TRUE : GL_FALSE;
}

extern "C" GLboolean ZUQ_GLES2_Renderer_setupGLES(void)
{
    // Opaque black is what remains visible around a fitted picture, as renderOverlay clears with
    // it before each draw.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    ZUQ_GLES2_checkError("glClearColor");
    // GL takes counter-clockwise triangles as front faces by default, and the strip's corner order
    // is counter-clockwise. Reordering the corners of the quad could make the picture vanish.
    glEnable(GL_CULL_FACE);
    ZUQ_GLES2_checkError("glEnable(GL_CULL_FACE)");
    glCullFace(GL_BACK);
    ZUQ_GLES2_checkError("glCullFace");
    glDisable(GL_DEPTH_TEST);
    ZUQ_GLES2_checkError("glDisable(GL_DEPTH_TEST)");
    return GL_TRUE;
}

extern "C" GLboolean ZUQ_GLES2_Renderer_use(ZUQ_GLES2_Renderer *renderer)
{
    // The member's use comes first because it selects the program, and the matrix below is loaded
    // into whichever program is current.
    if (!renderer || !renderer->use || !renderer->use(renderer))
        return GL_FALSE;

    GLfloat mvp[16];
    // With these bounds the matrix is the identity apart from a flipped z, so vertex positions are
    // already clip coordinates: -1 to 1 spans the viewport.
    ZUQ_GLES2_loadOrtho(mvp, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f);
    glUniformMatrix4fv(renderer->um4_mvp, 1, GL_FALSE, mvp);
    ZUQ_GLES2_checkError("glUniformMatrix4fv(um4_ModelViewProjection)");

    set_quad(renderer->texcoords, kFullTexcoords);
    attach_array(renderer->av2_texcoord, renderer->texcoords, "glVertexAttribPointer(av2_Texcoord)");
    set_quad(renderer->vertices, kFullQuad);
    attach_array(renderer->av4_position, renderer->vertices, "glVertexAttribPointer(av4_Position)");
    // The arrays now hold the plain quad whatever was computed before, so
    // the next render computes gravity and crop again.
    renderer->vertices_changed = 1;
    return GL_TRUE;
}

// Draws one frame with the program and textures that use set up. With a NULL overlay it draws the
// last uploaded picture again, recomputing the geometry so that a new gravity or layer size takes
// effect.
extern "C" GLboolean ZUQ_GLES2_Renderer_renderOverlay(ZUQ_GLES2_Renderer *renderer, SDL_VoutOverlay *overlay)
{
    if (!renderer || !renderer->upload_texture)
        return GL_FALSE;

    glClear(GL_COLOR_BUFFER_BIT);
    ZUQ_GLES2_checkError("glClear");

    bool recompute = true;
    if (overlay) {
        if (renderer->frame_width != overlay->w || renderer->frame_height != overlay->h ||
            renderer->frame_sar_num != overlay->sar_num || renderer->frame_sar_den != overlay->sar_den) {
            renderer->frame_width = overlay->w;
            renderer->frame_height = overlay->h;
            renderer->frame_sar_num = overlay->sar_num;
            renderer->frame_sar_den = overlay->sar_den;
            renderer->vertices_changed = 1;
        }
        renderer->buffer_width = renderer->get_buffer_width ? renderer->get_buffer_width(renderer, overlay) : 0;
        // A refused upload leaves before the draw, with the target already cleared.
        // vertices_changed and the last widths are untouched by then, so the next overlay that
        // uploads still gets its geometry recomputed.
        if (!renderer->upload_texture(renderer, overlay))
            return GL_FALSE;
        // The crop depends on both widths: a new pitch at the same picture
        // width (or the other way round) needs new texture coordinates.
        recompute = renderer->vertices_changed || renderer->buffer_width != renderer->last_buffer_width ||
                    renderer->frame_width != renderer->last_frame_width;
    }

    if (recompute) {
        renderer->vertices_changed = 0;
        compute_vertices(renderer);
        attach_array(renderer->av4_position, renderer->vertices, "glVertexAttribPointer(av4_Position)");
        compute_texcoords(renderer);
        attach_array(renderer->av2_texcoord, renderer->texcoords, "glVertexAttribPointer(av2_Texcoord)");
    }

    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ZUQ_GLES2_checkError("glDrawArrays");
    return GL_TRUE;
}

// Only stores the values and makes no GL call; the quad changes at the next renderOverlay.
// Repeating the same values costs nothing, because vertices_changed is set only on a difference.
extern "C" GLboolean ZUQ_GLES2_Renderer_setGravity(ZUQ_GLES2_Renderer *renderer, int gravity, GLsizei layer_width,
                                                   GLsizei layer_height)
{
    if (!renderer)
        return GL_TRUE;
    if ((renderer->gravity != gravity && gravity <= ZUQ_GLES2_GRAVITY_RESIZE_ASPECT_FILL) ||
        renderer->layer_width != layer_width || renderer->layer_height != layer_height) {
        renderer->gravity = gravity;
        renderer->layer_width = layer_width;
        renderer->layer_height = layer_height;
        renderer->vertices_changed = 1;
    }
    return GL_TRUE;
}

// Deletes the GL objects but keeps the record, so the context that owns them must be current. It
// also cleans up half-built records, which is why each name is tested first. Names are zeroed
// afterwards, so a second call deletes nothing and isValid turns false.
extern "C" void ZUQ_GLES2_Renderer_reset(ZUQ_GLES2_Renderer *renderer)
{
    if (!renderer)
        return;
    if (renderer->vertex_shader) {
        glDeleteShader(renderer->vertex_shader);
        ZUQ_GLES2_checkError("glDeleteShader(vertex)");
    }
    if (renderer->fragment_shader) {
        glDeleteShader(renderer->fragment_shader);
        ZUQ_GLES2_checkError("glDeleteShader(fragment)");
    }
    if (renderer->program) {
        // A program in use only gets marked for deletion, and keeps its
        // shaders with it until another one is selected.
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        ZUQ_GLES2_checkError("glGetIntegerv(GL_CURRENT_PROGRAM)");
        if ((GLuint)current == renderer->program) {
            glUseProgram(0);
            ZUQ_GLES2_checkError("glUseProgram(0)");
        }
        glDeleteProgram(renderer->program);
        ZUQ_GLES2_checkError("glDeleteProgram");
    }
    renderer->vertex_shader = renderer->fragment_shader = renderer->program = 0;
    for (int i = 0; i < ZUQ_GLES2_MAX_PLANE; i++) {
        if (renderer->plane_textures[i]) {
            glDeleteTextures(1, &renderer->plane_textures[i]);
            ZUQ_GLES2_checkError("glDeleteTextures");
            renderer->plane_textures[i] = 0;
        }
    }
}

// Releases the record's memory, not the shaders, program or textures: call reset first, while the
// context is still current, because their names are lost with the record.
extern "C" void ZUQ_GLES2_Renderer_free(ZUQ_GLES2_Renderer *renderer)
{
    if (!renderer)
        return;
    if (renderer->destroy)
        renderer->destroy(renderer);
    free(renderer);
}

// Clears the caller's pointer as well, so calling it twice on the same variable is harmless.
extern "C" void ZUQ_GLES2_Renderer_freeP(ZUQ_GLES2_Renderer **renderer)
{
    if (!renderer || !*renderer)
        return;
    ZUQ_GLES2_Renderer_free(*renderer);
    *renderer = nullptr;
}
