// The generated call families and the hand-written calls, on the stand-in
// classes and the test host's player class.
#include "jvm_harness.h"

#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

#include <gtest/gtest.h>

#include <functional>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

using namespace kxjvm;

namespace {

// The Android AudioTrack values for the music stream, stereo output (4 for front left plus 8 for
// front right gives 12), 16-bit PCM and streaming mode. new_track and the native thread test share
// them.
constexpr int kStreamMusic = 3, kChannelStereo = 12, kPcm16 = 2, kModeStream = 1;

// The stand-ins' test controls that take a text and a switch.
void call_control(JNIEnv *env, const char *class_name, const char *method, const char *text, bool on)
{
    jclass clazz = find_class(env, class_name);
    // One signature serves setThrowing and setSelectCodecAnswer, so a control with other
    // parameters cannot go through this helper.
    jmethodID id = env->GetStaticMethodID(clazz, method, "(Ljava/lang/String;Z)V");
    // A NULL text is passed on as Java null and not as an empty String; set_select_codec_answer
    // needs that to make onSelectCodec answer null.
    jstring jtext = text ? env->NewStringUTF(text) : nullptr;
    env->CallStaticVoidMethod(clazz, id, jtext, (jboolean)on);
    EXPECT_FALSE(take_exception(env));
    env->DeleteLocalRef(jtext);
    env->DeleteLocalRef(clazz);
}

// The switch is static state in the Java class and outlives the test. TearDown turns off only
// "play", so a test that arms another method must disarm it itself, as SetSpeedByApiLevel does.
void set_throwing(JNIEnv *env, const char *method, bool on)
{
    call_control(env, "android/media/AudioTrack", "setThrowing", method, on);
}

// Reading takes the entries out, so a test first calls this to drop what the setup logged and then
// compares only its own calls.
std::vector<std::string> take_track_log(JNIEnv *env)
{
    return take_static_log(env, "android/media/AudioTrack");
}

// With do_throw set the next onSelectCodec calls throw and the answer text is not returned. With
// do_throw off, a NULL answer makes them return Java null. The setting stays until the next call
// here.
void set_select_codec_answer(JNIEnv *env, const char *answer, bool do_throw)
{
    call_control(env, "varnu/zuq/media/tremaplayer/ZuqMediaPlayer", "setSelectCodecAnswer", answer, do_throw);
}

// The mime texts onSelectCodec was called with, emptied.
std::vector<std::string> take_select_codec_calls(JNIEnv *env)
{
    jclass player = find_class(env, "varnu/zuq/media/tremaplayer/ZuqMediaPlayer");
    jmethodID take = env->GetStaticMethodID(player, "takeEvents", "()[Lvarnu/zuq/media/tremaplayer/ZuqMediaPlayer$Event;");
    jobjectArray events = (jobjectArray)env->CallStaticObjectMethod(player, take);
    EXPECT_FALSE(take_exception(env));
    // JNI names a nested class with a dollar sign, in the lookup and in the signature above alike.
    jclass event = find_class(env, "varnu/zuq/media/tremaplayer/ZuqMediaPlayer$Event");
    jfieldID obj = env->GetFieldID(event, "obj", "Ljava/lang/Object;");
    std::vector<std::string> out;
    // GetArrayLength must not be given null, so a null array is tested first and yields an empty
    // list.
    for (jsize i = 0; events && i < env->GetArrayLength(events); i++) {
        jobject e = env->GetObjectArrayElement(events, i);
        // The field is declared as Object and the cast is not checked, so this relies on the
        // queued events carrying a String in obj.
        jstring mime = (jstring)env->GetObjectField(e, obj);
        out.push_back(java_string(env, mime));
        // Both references are dropped in each turn, so the number of live locals does not grow
        // with the number of events.
        env->DeleteLocalRef(mime);
        env->DeleteLocalRef(e);
    }
    env->DeleteLocalRef(event);
    env->DeleteLocalRef(events);
    env->DeleteLocalRef(player);
    return out;
}

// The result is a local reference that the caller owns; in the fixture it ends with frame_. The
// 4096 bytes of buffer hold 1024 frames, at 2 channels of 2 bytes each.
jobject new_track(JNIEnv *env, int sample_rate)
{
    jobject track = XNBC_android_media_AudioTrack__AudioTrack(env, kStreamMusic, sample_rate, kChannelStereo,
                                                             kPcm16, 4096, kModeStream);
    EXPECT_FALSE(take_exception(env));
    return track;
}

// Fixture for the tests on the main thread. Each test gets a fresh Bundle and MediaFormat, while
// the Java classes' static switches and queues persist in the process and have to be reset around
// each test.
class Calls : public testing::Test {
protected:
    void SetUp() override
    {
        // The load hook runs before the first generated call. A failed ASSERT here makes gtest
        // skip the test body, so the tests may use bundle_ and format_ without testing them.
        ASSERT_EQ(load_once(), JNI_VERSION_1_4);
        bundle_ = XNBC_android_os_Bundle__Bundle__catchAll(env_);
        ASSERT_NE(bundle_, nullptr);
        format_ = XNBC_android_media_MediaFormat__MediaFormat__catchAll(env_);
        ASSERT_NE(format_, nullptr);
        set_select_codec_answer(env_, nullptr, false);
        // SelectCodecAsCBuffer compares the whole list of calls, so events left by an earlier test
        // would break it.
        take_select_codec_calls(env_);
    }
    void TearDown() override
    {
        set_throwing(env_, "play", false);
        EXPECT_FALSE(env_->ExceptionCheck()) << "a test left an exception pending";
        // The check above only reports. The exception is cleared as well, because the next test
        // runs on the same environment and would start with it pending.
        take_exception(env_);
    }
    // The number of keys in bundle_. It shows whether a refused put stored anything, which the
    // plain void calls cannot tell by a result.
    int bundle_size()
    {
        jclass clazz = env_->GetObjectClass(bundle_);
        // Goes through raw JNI and not through a generated call, so the count does not depend on
        // the code under test.
        jint n = env_->CallIntMethod(bundle_, env_->GetMethodID(clazz, "size", "()I"));
        EXPECT_FALSE(take_exception(env_));
        env_->DeleteLocalRef(clazz);
        return n;
    }

