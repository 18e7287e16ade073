// The media format and the Java codec over the stand-in MediaFormat and
// MediaCodec in a real JVM.
#include "jvm_harness.h"

#include "platform-android/android_amediacodec_java.h"
#include "platform-android/android_amediaformat.h"
#include "platform-android/javabind/xnb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

using namespace kxjvm;

namespace {

// Slash-separated class name, the form JNI class lookup takes. The fixture registers the codec
// name before each test, so creating a codec by this name works while another name is refused.
constexpr const char *kCodecClass = "android/media/MediaCodec";
constexpr const char *kCodecName = "c2.standin.avc.decoder";
// Input buffer indices run from 0 to 3, so the count 4 itself serves as the first index out of
// range. The capacity is in bytes and is where an oversized write is cut.
constexpr int kInputBuffers = 4, kInputCapacity = 4096;

// A static call of the codec stand-in's test controls, by name and
// signature; fails the test on a throw.
template <typename... Args>
void codec_control(JNIEnv *env, const char *method, const char *sig, Args... args)
{
    jclass clazz = find_class(env, kCodecClass);
    // The arguments travel as C varargs with no check against sig, so each caller must cast to the
    // exact JNI type: an int passed where the signature says J would be misread.
    env->CallStaticVoidMethod(clazz, env->GetStaticMethodID(clazz, method, sig), args...);
    // An EXPECT, not an ASSERT, so the local reference below is still deleted after a failure.
    EXPECT_FALSE(take_exception(env)) << method;
    env->DeleteLocalRef(clazz);
}

// The switch stays on until it is turned off by another call or the controls are cleared, so a
// caller pairs true with false around the one call that should throw.
void set_throwing(JNIEnv *env, const char *method, bool on)
{
    jstring name = env->NewStringUTF(method);
    codec_control(env, "setThrowing", "(Ljava/lang/String;Z)V", name, (jboolean)on);
    env->DeleteLocalRef(name);
}

int violations(JNIEnv *env)
{
    jclass clazz = find_class(env, kCodecClass);
    jint n = env->CallStaticIntMethod(clazz, env->GetStaticMethodID(clazz, "violations", "()I"));
    EXPECT_FALSE(take_exception(env));
    env->DeleteLocalRef(clazz);
    return n;
}

// Reading also empties the log, so tests call this once to drop earlier entries and again to see
// just what the step between caused.
std::vector<std::string> take_codec_log(JNIEnv *env)
{
    return take_static_log(env, kCodecClass);
}

// Presentation times of the buffers rendered to the given surface, copied out of a Java long[].
std::vector<jlong> rendered_on(JNIEnv *env, jobject surface)
{
    jclass clazz = find_class(env, kCodecClass);
    jlongArray times = (jlongArray)env->CallStaticObjectMethod(
        clazz, env->GetStaticMethodID(clazz, "renderedOn", "(Landroid/view/Surface;)[J"), surface);
    EXPECT_FALSE(take_exception(env));
    // A null array counts as no frames: the vector stays empty and the region copy is skipped.
    std::vector<jlong> out(times ? env->GetArrayLength(times) : 0);
    if (!out.empty())
        env->GetLongArrayRegion(times, 0, (jsize)out.size(), out.data());
    env->DeleteLocalRef(times);
    env->DeleteLocalRef(clazz);
    return out;
}

jobject new_surface(JNIEnv *env)
{
    jclass clazz = find_class(env, "android/view/Surface");
    // The constructor takes a Java long, so the zero must be cast to jlong; a plain int in the
    // varargs would have the wrong width. The new local reference is handed to the caller.
    jobject surface = env->NewObject(clazz, env->GetMethodID(clazz, "<init>", "(J)V"), (jlong)0);
    EXPECT_FALSE(take_exception(env));
    env->DeleteLocalRef(clazz);
    return surface;
}

// The bytes Java holds under key: the buffer's limit-long content.
std::vector<uint8_t> java_buffer_bytes(JNIEnv *env, SDL_AMediaFormat *aformat, const char *key)
{
    // Used as a borrowed reference: only the references made in this function are deleted at its
    // end, because the wrapper goes on using the format object.
    jobject format = SDL_AMediaFormatJava_getObject(env, aformat);
    jclass clazz = env->GetObjectClass(format);
    jstring jkey = env->NewStringUTF(key);
    jobject buffer = env->CallObjectMethod(
        format, env->GetMethodID(clazz, "getByteBuffer", "(Ljava/lang/String;)Ljava/nio/ByteBuffer;"), jkey);
    EXPECT_FALSE(take_exception(env));
    std::vector<uint8_t> out;
    if (buffer) {
        jclass buffer_class = find_class(env, "java/nio/Buffer");
        // The limit, not the capacity, tells how many bytes count. After 40 bytes and then 38
        // under one key, a refilled buffer may still have room for 40, and reading by capacity
        // would bring back two stale bytes.
        jint limit = env->CallIntMethod(buffer, env->GetMethodID(buffer_class, "limit", "()I"));
        EXPECT_FALSE(take_exception(env));
        // The address is that of the buffer's start, whatever its position. It is null for a
        // buffer that is not direct, and the result then stays empty, so a comparison with
        // expected bytes fails instead of crashing.
        const uint8_t *bytes = static_cast<const uint8_t *>(env->GetDirectBufferAddress(buffer));
        if (bytes)
            out.assign(bytes, bytes + limit);
        env->DeleteLocalRef(buffer_class);
    }
    env->DeleteLocalRef(buffer);
    env->DeleteLocalRef(jkey);
    env->DeleteLocalRef(clazz);
    return out;
}

// The first len bytes of the codec's input buffer index, read from Java.
std::vector<uint8_t> java_input_bytes(JNIEnv *env, SDL_AMediaCodec *acodec, int index, size_t len)
{
    // Goes to the Java object directly, past the native write path, so a test sees what really
    // landed in the codec's buffer. The caller must keep index below the buffer count and len
    // within the capacity, as neither is checked here.
    jobject codec = SDL_AMediaCodecJava_getObject(env, acodec);
    jclass clazz = env->GetObjectClass(codec);
    jobjectArray buffers = (jobjectArray)env->CallObjectMethod(
        codec, env->GetMethodID(clazz, "getInputBuffers", "()[Ljava/nio/ByteBuffer;"));
    EXPECT_FALSE(take_exception(env));
    jobject buffer = env->GetObjectArrayElement(buffers, index);
    const uint8_t *bytes = static_cast<const uint8_t *>(env->GetDirectBufferAddress(buffer));
    std::vector<uint8_t> out;
    if (bytes)
        out.assign(bytes, bytes + len);
    env->DeleteLocalRef(buffer);
    env->DeleteLocalRef(buffers);
    env->DeleteLocalRef(clazz);
    return out;
}

// Byte i is seed + 7i modulo 256: seed 9 gives 9, 16, 23, and byte 36 wraps from 261 to 5. As 7 is
// odd, the run repeats only after 256 bytes, so shifted or truncated copies show up.
std::vector<uint8_t> pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = (uint8_t)(seed + i * 7);
    return out;
}

