// The shader sources of the renderer and the YUV -> RGB matrices.

#include "platform/gles2/zuq_gles2.h"

// Fragment shaders take high precision where the GPU has it in fragments
// (GL_FRAGMENT_PRECISION_HIGH) and medium precision otherwise: GLES2 makes
// highp optional there, and a shader that demands it fails to compile on
// such a GPU, which would leave no picture at all.
#define ZUQ_GLES2_FRAGMENT_PRECISION \
    "#ifdef GL_FRAGMENT_PRECISION_HIGH\n" \
    "precision highp float;\n" \
    "#else\n" \
    "precision mediump float;\n" \
    "#endif\n"

namespace {

const char kVertexShader[] =
    "precision highp float;\n"
    "attribute highp vec4 av4_Position;\n"
    "attribute highp vec2 av2_Texcoord;\n"
    "uniform highp mat4 um4_ModelViewProjection;\n"
    "varying highp vec2 vv2_Texcoord;\n"
    "void main()\n"
    "{\n"
    "    gl_Position = um4_ModelViewProjection * av4_Position;\n"
    "    vv2_Texcoord = av2_Texcoord.xy;\n"
    "}\n";

// The texel's red, green and blue; the fourth byte of RGBX is ignored, so
// the picture is opaque whatever it holds.
const char kFragmentShaderRgb[] =
    ZUQ_GLES2_FRAGMENT_PRECISION
    "varying vec2 vv2_Texcoord;\n"
    "uniform lowp sampler2D us2_SamplerX;\n"
    "void main()\n"
    "{\n"
    "    gl_FragColor = vec4(texture2D(us2_SamplerX, vv2_Texcoord).rgb, 1.0);\n"
    "}\n";

// 8-bit YUV in three luminance textures. uv3_Offset holds the black level
// (16/255 for limited range, 0 for full range) and the neutral chroma.
const char kFragmentShaderYuv420p[] =
    ZUQ_GLES2_FRAGMENT_PRECISION
    "varying vec2 vv2_Texcoord;\n"
    "uniform mat3 um3_ColorConversion;\n"
    "uniform vec3 uv3_Offset;\n"
    "uniform lowp sampler2D us2_SamplerX;\n"
    "uniform lowp sampler2D us2_SamplerY;\n"
    "uniform lowp sampler2D us2_SamplerZ;\n"
    "void main()\n"
    "{\n"
    "    mediump vec3 yuv;\n"
    "    lowp vec3 rgb;\n"
    "    yuv.x = texture2D(us2_SamplerX, vv2_Texcoord).r - uv3_Offset.x;\n"
    "    yuv.y = texture2D(us2_SamplerY, vv2_Texcoord).r - uv3_Offset.y;\n"
    "    yuv.z = texture2D(us2_SamplerZ, vv2_Texcoord).r - uv3_Offset.z;\n"
    "    rgb = um3_ColorConversion * yuv;\n"
    "    gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

// 10-bit YUV: each texel holds one little-endian 16-bit sample as
// luminance (low byte) and alpha (high byte), so the sample is
// low x 255 + high x 255 x 256 in units of 1/1023 of full scale. The
// offsets are those of the 8-bit shader.
const char kFragmentShaderYuv444p10le[] =
    ZUQ_GLES2_FRAGMENT_PRECISION
    "varying vec2 vv2_Texcoord;\n"
    "uniform mat3 um3_ColorConversion;\n"
    "uniform vec3 uv3_Offset;\n"
    "uniform lowp sampler2D us2_SamplerX;\n"
    "uniform lowp sampler2D us2_SamplerY;\n"
    "uniform lowp sampler2D us2_SamplerZ;\n"
    "void main()\n"
    "{\n"
    "    mediump vec3 yuv;\n"
    "    lowp vec3 rgb;\n"
    "    mediump vec2 x = texture2D(us2_SamplerX, vv2_Texcoord).ra;\n"
    "    mediump vec2 y = texture2D(us2_SamplerY, vv2_Texcoord).ra;\n"
    "    mediump vec2 z = texture2D(us2_SamplerZ, vv2_Texcoord).ra;\n"
    "    mediump vec2 weights = vec2(255.0, 255.0 * 256.0) / 1023.0;\n"
    "    yuv.x = dot(x, weights) - uv3_Offset.x;\n"
    "    yuv.y = dot(y, weights) - uv3_Offset.y;\n"
    "    yuv.z = dot(z, weights) - uv3_Offset.z;\n"
    "    rgb = um3_ColorConversion * yuv;\n"
    "    gl_FragColor = vec4(rgb, 1.0);\n"
    "}\n";

// Column-major: column 1 weighs Y', column 2 U', column 3 V'.
const GLfloat kBt709[9] = {
    1.164f, 1.164f, 1.164f,
    0.0f, -0.213f, 2.112f,
    1.793f, -0.533f, 0.0f,
};

const GLfloat kBt601[9] = {
    1.164f, 1.164f, 1.164f,
    0.0f, -0.392f, 2.017f,
    1.596f, -0.813f, 0.0f,
};

// Full range: Y' weighs 1, and the chroma weights are those of the
// definitions (Kr, Kb = 0.2126, 0.0722 for BT.709; 0.299, 0.114 for BT.601).
const GLfloat kBt709Full[9] = {
    1.0f, 1.0f, 1.0f,
    0.0f, -0.187324f, 1.8556f,
    1.5748f, -0.468124f, 0.0f,
};

const GLfloat kBt601Full[9] = {
    1.0f, 1.0f, 1.0f,
    0.0f, -0.344136f, 1.772f,
    1.402f, -0.714136f, 0.0f,
};

}  // namespace

extern "C" const char *ZUQ_GLES2_getVertexShader_default(void)
{
    return kVertexShader;
}

extern "C" const char *ZUQ_GLES2_getFragmentShader_rgb(void)
{
    return kFragmentShaderRgb;
}

extern "C" const char *ZUQ_GLES2_getFragmentShader_yuv420p(void)
{
    return kFragmentShaderYuv420p;
}

extern "C" const char *ZUQ_GLES2_getFragmentShader_yuv444p10le(void)
{
    return kFragmentShaderYuv444p10le;
}

extern "C" const GLfloat *ZUQ_GLES2_getColorMatrix_bt709(void)
{
    return kBt709;
}

extern "C" const GLfloat *ZUQ_GLES2_getColorMatrix_bt601(void)
{
    return kBt601;
}

extern "C" const GLfloat *ZUQ_GLES2_getColorMatrix_bt709_full(void)
{
    return kBt709Full;
}

extern "C" const GLfloat *ZUQ_GLES2_getColorMatrix_bt601_full(void)
{
    return kBt601Full;
}
