// Java objects as media input, in a real JVM on the test host's classes: the
// "zuqmediadatasource" protocol over a MemoryDataSource and the IO manager's
// "androidio:" over a FileAndroidIO, from the main thread, plain threads and
// the manager's pool workers.
#include "jvm_harness.h"

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavutil/adler32.h"
#include "libavutil/error.h"
}

#include <gtest/gtest.h>

#include <stdarg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../framework/fw_support.h"
#include "../io/hook_support.h"
#include "../io/manager_support.h"
#include "io/zuq_av.h"
#include "io/zuq_io.h"
#include "io/zuq_java_refs.h"
#include "io/zuqav_register.h"
#include "kxtest.h"
#include "platform-android/jni_env.h"

using namespace kxjvm;

namespace {

// The clip of the Java playback tests: ffmpeg writes its index ("moov")
// after the media data, so a reader has to seek.
constexpr const char *kClip = "binding_red_tone_3s.mp4";
// Bytes after a read's request that nothing may write.
constexpr long kGuard = 64;
constexpr unsigned char kGuardByte = 0xee;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The top-level MP4 boxes of bytes, in order.
std::vector<std::string> top_level_boxes(const std::string &bytes)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos + 8 <= bytes.size() && out.size() < 64) {
        auto b = reinterpret_cast<const unsigned char *>(bytes.data() + pos);
        uint64_t size = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | b[3];
        out.emplace_back(bytes.data() + pos + 4, 4);
        if (size == 1 && pos + 16 <= bytes.size()) {
            size = 0;
            for (int i = 8; i < 16; i++)
                size = size << 8 | b[i];
        }
        if (size < 8)
            break;
        pos += size;
    }
    return out;
}

// One packet as the demuxer gave it.
using PacketKey = std::tuple<int, int64_t, int64_t, int, int, uint32_t>;

// Every packet of url to the end: stream, pts, dts, size, key flag, checksum;
// the open's result in *open_result, the last read's in *last.
std::vector<PacketKey> demux_all(const std::string &url, int *open_result, int *last)
{
    std::vector<PacketKey> out;
    AVFormatContext *ic = nullptr;
    *open_result = avformat_open_input(&ic, url.c_str(), nullptr, nullptr);
    if (*open_result < 0)
        return out;
    fwtest::FormatPtr owner(ic);
    *open_result = avformat_find_stream_info(ic, nullptr);
    if (*open_result < 0)
        return out;
    fwtest::PacketPtr pkt = fwtest::make_packet();
    int ret;
    for (int i = 0; i < 100000 && (ret = av_read_frame(ic, pkt.get())) >= 0; i++) {
        out.emplace_back(pkt->stream_index, pkt->pts, pkt->dts, pkt->size, pkt->flags & AV_PKT_FLAG_KEY,
                         av_adler32_update(1, pkt->data, size_t(pkt->size)));
        av_packet_unref(pkt.get());
    }
    *last = ret;
    return out;
}

// A global reference to a new host object: MemoryDataSource.ofFile(path) or
// new FileAndroidIO(). Deleted by the holder.
class JavaObject {
public:
    JavaObject(JNIEnv *env, jobject local) : env_(env), ref_(local ? env->NewGlobalRef(local) : nullptr)
    {
        env->DeleteLocalRef(local);
    }
    ~JavaObject() { env_->DeleteGlobalRef(ref_); }
    JavaObject(const JavaObject &) = delete;
    JavaObject &operator=(const JavaObject &) = delete;
    jobject get() const { return ref_; }

