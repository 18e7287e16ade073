// The binding's callbacks in a real JVM on the test host's class: the message
// loop's code table, the inject callback's events and answers, the select
// callback, the metadata Bundle and the pipeline's Surface.
#include "jvm_harness.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavutil/application.h"
}

#include <gtest/gtest.h>

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "android/binding_internal.h"
#include "android/ffpipeline_android.h"
#include "android/zuqplayer_android.h"
#include "engine/ff_meta.h"
#include "engine/ff_player.h"
#include "engine/zuqplayer_internal.h"
#include "kxtest.h"
#include "platform-android/javabind/xnb.h"
#include "platform-android/android_amediacodec.h"
#include "platform-android/android_amediacodec_java.h"
#include "platform-android/vout_android_window.h"

using namespace kxjvm;

namespace {

// JNI wants the class name with slashes. The signature and class lookup inside Host::take() spell
// the same path out again for the nested Event class, so a renamed host class has to be changed in
// all three places.
constexpr const char *kHost = "varnu/zuq/media/tremaplayer/ZuqMediaPlayer";

// Gives a Java string as bytes a test can compare, with "(null)" standing for a null reference.
// The bytes are JNI's modified UTF-8, so a character beyond U+FFFF comes back as two surrogates of
// three bytes each: U+1D11E goes in as f0 9d 84 9e and is read here as ed a0 b4 ed b4 9e. The
// caller still owns the reference.
std::string text_of(JNIEnv *env, jobject str)
{
    if (!str)
        return "(null)";
    const char *chars = env->GetStringUTFChars(static_cast<jstring>(str), nullptr);
    std::string out = chars ? chars : "(oom)";
    env->ReleaseStringUTFChars(static_cast<jstring>(str), chars);
    return out;
}

// One recorded host callback; obj is a global reference (or NULL).
struct Event {
    std::string callback;
    // What these carry depends on the callback. For postEventFromNative they are the message's
    // three numbers, for onNativeInvoke what is the event code, and for onSelectCodec what is the
    // profile and arg1 the level.
    int what, arg1, arg2;
    // The message's text, the Bundle of an inject event, or the mime type given to the select
    // callback.
    jobject obj;
    // The weak handle the host was called with, as a global reference or null. Compare it with
    // IsSameObject: it is a different reference to the object even when the object is the same.
    jobject weak;
};

// Steers the Java host class through its static methods and collects what its callbacks recorded.
// It keeps the JNIEnv it was made with, so it has to be used and destroyed on that thread, and it
// owns the global references of the events it hands out: an Event's obj and weak are dead once the
// Host is gone.
class Host {
public:
    explicit Host(JNIEnv *env) : env_(env)
    {
        // A global reference, so that the class stays usable whatever local frame is popped in the
        // meantime.
        clazz_ = static_cast<jclass>(env->NewGlobalRef(find_class(env, kHost)));
    }
    ~Host()
    {
        for (Event &e : kept_) {
            env_->DeleteGlobalRef(e.obj);
            env_->DeleteGlobalRef(e.weak);
        }
        env_->DeleteGlobalRef(clazz_);
    }

    // Arguments pass through C varargs, so nothing checks them against sig at compile time: a
    // jlong must be passed as a jlong, and a bool is cast to jboolean by the callers below. An
    // exception from the Java method fails the test and is cleared, so the next JNI call starts
    // without one pending.
    void call_static(const char *name, const char *sig, ...)
    {
        jmethodID id = env_->GetStaticMethodID(clazz_, name, sig);
        va_list args;
        va_start(args, sig);
        env_->CallStaticVoidMethodV(clazz_, id, args);
        va_end(args);
        EXPECT_FALSE(take_exception(env_)) << name;
    }
    void post_throws(bool on) { call_static("setPostEventThrows", "(Z)V", (jboolean)on); }
    void invoke_answer(bool answer) { call_static("setNativeInvokeAnswer", "(Z)V", (jboolean)answer); }
    void invoke_throws(bool on) { call_static("setNativeInvokeThrows", "(Z)V", (jboolean)on); }
    // mode says what the host does with the url entry of its Bundle: 0 leaves it, 1 puts url
    // there, 2 removes it. The string is made from standard UTF-8 because one case holds a
    // four-byte character, which JNI's own NewStringUTF does not accept.
    void invoke_url(int mode, const char *url)
    {
        jstring str = url ? XNB_NewStringUTF8(env_, url) : nullptr;
        call_static("setNativeInvokeUrl", "(ILjava/lang/String;)V", mode, str);
        env_->DeleteLocalRef(str);
    }
    // A null answer makes the host return null instead of a name. The names used are plain ASCII,
    // for which modified and standard UTF-8 are the same, so NewStringUTF is enough here.
    void select_answer(const char *answer, bool do_throw)
    {
        jstring str = answer ? env_->NewStringUTF(answer) : nullptr;
        call_static("setSelectCodecAnswer", "(Ljava/lang/String;Z)V", str, (jboolean)do_throw);
        env_->DeleteLocalRef(str);
    }
    // Puts every control back to its neutral answer and drains the recorded events, so that a test
    // counts only its own. The controls live in static Java state and would otherwise carry over
    // from one test to the next.
    void reset()
    {
        post_throws(false);
        invoke_answer(false);
        invoke_throws(false);
        invoke_url(0, nullptr);
        select_answer(nullptr, false);
        take();
    }

    // Waits for events that another thread posts, and returns false if they did not come. It only
    // waits: the events stay recorded in the host until take() fetches them.
    bool await(int count)
    {
        jmethodID id = env_->GetStaticMethodID(clazz_, "awaitEvents", "(IJ)Z");
        jboolean ok = env_->CallStaticBooleanMethod(clazz_, id, count, (jlong)20000);
        EXPECT_FALSE(take_exception(env_));
        return ok;
    }