    JNIEnv *env_ = main_env();
    // Members are initialized in the order of declaration, so env_ must stay above this line. The
    // frame exists before SetUp and goes after TearDown, and so spans the local references made in
    // between.
    LocalFrame frame_{env_};
    jobject bundle_ = nullptr;
    jobject format_ = nullptr;
};

}  // namespace

// The plain call tests nothing; __catchAll clears and answers 1, 0 or NULL by
// the member's result.
TEST_F(Calls, PlainLeavesTheExceptionAndCatchAllClearsIt)
{
    // Results of void, int and object members are all widened to long long, so that one table and
    // one loop can check the three kinds.
    struct Case {
        const char *what;
        std::function<long long()> plain, catch_all;
        long long caught;  // what __catchAll gives after a throw
    };
    jobject track = new_track(env_, 44100);
    set_throwing(env_, "play", true);
    set_select_codec_answer(env_, "c2.any", true);
    // The void and object rows throw because of the switches set above. The int row needs no
    // switch: a null key makes getInteger throw by itself. The void row's plain form returns a
    // constant 0 that nobody reads.
    const Case cases[] = {
        {"void", [&] { XNBC_android_media_AudioTrack__play(env_, track); return 0LL; },
         [&] { return (long long)XNBC_android_media_AudioTrack__play__catchAll(env_, track); }, 1},
        {"int", [&] { return (long long)XNBC_android_media_MediaFormat__getInteger(env_, format_, nullptr); },
         [&] { return (long long)XNBC_android_media_MediaFormat__getInteger__catchAll(env_, format_, nullptr); }, 0},
        {"object", [&] { return (long long)(intptr_t)XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec(env_, nullptr, nullptr, 0, 0); },
         [&] { return (long long)(intptr_t)XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__catchAll(env_, nullptr, nullptr, 0, 0); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The result is dropped on purpose: after a Java throw the value a JNI call returns means
        // nothing.
        c.plain();
        EXPECT_TRUE(env_->ExceptionCheck());
        // Cleared here because few JNI calls are allowed with an exception pending, and so that
        // the __catchAll form below meets only its own.
        env_->ExceptionClear();
        EXPECT_EQ(c.catch_all(), c.caught);
        EXPECT_FALSE(env_->ExceptionCheck());
    }
    set_select_codec_answer(env_, nullptr, false);
    set_throwing(env_, "play", false);
    // The same call as in the void row gives 0 once nothing throws. For void members 0 is success,
    // whereas in the int and object rows 0 is what a throw gives.
    EXPECT_EQ(XNBC_android_media_AudioTrack__play__catchAll(env_, track), 0);
}

TEST_F(Calls, GlobalRefVariants)
{
    jobject list = XNBC_java_util_ArrayList__ArrayList__asGlobalRef__catchAll(env_);
    ASSERT_NE(list, nullptr);
    // A local reference would also pass the calls that follow, so only the reference type shows
    // that the variant made a global one. The test owns it and deletes it below.
    EXPECT_EQ(env_->GetObjectRefType(list), JNIGlobalRefType);
    EXPECT_TRUE(XNBC_java_util_ArrayList__add(env_, list, bundle_));
    EXPECT_FALSE(take_exception(env_));
    env_->DeleteGlobalRef(list);

    // An ASSERT, since the reads below depend on the stored value; 0 means that the put went
    // through.
    ASSERT_EQ(XNBC_android_os_Bundle__putString__withCString__catchAll(env_, bundle_, "k", "v"), 0);
    jstring value = XNBC_android_os_Bundle__getString__withCString__asGlobalRef__catchAll(env_, bundle_, "k");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(env_->GetObjectRefType(value), JNIGlobalRefType);
    EXPECT_EQ(java_string(env_, value), "v");
    env_->DeleteGlobalRef(value);
    // A null result and a throw give NULL.
    EXPECT_EQ(XNBC_android_os_Bundle__getString__withCString__asGlobalRef__catchAll(env_, bundle_, "none"), nullptr);
    set_select_codec_answer(env_, "x", true);
    EXPECT_EQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asGlobalRef__catchAll(
                  env_, nullptr, "video/avc", 1, 2),
              nullptr);
    EXPECT_FALSE(env_->ExceptionCheck());
}

TEST_F(Calls, CBufferTruncatesAndTerminates)
{
    ASSERT_EQ(XNBC_android_os_Bundle__putString__withCString__catchAll(env_, bundle_, "key", "zuqplayer-kxffmpeg01"), 0);
    // Eight bytes leave room for seven characters and the terminator, so the 20 characters stored
    // above are cut to "zuqplay".
    char buf[8];
    // With no zero byte in the buffer beforehand, the terminator that EXPECT_STREQ finds must have
    // been written by the call.
    memset(buf, 'X', sizeof(buf));
    const char *got = XNBC_android_os_Bundle__getString__withCString__asCBuffer(env_, bundle_, "key", buf, sizeof(buf));
    // The result is the caller's own buffer and not a new allocation, so there is nothing to free.
    ASSERT_EQ(got, buf);
    EXPECT_STREQ(buf, "zuqplay");

    char big[64];
    EXPECT_STREQ(XNBC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env_, bundle_, "key", big, sizeof(big)),
                 "zuqplayer-kxffmpeg01");
    // A missing key is a null String.
    EXPECT_EQ(XNBC_android_os_Bundle__getString__withCString__asCBuffer(env_, bundle_, "none", big, sizeof(big)), nullptr);
    // No room even for the terminator: NULL, and the buffer is not touched.
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(XNBC_android_os_Bundle__getString__withCString__asCBuffer(env_, bundle_, "key", buf, 0), nullptr);
    // The size is signed: -1 has to be refused like 0 and not turned into a huge unsigned length.
    EXPECT_EQ(XNBC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env_, bundle_, "key", buf, -1), nullptr);
    EXPECT_EQ(buf[0], 'X');
}