// Runs fn on a native thread that cannot attach to the VM.
void without_java(const std::function<void()> &fn)
{
    // Attaching is refused before the thread starts and allowed again only after the join, so the
    // calling thread does no JNI work in between. The join also makes it sound for fn to capture
    // the caller's locals by reference.
    refuse_attach(true);
    std::thread thread(fn);
    thread.join();
    refuse_attach(false);
}

class JavaMedia : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but TearDown still runs, with both pointers
        // still null.
        ASSERT_EQ(load_once(), JNI_VERSION_1_4);
        // Clearing comes before the settings below, so switches left by an earlier test are gone
        // while the name and buffer sizes set here stay.
        codec_control(env_, "clearControls", "()V");
        jstring name = env_->NewStringUTF(kCodecName);
        codec_control(env_, "registerName", "(Ljava/lang/String;)V", name);
        env_->DeleteLocalRef(name);
        codec_control(env_, "setInputBuffers", "(II)V", (jint)kInputBuffers, (jint)kInputCapacity);
        // Last, so that log counts taken in a test cover that test alone.
        clear_log();
    }
    void TearDown() override
    {
        SDL_AMediaCodec_decreaseReferenceP(&acodec_);
        // Deleting through a null pointer also answers 0, so this holds for tests that made no
        // format or already deleted theirs.
        EXPECT_EQ(SDL_AMediaFormat_deleteP(&aformat_), 0);
        EXPECT_FALSE(env_->ExceptionCheck()) << "a test left an exception pending";
        // Takes the exception after reporting it, so that the next test does not start with it
        // pending.
        take_exception(env_);
    }
    // A codec configured with a video format and surface_, started, its
    // first output dequeue (the format change) done; the log emptied.
    void start_codec()
    {
        // The ASSERTs return from this helper only, not from the test, which is why callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(acodec_ = SDL_AMediaCodecJava_createByCodecName(env_, kCodecName), nullptr);
        ASSERT_NE(aformat_ = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 64, 48), nullptr);
        surface_ = new_surface(env_);
        ASSERT_EQ(SDL_AMediaCodec_configure_surface(env_, acodec_, aformat_, surface_, nullptr, 0), 0);
        ASSERT_EQ(SDL_AMediaCodec_start(acodec_), 0);
        SDL_AMediaCodecBufferInfo info{};
        // The first dequeue after start answers the format change instead of a buffer. Using it up
        // here lets decode_one get its frame from a single dequeue.
        ASSERT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(acodec_, &info, 0), SDL_AMEDIACODEC_INFO_OUTPUT_FORMAT_CHANGED);
        take_codec_log(env_);
    }
    // One input through the codec, dequeued as output: its index.
    ssize_t decode_one(int64_t pts, size_t size)
    {
        // Needs a started codec whose format change has already been dequeued. EXPECTs are used
        // because an ASSERT cannot return from a function with a value; the caller checks the
        // returned index itself.
        ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(acodec_, 0);
        EXPECT_GE(in, 0);
        std::vector<uint8_t> data = pattern(size, 1);
        // Holds only for sizes up to kInputCapacity; a larger write would answer the capacity
        // instead.
        EXPECT_EQ(SDL_AMediaCodec_writeInputData(acodec_, (size_t)in, data.data(), size), (ssize_t)size);
        EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec_, (size_t)in, 0, size, (uint64_t)pts, 0), 0);
        SDL_AMediaCodecBufferInfo info{};
        ssize_t out = SDL_AMediaCodec_dequeueOutputBuffer(acodec_, &info, 0);
        // The matching timestamp shows that the output belongs to this input and not to an earlier
        // one.
        EXPECT_EQ(info.presentation_time_us, pts);
        return out;
    }

    // Must stay declared before frame_, which is built from it: members are initialised in
    // declaration order.
    JNIEnv *env_ = main_env();
    LocalFrame frame_{env_};
    SDL_AMediaCodec *acodec_ = nullptr;
    SDL_AMediaFormat *aformat_ = nullptr;
    jobject surface_ = nullptr;
};

}  // namespace

