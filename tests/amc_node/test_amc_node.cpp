// The MediaCodec node's two threads on the MediaCodec stand-in in a real
// JVM, driven through the Android player API. Where a case must hold a
// thread at one point, or make one call fail, it does so through a seam
// the linker puts in front of the node's calls (--wrap): the serial a
// picture leaves with across a flush, the first dequeue after each start,
// and output buffers that get no proxy.
#include "jvm_harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "android/amc_node_internal.h"
#include "android/zuqplayer_android.h"
#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/ff_session.h"
#include "engine/zuqplayer_internal.h"
#include "kxtest.h"
#include "platform-android/vout_android_window.h"
#include "standin_native_window.h"

using namespace std::chrono_literals;
using namespace kxjvm;

/* ---- seams ---- */

namespace {

// A picture the node handed to the engine.
struct Queued {
    double pts;
    int serial;
};
std::mutex g_queued_mutex;
std::vector<Queued> g_queued;

std::atomic<bool> g_no_proxies{false};
std::atomic<int> g_proxies_refused{0};

// One lock of a chosen mutex by a chosen thread waits until released.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cond;
SDL_Mutex *g_hold_target = nullptr;  // guarded by g_hold_mutex; atomic below for the fast path
std::atomic<SDL_Mutex *> g_hold_armed{nullptr};
bool g_hold_waiting = false;
bool g_hold_released = false;

std::string thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace

extern "C" int __real_ffp_queue_picture(FFPlayer *ffp, AVFrame *frame, double pts, double duration, int64_t pos,
                                        int serial);
extern "C" int __wrap_ffp_queue_picture(FFPlayer *ffp, AVFrame *frame, double pts, double duration, int64_t pos,
                                        int serial)
{
    {
        std::lock_guard<std::mutex> lock(g_queued_mutex);
        g_queued.push_back({pts, serial});
    }
    return __real_ffp_queue_picture(ffp, frame, pts, duration, pos, serial);
}

extern "C" SDL_AMediaCodecBufferProxy *__real_SDL_VoutAndroid_obtainBufferProxy(SDL_Vout *vout, int serial, int index,
                                                                                const SDL_AMediaCodecBufferInfo *info);
extern "C" SDL_AMediaCodecBufferProxy *__wrap_SDL_VoutAndroid_obtainBufferProxy(SDL_Vout *vout, int serial, int index,
                                                                                const SDL_AMediaCodecBufferInfo *info)
{
    if (g_no_proxies) {
        g_proxies_refused++;
        return nullptr;  // as when the output runs out of memory
    }
    return __real_SDL_VoutAndroid_obtainBufferProxy(vout, serial, index, info);
}

extern "C" int __real_SDL_LockMutex(SDL_Mutex *mutex);
extern "C" int __wrap_SDL_LockMutex(SDL_Mutex *mutex)
{
    if (mutex && g_hold_armed.load() == mutex && thread_name() == "ff_video_dec") {
        std::unique_lock<std::mutex> lock(g_hold_mutex);
        if (g_hold_target == mutex) {
            g_hold_target = nullptr;
            g_hold_armed = nullptr;
            g_hold_waiting = true;
            g_hold_cond.notify_all();
            g_hold_cond.wait(lock, [] { return g_hold_released; });
            g_hold_waiting = false;
        }
    }
    return __real_SDL_LockMutex(mutex);
}

namespace {

void hold_next_lock(SDL_Mutex *mutex)
{
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_target = mutex;
    g_hold_released = false;
    g_hold_armed = mutex;
}

bool await_held_lock()
{
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    return g_hold_cond.wait_for(lock, kxtest::scaled(20s), [] { return g_hold_waiting; });
}

void release_held_lock()
{
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold_target = nullptr;
    g_hold_armed = nullptr;
    g_hold_released = true;
    g_hold_cond.notify_all();
}

// Whether the thread whose name starts with prefix sits in a futex wait on
// word: the only way a thread waits for a mutex that another holds.
bool waits_on(const std::string &prefix, const void *word)
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm.compare(0, prefix.size(), prefix) != 0)
            continue;
        long number = -1;
        std::string first;
        std::ifstream(dir + "/syscall") >> number >> first;
        found = number == SYS_futex && strtoull(first.c_str(), nullptr, 16) == reinterpret_cast<uintptr_t>(word);
        break;
    }
    closedir(tasks);
    return found;
}