// Java null and a Java throw both give NULL; only the __catchAll form clears
// the exception.
TEST_F(Calls, SelectCodecAsCBuffer)
{
    char buf[32];
    set_select_codec_answer(env_, "OMX.stand.in", false);
    EXPECT_STREQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asCBuffer(
                     env_, nullptr, "video/avc", 100, 40, buf, sizeof(buf)),
                 "OMX.stand.in");

    // Java null is an ordinary answer: the result is NULL as after a throw, and only
    // ExceptionCheck tells the two apart.
    set_select_codec_answer(env_, nullptr, false);
    EXPECT_EQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asCBuffer(
                  env_, nullptr, "video/avc", 100, 40, buf, sizeof(buf)),
              nullptr);
    EXPECT_FALSE(env_->ExceptionCheck());

    // The text "never" must not come back: when both an answer and a throw are set, the throw
    // wins.
    set_select_codec_answer(env_, "never", true);
    EXPECT_EQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asCBuffer(
                  env_, nullptr, "video/hevc", 1, 2, buf, sizeof(buf)),
              nullptr);
    EXPECT_TRUE(env_->ExceptionCheck()) << "the exception must reach the Java caller";
    // The plain form left the exception pending. It has to go before the next call, or the final
    // check could not tell which form failed to clear.
    env_->ExceptionClear();
    EXPECT_EQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asCBuffer__catchAll(
                  env_, nullptr, "video/hevc", 1, 2, buf, sizeof(buf)),
              nullptr);
    EXPECT_FALSE(env_->ExceptionCheck());
    // Four calls were made, two per mime, and four events are expected. The two that threw count
    // as well, so the NULL results came from Java and not from a call that was skipped.
    EXPECT_EQ(take_select_codec_calls(env_),
              (std::vector<std::string>{"video/avc", "video/avc", "video/hevc", "video/hevc"}));
}

