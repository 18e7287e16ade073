/*
 * Java Strings and native text. NewStringUTF takes modified UTF-8 only: a
 * character beyond U+FFFF must arrive as its two UTF-16 surrogates, each
 * written as a 3-byte sequence, and an invalid byte is undefined (fatal under
 * a device's checked JNI). Media tags and network text are standard UTF-8 of
 * any origin, so every String the bindings make from native text passes here,
 * and every String that becomes native text (paths, URLs, options, names) is
 * read here from its UTF-16 characters into standard UTF-8.
 */
#include "platform-android/javabind/xnb.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Decodes one character at s, checking it the way RFC 3629 does (no overlong
// forms, no surrogates, nothing beyond U+10FFFF). Returns its byte count, 0
// for an invalid sequence.
int decode_utf8(const unsigned char *s, uint32_t *cp)
{
    unsigned char b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    int len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        *cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        *cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        *cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (int i = 1; i < len; i++) {
        unsigned char c = s[i];  // a terminator ends the scan here as invalid
        if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (c & 0x3F);
    }
    return len;
}

char *put_3byte(char *out, uint32_t unit)
{
    out[0] = (char)(0xE0 | (unit >> 12));
    out[1] = (char)(0x80 | ((unit >> 6) & 0x3F));
    out[2] = (char)(0x80 | (unit & 0x3F));
    return out + 3;
}

// The modified length of a valid text, or -1; *same tells whether the text
// needs no change (no character beyond U+FFFF).
ptrdiff_t modified_length(const char *utf8, bool *same)
{
    const unsigned char *s = (const unsigned char *)utf8;
    ptrdiff_t length = 0;
    *same = true;
    while (*s) {
        uint32_t cp;
        int n = decode_utf8(s, &cp);
        if (!n)
            return -1;
        if (n == 4) {
            length += 6;
            *same = false;
        } else {
            length += n;
        }
        s += n;
    }
    return length;
}

void convert(const char *utf8, char *out)
{
    const unsigned char *s = (const unsigned char *)utf8;
    while (*s) {
        uint32_t cp;
        int n = decode_utf8(s, &cp);
        if (n == 4) {
            cp -= 0x10000;
            out = put_3byte(out, 0xD800 + (cp >> 10));
            out = put_3byte(out, 0xDC00 + (cp & 0x3FF));
        } else {
            memcpy(out, s, n);
            out += n;
        }
        s += n;
    }
    *out = '\0';
}

}  // namespace

extern "C" ptrdiff_t XNB_ToModifiedUTF8(const char *utf8, char *out, size_t size)
{
    if (!utf8)
        return -1;
    bool same;
    ptrdiff_t length = modified_length(utf8, &same);
    if (length < 0 || !out)
        return length;
    if ((size_t)length >= size)
        return -1;
    convert(utf8, out);
    return length;
}

extern "C" jstring XNB_NewStringUTF8(JNIEnv *env, const char *utf8)
{
    if (!utf8)
        return NULL;
    bool same;
    ptrdiff_t length = modified_length(utf8, &same);
    if (length < 0)
        return NULL;
    if (same)
        return env->NewStringUTF(utf8);
    char stack_buf[256];
    char *buf = (size_t)length < sizeof(stack_buf) ? stack_buf : (char *)malloc(length + 1);
    if (!buf)
        return NULL;
    convert(utf8, buf);
    jstring str = env->NewStringUTF(buf);
    if (buf != stack_buf)
        free(buf);
    return str;
}

extern "C" char *XNB_GetStringUTF8(JNIEnv *env, jstring str)
{
    if (!str)
        return NULL;
    const jsize length = env->GetStringLength(str);
    const jchar *chars = env->GetStringChars(str, NULL);
    if (!chars)
        return NULL;
    // Each UTF-16 unit takes at most 3 bytes; a surrogate pair takes 4.
    char *out = (char *)malloc((size_t)length * 3 + 1);
    char *p = out;
    for (jsize i = 0; out && i < length; i++) {
        uint32_t cp = chars[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (chars[++i] - 0xDC00);
            *p++ = (char)(0xF0 | (cp >> 18));
            *p++ = (char)(0x80 | ((cp >> 12) & 0x3F));
            *p++ = (char)(0x80 | ((cp >> 6) & 0x3F));
            *p++ = (char)(0x80 | (cp & 0x3F));
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        if (cp < 0x80) {
            *p++ = (char)cp;
        } else if (cp < 0x800) {
            *p++ = (char)(0xC0 | (cp >> 6));
            *p++ = (char)(0x80 | (cp & 0x3F));
        } else {
            p = put_3byte(p, cp);
        }
    }
    env->ReleaseStringChars(str, chars);
    if (out)
        *p = '\0';
    return out;
}

extern "C" void XNB_CopyUTF8(char *out, size_t size, const char *utf8)
{
    size_t len = strlen(utf8);
    if (len >= size) {
        len = size - 1;
        // Back to the first byte of the character that would be cut.
        while (len > 0 && ((unsigned char)utf8[len] & 0xC0) == 0x80)
            len--;
    }
    memcpy(out, utf8, len);
    out[len] = '\0';
}