/* ---- the stand-ins ---- */

JNIEnv *env() { return main_env(); }

struct Codec {
    static jclass clazz() { return find_class(env(), "android/media/MediaCodec"); }
    static jmethodID method(jclass c, const char *name, const char *sig) { return env()->GetStaticMethodID(c, name, sig); }
    static void call(const char *name, const char *sig, ...)
    {
        jclass c = clazz();
        va_list args;
        va_start(args, sig);
        env()->CallStaticVoidMethodV(c, method(c, name, sig), args);
        va_end(args);
        EXPECT_FALSE(take_exception(env())) << name;
        env()->DeleteLocalRef(c);
    }
    static long long call_long(const char *name, const char *sig)
    {
        jclass c = clazz();
        jlong v = env()->CallStaticLongMethod(c, method(c, name, sig));
        EXPECT_FALSE(take_exception(env())) << name;
        env()->DeleteLocalRef(c);
        return v;
    }
    static int call_int(const char *name)
    {
        jclass c = clazz();
        jint v = env()->CallStaticIntMethod(c, method(c, name, "()I"));
        EXPECT_FALSE(take_exception(env())) << name;
        env()->DeleteLocalRef(c);
        return v;
    }
    static void register_name(const char *name)
    {
        jstring str = env()->NewStringUTF(name);
        call("registerName", "(Ljava/lang/String;)V", str);
        env()->DeleteLocalRef(str);
    }
    static std::vector<std::string> take_log() { return take_static_log(env(), "android/media/MediaCodec"); }
    // Presentation times rendered onto surface.
    static std::vector<long long> rendered(jobject surface)
    {
        jclass c = clazz();
        auto times = static_cast<jlongArray>(env()->CallStaticObjectMethod(
            c, method(c, "renderedOn", "(Landroid/view/Surface;)[J"), surface));
        EXPECT_FALSE(take_exception(env()));
        env()->DeleteLocalRef(c);
        return take_longs(env(), times);
    }
};

// The player's messages, as its message loop took them.
std::mutex g_msg_mutex;
std::condition_variable g_msg_cond;
std::vector<int> g_msgs;

int record_loop(void *arg)
{
    ZuqPlayer *mp = static_cast<ZuqPlayer *>(arg);
    PlayerMessage msg;
    int got;
    while ((got = zuqmp_get_msg(mp, &msg, 1)) >= 0) {
        if (got == 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(g_msg_mutex);
            g_msgs.push_back(msg.what);
        }
        g_msg_cond.notify_all();
        ffp_msg_release_obj(&msg);
    }
    zuqmp_dec_ref_p(&mp);
    return 0;
}

bool await_msg(int what)
{
    std::unique_lock<std::mutex> lock(g_msg_mutex);
    return g_msg_cond.wait_for(lock, kxtest::scaled(20s), [&] {
        for (int m : g_msgs)
            if (m == what)
                return true;
        return false;
    });
}

const char *g_codec_name = "OMX.kx.video.decoder";

int select_codec(void *, MediaCodecSelectInfo *info)
{
    snprintf(info->codec_name, sizeof(info->codec_name), "%s", g_codec_name);
    return 1;
}