// Native text reaches Java as what it says: characters beyond U+FFFF
// included; NULL and invalid UTF-8 call nothing.
TEST_F(Calls, CStringsFromNativeText)
{
    // A hex escape in a C string takes in every hex digit that follows, so the space after AC is
    // also what ends the escape.
    const char *const emoji = "tag \xF0\x9F\x8E\xAC end";  // U+1F3AC
    ASSERT_EQ(XNBC_android_os_Bundle__putString__withCString__catchAll(env_, bundle_, "title", emoji), 0);
    jstring title = XNBC_android_os_Bundle__getString__withCString(env_, bundle_, "title");
    ASSERT_NE(title, nullptr);
    // Four units for "tag ", two for the emoji and four for " end" make 10. The ASSERT also guards
    // the reads of units 4 and 5 below.
    ASSERT_EQ(env_->GetStringLength(title), 10);  // the emoji is a surrogate pair
    const jchar *units = env_->GetStringChars(title, nullptr);
    // 0x1F3AC less 0x10000 is 0xF3AC. Its upper ten bits, 0x3C, added to 0xD800 give 0xD83C, and
    // its lower ten, 0x3AC, added to 0xDC00 give 0xDFAC.
    EXPECT_EQ(units[4], 0xD83C);
    EXPECT_EQ(units[5], 0xDFAC);
    env_->ReleaseStringChars(title, units);
    env_->DeleteLocalRef(title);

    // The title is already stored, so the size is compared with this value and not with 0.
    int before = bundle_size();
    XNBC_android_os_Bundle__putString__withCString(env_, bundle_, nullptr, "v");
    XNBC_android_os_Bundle__putString__withCString(env_, bundle_, "k", nullptr);
    // C0 AF is a slash spelled in two bytes where one is enough, which UTF-8 forbids. The void
    // __catchAll form reports the refused text with 1, as it does a throw.
    EXPECT_EQ(XNBC_android_os_Bundle__putString__withCString__catchAll(env_, bundle_, "bad \xC0\xAF", "v"), 1);
    XNBC_android_os_Bundle__putString__withCString(env_, bundle_, "k", "truncated \xE2\x82");
    // These three bytes spell the surrogate U+D800, which is not a character on its own, so the
    // key is refused.
    EXPECT_EQ(XNBC_android_os_Bundle__putLong__withCString__catchAll(env_, bundle_, "\xED\xA0\x80", 1), 1);
    EXPECT_EQ(bundle_size(), before);
    EXPECT_FALSE(env_->ExceptionCheck());

    // A String parameter that cannot be made gives 0 without a call.
    EXPECT_EQ(XNBC_android_os_Bundle__getInt__withCString__catchAll(env_, bundle_, nullptr, 7), 0);
    // For an absent key Java hands back the given default, 7. The 0 for the NULL key above
    // therefore shows that Java was not asked at all.
    EXPECT_EQ(XNBC_android_os_Bundle__getInt__withCString__catchAll(env_, bundle_, "missing", 7), 7);
}