    void call(const char *name, const char *sig, ...)
    {
        jclass clazz = env_->GetObjectClass(ref_);
        jmethodID id = env_->GetMethodID(clazz, name, sig);
        va_list args;
        va_start(args, sig);
        env_->CallVoidMethodV(ref_, id, args);
        va_end(args);
        env_->DeleteLocalRef(clazz);
        EXPECT_FALSE(take_exception(env_)) << name;
    }
    int call_int(const char *name)
    {
        jclass clazz = env_->GetObjectClass(ref_);
        jint v = env_->CallIntMethod(ref_, env_->GetMethodID(clazz, name, "()I"));
        env_->DeleteLocalRef(clazz);
        EXPECT_FALSE(take_exception(env_)) << name;
        return v;
    }
    std::vector<std::string> take_calls()
    {
        LocalFrame frame(env_, 16);
        jclass clazz = env_->GetObjectClass(ref_);
        auto array = static_cast<jobjectArray>(
            env_->CallObjectMethod(ref_, env_->GetMethodID(clazz, "takeCalls", "()[Ljava/lang/String;")));
        EXPECT_FALSE(take_exception(env_));
        std::vector<std::string> out;
        for (jsize i = 0; array && i < env_->GetArrayLength(array); i++) {
            auto s = static_cast<jstring>(env_->GetObjectArrayElement(array, i));
            out.push_back(java_string(env_, s));
            env_->DeleteLocalRef(s);
        }
        return out;
    }
    std::vector<int64_t> take_longs(const char *name)
    {
        std::vector<jlong> v = take_array<jlongArray, jlong>(name, "()[J", &JNIEnv::GetLongArrayRegion);
        return std::vector<int64_t>(v.begin(), v.end());
    }
    std::vector<int> take_ints(const char *name)
    {
        std::vector<jint> v = take_array<jintArray, jint>(name, "()[I", &JNIEnv::GetIntArrayRegion);
        return std::vector<int>(v.begin(), v.end());
    }

private:
    // What the method name (no arguments) answers as a primitive array.
    template <typename Array, typename T>
    std::vector<T> take_array(const char *name, const char *sig, void (JNIEnv::*region)(Array, jsize, jsize, T *))
    {
        LocalFrame frame(env_, 16);
        jclass clazz = env_->GetObjectClass(ref_);
        auto array = static_cast<Array>(env_->CallObjectMethod(ref_, env_->GetMethodID(clazz, name, sig)));
        EXPECT_FALSE(take_exception(env_));
        std::vector<T> out(array ? size_t(env_->GetArrayLength(array)) : 0);
        if (!out.empty())
            (env_->*region)(array, 0, jsize(out.size()), out.data());
        return out;
    }

    JNIEnv *env_;
    jobject ref_;
};

// A reference handed out as the binding hands one out (recorded), and its
// number as text; taken off and deleted when it goes.
class HandedOut {
public:
    HandedOut(JNIEnv *env, jobject obj) : env_(env), ref_(env->NewGlobalRef(obj))
    {
        EXPECT_EQ(zuqio_java_ref_publish(ref_), 0);
    }
    ~HandedOut() { withdraw(); }
    HandedOut(const HandedOut &) = delete;
    HandedOut &operator=(const HandedOut &) = delete;
    std::string number() const { return std::to_string(reinterpret_cast<intptr_t>(ref_)); }
    void withdraw()
    {
        if (!ref_)
            return;
        zuqio_java_ref_withdraw(ref_);
        env_->DeleteGlobalRef(ref_);
        ref_ = nullptr;
    }

private:
    JNIEnv *env_;
    jobject ref_;
};

// One switch of a host object and what a 10-byte read must give after it.
struct AnswerCase {
    const char *name;
    const char *setter;         // its signature takes nothing, a boolean, an int or a long
    const char *sig;
    int64_t arg;
    int expected;
};

void set_switch(JavaObject *obj, const AnswerCase &c)
{
    if (!strcmp(c.sig, "()V"))
        obj->call(c.setter, c.sig);
    else if (!strcmp(c.sig, "(Z)V"))
        obj->call(c.setter, c.sig, jboolean(c.arg));
    else if (!strcmp(c.sig, "(I)V"))
        obj->call(c.setter, c.sig, jint(c.arg));
    else
        obj->call(c.setter, c.sig, jlong(c.arg));
}

// A read of 10 bytes through the slot of h into a larger buffer whose tail
// must stay as it was: the copy out of a Java array happens inside the VM,
// out of the sanitizer's sight.
void expect_guarded_read(URLContext *h, int expected)
{
    std::vector<unsigned char> buf(10 + kGuard, kGuardByte);
    EXPECT_EQ(h->prot->url_read(h, buf.data(), 10), expected);
    EXPECT_EQ(std::count(buf.begin() + 10, buf.end(), kGuardByte), kGuard) << "bytes written past the request";
}