class AmcNode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(load_once(), JNI_VERSION_1_4);
        static const int global = (zuqmp_global_init(), 0);  // once per process
        (void)global;
    }
    void SetUp() override
    {
        frame_ = std::make_unique<LocalFrame>(env(), 256);
        Codec::call("clearControls", "()V");
        Codec::call("setPartialInputs", "(Z)V", (jboolean) true);
        {
            std::lock_guard<std::mutex> lock(g_msg_mutex);
            g_msgs.clear();
        }
        {
            std::lock_guard<std::mutex> lock(g_queued_mutex);
            g_queued.clear();
        }
        g_no_proxies = false;
        g_proxies_refused = 0;
        g_codec_name = "OMX.kx.video.decoder";
    }
    void TearDown() override
    {
        release_held_lock();
        Codec::call("releaseHeldOutput", "()V");
        if (mp_) {
            zuqmp_android_set_surface(env(), mp_, nullptr);
            zuqmp_shutdown(mp_);
            zuqmp_dec_ref_p(&mp_);
        }
        for (jobject s : surfaces_)
            env()->DeleteGlobalRef(s);
        surfaces_.clear();
        for (ANativeWindow *w : windows_)
            ANativeWindow_release(w);
        windows_.clear();
        g_no_proxies = false;
        Codec::call("clearControls", "()V");
        frame_.reset();
    }

    jobject new_surface()
    {
        ANativeWindow *window = standin_native_window_create(320, 240, 2);
        windows_.push_back(window);
        jclass clazz = find_class(env(), "android/view/Surface");
        jobject local = env()->NewObject(clazz, env()->GetMethodID(clazz, "<init>", "(J)V"), jlong(intptr_t(window)));
        EXPECT_FALSE(take_exception(env()));
        jobject surface = env()->NewGlobalRef(local);
        env()->DeleteLocalRef(local);
        env()->DeleteLocalRef(clazz);
        surfaces_.push_back(surface);
        return surface;
    }

    // A player on file with MediaCodec for H.264 (single-thread when sync),
    // preparing on surface.
    void play(const char *file, jobject surface, bool sync)
    {
        Codec::register_name(g_codec_name);
        mp_ = zuqmp_android_create(record_loop);
        ASSERT_NE(mp_, nullptr);
        zuqmp_android_set_mediacodec_select_callback(mp_, select_codec, nullptr);
        zuqmp_set_option_int(mp_, FFP_OPT_CATEGORY_PLAYER, "mediacodec-avc", 1);
        zuqmp_set_option_int(mp_, FFP_OPT_CATEGORY_PLAYER, "mediacodec-sync", sync ? 1 : 0);
        if (surface)
            zuqmp_android_set_surface(env(), mp_, surface);
        ASSERT_EQ(zuqmp_set_data_source(mp_, kxtest::media(file).c_str()), 0);
        ASSERT_EQ(zuqmp_prepare_async(mp_), 0);
    }

    MediaCodecNodeOpaque *node() { return amc::opaque_of(mp_->ffplayer->node_vdec); }

    bool rendered_at_least(jobject surface, size_t count, long long from_us = 0)
    {
        return kxtest::wait_until(
            [&] {
                size_t n = 0;
                for (long long t : Codec::rendered(surface))
                    n += t >= from_us;
                return n >= count;
            },
            20s, 20ms);
    }

    ZuqPlayer *mp_ = nullptr;
    std::vector<jobject> surfaces_;
    std::vector<ANativeWindow *> windows_;
    std::unique_ptr<LocalFrame> frame_;
};

}  // namespace

// An output buffer that no proxy can carry goes back to the codec
// unrendered at once, also one held back for reordering: a codec with four
// output buffers keeps decoding and the playback ends.
TEST_F(AmcNode, BuffersWithoutAProxyGoBackToTheCodec)
{
    struct Case {
        const char *codec;
        bool sync;
    } const cases[] = {
        {"OMX.kx.video.decoder", false},
        {"OMX.kx.video.decoder", true},
        {"OMX.TI.DUCATI1.kx.decoder", false},  // one output held back
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.sync ? " sync" : ""));
        SetUp();
        g_codec_name = c.codec;
        Codec::call("setOutputBufferLimit", "(I)V", (jint)4);
        g_no_proxies = true;
        play("amc_h264_baseline_2s.mp4", new_surface(), c.sync);
        EXPECT_TRUE(await_msg(FFP_MSG_COMPLETED)) << "no proxy, and the playback stalls";
        EXPECT_GE(g_proxies_refused.load(), 40);
        EXPECT_GE(Codec::call_int("unrenderedReleases"), g_proxies_refused.load() - 1);
        EXPECT_EQ(Codec::call_int("violations"), 0);
        EXPECT_LE(Codec::call_int("maxOutstanding"), 4);
        TearDown();
    }
}