    // The callbacks since the last call (kept alive until the host goes).
    std::vector<Event> take()
    {
        // The classes, the array and any other local reference made here go with this frame on
        // return. Only the global references made in the loop leave the method.
        LocalFrame frame(env_, 256);
        jmethodID id = env_->GetStaticMethodID(clazz_, "takeEvents", "()[Lvarnu/zuq/media/tremaplayer/ZuqMediaPlayer$Event;");
        auto array = static_cast<jobjectArray>(env_->CallStaticObjectMethod(clazz_, id));
        EXPECT_FALSE(take_exception(env_));
        jclass event = find_class(env_, "varnu/zuq/media/tremaplayer/ZuqMediaPlayer$Event");
        jfieldID f_callback = env_->GetFieldID(event, "callback", "Ljava/lang/String;");
        jfieldID f_what = env_->GetFieldID(event, "what", "I");
        jfieldID f_arg1 = env_->GetFieldID(event, "arg1", "I");
        jfieldID f_arg2 = env_->GetFieldID(event, "arg2", "I");
        jfieldID f_obj = env_->GetFieldID(event, "obj", "Ljava/lang/Object;");
        jfieldID f_weak = env_->GetFieldID(event, "weakThiz", "Ljava/lang/Object;");
        std::vector<Event> out;
        // The array is null if the Java call failed. That has already been reported above, and the
        // loop is then skipped instead of asking for the length of a null array.
        for (jsize i = 0; array && i < env_->GetArrayLength(array); i++) {
            jobject e = env_->GetObjectArrayElement(array, i);
            jobject callback = env_->GetObjectField(e, f_callback);
            jobject obj = env_->GetObjectField(e, f_obj);
            jobject weak = env_->GetObjectField(e, f_weak);
            // Texts and numbers are copied at once, while objects are promoted to global
            // references because the local ones end with the frame.
            out.push_back({text_of(env_, callback), env_->GetIntField(e, f_what), env_->GetIntField(e, f_arg1),
                           env_->GetIntField(e, f_arg2), obj ? env_->NewGlobalRef(obj) : nullptr,
                           weak ? env_->NewGlobalRef(weak) : nullptr});
            // The copy shares its two references with the one returned, and this list is the one
            // that deletes them. Callers must not delete them too.
            kept_.push_back(out.back());
            // Each turn makes four local references. Without these deletes, 64 events would use up
            // the 256 the frame was asked for.
            env_->DeleteLocalRef(e);
            env_->DeleteLocalRef(callback);
            env_->DeleteLocalRef(obj);
            env_->DeleteLocalRef(weak);
        }
        return out;
    }

private:
    JNIEnv *env_;
    jclass clazz_;
    // Grows with each take() and is emptied only by the destructor, so events from an earlier
    // take() in the same test stay readable after reset().
    std::vector<Event> kept_;
};

// Bundle values through its own getters.
std::string bundle_string(JNIEnv *env, jobject bundle, const char *key)
{
    // A missing key gives "(none)", which differs from text_of's "(null)", so a failure message
    // shows which of the two was met.
    jstring str = XNBC_android_os_Bundle__getString__withCString(env, bundle, key);
    EXPECT_FALSE(take_exception(env));
    std::string out = str ? text_of(env, str) : "(none)";
    env->DeleteLocalRef(str);
    return out;
}
int bundle_int(JNIEnv *env, jobject bundle, const char *key)
{
    // The unlikely default tells a missing key from a stored 0, which several of the tested fields
    // could hold.
    int value = XNBC_android_os_Bundle__getInt__withCString(env, bundle, key, -12345);
    EXPECT_FALSE(take_exception(env));
    return value;
}
long long bundle_long(JNIEnv *env, jobject bundle, const char *key)
{
    // No default is passed here, so a missing key has no marker of its own. The HTTP test covers
    // that by expecting large nonzero values and by counting the entries with bundle_size.
    long long value = XNBC_android_os_Bundle__getLong__withCString(env, bundle, key);
    EXPECT_FALSE(take_exception(env));
    return value;
}
// Counting the entries catches a key that was added without a matching check, and one that was
// left out.
int bundle_size(JNIEnv *env, jobject bundle)
{
    jclass clazz = find_class(env, "android/os/Bundle");
    int n = env->CallIntMethod(bundle, env->GetMethodID(clazz, "size", "()I"));
    EXPECT_FALSE(take_exception(env));
    env->DeleteLocalRef(clazz);
    return n;
}

// Each test gets its own local frame, a host with neutral answers and a fresh weak handle. The JVM
// and the library are shared by all tests of the process.
class Binding : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(load_once(), JNI_VERSION_1_4);
        // googletest can run the suite set-up more than once in a process, for instance when tests
        // are repeated, and the static flag keeps the global initialization to the first time.
        static bool global = false;
        if (!global) {
            zuqmp_global_init();
            global = true;
        }
    }
    void SetUp() override
    {
        env = main_env();
        // Made before the host and dropped after it in TearDown, so local references made by the
        // test body or by the host's helpers have a frame for the whole test.
        frame.reset(new LocalFrame(env, 256));
        host.reset(new Host(env));
        host->reset();
        jclass object = find_class(env, "java/lang/Object");
        // Any object will do, since the tests only ask whether the same one comes back.
        // AllocObject makes it without running a constructor.
        jobject local = env->AllocObject(object);
        // Global because the message loop and the native thread test use it on other threads,
        // where a local reference of this thread is not valid.
        weak = env->NewGlobalRef(local);
        env->DeleteLocalRef(local);
        env->DeleteLocalRef(object);
    }
    void TearDown() override
    {
        // The answers are reset while the host still holds its class. Destroying it next releases
        // the events' references, and the frame goes last.
        host->reset();
        host.reset();
        env->DeleteGlobalRef(weak);
        frame.reset();
    }
    JNIEnv *env = nullptr;
    std::unique_ptr<LocalFrame> frame;
    std::unique_ptr<Host> host;
    jobject weak = nullptr;  // stands for the player's weak handle
};