TEST_F(JavaMedia, FormatIntegers)
{
    ASSERT_NE(aformat_ = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 1280, 720), nullptr);
    int32_t value = -1;
    // Present although the test never set it: creating a video format adds this key with 0, while
    // wrapping an existing Java format does not.
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(aformat_, "max-input-size", &value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(aformat_, "width", &value));
    EXPECT_EQ(value, 1280);
    // A null output pointer is allowed and turns the call into a test for the key's presence.
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(aformat_, "height", nullptr));

    // A marker value, to show that a missing key leaves the output untouched as well as answering
    // false.
    value = 12345;
    EXPECT_FALSE(SDL_AMediaFormat_getInt32(aformat_, "rotation-degrees", &value));
    EXPECT_EQ(value, 12345);
    EXPECT_FALSE(env_->ExceptionCheck());

    SDL_AMediaFormat_setInt32(aformat_, "rotation-degrees", 90);
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(aformat_, "rotation-degrees", &value));
    EXPECT_EQ(value, 90);

    SDL_AMediaFormat *none = nullptr;
    EXPECT_EQ(SDL_AMediaFormat_deleteP(&none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(SDL_AMediaFormat_delete(nullptr), 0);
    EXPECT_EQ(SDL_AMediaFormatJava_getObject(env_, nullptr), nullptr);
}

// Each step sets one key to a fresh pattern and then checks what Java holds
// under every key so far: a shorter buffer refills, a longer one or another
// key gets a buffer of its own, and no key loses its bytes.
TEST_F(JavaMedia, FormatBuffersHoldWhatWasSetUnderEachKey)
{
    ASSERT_NE(aformat_ = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 64, 48), nullptr);
    // Under csd-0, 38 fits the buffer made for 40, 48 outgrows it, and 30 fits the one made for
    // 48. Under csd-1, 24 outgrows 20. The keys are interleaved so that a buffer shared between
    // them would be caught.
    const struct {
        const char *key;
        size_t size;
    } steps[] = {{"csd-0", 40}, {"csd-0", 38}, {"csd-0", 48}, {"csd-1", 20}, {"csd-0", 30}, {"csd-1", 24}};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
    uint8_t seed = 3;
    for (const auto &step : steps) {
        // The seed moves on before each use, giving 14, 25, 36 and so on, so the bytes of one step
        // cannot pass for those of another.
        std::vector<uint8_t> data = pattern(step.size, seed += 11);
        SDL_AMediaFormat_setBuffer(aformat_, step.key, data.data(), data.size());
        auto it = std::find_if(expected.begin(), expected.end(), [&](const auto &e) { return e.first == step.key; });
        if (it == expected.end())
            expected.emplace_back(step.key, data);
        else
            it->second = data;
        for (const auto &e : expected)
            EXPECT_EQ(java_buffer_bytes(env_, aformat_, e.first.c_str()), e.second)
                << "after " << step.key << " of " << step.size << ", under " << e.first;
    }
    // setBuffer returns nothing, so a failure inside it can be seen only in the log.
    EXPECT_EQ(count_log("XNB", "SDL_AMediaFormatJava_setBuffer: failed"), 0);
}

