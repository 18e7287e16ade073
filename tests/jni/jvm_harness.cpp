#include "jvm_harness.h"

#include <standin_log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <unistd.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace kxjvm {
namespace {

JavaVM *g_real_vm = nullptr;
JNIEnv *g_main_env = nullptr;
int g_api_level = 0;

// The counting VM: a copy of the real invocation table in which every entry
// forwards to the real VM, and attach and detach also count.
JNIInvokeInterface_ g_table;
JavaVM_ g_counting_vm;
std::atomic<int> g_attaches{0};
std::atomic<int> g_detaches{0};
std::atomic<bool> g_refuse_attach{false};

// The attach hold: while on, an attach waits (counted in g_held) until it
// is let go.
std::mutex g_hold_mutex;
std::condition_variable g_hold_cond;
bool g_hold = false;
int g_held = 0;

void wait_while_held()
{
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    if (!g_hold)
        return;
    g_held++;
    g_hold_cond.notify_all();
    g_hold_cond.wait(lock, [] { return !g_hold; });
    g_held--;
}

jint JNICALL counting_destroy(JavaVM *) { return g_real_vm->functions->DestroyJavaVM(g_real_vm); }
jint JNICALL counting_attach(JavaVM *, void **penv, void *args)
{
    wait_while_held();
    g_attaches++;
    if (g_refuse_attach)
        return JNI_ERR;
    return g_real_vm->functions->AttachCurrentThread(g_real_vm, penv, args);
}
jint JNICALL counting_detach(JavaVM *)
{
    g_detaches++;
    return g_real_vm->functions->DetachCurrentThread(g_real_vm);
}
jint JNICALL counting_get_env(JavaVM *, void **penv, jint version)
{
    return g_real_vm->functions->GetEnv(g_real_vm, penv, version);
}
jint JNICALL counting_attach_daemon(JavaVM *, void **penv, void *args)
{
    wait_while_held();
    g_attaches++;
    if (g_refuse_attach)
        return JNI_ERR;
    return g_real_vm->functions->AttachCurrentThreadAsDaemon(g_real_vm, penv, args);
}

std::mutex g_log_mutex;
std::vector<std::string> g_log;

void log_sink(void *, int prio, const char *tag, const char *text)
{
    static const char letters[] = "??VDIWEFS";
    std::string line(1, prio >= 0 && prio < 9 ? letters[prio] : '?');
    line += '/';
    line += tag;
    line += ": ";
    line += text;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}

}  // namespace

JavaVM *vm() { return &g_counting_vm; }
JNIEnv *main_env() { return g_main_env; }
int api_level() { return g_api_level; }
int attach_count() { return g_attaches; }
int detach_count() { return g_detaches; }
void refuse_attach(bool on) { g_refuse_attach = on; }

void hold_attach(bool on)
{
    std::lock_guard<std::mutex> lock(g_hold_mutex);
    g_hold = on;
    g_hold_cond.notify_all();
}

bool await_held_attach(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_hold_mutex);
    return g_hold_cond.wait_for(lock, timeout, [] { return g_held > 0; });
}

// libkxsdl's own hook: a test that links the player library's objects has
// that library's JNI_OnLoad in its executable, which a plain call would find.
int load_once()
{
    static int result = [] {
        void *lib = dlopen("libkxsdl.so", RTLD_NOW | RTLD_NOLOAD);
        auto hook = lib ? reinterpret_cast<jint (*)(JavaVM *, void *)>(dlsym(lib, "JNI_OnLoad")) : nullptr;
        if (!hook) {
            fprintf(stderr, "jvm_harness: libkxsdl's JNI_OnLoad not found\n");
            return -1;
        }
        return static_cast<int>(hook(vm(), nullptr));
    }();
    return result;
}

std::vector<std::string> log_lines()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

int count_log(const std::string &tag, const std::string &text)
{
    int n = 0;
    for (const std::string &line : log_lines()) {
        if (line.compare(2, tag.size() + 2, tag + ": ") == 0 && line.find(text, tag.size() + 4) != std::string::npos)
            n++;
    }
    return n;
}

void clear_log()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