// A seek while the output side has a buffer of the old position in hand:
// that picture reaches the engine under the old serial (and is dropped as
// stale), never under the seek's.
TEST_F(AmcNode, APictureFromBeforeAFlushKeepsItsSerial)
{
    jobject surface = new_surface();
    play("h264_aac_10s.mp4", surface, false);
    ASSERT_TRUE(await_msg(FFP_MSG_PREPARED));
    ASSERT_TRUE(rendered_at_least(surface, 5));
    MediaCodecNodeOpaque *o = node();
    ASSERT_NE(o, nullptr);

    // The output side waits inside its dequeue, holding the codec lock.
    Codec::call("holdNextOutput", "()V");
    ASSERT_TRUE(kxtest::wait_until([] { return Codec::call_long("heldOutputPts", "()J") >= 0; }, 20s));
    const double held_pts = double(Codec::call_long("heldOutputPts", "()J")) / 1e6;
    const int old_serial = o->decoder->packet_serial;
    ASSERT_EQ(zuqmp_seek_to(mp_, 6000), 0);
    // The input side has the seek's flush packet: it either published the
    // new serial already, or waits for the codec lock to flush first.
    ASSERT_TRUE(kxtest::wait_until(
        [&] { return o->decoder->packet_serial != old_serial || waits_on("amediacodec_inp", o->codec_mutex); }, 20s));
    Codec::call("releaseHeldOutput", "()V");

    ASSERT_TRUE(await_msg(FFP_MSG_SEEK_COMPLETE));
    ASSERT_TRUE(rendered_at_least(surface, 3, 4000000));
    std::lock_guard<std::mutex> lock(g_queued_mutex);
    bool held_seen = false;
    for (const Queued &q : g_queued) {
        if (fabs(q.pts - held_pts) < 0.001) {
            held_seen = true;
            EXPECT_EQ(q.serial, old_serial) << "the picture dequeued before the flush";
        }
        if (q.serial != old_serial) {
            EXPECT_GE(q.pts, 4.0) << "a picture from before the seek under its serial";
        }
    }
    EXPECT_TRUE(held_seen) << "the held picture at " << held_pts;
}

// A restart (a new Surface after a seek) that comes while the output side
// is just done with the previous start's first dequeue keeps its own: the
// first dequeue after every start waits 0.
TEST_F(AmcNode, TheFirstDequeueAfterEachStartWaitsZero)
{
    jobject a = new_surface(), b = new_surface(), c = new_surface();
    play("h264_aac_10s.mp4", a, false);
    ASSERT_TRUE(await_msg(FFP_MSG_PREPARED));
    ASSERT_TRUE(rendered_at_least(a, 3));
    MediaCodecNodeOpaque *o = node();
    ASSERT_NE(o, nullptr);
    Codec::take_log();

    // The output side stops where it ends the first dequeue after B's start.
    hold_next_lock(o->first_output_mutex);
    zuqmp_android_set_surface(env(), mp_, b);
    ASSERT_TRUE(await_held_lock());
    // A seek frees the input side from its wait for that first output; C
    // makes it restart the codec as soon as it may.
    ASSERT_EQ(zuqmp_seek_to(mp_, 2000), 0);
    zuqmp_android_set_surface(env(), mp_, c);
    std::vector<std::string> log;
    auto starts = [&] {
        for (const std::string &l : Codec::take_log())
            log.push_back(l);
        int n = 0;
        for (const std::string &l : log)
            n += l == "start";
        return n;
    };
    ASSERT_TRUE(kxtest::wait_until([&] { return starts() >= 2 || waits_on("amediacodec_inp", o->codec_mutex); }, 20s));
    release_held_lock();

    ASSERT_TRUE(rendered_at_least(c, 3));
    starts();
    int seen = 0;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] != "start")
            continue;
        seen++;
        for (size_t j = i + 1; j < log.size(); j++) {
            if (log[j].rfind("dequeueOutputBuffer ", 0) == 0) {
                EXPECT_EQ(log[j], "dequeueOutputBuffer 0") << "after start " << seen;
                break;
            }
        }
    }
    EXPECT_EQ(seen, 2) << "the starts for B and C";
}