int64_t current_thread_id(JNIEnv *env)
{
    jclass thread = find_class(env, "java/lang/Thread");
    jobject current = env->CallStaticObjectMethod(thread, env->GetStaticMethodID(thread, "currentThread", "()Ljava/lang/Thread;"));
    EXPECT_FALSE(take_exception(env));
    jlong id = env->CallLongMethod(current, env->GetMethodID(thread, "getId", "()J"));
    EXPECT_FALSE(take_exception(env));
    env->DeleteLocalRef(current);
    env->DeleteLocalRef(thread);
    return id;
}

class JavaSources : public hooktest::FrameworkUrlTest {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(load_once(), JNI_VERSION_1_4);
        FrameworkUrlTest::SetUpTestSuite();
    }
    void SetUp() override { env_ = main_env(); }

    std::unique_ptr<JavaObject> data_source(const std::string &path)
    {
        jclass clazz = find_class(env_, "MemoryDataSource");
        jstring jpath = env_->NewStringUTF(path.c_str());
        jobject obj = env_->CallStaticObjectMethod(
            clazz, env_->GetStaticMethodID(clazz, "ofFile", "(Ljava/lang/String;)LMemoryDataSource;"), jpath);
        EXPECT_FALSE(take_exception(env_));
        env_->DeleteLocalRef(jpath);
        env_->DeleteLocalRef(clazz);
        return std::make_unique<JavaObject>(env_, obj);
    }
    std::unique_ptr<JavaObject> android_io()
    {
        jclass clazz = find_class(env_, "FileAndroidIO");
        jobject obj = env_->NewObject(clazz, env_->GetMethodID(clazz, "<init>", "()V"));
        EXPECT_FALSE(take_exception(env_));
        env_->DeleteLocalRef(clazz);
        return std::make_unique<JavaObject>(env_, obj);
    }

    JNIEnv *env_ = nullptr;
};

/* The data source. */

TEST_F(JavaSources, ADataSourceDemuxesAsTheFileDoesSeekingToItsIndex)
{
    const std::string path = kxtest::media(kClip);
    std::vector<std::string> boxes = top_level_boxes(read_file(path));
    auto at = [&](const char *name) { return std::find(boxes.begin(), boxes.end(), name) - boxes.begin(); };
    ASSERT_LT(at("mdat"), at("moov")) << "the clip's index must come after its media data";

    int open_result = 0, last = 0;
    std::vector<PacketKey> direct = demux_all(path, &open_result, &last);
    ASSERT_EQ(open_result, 0);
    ASSERT_GT(direct.size(), 100u);

    auto source = data_source(path);
    HandedOut handed(env_, source->get());
    std::vector<PacketKey> through = demux_all("zuqmediadatasource:" + handed.number(), &open_result, &last);
    EXPECT_EQ(open_result, 0);
    EXPECT_EQ(last, AVERROR_EOF);
    EXPECT_EQ(through, direct);

    // The index was found by seeking: zero-length reads check each target.
    int seeks = 0;
    for (const std::string &call : source->take_calls())
        if (call.size() > 2 && call.compare(call.size() - 2, 2, " 0") == 0)
            seeks++;
    EXPECT_GE(seeks, 1);
    EXPECT_EQ(source->call_int("closeCount"), 0) << "close() is the owner's";
}

// A plain thread attaches itself once on its first call, and the thread's
// exit detaches it.
TEST_F(JavaSources, APlainThreadAttachesOnceAndDetachesAtExit)
{
    const std::string path = kxtest::media(kClip);
    auto source = data_source(path);
    HandedOut handed(env_, source->get());
    const std::string url = "zuqmediadatasource:" + handed.number();
    int open_result = 0, last = 0;
    std::vector<PacketKey> direct = demux_all(path, &open_result, &last);
    source->take_longs("takeReadThreads");

    const int attaches = attach_count(), detaches = detach_count();
    std::vector<PacketKey> through;
    int worker_open = -1, worker_last = 0;
    std::thread worker([&] { through = demux_all(url, &worker_open, &worker_last); });
    worker.join();
    EXPECT_EQ(worker_open, 0);
    EXPECT_EQ(through, direct);
    EXPECT_EQ(attach_count() - attaches, 1);
    EXPECT_EQ(detach_count() - detaches, 1);

    std::vector<int64_t> threads = source->take_longs("takeReadThreads");
    ASSERT_FALSE(threads.empty());
    const int64_t main_id = current_thread_id(env_);
    for (int64_t id : threads) {
        EXPECT_EQ(id, threads.front()) << "one thread read";
        EXPECT_NE(id, main_id);
    }
}