TEST(ModifiedUtf8, Conversion)
{
    // The output is what JNI's modified UTF-8 expects: a character beyond U+FFFF becomes two
    // surrogates of three bytes each. U+1F3AC thus grows from 4 bytes to 6: D83C gives ED A0 BC
    // and DFAC gives ED BE AC.
    struct Case {
        const char *in;
        const char *out;  // NULL: refused
    } const cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},                      // 2 and 3 bytes unchanged
        {"\xF0\x9F\x8E\xAC", "\xED\xA0\xBC\xED\xBE\xAC"},                              // U+1F3AC: a surrogate pair
        {"\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},                              // U+10FFFF
        {"\xF4\x90\x80\x80", nullptr},                                                  // beyond U+10FFFF
        {"\xC0\x80", nullptr},                                                          // overlong
        {"\xE0\x80\xAF", nullptr},                                                      // overlong
        {"\xED\xA0\x80", nullptr},                                                      // a surrogate
        {"\x80", nullptr},                                                              // stray continuation
        {"ab\xE2\x82", nullptr},                                                        // cut short
        {"\xFF", nullptr},
    };
    for (const Case &c : cases) {
        // PrintToString escapes the bytes that are not printable, so the trace stays readable for
        // the invalid inputs too.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        char out[32];
        ptrdiff_t n = XNB_ToModifiedUTF8(c.in, out, sizeof(out));
        if (!c.out) {
            EXPECT_EQ(n, -1);
            // The String maker refuses the same inputs with NULL, and the check at the end of the
            // test shows that it throws nothing.
            EXPECT_EQ(XNB_NewStringUTF8(main_env(), c.in), nullptr);
            continue;
        }
        // The count leaves out the terminator, so a caller needs a buffer of n + 1 bytes.
        ASSERT_EQ(n, (ptrdiff_t)strlen(c.out));
        EXPECT_STREQ(out, c.out);
        // A NULL buffer of size 0 only measures, so a caller can ask for the length first and
        // allocate afterwards.
        EXPECT_EQ(XNB_ToModifiedUTF8(c.in, nullptr, 0), n);
        // For the empty text n is 0, the size used for measuring, so it is left out. "plain ascii"
        // gives 11 and needs 12 bytes, so a size of 11 must fail.
        if (n > 0) {
            EXPECT_EQ(XNB_ToModifiedUTF8(c.in, out, n), -1);  // no room for the terminator
        }
    }
    EXPECT_EQ(XNB_ToModifiedUTF8(nullptr, nullptr, 0), -1);
    EXPECT_EQ(XNB_NewStringUTF8(main_env(), nullptr), nullptr);
    EXPECT_FALSE(main_env()->ExceptionCheck());
}