/* ---- message loop ---- */

std::atomic<int> g_freed{0};
// Given to the queue as the free function of each posted text. It runs on the loop's thread while
// the count is read on the test's, hence the atomic.
void free_text(void *obj)
{
    g_freed++;
    free(obj);
}

// One row of the table: the first four fields are what is posted, the rest what the host should
// receive. When posted is false the Java fields are not looked at.
struct MessageCase {
    int what, param1, param2;
    const char *obj;         // posted as a malloc'd copy; "" for none
    bool posted;
    int java_what, java_arg1, java_arg2;
    const char *java_obj;    // "(null)" for none
};

// Runs message_loop on its own thread over msgs (each with its object) and
// returns what it posted; the loop ends when the queue is aborted.
std::vector<Event> run_loop(JNIEnv *env, Host &host, jobject weak, const std::vector<MessageCase> &msgs,
                            int expected_posts)
{
    // The order matters throughout. All messages are queued before the thread starts, so the loop
    // meets them in the order of msgs; the wait comes before the abort, so none is dropped unseen;
    // and the join comes before the handle is deleted and the events are taken, so nothing is
    // still using or adding to them.
    ZuqPlayer *mp = zuqmp_create(message_loop);
    EXPECT_NE(mp, nullptr);
    FFPlayer *ffp = mp->ffplayer;
    // The player gets a global reference of its own, apart from the fixture's. It is taken back
    // and deleted below, once the loop can no longer use it.
    jobject handle = weak ? env->NewGlobalRef(weak) : nullptr;
    zuqmp_set_weak_thiz(mp, handle);
    ffp_msg_queue_start(&ffp->msg_queue);  // queues FFP_MSG_FLUSH: what 0
    for (const MessageCase &m : msgs) {
        // A null obj posts no object and no free function. Any other text is copied to the heap,
        // since free_text passes it to free().
        void *obj = m.obj ? strdup(m.obj) : nullptr;
        ffp_post_msg_obj(ffp, m.what, m.param1, m.param2, obj, obj ? free_text : nullptr);
    }
    // The player is created with one reference, and the last line of this function gives that one
    // up. This second one belongs to the thread.
    zuqmp_inc_ref(mp);  // the loop's
    std::thread loop([mp] { EXPECT_EQ(message_loop(mp), 0); });
    // With no posts to wait for, an empty queue is the sign of progress. It shows only that the
    // last message was taken out, perhaps not yet handled; the join after the abort covers the
    // rest of that work.
    if (expected_posts > 0)
        EXPECT_TRUE(host.await(expected_posts));
    else
        EXPECT_TRUE(kxtest::wait_until([&] { return ffp_msg_queue_count(&ffp->msg_queue, -1) == 0; }, std::chrono::seconds(20)));
    ffp_msg_queue_abort(&ffp->msg_queue);
    loop.join();
    // zuqmp_set_weak_thiz hands back the handle it replaces, which is the global reference made
    // above.
    env->DeleteGlobalRef(static_cast<jobject>(zuqmp_set_weak_thiz(mp, nullptr)));
    zuqmp_dec_ref_p(&mp);
    return host.take();
}