TEST_F(JavaSources, TheTransferArrayGrowsByDoublingOrToTheRequest)
{
    auto source = data_source(kxtest::media(kClip));
    HandedOut handed(env_, source->get());
    hooktest::UrlPtr h;
    ASSERT_EQ(hooktest::open_url(&h, "zuqmediadatasource:" + handed.number()), 0);
    source->take_calls();
    unsigned char buf[150];
    for (int size : {10, 100, 150, 20})
        EXPECT_EQ(h->prot->url_read(h.get(), buf, size), size);
    EXPECT_EQ(source->take_ints("takeArrayLengths"), (std::vector<int>{10, 100, 200, 200}));
    EXPECT_EQ(source->take_calls(), (std::vector<std::string>{"readAt 0 10", "readAt 10 100", "readAt 110 150",
                                                              "readAt 260 20"}));
}

// What readAt answers, as the framework sees it; each case on a new
// connection after a first read of 200 bytes (the array is then longer
// than a 10-byte read).
TEST_F(JavaSources, ReadAnswersMapToFrameworkResults)
{
    const std::string bytes = read_file(kxtest::media(kClip));
    const AnswerCase cases[] = {
        {"zero once", "setZeroOnce", "()V", 0, AVERROR(EAGAIN)},
        {"minus one", "setMinusOne", "(Z)V", 1, AVERROR_EOF},
        {"more than asked", "setOverAnswer", "(I)V", 50, AVERROR(EIO)},
        {"a throw", "setThrowAt", "(J)V", 205, AVERROR(EIO)},
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto source = data_source(kxtest::media(kClip));
        HandedOut handed(env_, source->get());
        hooktest::UrlPtr h;
        ASSERT_EQ(hooktest::open_url(&h, "zuqmediadatasource:" + handed.number()), 0);
        unsigned char first[200];
        ASSERT_EQ(h->prot->url_read(h.get(), first, 200), 200);
        set_switch(source.get(), c);
        expect_guarded_read(h.get(), c.expected);
        source->call("setMinusOne", "(Z)V", jboolean(0));
        source->call("setOverAnswer", "(I)V", jint(0));
        source->call("setThrowAt", "(J)V", jlong(-1));
        EXPECT_EQ(ffurl_seek(h.get(), 0, SEEK_CUR), 200) << "a failed read moves nothing";
    }

    // Through the framework a single 0 is retried.
    auto source = data_source(kxtest::media(kClip));
    HandedOut handed(env_, source->get());
    hooktest::UrlPtr h;
    ASSERT_EQ(hooktest::open_url(&h, "zuqmediadatasource:" + handed.number()), 0);
    source->call("setZeroOnce", "()V");
    unsigned char buf[64];
    ASSERT_EQ(ffurl_read(h.get(), buf, sizeof(buf)), int(sizeof(buf)));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), sizeof(buf)), bytes.substr(0, sizeof(buf)));
}