// Java text back to native UTF-8: from its UTF-16 characters, a character
// beyond U+FFFF as its 4 bytes (GetStringUTFChars would give six), a lone
// surrogate as U+FFFD; and copies cut only between characters.
TEST(ModifiedUtf8, JavaTextToUtf8)
{
    JNIEnv *env = main_env();
    // The input is given as UTF-16 units because a lone surrogate cannot be written as valid
    // UTF-8, and NewString takes such units as they are.
    struct Case {
        std::vector<jchar> chars;
        const char *utf8;
    } const cases[] = {
        {{}, ""},
        {{'a', 'b'}, "ab"},
        {{0xE9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
        {{'c', 0xD83C, 0xDFAC, '.'}, "c\xF0\x9F\x8E\xAC."},  // U+1F3AC
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},             // U+10FFFF
        {{0xD83C, 'x'}, "\xEF\xBF\xBDx"},                    // a lone high surrogate
        {{0xDFAC}, "\xEF\xBF\xBD"},                          // a lone low surrogate
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
        jstring str = env->NewString(c.chars.data(), jsize(c.chars.size()));
        ASSERT_NE(str, nullptr);
        char *text = XNB_GetStringUTF8(env, str);
        ASSERT_NE(text, nullptr);
        // EF BF BD is U+FFFD in UTF-8. In the row with D83C and 'x' only the surrogate is
        // replaced; the 'x' after it must not be swallowed as the second half of a pair.
        EXPECT_STREQ(text, c.utf8);
        // The text is allocated with malloc and belongs to the caller, so it goes back through
        // free and not through a JNI release call.
        free(text);
        env->DeleteLocalRef(str);
    }
    EXPECT_EQ(XNB_GetStringUTF8(env, nullptr), nullptr);
    EXPECT_FALSE(env->ExceptionCheck());

    // The size is that of the whole buffer, terminator included. The "a" with the emoji is 5 bytes
    // and needs 6; at size 5 only three bytes remain after the "a", so the emoji is left out
    // whole.
    struct Cut {
        const char *in;
        size_t size;
        const char *out;
    } const cuts[] = {
        {"abc", 8, "abc"},
        {"abc", 3, "ab"},
        {"a\xF0\x9F\x8E\xAC", 5, "a"},  // the 4-byte character does not fit whole
        {"a\xF0\x9F\x8E\xAC", 6, "a\xF0\x9F\x8E\xAC"},
        {"\xC3\xA9", 2, ""},
    };
    for (const Cut &c : cuts) {
        // Eight is the largest size in the table; a row with a larger one needs a larger buffer
        // here.
        char out[8];
        XNB_CopyUTF8(out, c.size, c.in);
        EXPECT_STREQ(out, c.out) << c.in << " in " << c.size;
    }
}

TEST_F(Calls, FieldsGetAndSet)
{
    jobject info = XNBC_android_media_MediaCodec__BufferInfo__BufferInfo__catchAll(env_);
    ASSERT_NE(info, nullptr);
    // The value needs more than 32 bits, so a setter or getter that used an int would change it.
    XNBC_android_media_MediaCodec__BufferInfo__presentationTimeUs__set(env_, info, 1234567890123LL);
    EXPECT_EQ(XNBC_android_media_MediaCodec__BufferInfo__size__set__catchAll(env_, info, 4096), 0);
    EXPECT_EQ(XNBC_android_media_MediaCodec__BufferInfo__presentationTimeUs__get(env_, info), 1234567890123LL);
    EXPECT_EQ(XNBC_android_media_MediaCodec__BufferInfo__size__get__catchAll(env_, info), 4096);
    // A static field, so the getter takes no object; the harness's own level is the reference.
    EXPECT_EQ(XNBC_android_os_Build__VERSION__SDK_INT__get__catchAll(env_), api_level());

    jclass player_class = find_class(env_, "varnu/zuq/media/tremaplayer/ZuqMediaPlayer");
    jobject player = env_->CallStaticObjectMethod(
        player_class, env_->GetStaticMethodID(player_class, "withoutNative", "()Lvarnu/zuq/media/tremaplayer/ZuqMediaPlayer;"));
    ASSERT_FALSE(take_exception(env_));
    // A handle of 33 bits: cut to 32 it would read back as 0x23456789.
    XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeMediaPlayer__set(env_, player, 0x123456789LL);
    EXPECT_EQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeMediaPlayer__get__catchAll(env_, player), 0x123456789LL);
    // The neighbouring handle is still 0, so the set above reached its own field only.
    EXPECT_EQ(XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__mNativeAndroidIO__get(env_, player), 0);
}

TEST_F(Calls, AssignDataWithinTheCapacity)
{
    jobject buffer = XNBC_java_nio_ByteBuffer__allocateDirect__catchAll(env_, 16);
    ASSERT_NE(buffer, nullptr);
    // This is the buffer's own memory, so a copy made through the wrapper is seen here without
    // reading back through Java.
    auto *address = static_cast<unsigned char *>(XNBC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(env_, buffer));
    ASSERT_NE(address, nullptr);
    memset(address, 0xEE, 16);

    // One byte more than the buffer's capacity, so the refused length of 17 still lies within this
    // array.
    unsigned char data[17];
    for (int i = 0; i < 17; i++)
        data[i] = (unsigned char)i;
    EXPECT_EQ(XNBC_java_nio_ByteBuffer__assignData__catchAll(env_, buffer, data, 17), -1);
    EXPECT_FALSE(env_->ExceptionCheck());
    // data[0] is 0, so even a copy cut to 16 bytes would have replaced the 0xEE here. Data that is
    // too long is refused whole, not shortened.
    EXPECT_EQ(address[0], 0xEE) << "nothing may be copied beyond the capacity";
    EXPECT_EQ(XNBC_java_nio_ByteBuffer__assignData__catchAll(env_, buffer, data, 16), 0);
    EXPECT_EQ(memcmp(address, data, 16), 0);

    // A heap buffer has no address.
    jobject heap = XNBC_java_nio_ByteBuffer__allocate__catchAll(env_, 16);
    // Four bytes would fit in the 16, so the -1 comes from the lack of an address and not from the
    // length.
    EXPECT_EQ(XNBC_java_nio_ByteBuffer__assignData__catchAll(env_, heap, data, 4), -1);
}