TEST_F(Binding, MessageLoopPostsTheTableAndFreesEveryObjectOnce)
{
    // Reading a row: FFP_MSG_ERROR with param1 7 must reach the host as what 100, arg1 -10000,
    // arg2 7. The text rows cover a character outside the basic plane, bytes that are not UTF-8
    // and no text at all; the last two still post, with a null object.
    const std::vector<MessageCase> cases = {
        {FFP_MSG_ERROR, 7, 0, nullptr, true, 100, -10000, 7, "(null)"},
        {FFP_MSG_PREPARED, 0, 0, nullptr, true, 1, 0, 0, "(null)"},
        {FFP_MSG_COMPLETED, 0, 0, nullptr, true, 2, 0, 0, "(null)"},
        {FFP_MSG_VIDEO_SIZE_CHANGED, 320, 240, nullptr, true, 5, 320, 240, "(null)"},
        {FFP_MSG_SAR_CHANGED, 4, 3, nullptr, true, 10001, 4, 3, "(null)"},
        {FFP_MSG_VIDEO_RENDERING_START, 0, 0, nullptr, true, 200, 3, 0, "(null)"},
        {FFP_MSG_AUDIO_RENDERING_START, 0, 0, nullptr, true, 200, 10002, 0, "(null)"},
        {FFP_MSG_VIDEO_ROTATION_CHANGED, 90, 0, nullptr, true, 200, 10001, 90, "(null)"},
        {FFP_MSG_AUDIO_DECODED_START, 0, 0, nullptr, true, 200, 10003, 0, "(null)"},
        {FFP_MSG_VIDEO_DECODED_START, 0, 0, nullptr, true, 200, 10004, 0, "(null)"},
        {FFP_MSG_OPEN_INPUT, 0, 0, nullptr, true, 200, 10005, 0, "(null)"},
        {FFP_MSG_FIND_STREAM_INFO, 0, 0, nullptr, true, 200, 10006, 0, "(null)"},
        {FFP_MSG_COMPONENT_OPEN, 0, 0, nullptr, true, 200, 10007, 0, "(null)"},
        {FFP_MSG_VIDEO_SEEK_RENDERING_START, 1, 0, nullptr, true, 200, 10008, 1, "(null)"},
        {FFP_MSG_AUDIO_SEEK_RENDERING_START, 1, 0, nullptr, true, 200, 10009, 1, "(null)"},
        {FFP_MSG_BUFFERING_START, 1, 0, nullptr, true, 200, 701, 1, "(null)"},
        {FFP_MSG_BUFFERING_END, 1, 0, nullptr, true, 200, 702, 1, "(null)"},
        {FFP_MSG_BUFFERING_PROGRESS, 1500, 40, nullptr, true, 3, 1500, 40, "(null)"},
        {503, 1, 2, nullptr, false, 0, 0, 0, ""},
        {504, 1, 2, "held", false, 0, 0, 0, ""},
        {FFP_MSG_SEEK_COMPLETE, 2000, 0, nullptr, true, 4, 0, 0, "(null)"},
        {FFP_MSG_STATE_CHANGED, 0, 0, "state", false, 0, 0, 0, ""},
        {FFP_MSG_SUBTITLE_TEXT, 0, 0, "caf\xc3\xa9 \xf0\x9d\x84\x9e", true, 99, 0, 0, "caf\xc3\xa9 \xed\xa0\xb4\xed\xb4\x9e"},
        {FFP_MSG_SUBTITLE_TEXT, 0, 0, "bad \xff text", true, 99, 0, 0, "(null)"},
        {FFP_MSG_SUBTITLE_TEXT, 0, 0, nullptr, true, 99, 0, 0, "(null)"},
        {FFP_MSG_ACCURATE_SEEK_COMPLETE, 1234, 0, nullptr, true, 200, 10100, 1234, "(null)"},
        {FFP_MSG_FRAME_IMAGE_STATE, 2, 5, "/tmp/frame.png", true, 6, 2, 5, "/tmp/frame.png"},
        {12345, 0, 0, "unknown", false, 0, 0, 0, ""},
        // Posted last: once the host has it, the loop has been through all.
        {FFP_MSG_VIDEO_SIZE_CHANGED, 1, 1, nullptr, true, 5, 1, 1, "(null)"},
    };
    // The flush message that starts the queue is posted as well, so the total is one more than the
    // rows marked as posted.
    int posts = 1;  // FFP_MSG_FLUSH
    int objects = 0;
    for (const MessageCase &m : cases) {
        posts += m.posted;
        // Rows that never reach the host count too: their texts must be freed just like those that
        // are posted.
        objects += m.obj != nullptr;
    }
    g_freed = 0;
    // The log is shared by the process, so it is emptied first for the exact count of the unknown
    // message's line to hold.
    clear_log();
    std::vector<Event> events = run_loop(env, *host, weak, cases, posts);
    EXPECT_EQ(g_freed.load(), objects);
    EXPECT_EQ(count_log("DAReru", "unknown FFP_MSG_xxx(12345)"), 1);

    // The state messages of PREPARED and COMPLETED are not posted; the rest
    // come in the queue's order, each with the loop's weak handle.
    std::vector<Event> posted;
    for (const Event &e : events) {
        EXPECT_EQ(e.callback, "postEventFromNative");
        EXPECT_TRUE(env->IsSameObject(e.weak, weak));
        posted.push_back(e);
    }
    // Fatal on a mismatch, because the loop below indexes posted without a bound of its own.
    ASSERT_EQ(posted.size(), (size_t)posts);
    EXPECT_EQ(posted[0].what, 0);
    // Index 0 is the flush. The index moves only for rows that are posted, which keeps table and
    // events in step.
    size_t at = 1;
    for (const MessageCase &m : cases) {
        if (!m.posted)
            continue;
        const Event &e = posted[at++];
        EXPECT_EQ(e.what, m.java_what) << "message " << m.what;
        EXPECT_EQ(e.arg1, m.java_arg1) << "message " << m.what;
        EXPECT_EQ(e.arg2, m.java_arg2) << "message " << m.what;
        EXPECT_EQ(text_of(env, e.obj), m.java_obj) << "message " << m.what;
    }
}

TEST_F(Binding, MessageLoopClearsWhatTheHostThrows)
{
    host->post_throws(true);
    std::vector<MessageCase> cases = {
        {FFP_MSG_VIDEO_SIZE_CHANGED, 1, 2, nullptr, true, 5, 1, 2, "(null)"},
        {FFP_MSG_SUBTITLE_TEXT, 0, 0, "after", true, 99, 0, 0, "after"},
    };
    // Every post reaches the host although each one threw (a pending
    // exception would also make -Xcheck:jni report the next call).
    std::vector<Event> events = run_loop(env, *host, weak, cases, 3);
    // The flush and the two messages of the table.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(text_of(env, events[2].obj), "after");
}

// Without a weak handle there is no player object to call back, so the host must hear nothing, yet
// the queue must still drain and the one text be freed. Passing 0 posts makes run_loop wait on the
// queue instead of the host.
TEST_F(Binding, MessageLoopWithoutHandleStillPumps)
{
    std::vector<MessageCase> cases = {
        {FFP_MSG_PREPARED, 0, 0, nullptr, true, 1, 0, 0, "(null)"},
        {FFP_MSG_SUBTITLE_TEXT, 0, 0, "x", true, 99, 0, 0, "x"},
    };
    g_freed = 0;
    std::vector<Event> events = run_loop(env, *host, nullptr, cases, 0);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(g_freed.load(), 1);
}

/* ---- inject callback ---- */

struct Invoke {
    int ret;
    std::vector<Event> events;
};