TEST_F(JavaSources, SeeksAreCheckedByAZeroLengthRead)
{
    const std::string bytes = read_file(kxtest::media(kClip));
    const int64_t size = int64_t(bytes.size());
    auto source = data_source(kxtest::media(kClip));
    HandedOut handed(env_, source->get());
    hooktest::UrlPtr h;
    ASSERT_EQ(hooktest::open_url(&h, "zuqmediadatasource:" + handed.number()), 0);
    EXPECT_EQ(h->is_streamed, 0);
    EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), size);
    EXPECT_EQ(ffurl_seek(h.get(), 1000, SEEK_SET), 1000);
    EXPECT_EQ(ffurl_seek(h.get(), 24, SEEK_CUR), 1024);
    source->take_calls();

    // Refused targets leave the position.
    EXPECT_EQ(ffurl_seek(h.get(), size + 10, SEEK_SET), AVERROR_EOF);
    EXPECT_EQ(ffurl_seek(h.get(), -1, SEEK_SET), AVERROR(EINVAL));
    EXPECT_EQ(ffurl_seek(h.get(), -2000, SEEK_CUR), AVERROR(EINVAL));
    EXPECT_EQ(ffurl_seek(h.get(), 0, SEEK_END), AVERROR(EINVAL));
    EXPECT_EQ(source->take_calls(), (std::vector<std::string>{"readAt " + std::to_string(size + 10) + " 0"}));
    unsigned char buf[16];
    ASSERT_EQ(ffurl_read(h.get(), buf, sizeof(buf)), int(sizeof(buf)));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), sizeof(buf)), bytes.substr(1024, sizeof(buf)));

    // An unknown size makes a streamed input.
    auto streamed = data_source(kxtest::media(kClip));
    streamed->call("setUnknownSize", "(Z)V", jboolean(1));
    HandedOut handed_streamed(env_, streamed->get());
    hooktest::UrlPtr s;
    ASSERT_EQ(hooktest::open_url(&s, "zuqmediadatasource:" + handed_streamed.number()), 0);
    EXPECT_EQ(s->is_streamed, 1);
    EXPECT_EQ(ffurl_seek(s.get(), 0, AVSEEK_SIZE), -1);
}

// Only the whole number of a reference handed out and not taken back opens.
TEST_F(JavaSources, OnlyNumbersOfReferencesHandedOutOpen)
{
    auto source = data_source(kxtest::media(kClip));
    HandedOut live(env_, source->get());
    HandedOut gone(env_, source->get());
    const std::string gone_number = gone.number();
    gone.withdraw();
    const std::string cases[] = {
        "0", "12ab", "", "-" + live.number(), "+" + live.number(), " " + live.number(), live.number() + " ",
        live.number() + "x", gone_number, "4096", "99999999999999999999999",
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        hooktest::UrlPtr h;
        EXPECT_EQ(hooktest::open_url(&h, "zuqmediadatasource:" + text), AVERROR(EINVAL));
    }
    hooktest::UrlPtr h;
    EXPECT_EQ(hooktest::open_url(&h, "zuqmediadatasource:" + live.number()), 0);
    h.reset();
    EXPECT_EQ(source->take_calls().front(), "getSize");
}

// A thread the VM refuses has no environment: the open says so.
TEST_F(JavaSources, AThreadWithoutAJavaEnvironmentFailsTheOpen)
{
    auto source = data_source(kxtest::media(kClip));
    HandedOut handed(env_, source->get());
    fwtest::AvLogCapture log;
    int result = 0;
    refuse_attach(true);
    std::thread worker([&] {
        hooktest::UrlPtr h;
        result = hooktest::open_url(&h, "zuqmediadatasource:" + handed.number());
    });
    worker.join();
    refuse_attach(false);
    EXPECT_EQ(result, AVERROR(EINVAL));
    EXPECT_EQ(log.count("zuqmds_open: SDL_JNI_SetupThreadEnv: failed\n", AV_LOG_ERROR), 1u);
}

/* The IO manager's "androidio:". */