// From API level 23 the speed goes through the playback parameters (the pitch
// stays); below, through the playback rate.
TEST_F(Calls, SetSpeedByApiLevel)
{
    jobject track = new_track(env_, 48000);
    // Drops whatever making the track logged, so that the comparisons below see the speed call
    // alone.
    take_track_log(env_);
    XNBC_android_media_AudioTrack__setSpeed(env_, track, 0.5f);
    EXPECT_FALSE(take_exception(env_));
    if (api_level() >= 23) {
        EXPECT_EQ(take_track_log(env_), std::vector<std::string>{"setPlaybackParams speed=0.5"});
        EXPECT_EQ(count_log("XNB", "XNBC_android_media_AudioTrack__setSpeed 0.500000"), 1);
        jobject params = XNBC_android_media_AudioTrack__getPlaybackParams__catchAll(env_, track);
        ASSERT_NE(params, nullptr);
    } else {
        // Half of the track's 48000 Hz is 24000, so the speed is applied to the sample rate given
        // at construction.
        EXPECT_EQ(take_track_log(env_), std::vector<std::string>{"setPlaybackRate 24000"});
        EXPECT_EQ(XNBC_android_media_AudioTrack__getPlaybackRate__catchAll(env_, track), 24000);
    }
    // Below 23 a speed that gives no sample rate is not set.
    for (float speed : {NAN, INFINITY, 3e9f, -1.0f, 0.0f}) {
        // The loop covers the lower path only. There 3e9 times 48000 is 1.44e14, far beyond a Java
        // int, and NaN, infinity, zero and negative speeds give no positive rate either.
        if (api_level() >= 23)
            break;
        XNBC_android_media_AudioTrack__setSpeed(env_, track, speed);
        EXPECT_FALSE(take_exception(env_)) << speed;
        // An empty log with no exception means that setPlaybackRate was not called, not that Java
        // refused the value.
        EXPECT_EQ(take_track_log(env_), std::vector<std::string>{}) << speed;
    }
    // A throw inside is cleared by the __catchAll form and reported.
    set_throwing(env_, api_level() >= 23 ? "setPlaybackParams" : "getSampleRate", true);
    // The method armed above is the one this level's path uses: below 23 the sample rate must be
    // read before 2.0 can be turned into a rate.
    EXPECT_EQ(XNBC_android_media_AudioTrack__setSpeed__catchAll(env_, track, 2.0f), 1);
    EXPECT_FALSE(env_->ExceptionCheck());
    XNBC_android_media_AudioTrack__setSpeed(env_, track, 2.0f);
    EXPECT_TRUE(take_exception(env_)) << "the plain form leaves the exception for the Java caller";
    set_throwing(env_, api_level() >= 23 ? "setPlaybackParams" : "getSampleRate", false);
}

