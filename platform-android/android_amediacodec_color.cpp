/*
 * Names of MediaCodec colour formats, for log lines: the platform's
 * numbers, then the vendors' and the special ones.
 */
#include "platform-android/android_amediacodec.h"

#include <stdint.h>

namespace {

// Turns a colour-format number into readable text by searching one constant table from top to
// bottom. The lookup changes no state and takes no lock, so any thread may call it at any time. A
// number missing from the table still gives a usable string.
struct ColorFormatName {
    // Signed 32 bits: the largest entry, 0x7FC00002, still fits, but a constant of 0x80000000 or
    // more would be a narrowing error in the braces below.
    int32_t format;
    // Points to a string literal, which lives as long as the program, so the lookup can hand it
    // out without a copy and the caller must not free it.
    const char *name;
};

// The search does not depend on the order of the rows, but each number should stay unique: with a
// repeated one, only the first row would ever be found.
constexpr ColorFormatName kColorFormatNames[] = {
    // 1 has no name of its own.
    {1, "Format8bitRGB332"},
    {2, "Format8bitRGB332"},
    {3, "Format12bitRGB444"},
    {4, "Format16bitARGB4444"},
    {5, "Format16bitARGB1555"},
    {6, "Format16bitRGB565"},
    {7, "Format16bitBGR565"},
    {8, "Format18bitRGB666"},
    {9, "Format18bitARGB1665"},
    {10, "Format19bitARGB1666"},
    {11, "Format24bitRGB888"},
    {12, "Format24bitBGR888"},
    {13, "Format24bitARGB1887"},
    {14, "Format25bitARGB1888"},
    {15, "Format32bitBGRA8888"},
    {16, "Format32bitARGB8888"},
    {17, "FormatYUV411Planar"},
    {18, "FormatYUV411PackedPlanar"},
    {19, "FormatYUV420Planar"},
    {20, "FormatYUV420PackedPlanar"},
    {21, "FormatYUV420SemiPlanar"},
    {22, "FormatYUV422Planar"},
    {23, "FormatYUV422PackedPlanar"},
    {24, "FormatYUV422SemiPlanar"},
    {25, "FormatYCbYCr"},
    {26, "FormatYCrYCb"},
    {27, "FormatCbYCrY"},
    {28, "FormatCrYCbY"},
    {29, "FormatYUV444Interleaved"},
    {30, "FormatRawBayer8bit"},
    {31, "FormatRawBayer10bit"},
    {32, "FormatRawBayer8bitcompressed"},
    {33, "FormatL2"},
    {34, "FormatL4"},
    {35, "FormatL8"},
    {36, "FormatL16"},
    {37, "FormatL24"},
    {38, "FormatL32"},
    {39, "FormatYUV420PackedSemiPlanar"},
    {40, "FormatYUV422PackedSemiPlanar"},
    {41, "Format18BitBGR666"},
    {42, "Format24BitARGB6666"},
    {43, "Format24BitABGR6666"},
    {0x7F000001, "SEC_FormatNV12TPhysicalAddress"},
    {0x7F000002, "SEC_FormatNV12LPhysicalAddress"},
    {0x7F000003, "SEC_FormatNV12LVirtualAddress"},
    {0x7F000010, "SEC_FormatNV21LPhysicalAddress"},
    {0x7F000011, "SEC_FormatNV21Linear"},
    {0x7F000100, "TI_FormatYUV420PackedSemiPlanar"},
    {0x7F000789, "FormatSurface"},
    {0x7F420888, "FormatYUV420Flexible"},
    {0x7FA00E00, "INTEL_FormatYUV420PackedSemiPlanar"},
    {0x7FA00F00, "INTEL_FormatYUV420PackedSemiPlanar_Tiled"},
    {0x7FA30C00, "QCOM_FormatYVU420SemiPlanar"},
    {0x7FA30C01, "QCOM_FormatYVU420PackedSemiPlanar32m4ka"},
    {0x7FA30C02, "QCOM_FormatYUV420PackedSemiPlanar16m2ka"},
    {0x7FA30C03, "QCOM_FormatYUV420PackedSemiPlanar64x32Tile2m8ka"},
    {0x7FA30C04, "QCOM_FORMATYUV420PackedSemiPlanar32m"},
    {0x7FA30C05, "QCOM_FORMATYUV420PackedSemiPlanar32mMultiView"},
    {0x7FC00002, "SEC_FormatNV12Tiled"},
};

}  // namespace

extern "C" const char *SDL_AMediaCodec_getColorFormatName(int colorFormat)
{
    for (const ColorFormatName &entry : kColorFormatNames) {
        // For example, 21 passes twenty rows and stops at "FormatYUV420SemiPlanar".
        if (entry.format == colorFormat)
            return entry.name;
    }
    // Reached by 0, negative numbers and gaps such as 44; the result is never null, so it can go
    // straight into a %s.
    return "FormatUnknown";
}