class JavaIo : public JavaSources {
protected:
    void SetUp() override
    {
        JavaSources::SetUp();
        dir_ = test_dir("java_io_");
        content_ = hooktest::write_pattern_file(dir_, "data.bin", 100000);
        path_ = dir_ + "/data.bin";
        mgr_ = mgrtest::make_manager();
        ASSERT_TRUE(mgr_);
        io_ = android_io();
        handed_ = std::make_unique<HandedOut>(env_, io_->get());
    }
    void TearDown() override
    {
        mgr_.reset();
        handed_.reset();
    }
    fwtest::DictPtr options(const std::vector<std::pair<std::string, std::string>> &extra = {}) const
    {
        std::vector<std::pair<std::string, std::string>> all = {{"androidio-inject-callback", handed_->number()}};
        all.insert(all.end(), extra.begin(), extra.end());
        return fwtest::DictPtr(mgrtest::manager_options(mgrtest::option_of(mgr_.get()), all));
    }
    // The inner protocol's own open on a context of this manager.
    int open_inner(const std::string &url, const std::vector<std::pair<std::string, std::string>> &opts)
    {
        ZuqURLContext *h = nullptr;
        if (zuqio_alloc_url(&h, url.c_str()))
            return -1000;
        h->application = mgr_->application;
        AVDictionary *d = nullptr;
        for (const auto &kv : opts)
            zuq_av_dict_set(&d, kv.first.c_str(), kv.second.c_str(), 0);
        EXPECT_STREQ(h->prot->name, "zuqioandroidio");
        int ret = h->prot->url_open2(h, url.c_str(), AVIO_FLAG_READ, &d);
        h->prot->url_close(h);
        zuqio_free_url(&h);
        zuq_av_dict_free(&d);
        return ret;
    }

    std::string dir_, content_, path_;
    mgrtest::ManagerPtr mgr_;
    std::unique_ptr<JavaObject> io_;
    std::unique_ptr<HandedOut> handed_;
};

TEST_F(JavaIo, ReadsAndSeeksGoToTheJavaObject)
{
    fwtest::DictPtr opts = options();
    hooktest::UrlPtr h;
    ASSERT_EQ(mgrtest::open_with(&h, "zuqio:androidio:" + path_, opts.get()), 0);
    EXPECT_EQ(io_->take_calls(), (std::vector<std::string>{"open " + path_}));
    EXPECT_EQ(ffurl_seek(h.get(), 0, AVSEEK_SIZE), int64_t(content_.size()));
    EXPECT_EQ(ffurl_seek(h.get(), 500, SEEK_SET | AVSEEK_FORCE), 500);
    EXPECT_EQ(io_->take_calls(), (std::vector<std::string>{"seek 0 65536", "seek 500 0"}));
    int last = 0;
    EXPECT_EQ(hooktest::read_to_end(h.get(), 4096, &last), content_.substr(500));
    EXPECT_EQ(last, AVERROR_EOF);
    h.reset();
    EXPECT_EQ(io_->call_int("closeCount"), 1);
}

TEST_F(JavaIo, ReadAnswersMapToFrameworkResults)
{
    const AnswerCase cases[] = {
        {"zero once", "setZeroOnce", "()V", 0, AVERROR(EAGAIN)},
        {"minus one", "setMinusOne", "(Z)V", 1, AVERROR_EOF},
        {"more than asked", "setOverAnswer", "(I)V", 50, AVERROR(EIO)},
        {"a throw", "setThrowOnce", "()V", 0, AVERROR(EIO)},
    };
    fwtest::DictPtr opts = options();
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        hooktest::UrlPtr h;
        ASSERT_EQ(mgrtest::open_with(&h, "zuqio:androidio:" + path_, opts.get()), 0);
        unsigned char first[200];
        ASSERT_EQ(h->prot->url_read(h.get(), first, 200), 200);
        set_switch(io_.get(), c);
        expect_guarded_read(h.get(), c.expected);
        io_->call("setMinusOne", "(Z)V", jboolean(0));
        io_->call("setOverAnswer", "(I)V", jint(0));
    }
}