// Native threads never return to Java, so a local reference left behind by
// any call would pile up: -Xcheck:jni reports more than its capacity (32) of
// live locals, which fails the test through CTest's fail pattern.
TEST(LocalRefs, ManyCallsOnOneNativeThread)
{
    // Runs on the main thread first, since SDL_JNI_SetupThreadEnv fails until the load hook has
    // run.
    ASSERT_EQ(load_once(), JNI_VERSION_1_4);
    std::thread worker([] {
        JNIEnv *env = nullptr;
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&env), 0);
        // The long-lived objects are held as global references, so that they take up none of the
        // thread's local slots while leaks are looked for.
        jobject bundle = XNBC_android_os_Bundle__Bundle__asGlobalRef__catchAll(env);
        jobject format = XNBC_android_media_MediaFormat__createVideoFormat__withCString__asGlobalRef__catchAll(env, "video/avc", 64, 48);
        jobject track = XNBC_android_media_AudioTrack__AudioTrack__asGlobalRef__catchAll(env, kStreamMusic, 44100, kChannelStereo, kPcm16, 4096, kModeStream);
        jobject buffer = XNBC_java_nio_ByteBuffer__allocateDirect__asGlobalRef__catchAll(env, 64);
        jobject info = XNBC_android_media_MediaCodec__BufferInfo__BufferInfo__asGlobalRef__catchAll(env);
        // An ASSERT inside the lambda leaves only the lambda, that is, it ends the worker and not
        // the test function.
        ASSERT_TRUE(bundle && format && track && buffer && info);
        XNBC_android_os_Bundle__putString__withCString__catchAll(env, bundle, "k", "value \xF0\x9F\x8E\xAC");
        char buf[64];
        const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // A single local left behind per turn by any one of these calls passes 32 within the first
        // few dozen turns.
        constexpr int kCalls = 10000;
        for (int i = 0; i < kCalls; i++) {
            XNBC_android_media_MediaFormat__getInteger__withCString(env, format, "width");
            XNBC_android_media_MediaFormat__setInteger__withCString__catchAll(env, format, "height", i);
            XNBC_android_os_Bundle__getString__withCString__asCBuffer(env, bundle, "k", buf, sizeof(buf));
            XNBC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env, bundle, "k", buf, sizeof(buf));
            // The global reference is deleted at once; what is tested is the local one behind it,
            // which the wrapper has to drop itself.
            XNB_DeleteGlobalRef(env, XNBC_android_os_Bundle__getString__withCString__asGlobalRef__catchAll(env, bundle, "k"));
            XNB_DeleteGlobalRef(env, XNBC_java_util_ArrayList__ArrayList__asGlobalRef__catchAll(env));
            XNBC_android_os_Bundle__putLong__withCString(env, bundle, "n", i);
            XNBC_android_media_MediaCodec__BufferInfo__size__set__catchAll(env, info, i);
            XNBC_android_media_MediaCodec__BufferInfo__size__get__catchAll(env, info);
            XNBC_android_media_AudioTrack__getSampleRate__catchAll(env, track);
            XNBC_java_nio_ByteBuffer__assignData__catchAll(env, buffer, data, sizeof(data));
            XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer__onSelectCodec__withCString__asCBuffer__catchAll(env, nullptr, "video/avc", 1, 2, buf, sizeof(buf));
            XNB_DeleteLocalRef(env, XNB_NewStringUTF8(env, "\xF0\x9F\x8E\xAC"));
            XNB_GetSystemAndroidApiLevel(env);
        }
        // Paths that throw describe a trace each time: fewer turns, still
        // beyond the capacity.
        constexpr int kThrows = 50;
        for (int i = 0; i < kThrows; i++) {
            XNBC_android_media_MediaFormat__getInteger__withCString__catchAll(env, format, "missing");
            // The lengths run from 65 to 114, all beyond the buffer's 64. As data has only 8
            // bytes, this relies on the length being refused before a byte is read.
            XNBC_java_nio_ByteBuffer__assignData__catchAll(env, buffer, data, 65 + i);
            SDL_JNI_ThrowIllegalStateException(env, "x");
            // Both throw helpers leave their exception pending by design, so each is cleared
            // before the next JNI call.
            env->ExceptionClear();
            XNB_ThrowIllegalStateException(env, "x");
            env->ExceptionClear();
            XNBC_android_os_Bundle__getString__withCString__asCBuffer(env, bundle, "missing", buf, sizeof(buf));
            XNBC_android_media_AudioTrack__setSpeed__catchAll(env, track, 1.0f);
        }
        EXPECT_FALSE(env->ExceptionCheck());
        for (jobject *ref : {&bundle, &format, &track, &buffer, &info})
            SDL_JNI_DeleteGlobalRefP(env, ref);
    });
    // Destroying a std::thread that has not been joined ends the process, and the join also keeps
    // the worker's failures within this test.
    worker.join();
}