// Runs the callback on the calling thread and takes what the host recorded for this call alone.
// The record is passed by pointer, so its changes are visible to the caller afterwards. size is a
// parameter so that a test can claim a wrong one.
template <typename Record>
Invoke inject(Host &host, jobject weak, int what, Record *record, size_t size = sizeof(Record))
{
    Invoke out;
    out.ret = binding_inject_callback(weak, what, record, size);
    out.events = host.take();
    return out;
}

TEST_F(Binding, HttpAndTcpEventsReachTheHost)
{
    for (int what : {AVAPP_EVENT_WILL_HTTP_OPEN, AVAPP_EVENT_DID_HTTP_OPEN, AVAPP_EVENT_WILL_HTTP_SEEK,
                     AVAPP_EVENT_DID_HTTP_SEEK}) {
        AVApplicationHttpEvent event = {};
        strcpy(event.url, "http://127.0.0.1/a.ts");
        // Both 64-bit fields are beyond 32 bits: cut to an int, 1 << 33 would become 0 and
        // 5000000000 would become 705032704, so a narrowed copy fails the checks.
        event.offset = 1LL << 33;
        event.error = -5;
        event.http_code = 206;
        event.file_size = 5000000000LL;
        host->invoke_answer(true);  // ignored for events
        Invoke got = inject(*host, weak, what, &event);
        EXPECT_EQ(got.ret, 0) << what;
        ASSERT_EQ(got.events.size(), 1u) << what;
        const Event &e = got.events[0];
        EXPECT_EQ(e.callback, "onNativeInvoke");
        EXPECT_EQ(e.what, what);
        EXPECT_TRUE(env->IsSameObject(e.weak, weak));
        EXPECT_EQ(bundle_size(env, e.obj), 5);
        EXPECT_EQ(bundle_string(env, e.obj, "url"), "http://127.0.0.1/a.ts");
        EXPECT_EQ(bundle_long(env, e.obj, "offset"), 1LL << 33);
        EXPECT_EQ(bundle_int(env, e.obj, "error"), -5);
        EXPECT_EQ(bundle_int(env, e.obj, "http_code"), 206);
        EXPECT_EQ(bundle_long(env, e.obj, "file_size"), 5000000000LL);
    }
    for (int what : {AVAPP_CTRL_WILL_TCP_OPEN, AVAPP_CTRL_DID_TCP_OPEN}) {
        AVApplicationTcpEvent event = {};
        event.error = -111;
        event.family = 2;
        strcpy(event.ip, "127.0.0.1");
        event.port = 8080;
        event.fd = 42;
        Invoke got = inject(*host, weak, what, &event);
        EXPECT_EQ(got.ret, 0) << what;
        ASSERT_EQ(got.events.size(), 1u) << what;
        const jobject b = got.events[0].obj;
        EXPECT_EQ(bundle_size(env, b), 5);
        EXPECT_EQ(bundle_int(env, b, "error"), -111);
        EXPECT_EQ(bundle_int(env, b, "family"), 2);
        EXPECT_EQ(bundle_string(env, b, "ip"), "127.0.0.1");
        EXPECT_EQ(bundle_int(env, b, "port"), 8080);
        EXPECT_EQ(bundle_int(env, b, "fd"), 42);
    }
    // Text that is not UTF-8 is left out of the Bundle.
    AVApplicationHttpEvent bad = {};
    strcpy(bad.url, "http://127.0.0.1/\xff");
    Invoke got = inject(*host, weak, AVAPP_EVENT_WILL_HTTP_OPEN, &bad);
    EXPECT_EQ(got.ret, 0);
    ASSERT_EQ(got.events.size(), 1u);
    // One less than the five above: only the bad text is missing, and the four numbers are still
    // put although they are zero.
    EXPECT_EQ(bundle_size(env, got.events[0].obj), 4);
    EXPECT_EQ(bundle_string(env, got.events[0].obj, "url"), "(none)");
    // A host that throws: -1, and nothing left pending.
    host->invoke_throws(true);
    AVApplicationTcpEvent event = {};
    EXPECT_EQ(inject(*host, weak, AVAPP_CTRL_DID_TCP_OPEN, &event).ret, -1);
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(Binding, UrlRequestsTakeTheHostsAnswer)
{
    struct Case {
        const char *name;
        bool answer;
        int url_mode;         // 0 leave, 1 put, 2 remove
        std::string new_url;
        bool throws;
        int ret, handled;
        std::string url;      // in the record afterwards
    };
    // The prefix is 17 characters long, which makes the whole 5000. The record is expected to keep
    // the first 4095, which with the terminating zero fill 4096 bytes.
    const std::string long_url = "http://127.0.0.1/" + std::string(5000 - 17, 'a');
    const Case cases[] = {
        {"handled, new url", true, 1, "http://127.0.0.1/b.m3u8", false, 0, 1, "http://127.0.0.1/b.m3u8"},
        {"not handled, url left", false, 0, "", false, 0, 0, "http://127.0.0.1/a.m3u8"},
        {"url removed", true, 2, "", false, 0, 1, "http://127.0.0.1/a.m3u8"},
        {"long url cut", true, 1, long_url, false, 0, 1, long_url.substr(0, 4095)},
        {"url beyond U+FFFF", true, 1, "http://127.0.0.1/\xF0\x9F\x8E\xAC.ts", false, 0, 1,
         "http://127.0.0.1/\xF0\x9F\x8E\xAC.ts"},
        {"host throws", true, 1, "http://127.0.0.1/c", true, -1, 0, "http://127.0.0.1/a.m3u8"},
    };
    for (int what : {AVAPP_CTRL_WILL_HTTP_OPEN, AVAPP_CTRL_WILL_LIVE_OPEN, AVAPP_CTRL_WILL_CONCAT_SEGMENT_OPEN}) {
        for (const Case &c : cases) {
            // All three controls are set on every turn, because they persist in the host and the
            // throwing case would otherwise spoil the first case of the next event.
            host->invoke_answer(c.answer);
            host->invoke_url(c.url_mode, c.new_url.c_str());
            host->invoke_throws(c.throws);
            AVApplicationIoControl control = {};
            control.size = sizeof(control);
            strcpy(control.url, "http://127.0.0.1/a.m3u8");
            control.segment_index = 3;
            control.retry_counter = 2;
            // Neither 0 nor 1, so the check below shows that the callback wrote the field itself,
            // even when the host throws and the expected value is 0.
            control.is_handled = 7;
            Invoke got = inject(*host, weak, what, &control);
            EXPECT_EQ(got.ret, c.ret) << c.name << " " << what;
            EXPECT_EQ(control.is_handled, c.handled) << c.name << " " << what;
            EXPECT_EQ(std::string(control.url), c.url) << c.name << " " << what;
            ASSERT_EQ(got.events.size(), 1u) << c.name;
            // The host's copy is taken before it answers.
            EXPECT_EQ(bundle_string(env, got.events[0].obj, "url"), "http://127.0.0.1/a.m3u8") << c.name;
            EXPECT_EQ(bundle_int(env, got.events[0].obj, "segment_index"), 3) << c.name;
            EXPECT_EQ(bundle_int(env, got.events[0].obj, "retry_counter"), 2) << c.name;
            EXPECT_FALSE(env->ExceptionCheck()) << c.name;
        }
    }
}

TEST_F(Binding, InjectCallbackFiltersWithoutJava)
{
    // An event the binding does not forward is no failure: it returns 0 and Java is not called.
    AVApplicationDnsEvent dns = {};
    EXPECT_EQ(inject(*host, weak, AVAPP_EVENT_DNS_WILL_OPEN, &dns).events.size(), 0u);
    EXPECT_EQ(binding_inject_callback(weak, AVAPP_EVENT_DNS_WILL_OPEN, &dns, sizeof(dns)), 0);
    // Records of a size the binding does not know are not read.
    AVApplicationIoControl control = {};
    strcpy(control.url, "http://127.0.0.1/");
    Invoke small = inject(*host, weak, AVAPP_CTRL_WILL_HTTP_OPEN, &control, sizeof(control) - 4);
    EXPECT_EQ(small.ret, 0);
    EXPECT_TRUE(small.events.empty());
    AVApplicationHttpEvent http = {};
    EXPECT_EQ(binding_inject_callback(weak, AVAPP_EVENT_DID_HTTP_OPEN, &http, sizeof(http) + 8), 0);
    EXPECT_EQ(binding_inject_callback(weak, AVAPP_EVENT_DID_HTTP_OPEN, nullptr, sizeof(http)), 0);
    // No handle: the event failed, whatever it is.
    EXPECT_EQ(binding_inject_callback(nullptr, AVAPP_EVENT_DID_HTTP_OPEN, &http, sizeof(http)), -1);
    EXPECT_EQ(binding_inject_callback(nullptr, AVAPP_EVENT_DNS_WILL_OPEN, &dns, sizeof(dns)), -1);
    EXPECT_TRUE(host->take().empty());
}

TEST_F(Binding, InjectCallbackOnANativeThread)
{
    host->invoke_answer(true);
    host->invoke_url(1, "http://127.0.0.1/x");
    AVApplicationIoControl control = {};
    strcpy(control.url, "http://127.0.0.1/a");
    // A value the callback does not return in these tests, so a 0 afterwards comes from the call
    // on the thread.
    int ret = -2;
    // The thread has not been attached to the JVM by the test, and this thread's env is not valid
    // on it, so the callback has to obtain its own. The join makes ret and control readable here
    // without a lock.
    std::thread([&] { ret = binding_inject_callback(weak, AVAPP_CTRL_WILL_HTTP_OPEN, &control, sizeof(control)); })
        .join();
    EXPECT_EQ(ret, 0);
    EXPECT_STREQ(control.url, "http://127.0.0.1/x");
    EXPECT_EQ(control.is_handled, 1);
}

/* ---- select callback ---- */

TEST_F(Binding, SelectCallbackCopiesTheHostsName)
{
    struct Case {
        const char *answer;
        bool throws;
        int ret;
        std::string name;
    };
    // Longer than the codec name can be: 127 characters are expected back, which with the
    // terminating zero is 128 bytes.
    const std::string long_name(200, 'c');
    const Case cases[] = {
        {"OMX.kx.avc.decoder", false, 1, "OMX.kx.avc.decoder"},
        {nullptr, false, 0, ""},
        {"OMX.never", true, 0, ""},
        {long_name.c_str(), false, 1, long_name.substr(0, 127)},
    };
    for (const Case &c : cases) {
        host->select_answer(c.answer, c.throws);
        // Cleared on each turn, so an empty codec_name after a null answer or an exception means
        // that nothing was written.
        MediaCodecSelectInfo info = {};
        strcpy(info.mime_type, "video/avc");
        info.profile = 100;
        info.level = 40;
        EXPECT_EQ(mediacodec_select_callback(weak, &info), c.ret) << (c.answer ? c.answer : "null");
        EXPECT_EQ(std::string(info.codec_name), c.name);
        EXPECT_FALSE(env->ExceptionCheck());
        std::vector<Event> events = host->take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].callback, "onSelectCodec");
        EXPECT_EQ(text_of(env, events[0].obj), "video/avc");
        EXPECT_EQ(events[0].what, 100);
        EXPECT_EQ(events[0].arg1, 40);
    }
    MediaCodecSelectInfo info = {};
    // A missing handle means "no codec chosen", the same 0 as for a null answer, unlike the inject
    // callback's -1.
    EXPECT_EQ(mediacodec_select_callback(nullptr, &info), 0);
}