// Without the option the manager's open fails (-1, as every manager
// failure); the inner protocol itself tells a missing option (-1) from a
// value that names no IO object handed out, or a URL that is no text (-22).
TEST_F(JavaIo, TheOptionMustNameAnObjectHandedOut)
{
    fwtest::DictPtr none(mgrtest::manager_options(mgrtest::option_of(mgr_.get())));
    hooktest::UrlPtr h;
    EXPECT_EQ(mgrtest::open_with(&h, "zuqio:androidio:" + path_, none.get()), -1);

    const std::string url = "androidio:" + path_;
    const std::string key = "androidio-inject-callback";
    EXPECT_EQ(open_inner(url, {}), -1);
    EXPECT_EQ(open_inner(url, {{key + "-x", handed_->number()}}), -1);
    EXPECT_EQ(open_inner(url, {{key, "0"}}), AVERROR(EINVAL));
    EXPECT_EQ(open_inner(url, {{key, handed_->number() + "7"}}), AVERROR(EINVAL));
    EXPECT_EQ(open_inner(url, {{key, "12ab"}}), AVERROR(EINVAL));
    EXPECT_EQ(open_inner("androidio:\xff\xfe", {{key, handed_->number()}}), AVERROR(EINVAL));
    EXPECT_EQ(open_inner(url, {{key, handed_->number()}}), 0);
    EXPECT_EQ(open_inner("androidio:" + dir_ + "/missing.bin", {{key, handed_->number()}}), -2)
        << "the object's own answer";
    EXPECT_EQ(io_->call_int("openCount"), 2) << "only valid text reaches open()";
}

// The file cache's writer reads through "androidio:" on a pool worker: the
// worker attaches itself, and its exit (the manager's end) detaches it.
TEST_F(JavaIo, APoolWorkerReadsThroughTheJavaObject)
{
    fwtest::DictPtr opts = options({{"cache_file_path", dir_ + "/cache.dat"},
                                    {"cache_map_path", dir_ + "/cache.map"},
                                    {"cache_file_forwards_capacity", "65536"}});
    io_->take_longs("takeReadThreads");
    const int attaches = attach_count(), detaches = detach_count();
    hooktest::UrlPtr h;
    ASSERT_EQ(mgrtest::open_with(&h, "zuqio:cache:androidio:" + path_, opts.get()), 0);
    int last = 0;
    EXPECT_EQ(hooktest::read_to_end(h.get(), 4096, &last), content_);
    h.reset();

    std::vector<int64_t> threads = io_->take_longs("takeReadThreads");
    ASSERT_FALSE(threads.empty());
    const int64_t main_id = current_thread_id(env_);
    for (int64_t id : threads)
        EXPECT_NE(id, main_id) << "read on a pool worker";
    const int attached = attach_count() - attaches;
    EXPECT_GE(attached, 1);
    mgr_.reset();
    EXPECT_EQ(detach_count() - detaches, attached);
}

// The file cache over "androidio:" keeps to one context of the host's one
// object: a read that jumps ahead moves it, and the reads that come back to
// where it stood get the bytes that stand there.
TEST_F(JavaIo, TheCacheMovesItsOneContextOnAJumpAhead)
{
    fwtest::DictPtr opts = options({{"cache_file_path", dir_ + "/cache.dat"}});
    hooktest::UrlPtr h;
    ASSERT_EQ(mgrtest::open_with(&h, "zuqio:cache:androidio:" + path_, opts.get()), 0);
    const struct {
        int64_t at;
        int size;
    } reads[] = {{0, 20000}, {80000, 10000}, {20000, 30000}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.at);
        ASSERT_EQ(ffurl_seek(h.get(), r.at, SEEK_SET), r.at);
        std::string got(size_t(r.size), '\0');
        ASSERT_EQ(ffurl_read_complete(h.get(), reinterpret_cast<unsigned char *>(&got[0]), r.size), r.size);
        EXPECT_TRUE(got == content_.substr(size_t(r.at), size_t(r.size))) << "bytes not the source's";
    }
    h.reset();
    EXPECT_EQ(io_->call_int("openCount"), 1);
}

// A native thread never returns to Java: what an open makes locally goes
// with the open (-Xcheck:jni reports a thread holding more than its
// capacity of local references).
TEST_F(JavaIo, ManyOpensOnANativeThreadLeaveNoLocalReferences)
{
    fwtest::DictPtr opts = options();
    int failures = 0;
    std::thread worker([&] {
        JNIEnv *env = nullptr;
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&env), 0);
        for (int i = 0; i < 200; i++) {
            hooktest::UrlPtr h;
            if (mgrtest::open_with(&h, "zuqio:androidio:" + path_, opts.get()) != 0)
                failures++;
        }
        SDL_JNI_DetachThreadEnv();
    });
    worker.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(io_->call_int("openCount"), 200);
    EXPECT_EQ(io_->call_int("closeCount"), 200);
}

}  // namespace
