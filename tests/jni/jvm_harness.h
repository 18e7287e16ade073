/*
 * A real JVM inside a test process, for the Java side of libkxsdl.
 *
 * main() (jvm_main.cpp) starts one JVM per process, with -Xcheck:jni, the
 * jars of --classpath and the API level of --api-level (the stand-in
 * android.os.Build.VERSION.SDK_INT), before any test runs; so each API level
 * is its own CTest entry. Every line of the Android log is kept for the
 * tests. libkxsdl's hook is given a copy of the VM's invocation table whose
 * attach and detach entries count their calls (and can refuse or hold an
 * attach).
 */
#ifndef KX_TESTS_JVM_HARNESS_H
#define KX_TESTS_JVM_HARNESS_H

#include <jni.h>

#include <chrono>
#include <string>
#include <vector>

namespace kxjvm {

/* The VM as the library sees it (counting) and the JNIEnv of the main
   thread, which made the VM. */
JavaVM *vm();
JNIEnv *main_env();
int api_level();

/* AttachCurrentThread and DetachCurrentThread calls that went through vm(). */
int attach_count();
int detach_count();
/* While on, every AttachCurrentThread through vm() fails with JNI_ERR (it is
   still counted): a native thread then has no Java environment. */
void refuse_attach(bool on);
/* While on, every AttachCurrentThread through vm() waits until it is turned
   off: a native thread stops before it has a Java environment.
   await_held_attach waits, up to timeout, until one waits so. */
void hold_attach(bool on);
bool await_held_attach(std::chrono::milliseconds timeout);

/* libkxsdl's JNI_OnLoad with vm(); the first call's result is kept, so tests
   that only need the classes bound share one load. */
int load_once();

/* Lines of the Android log, "P/tag: text" with the trailing newline cut. */
std::vector<std::string> log_lines();
int count_log(const std::string &tag, const std::string &text);  // lines of tag containing text
void clear_log();

/* Plain JNI for the tests: a class, a static call of the stand-ins' test
   controls. Each fails the test (and clears the exception) on a Java throw. */
jclass find_class(JNIEnv *env, const char *name);
/* Whether an exception is pending; clears it. */
bool take_exception(JNIEnv *env);
/* The text of a Java String; "(null)" for a null one. */
std::string java_string(JNIEnv *env, jstring str);
/* The elements of a long[] (none for null); deletes the local reference. */
std::vector<long long> take_longs(JNIEnv *env, jlongArray array);
/* A stand-in's call log: its static takeLog(), which empties it. */
std::vector<std::string> take_static_log(JNIEnv *env, const char *class_name);

/* A local frame for one test on the calling thread: locals made during the
   test go away with it, and -Xcheck:jni counts them against its capacity. */
class LocalFrame {
public:
    explicit LocalFrame(JNIEnv *env, int capacity = 64);
    ~LocalFrame();
    LocalFrame(const LocalFrame &) = delete;
    LocalFrame &operator=(const LocalFrame &) = delete;

private:
    JNIEnv *env_;
};

}  // namespace kxjvm

#endif