jclass find_class(JNIEnv *env, const char *name)
{
    jclass clazz = env->FindClass(name);
    if (take_exception(env))
        ADD_FAILURE() << "class not found: " << name;
    return clazz;
}

bool take_exception(JNIEnv *env)
{
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionClear();
    return true;
}

std::string java_string(JNIEnv *env, jstring str)
{
    if (!str)
        return "(null)";
    const char *chars = env->GetStringUTFChars(str, nullptr);
    std::string out = chars;
    env->ReleaseStringUTFChars(str, chars);
    return out;
}

std::vector<long long> take_longs(JNIEnv *env, jlongArray array)
{
    std::vector<long long> out(array ? env->GetArrayLength(array) : 0);
    if (!out.empty())
        env->GetLongArrayRegion(array, 0, jsize(out.size()), reinterpret_cast<jlong *>(out.data()));
    env->DeleteLocalRef(array);
    return out;
}

std::vector<std::string> take_static_log(JNIEnv *env, const char *class_name)
{
    jclass clazz = find_class(env, class_name);
    jmethodID id = env->GetStaticMethodID(clazz, "takeLog", "()[Ljava/lang/String;");
    jobjectArray entries = (jobjectArray)env->CallStaticObjectMethod(clazz, id);
    EXPECT_FALSE(take_exception(env));
    std::vector<std::string> out;
    for (jsize i = 0; entries && i < env->GetArrayLength(entries); i++) {
        jstring entry = (jstring)env->GetObjectArrayElement(entries, i);
        out.push_back(java_string(env, entry));
        env->DeleteLocalRef(entry);
    }
    env->DeleteLocalRef(entries);
    env->DeleteLocalRef(clazz);
    return out;
}

LocalFrame::LocalFrame(JNIEnv *env, int capacity) : env_(env)
{
    if (env_->PushLocalFrame(capacity) != 0) {
        env_->ExceptionClear();
        ADD_FAILURE() << "PushLocalFrame failed";
    }
}

LocalFrame::~LocalFrame()
{
    env_->PopLocalFrame(nullptr);
}

// Starts the JVM of this process. Arguments of its own (--api-level=N,
// --classpath=jars) come before gtest's.
int start(int argc, char **argv)
{
    standin_log_set_sink(log_sink, nullptr);
    std::string classpath;
    for (int i = 1; i < argc; i++) {
        if (!strncmp(argv[i], "--api-level=", 12))
            g_api_level = atoi(argv[i] + 12);
        else if (!strncmp(argv[i], "--classpath=", 12))
            classpath = argv[i] + 12;
    }
    std::string cp_option = "-Djava.class.path=" + classpath;
    std::string level_option = "-Dkx.api_level=" + std::to_string(g_api_level);
    JavaVMOption options[] = {
        {const_cast<char *>(cp_option.c_str()), nullptr},
        {const_cast<char *>(level_option.c_str()), nullptr},
        {const_cast<char *>("-Xcheck:jni"), nullptr},
        {const_cast<char *>("-Xrs"), nullptr},  // leave the process's signals to the test
    };
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof(options) / sizeof(options[0]);
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void *env = nullptr;
    if (JNI_CreateJavaVM(&g_real_vm, &env, &args) != JNI_OK) {
        fprintf(stderr, "jvm_harness: JNI_CreateJavaVM failed\n");
        return -1;
    }
    g_main_env = static_cast<JNIEnv *>(env);
    g_table = *g_real_vm->functions;
    g_table.DestroyJavaVM = counting_destroy;
    g_table.AttachCurrentThread = counting_attach;
    g_table.DetachCurrentThread = counting_detach;
    g_table.GetEnv = counting_get_env;
    g_table.AttachCurrentThreadAsDaemon = counting_attach_daemon;
    g_counting_vm.functions = &g_table;
    return 0;
}

}  // namespace kxjvm

int main(int argc, char **argv)
{
    if (kxjvm::start(argc, argv) != 0)
        return 1;
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // The VM stays: the code under test may still have threads attached.
    // Its watcher thread goes on running -Xcheck:jni's periodic checks until
    // the process is gone, and would find the VM's own records (its saved
    // signal handlers) torn down by the static destructors of a normal exit,
    // reporting them as changed: leave without them.
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
