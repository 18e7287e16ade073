/*
 * The record of Java references handed out by number (zuq_java_refs.h).
 */
#include "io/zuq_java_refs.h"

#include <stdio.h>

#include <mutex>
#include <new>
#include <unordered_map>

extern "C" {
#include "libavutil/error.h"
}

#include "platform-android/javabind/xnb.h"

namespace {

std::mutex &record_mutex()
{
    // Built at the first call, so code that runs during static initialisation can already use it.
    static std::mutex m;
    return m;
}

// Reference value -> times recorded.
std::unordered_map<intptr_t, int> &record()
{
    static std::unordered_map<intptr_t, int> r;
    return r;
}

// The whole text as a positive decimal number that fits uintptr_t: no
// sign, no blanks, no trailing text.
bool parse_value(const char *text, intptr_t *out)
{
    if (!text || !*text)
        return false;
    uintptr_t value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        const unsigned digit = unsigned(*p - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently to another
        // reference's value. With a 32-bit word, 429496729 followed by 5 is accepted as
        // 4294967295, while followed by 6 the limit is 429496728 and the text is refused.
        if (value > (UINTPTR_MAX - digit) / 10)
            return false;  // more than the word holds
        value = value * 10 + digit;
    }
    if (value == 0)
        return false;
    *out = intptr_t(value);
    return true;
}

}  // namespace

extern "C" void zuqio_java_ref_format(jobject ref, char *out, size_t size)
{
    snprintf(out, size, "%ju", uintmax_t(reinterpret_cast<uintptr_t>(ref)));
}

extern "C" jobject zuqio_java_ref_parse(const char *text)
{
    intptr_t value = 0;
    return parse_value(text, &value) ? reinterpret_cast<jobject>(value) : nullptr;
}

extern "C" int zuqio_java_ref_publish(jobject ref)
{
    if (!ref)
        return -1;
    // Adding an entry can throw for lack of memory, and the exception must not reach C callers.
    try {
        std::lock_guard<std::mutex> lock(record_mutex());
        record()[reinterpret_cast<intptr_t>(ref)]++;
    } catch (...) {
        return -1;
    }
    return 0;
}

extern "C" void zuqio_java_ref_withdraw(jobject ref)
{
    if (!ref)
        return;
    // Waits for a zuqio_java_ref_take in progress, so the owner deletes the reference only after
    // that take has made its own.
    std::lock_guard<std::mutex> lock(record_mutex());
    auto it = record().find(reinterpret_cast<intptr_t>(ref));
    // The entry goes when its count reaches zero, so zuqio_java_ref_take need only test that the
    // value is present.
    if (it != record().end() && --it->second <= 0)
        record().erase(it);
}

extern "C" int zuqio_java_ref_take(JNIEnv *env, const char *text, jobject *out)
{
    intptr_t value = 0;
    if (!env || !out || !parse_value(text, &value))
        return AVERROR(EINVAL);
    std::lock_guard<std::mutex> lock(record_mutex());
    if (!record().count(value))
        return AVERROR(EINVAL);
    jobject ref = env->NewGlobalRef(reinterpret_cast<jobject>(value));
    // Comes before the null test so that a pending exception is cleared on that path too, not left
    // for the caller's next JNI call.
    if (XNB_ExceptionCheck__catchAll(env)) {
        XNB_DeleteGlobalRef__p(env, &ref);
        return AVERROR(ENOMEM);
    }
    if (!ref)
        return AVERROR(ENOMEM);
    *out = ref;
    return 0;
}