TEST_F(JavaMedia, FormatWrapsAnExistingJavaFormatWithItsOwnReference)
{
    jobject java_format = XNBC_android_media_MediaFormat__createVideoFormat__withCString__catchAll(env_, "video/hevc", 32, 16);
    ASSERT_NE(java_format, nullptr);
    ASSERT_NE(aformat_ = SDL_AMediaFormatJava_init(env_, java_format), nullptr);
    int32_t width = 0;
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(aformat_, "width", &width));
    EXPECT_EQ(width, 32);
    EXPECT_FALSE(SDL_AMediaFormat_getInt32(aformat_, "max-input-size", nullptr)) << "init set a key";
    // Deleted here rather than in TearDown, so the caller's own reference can be examined after
    // the wrapper has let go of its one.
    EXPECT_EQ(SDL_AMediaFormat_deleteP(&aformat_), 0);
    // The caller's reference is still good.
    EXPECT_NE(env_->GetObjectRefType(java_format), JNIInvalidRefType);
    EXPECT_EQ(SDL_AMediaFormatJava_init(env_, nullptr), nullptr);
}

TEST_F(JavaMedia, FormatWithoutJavaDoesNothingAndKeepsTheObject)
{
    ASSERT_NE(aformat_ = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 64, 48), nullptr);
    // Both results start at the wrong answer, so a lambda that did not run would fail the checks
    // below.
    bool got = true;
    int deleted = 0;
    without_java([&] {
        int32_t value = 7;
        // Folds two checks into one flag: it ends false only if the call answered false and also
        // left value at 7.
        got = SDL_AMediaFormat_getInt32(aformat_, "width", &value) || value != 7;
        SDL_AMediaFormat_setInt32(aformat_, "width", 1);
        // Takes the pointer by value, so aformat_ stays set and the refused delete can be followed
        // by further use and the real delete in TearDown.
        deleted = SDL_AMediaFormat_delete(aformat_);
    });
    EXPECT_FALSE(got);
    EXPECT_EQ(deleted, SDL_AMEDIA_ERROR_UNKNOWN);
    int32_t width = 0;
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(aformat_, "width", &width)) << "the format was freed";
    // Still 64, not 1: the set made without Java was dropped.
    EXPECT_EQ(width, 64);
}