/* ---- metadata ---- */

// A player whose tree holds what the read thread would put for path.
ZuqPlayer *player_with_meta(const std::string &path)
{
    // The player comes back even if the file cannot be opened, with the failure already recorded,
    // so the caller has a reference to release in either case.
    ZuqPlayer *mp = zuqmp_create(nullptr);
    AVFormatContext *ic = nullptr;
    EXPECT_EQ(avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0) << path;
    if (!ic)
        return mp;
    EXPECT_GE(avformat_find_stream_info(ic, nullptr), 0);
    MediaMeta *meta = mp->ffplayer->meta;
    // The calls ending in _l expect the tree's lock to be held, so the whole change is made under
    // one lock.
    zuqmeta_lock(meta);
    zuqmeta_set_avformat_context_l(meta, ic);
    zuqmeta_set_int64_l(meta, "video", 0);
    // A child without a type is left out.
    zuqmeta_append_child_l(meta, zuqmeta_create());
    zuqmeta_unlock(meta);
    // Closed before any Bundle is built, so what the tests read comes from the tree and not from
    // an open file.
    avformat_close_input(&ic);
    return mp;
}

TEST_F(Binding, MetadataBundleOfAnMp4)
{
    ZuqPlayer *mp = player_with_meta(kxtest::media("meta_h264_high_1s.mp4"));
    jobject bundle = binding::media_meta_bundle(env, mp);
    ASSERT_NE(bundle, nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(bundle_string(env, bundle, "format"), "mov,mp4,m4a,3gp,3g2,mj2");
    EXPECT_NE(bundle_string(env, bundle, "duration_us"), "(none)");
    EXPECT_NE(bundle_string(env, bundle, "start_us"), "(none)");
    EXPECT_EQ(bundle_string(env, bundle, "video"), "0");
    // player_with_meta sets an index for video only, and the absent audio and text streams are
    // reported as -1 rather than left out.
    EXPECT_EQ(bundle_string(env, bundle, "audio"), "-1");
    EXPECT_EQ(bundle_string(env, bundle, "timedtext"), "-1");

    jclass bundle_class = find_class(env, "android/os/Bundle");
    jstring key = env->NewStringUTF("streams");
    jobject streams = env->CallObjectMethod(bundle, env->GetMethodID(bundle_class, "getParcelableArrayList",
                                                                     "(Ljava/lang/String;)Ljava/util/ArrayList;"),
                                            key);
    ASSERT_FALSE(take_exception(env));
    ASSERT_NE(streams, nullptr);
    jclass list_class = find_class(env, "java/util/ArrayList");
    int count = env->CallIntMethod(streams, env->GetMethodID(list_class, "size", "()I"));
    ASSERT_FALSE(take_exception(env));
    ASSERT_EQ(count, 1) << "one stream; the child without a type is left out";
    jobject stream = env->CallObjectMethod(streams, env->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;"), 0);
    ASSERT_FALSE(take_exception(env));
    EXPECT_EQ(bundle_string(env, stream, "type"), "video");
    EXPECT_EQ(bundle_string(env, stream, "codec_name"), "h264");
    EXPECT_EQ(bundle_string(env, stream, "codec_profile"), "High");
    EXPECT_EQ(bundle_string(env, stream, "width"), "160");
    EXPECT_EQ(bundle_string(env, stream, "height"), "120");
    EXPECT_EQ(bundle_string(env, stream, "fps_num"), "25");
    // A field the stream does not have is left out of its Bundle, not given as 0.
    EXPECT_EQ(bundle_string(env, stream, "sample_rate"), "(none)");
    zuqmp_dec_ref_p(&mp);
}

TEST_F(Binding, MetadataBundleThatThrowsLeavesTheTreeUsable)
{
    ZuqPlayer *mp = player_with_meta(kxtest::media("meta_h264_high_1s.mp4"));
    jclass bundle_class = find_class(env, "android/os/Bundle");
    jmethodID throw_after = env->GetStaticMethodID(bundle_class, "throwAfterPuts", "(I)V");
    // The counts make the build fail at different depths, from the very start to well inside,
    // since each point leaves other references and the lock to give back.
    for (int puts : {0, 3, 9, 14}) {
        env->CallStaticVoidMethod(bundle_class, throw_after, puts);
        EXPECT_FALSE(take_exception(env));
        EXPECT_EQ(binding::media_meta_bundle(env, mp), nullptr) << puts;
        // Taken before any further JNI call, since most of them are not allowed while an exception
        // is pending.
        EXPECT_TRUE(take_exception(env)) << "the exception stays for the Java caller, " << puts;
        // The tree's lock was given back: the next build works.
        env->CallStaticVoidMethod(bundle_class, throw_after, -1);
        EXPECT_FALSE(take_exception(env));
        EXPECT_NE(binding::media_meta_bundle(env, mp), nullptr) << puts;
        EXPECT_FALSE(env->ExceptionCheck());
    }
    zuqmp_dec_ref_p(&mp);
}

/* ---- pipeline ---- */

jobject new_surface(JNIEnv *env, jlong window)
{
    jclass clazz = find_class(env, "android/view/Surface");
    jobject surface = env->NewObject(clazz, env->GetMethodID(clazz, "<init>", "(J)V"), window);
    env->DeleteLocalRef(clazz);
    return surface;
}

// Reads the flag and clears it under one lock, so each call reports only what changed since the
// one before. The checks in the surface test depend on that order.
bool needs_reconfigure(FFPipeline *pipeline)
{
    ffpipeline_lock_surface(pipeline);
    bool flag = ffpipeline_is_surface_need_reconfigure_l(pipeline);
    ffpipeline_set_surface_need_reconfigure_l(pipeline, false);
    ffpipeline_unlock_surface(pipeline);
    return flag;
}

TEST_F(Binding, PipelineSurfaceChangesOnlyForAnotherObject)
{
    ZuqPlayer *mp = zuqmp_android_create(message_loop);
    ASSERT_NE(mp, nullptr);
    FFPipeline *pipeline = mp->ffplayer->pipeline;
    EXPECT_STREQ(pipeline->kind->name, "ffpipeline_android_media");
    jobject surface = new_surface(env, 0);
    // A second reference to one object has a different value, so comparing references with ==
    // would take it for a new Surface. Only IsSameObject sees that nothing changed.
    jobject same = env->NewLocalRef(surface);
    jobject other = new_surface(env, 0);

    EXPECT_FALSE(needs_reconfigure(pipeline));
    EXPECT_EQ(ffpipeline_set_surface(env, pipeline, surface), 0);
    EXPECT_TRUE(needs_reconfigure(pipeline));
    EXPECT_EQ(ffpipeline_set_surface(env, pipeline, same), 0);
    EXPECT_FALSE(needs_reconfigure(pipeline)) << "the same Surface through another reference";
    // The reference returned is a new one that the caller has to delete.
    jobject held = ffpipeline_get_surface_as_global_ref(env, pipeline);
    EXPECT_TRUE(env->IsSameObject(held, surface));
    env->DeleteGlobalRef(held);
    EXPECT_EQ(ffpipeline_set_surface(env, pipeline, other), 0);
    EXPECT_TRUE(needs_reconfigure(pipeline));

    SDL_AMediaCodec *codec = SDL_AMediaCodecDummy_create();
    SDL_VoutAndroid_setAMediaCodec(mp->ffplayer->vout, codec);
    // The test gives up its own reference here, so the check that follows shows that the output
    // holds one itself.
    SDL_AMediaCodec_decreaseReferenceP(&codec);
    ASSERT_NE(SDL_VoutAndroid_peekAMediaCodec(mp->ffplayer->vout), nullptr);
    zuqmp_android_set_surface(env, mp, nullptr);
    EXPECT_TRUE(needs_reconfigure(pipeline)) << "a null Surface after one";
    EXPECT_EQ(ffpipeline_get_surface_as_global_ref(env, pipeline), nullptr);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(mp->ffplayer->vout), nullptr) << "the output drops its codec";
    zuqmp_android_set_surface(env, mp, nullptr);
    EXPECT_FALSE(needs_reconfigure(pipeline)) << "none after none";
    zuqmp_dec_ref_p(&mp);
}

int g_select_calls = 0;
// Stands in for the application's callback: it accepts whenever it is given an opaque pointer, and
// counts its calls so that a test can see when it was not asked.
int count_select(void *opaque, MediaCodecSelectInfo *)
{
    g_select_calls++;
    return opaque ? 1 : 0;
}

TEST_F(Binding, PipelineChecksItsKind)
{
    clear_log();
    MediaCodecSelectInfo info = {};
    EXPECT_EQ(ffpipeline_set_surface(env, nullptr, nullptr), -1);
    EXPECT_EQ(ffpipeline_select_mediacodec_l(nullptr, &info), 0);
    EXPECT_GE(count_log("DAReru", ".ffpipeline_set_surface: invalid pipeline"), 1);
    // Static because a pipeline refers to its kind by address and has to find it there for as long
    // as it lives.
    static const SDL_ObjectKind other = {"other"};
    FFPipeline *foreign = ffpipeline_alloc(&other, 16);
    EXPECT_EQ(ffpipeline_set_surface(env, foreign, nullptr), -1);
    ffpipeline_set_volume(foreign, 0.5f, 0.5f);
    EXPECT_EQ(count_log("DAReru", "other.ffpipeline_set_volume: unsupported method"), 1);
    // Its opaque is not an Android one: the surface lock is not taken in it.
    ffpipeline_lock_surface(foreign);
    ffpipeline_unlock_surface(foreign);
    EXPECT_EQ(count_log("DAReru", "other.ffpipeline_lock_surface: unsupported method"), 1);
    EXPECT_EQ(count_log("DAReru", "other.ffpipeline_unlock_surface: unsupported method"), 1);
    ffpipeline_free_p(&foreign);

    ZuqPlayer *mp = zuqmp_android_create(message_loop);
    FFPipeline *pipeline = mp->ffplayer->pipeline;
    EXPECT_EQ(ffpipeline_select_mediacodec_l(pipeline, &info), 0) << "no callback";
    int token = 1;
    // Only the address counts: count_select answers 1 because it is not null.
    zuqmp_android_set_mediacodec_select_callback(mp, count_select, &token);
    g_select_calls = 0;
    EXPECT_EQ(ffpipeline_select_mediacodec_l(pipeline, &info), 1);
    // Without a record to fill the callback is not asked, so the count below stays at the one call
    // before.
    EXPECT_EQ(ffpipeline_select_mediacodec_l(pipeline, nullptr), 0);
    EXPECT_EQ(g_select_calls, 1);
    EXPECT_EQ(zuqmp_android_get_audio_session_id(env, mp), 0) << "no audio output before prepare";
    // Before prepare there is no session: no early MediaCodec node, and
    // nothing to configure (which is no failure).
    mp->ffplayer->mediacodec_all_videos = 1;
    EXPECT_EQ(ffpipeline_init_video_decoder(pipeline, mp->ffplayer), nullptr);
    EXPECT_EQ(ffpipeline_config_video_decoder(pipeline, mp->ffplayer), 0);
    zuqmp_dec_ref_p(&mp);
}

}  // namespace
