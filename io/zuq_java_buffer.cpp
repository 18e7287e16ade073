/*
 * The transfer array of the Java-backed protocols (zuq_java_buffer.h).
 */
#include "io/zuq_java_buffer.h"

#include <limits.h>
#include <stdint.h>

extern "C" {
#include "libavutil/error.h"
}

#include "platform-android/javabind/xnb.h"

int zuqjava_buffer_reserve(JNIEnv *env, ZuqJavaBuffer *b, int size)
{
    if (size < 0)
        return AVERROR(EINVAL);
    if (b->array && b->capacity >= size)
        return 0;
    zuqjava_buffer_release(env, b);
    // Release leaves the old capacity in place, so growth starts from it: from 4096, a request for
    // 5000 gets 8192 and one for 10000 gets 10000. The 64-bit product cannot overflow before the
    // clamp to INT_MAX.
    int64_t wanted = 2 * int64_t(b->capacity);
    if (wanted < size)
        wanted = size;
    if (wanted > INT_MAX)
        wanted = INT_MAX;
    b->array = XNB_NewByteArray__asGlobalRef__catchAll(env, jsize(wanted));
    if (!b->array)
        return AVERROR(ENOMEM);
    b->capacity = int(wanted);
    return 0;
}

int zuqjava_buffer_take(JNIEnv *env, ZuqJavaBuffer *b, int answer, int threw, unsigned char *buf, int size)
{
    // Tested before the copy, since an answer above size would write past the end of buf.
    if (threw || answer > size)
        return AVERROR(EIO);
    if (answer < 0)
        return AVERROR_EOF;
    if (answer == 0)
        return AVERROR(EAGAIN);
    env->GetByteArrayRegion(b->array, 0, answer, reinterpret_cast<jbyte *>(buf));
    if (XNB_ExceptionCheck__catchAll(env))
        return AVERROR(EIO);
    return answer;
}

void zuqjava_buffer_release(JNIEnv *env, ZuqJavaBuffer *b)
{
    jobject array = b->array;
    XNB_DeleteGlobalRef__p(env, &array);
    // Capacity stays for the next reserve to double; reserve relies on it as a length only while
    // array is set.
    b->array = nullptr;
}