TEST_F(JavaMedia, CodecByUnknownNameIsNullWithNothingPending)
{
    EXPECT_EQ(SDL_AMediaCodecJava_createByCodecName(env_, "c2.nobody.decoder"), nullptr);
    EXPECT_FALSE(env_->ExceptionCheck());
    EXPECT_EQ(SDL_AMediaCodecJava_getObject(env_, nullptr), nullptr);
}

// The main road: create, configure, start, one buffer in and out, render,
// flush, and the last reference stopping and releasing the Java codec.
TEST_F(JavaMedia, CodecMainRoad)
{
    ASSERT_NE(acodec_ = SDL_AMediaCodecJava_createByCodecName(env_, kCodecName), nullptr);
    EXPECT_STREQ(acodec_->kind->name, "AMediaCodecJava");
    EXPECT_EQ(acodec_->ref_count, 1);
    // Kept for comparison after the flush. Zero is not a valid serial for a live codec.
    int serial = SDL_AMediaCodec_getSerial(acodec_);
    EXPECT_NE(serial, 0);
    // Input buffers become valid with configure, before start.
    EXPECT_FALSE(SDL_AMediaCodec_isInputBuffersValid(acodec_));

    ASSERT_NE(aformat_ = SDL_AMediaFormatJava_createVideoFormat(env_, "video/avc", 64, 48), nullptr);
    surface_ = new_surface(env_);
    // Drops what creating the codec may have logged, so the next read holds exactly configure and
    // start.
    take_codec_log(env_);
    ASSERT_EQ(SDL_AMediaCodec_configure_surface(env_, acodec_, aformat_, surface_, nullptr, 0), 0);
    EXPECT_TRUE(SDL_AMediaCodec_isInputBuffersValid(acodec_));
    ASSERT_EQ(SDL_AMediaCodec_start(acodec_), 0);
    std::vector<std::string> log = take_codec_log(env_);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("configure MediaFormat{"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("mime=video/avc"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("max-input-size=0"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("surface=true crypto=false flags=0"), std::string::npos) << log[0];
    EXPECT_EQ(log[1], "start");

    SDL_AMediaCodecBufferInfo info{};
    EXPECT_EQ(SDL_AMediaCodec_dequeueOutputBuffer(acodec_, &info, 5000), SDL_AMEDIACODEC_INFO_OUTPUT_FORMAT_CHANGED);
    SDL_AMediaFormat *out_format = SDL_AMediaCodec_getOutputFormat(acodec_);
    ASSERT_NE(out_format, nullptr);
    int32_t height = 0;
    EXPECT_TRUE(SDL_AMediaFormat_getInt32(out_format, "height", &height));
    EXPECT_EQ(height, 48);
    EXPECT_EQ(SDL_AMediaFormat_deleteP(&out_format), 0);

    // 5000 bytes into a 4096-byte buffer: 4096 of them.
    ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(acodec_, 100000);
    // Exactly 0, since the bytes are read back from buffer 0 further down.
    ASSERT_EQ(in, 0);
    std::vector<uint8_t> data = pattern(5000, 9);
    EXPECT_EQ(SDL_AMediaCodec_writeInputData(acodec_, (size_t)in, data.data(), data.size()), kInputCapacity);
    EXPECT_EQ(java_input_bytes(env_, acodec_, 0, kInputCapacity),
              std::vector<uint8_t>(data.begin(), data.begin() + kInputCapacity));
    // Index 4 is one past the last buffer, and the write answers -1 without leaving an exception.
    EXPECT_EQ(SDL_AMediaCodec_writeInputData(acodec_, kInputBuffers, data.data(), 10), -1);
    EXPECT_EQ(SDL_AMediaCodec_queueInputBuffer(acodec_, (size_t)in, 0, kInputCapacity, 777000, 0), 0);

    // "Output buffers changed" three times is looked through.
    codec_control(env_, "setOutputBuffersChanged", "(I)V", (jint)3);
    take_codec_log(env_);
    ssize_t out = SDL_AMediaCodec_dequeueOutputBuffer(acodec_, &info, 10000);
    ASSERT_GE(out, 0);
    EXPECT_EQ(info.presentation_time_us, 777000);
    EXPECT_EQ(info.size, kInputCapacity);
    EXPECT_EQ(info.offset, 0);
    // Three "changed" answers and then the buffer make four Java dequeues, each given the full
    // 10000 timeout.
    EXPECT_EQ(take_codec_log(env_), std::vector<std::string>(4, "dequeueOutputBuffer 10000"));

    EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(acodec_, (size_t)out, true), 0);
    EXPECT_EQ(rendered_on(env_, surface_), std::vector<jlong>{777000});
    EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(acodec_, (size_t)out, true), SDL_AMEDIA_ERROR_UNKNOWN)
        << "a second release of one buffer";
    // The count runs on through the test: 1 for this second release, then 2 after the release that
    // follows the flush.
    EXPECT_EQ(violations(env_), 1);
    EXPECT_FALSE(env_->ExceptionCheck());

    // A flush renews the serial; a buffer from before it goes nowhere.
    out = decode_one(40000, 16);
    ASSERT_GE(out, 0);
    ASSERT_EQ(SDL_AMediaCodec_flush(acodec_), 0);
    EXPECT_NE(SDL_AMediaCodec_getSerial(acodec_), serial);
    EXPECT_NE(SDL_AMediaCodec_getSerial(acodec_), 0);
    EXPECT_EQ(SDL_AMediaCodec_releaseOutputBuffer(acodec_, (size_t)out, false), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_EQ(violations(env_), 2);

    take_codec_log(env_);
    // The count was 1 at creation, so this drops the last reference. The log shows that the Java
    // codec is stopped before it is released.
    SDL_AMediaCodec_decreaseReferenceP(&acodec_);
    EXPECT_EQ(take_codec_log(env_), (std::vector<std::string>{"stop", "release"}));
}

// Every slot that meets a Java exception answers its code, clears it and
// changes nothing else; the serial moves only on a stop or flush that
// worked.
TEST_F(JavaMedia, CodecMapsEachThrowToItsCode)
{
    ASSERT_NO_FATAL_FAILURE(start_codec());
    std::vector<uint8_t> data = pattern(64, 1);
    SDL_AMediaCodecBufferInfo info{};
    // Pairs the Java method made to throw with the native call that reaches it and the code
    // expected back. Results are widened to long long so that sizes, status codes and a null test
    // fit one table; getOutputFormat gives 0 when it returned null.
    const struct {
        const char *method;
        std::function<long long()> call;
        long long expected;
        bool renews_serial_otherwise;
    } cases[] = {
        {"queueInputBuffer", [&] { return (long long)SDL_AMediaCodec_queueInputBuffer(acodec_, 0, 0, 64, 1, 0); },
         SDL_AMEDIA_ERROR_UNKNOWN, false},
        {"dequeueOutputBuffer", [&] { return (long long)SDL_AMediaCodec_dequeueOutputBuffer(acodec_, &info, 0); },
         SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT, false},
        {"releaseOutputBuffer", [&] { return (long long)SDL_AMediaCodec_releaseOutputBuffer(acodec_, 0, true); },
         SDL_AMEDIA_ERROR_UNKNOWN, false},
        {"getInputBuffers", [&] { return (long long)SDL_AMediaCodec_writeInputData(acodec_, 0, data.data(), 64); },
         -1, false},
        {"getOutputFormat", [&] { return (long long)(SDL_AMediaCodec_getOutputFormat(acodec_) != nullptr); }, 0, false},
        {"flush", [&] { return (long long)SDL_AMediaCodec_flush(acodec_); }, SDL_AMEDIA_ERROR_UNKNOWN, true},
        {"stop", [&] { return (long long)SDL_AMediaCodec_stop(acodec_); }, SDL_AMEDIA_ERROR_UNKNOWN, true},
    };
    for (const auto &c : cases) {
        int serial = SDL_AMediaCodec_getSerial(acodec_);
        set_throwing(env_, c.method, true);
        EXPECT_EQ(c.call(), c.expected) << c.method;
        // Switched off before the next case, so each case meets only its own throw.
        set_throwing(env_, c.method, false);
        EXPECT_FALSE(env_->ExceptionCheck()) << c.method;
        EXPECT_EQ(SDL_AMediaCodec_getSerial(acodec_), serial) << c.method;
        EXPECT_TRUE(SDL_AMediaCodec_isInputBuffersValid(acodec_)) << c.method;
    }
    // The calls used index 0 without dequeuing it, yet none counts as misuse, because the forced
    // throw comes first.
    EXPECT_EQ(violations(env_), 0);

    // A throwing input dequeue: -1, and the input buffers are no longer
    // valid, which tells the decoder node that the codec failed.
    set_throwing(env_, "dequeueInputBuffer", true);
    // Kept out of the table because it does change state: the loop's check that input buffers are
    // still valid would fail here.
    EXPECT_EQ(SDL_AMediaCodec_dequeueInputBuffer(acodec_, 1000), -1);
    set_throwing(env_, "dequeueInputBuffer", false);
    EXPECT_FALSE(SDL_AMediaCodec_isInputBuffersValid(acodec_));

    // start after a stop that threw (still executing in Java) throws too.
    EXPECT_EQ(SDL_AMediaCodec_start(acodec_), SDL_AMEDIA_ERROR_UNKNOWN);
    EXPECT_FALSE(SDL_AMediaCodec_isStarted(acodec_));
    // Read again so that the stop below, which works this time, can be seen to renew it.
    int serial = SDL_AMediaCodec_getSerial(acodec_);
    EXPECT_EQ(SDL_AMediaCodec_stop(acodec_), 0);
    EXPECT_NE(SDL_AMediaCodec_getSerial(acodec_), serial);
    EXPECT_NE(SDL_AMediaCodec_getSerial(acodec_), 0);
    EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(JavaMedia, CodecInputBufferThatIsNotDirectTakesNothing)
{
    // Set before the codec is created and started, so the codec runs with such buffers from the
    // beginning.
    codec_control(env_, "setNonDirectInput", "(Z)V", (jboolean)JNI_TRUE);
    ASSERT_NO_FATAL_FAILURE(start_codec());
    ssize_t in = SDL_AMediaCodec_dequeueInputBuffer(acodec_, 0);
    ASSERT_GE(in, 0);
    std::vector<uint8_t> data = pattern(64, 1);
    // JNI gives no address for a buffer that is not direct, so there is nowhere to copy to. The
    // answer is -1, not 0 bytes written.
    EXPECT_EQ(SDL_AMediaCodec_writeInputData(acodec_, (size_t)in, data.data(), data.size()), -1);
    EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(JavaMedia, CodecWithoutJavaAnswersItsCodesAndKeepsTheObject)
{
    ASSERT_NO_FATAL_FAILURE(start_codec());
    std::vector<long long> got;
    without_java([&] {
        SDL_AMediaCodecBufferInfo info{};
        uint8_t byte = 0;
        // A braced list is evaluated from left to right, so the calls run in the order written,
        // with delete last. The results are compared after the join, on the test's own thread.
        got = {SDL_AMediaCodec_start(acodec_),
               SDL_AMediaCodec_flush(acodec_),
               SDL_AMediaCodec_dequeueInputBuffer(acodec_, 0),
               SDL_AMediaCodec_writeInputData(acodec_, 0, &byte, 1),
               SDL_AMediaCodec_queueInputBuffer(acodec_, 0, 0, 1, 0, 0),
               SDL_AMediaCodec_dequeueOutputBuffer(acodec_, &info, 0),
               SDL_AMediaCodec_releaseOutputBuffer(acodec_, 0, false),
               SDL_AMediaCodec_getOutputFormat(acodec_) != nullptr,
               SDL_AMediaCodec_delete(acodec_)};
    });
    const long long unknown = SDL_AMEDIA_ERROR_UNKNOWN;
    // In call order: the input dequeue and write answer -1, the output dequeue has its own code,
    // the missing output format shows as 0, and the others answer the unknown error.
    EXPECT_EQ(got, (std::vector<long long>{unknown, unknown, -1, -1, unknown, SDL_AMEDIA_ERROR_DEQUEUE_OUTPUT, unknown,
                                           0, unknown}));
    // start_codec emptied the log, so an entry here could only come from the calls above.
    EXPECT_TRUE(take_codec_log(env_).empty()) << "Java was called";
    // Still whole: one buffer goes through.
    EXPECT_GE(decode_one(5, 8), 0);
}
