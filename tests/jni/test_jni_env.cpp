// Per-thread Java environments, throwing and references, against a VM whose
// attach and detach calls are counted.
#include "jvm_harness.h"

#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <thread>

using namespace kxjvm;

namespace {

// Runs fn on a thread of plain pthread_create and waits for it to end, key
// destructors included.
template <typename Fn>
void on_plain_thread(Fn fn)
{
    pthread_t thread;
    // pthread_create takes a plain function pointer, which only a lambda without captures converts
    // to; fn therefore travels through arg.
    auto body = [](void *arg) -> void * {
        (*static_cast<Fn *>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, body, &fn), 0);
    // The join keeps fn, a local of this function, alive while the thread uses it. It also makes
    // the detach counts final for the tests that read them afterwards.
    pthread_join(thread, nullptr);
}

// Must be called with no exception pending, since it calls into Java; take_pending clears first. A
// null message gives an empty string.
std::string message_of(JNIEnv *env, jthrowable t)
{
    jclass throwable = env->FindClass("java/lang/Throwable");
    jmethodID get_message = env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
    jstring msg = (jstring)env->CallObjectMethod(t, get_message);
    EXPECT_FALSE(take_exception(env));
    std::string out;
    if (msg) {
        const char *chars = env->GetStringUTFChars(msg, nullptr);
        out = chars;
        env->ReleaseStringUTFChars(msg, chars);
    }
    env->DeleteLocalRef(msg);
    env->DeleteLocalRef(throwable);
    return out;
}

// The pending exception's class and message, cleared.
std::string take_pending(JNIEnv *env)
{
    jthrowable t = env->ExceptionOccurred();
    if (!t)
        return "(none)";
    // Cleared before the lookups below, which JNI does not allow with an exception pending; t
    // keeps the object alive.
    env->ExceptionClear();
    jclass clazz = env->GetObjectClass(t);
    jclass class_class = env->FindClass("java/lang/Class");
    // getName is called on the exception's class object, so the method is looked up in
    // java.lang.Class. It gives the name with dots, while FindClass takes slashes.
    jmethodID get_name = env->GetMethodID(class_class, "getName", "()Ljava/lang/String;");
    jstring name = (jstring)env->CallObjectMethod(clazz, get_name);
    EXPECT_FALSE(take_exception(env));
    const char *chars = env->GetStringUTFChars(name, nullptr);
    std::string out = std::string(chars) + ": " + message_of(env, t);
    env->ReleaseStringUTFChars(name, chars);
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(class_class);
    env->DeleteLocalRef(clazz);
    env->DeleteLocalRef(t);
    return out;
}

// Fixture for tests that need the load hook. frame_ is built before SetUp calls load_once, so
// main_env() must work without the hook. The attach and detach counters are never reset here, so
// the tests compare differences.
class ThreadEnv : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(load_once(), JNI_VERSION_1_4); }
    LocalFrame frame_{main_env()};
};

}  // namespace

// Its own process: nothing may have run the hook.
TEST(BeforeHook, NoVmAndNoLevelUntilTheHook)
{
    JNIEnv *env = nullptr;
    EXPECT_EQ(SDL_JNI_GetJvm(), nullptr);
    // Without a VM the setup fails with -1 and leaves the caller's variable as it was.
    EXPECT_EQ(SDL_JNI_SetupThreadEnv(&env), -1);
    EXPECT_EQ(env, nullptr);
    EXPECT_EQ(SDL_Android_GetApiLevel(), 0);

    ASSERT_EQ(load_once(), JNI_VERSION_1_4);
    // The hook hands over the VM that the harness made; from here on threads can be attached.
    EXPECT_EQ(SDL_JNI_GetJvm(), vm());
    // The 0 of before was not kept.
    EXPECT_EQ(SDL_Android_GetApiLevel(), api_level());
}

TEST_F(ThreadEnv, AttachesOnceAndDetachesOnce)
{
    int attaches = attach_count(), detaches = detach_count();
    on_plain_thread([] {
        JNIEnv *first = nullptr, *second = nullptr;
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&first), 0);
        // The second setup on a thread returns the environment it already has, without another
        // attach.
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&second), 0);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(first, second);
        SDL_JNI_DetachThreadEnv();
        // The second detach finds nothing left to undo and must not count or fail.
        SDL_JNI_DetachThreadEnv();
    });
    EXPECT_EQ(attach_count() - attaches, 1);
    EXPECT_EQ(detach_count() - detaches, 1);
}

TEST_F(ThreadEnv, PlainThreadIsDetachedWhenItExits)
{
    int attaches = attach_count(), detaches = detach_count();
    on_plain_thread([] {
        JNIEnv *env = nullptr;
        // There is no detach call here: the one counted below comes from the thread's exit.
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&env), 0);
    });
    EXPECT_EQ(attach_count() - attaches, 1);
    EXPECT_EQ(detach_count() - detaches, 1);
}

TEST_F(ThreadEnv, SetupAfterDetachAttachesAgain)
{
    int attaches = attach_count(), detaches = detach_count();
    on_plain_thread([] {
        JNIEnv *env = nullptr;
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&env), 0);
        SDL_JNI_DetachThreadEnv();
        // The detach has to forget the old environment; if it were handed out again, the FindClass
        // below would use a dead pointer.
        ASSERT_EQ(SDL_JNI_SetupThreadEnv(&env), 0);
        // Usable after the second attach.
        jclass clazz = env->FindClass("java/lang/String");
        EXPECT_NE(clazz, nullptr);
        env->DeleteLocalRef(clazz);
    });
    EXPECT_EQ(attach_count() - attaches, 2);
    // Only one detach is written out. The second happens when the thread exits, so the exit
    // handling must be armed again by the second attach.
    EXPECT_EQ(detach_count() - detaches, 2);
}

TEST_F(ThreadEnv, NeverDetachesAThreadItDidNotAttach)
{
    int attaches = attach_count(), detaches = detach_count();
    // This thread never asked for an environment, so the detach has nothing recorded and must
    // leave the VM alone.
    on_plain_thread([] { SDL_JNI_DetachThreadEnv(); });
    EXPECT_EQ(detach_count() - detaches, 0);

    // The main thread made the VM: it gets its own environment, unrecorded.
    JNIEnv *env = nullptr;
    ASSERT_EQ(SDL_JNI_SetupThreadEnv(&env), 0);
    EXPECT_EQ(env, main_env());
    SDL_JNI_DetachThreadEnv();
    EXPECT_EQ(attach_count() - attaches, 0);
    EXPECT_EQ(detach_count() - detaches, 0);
    // A call through the main environment after the detach shows that the main thread is still
    // attached.
    jint version = main_env()->GetVersion();
    EXPECT_GE(version, JNI_VERSION_1_4);
}

TEST_F(ThreadEnv, ThrowReplacesThePendingException)
{
    JNIEnv *env = main_env();
    EXPECT_EQ(SDL_JNI_ThrowException(env, "java/lang/IllegalArgumentException", "first"), 0);
    // "first" is still pending here on purpose. The helper must clear it before it looks up the
    // new class, because JNI does not allow the lookup otherwise.
    EXPECT_EQ(SDL_JNI_ThrowIllegalStateException(env, "second"), 0);
    EXPECT_EQ(take_pending(env), "java.lang.IllegalStateException: second");

    // A class that does not exist: the lookup's own exception is pending.
    EXPECT_EQ(SDL_JNI_ThrowException(env, "no/such/Exception", "x"), -1);
    // The name keeps its slashes because the text is the VM's own message for the failed lookup;
    // the "x" is not used.
    EXPECT_EQ(take_pending(env), "java.lang.NoClassDefFoundError: no/such/Exception");

    // The runtime's form leaves nothing pending for a missing class.
    EXPECT_EQ(XNB_ThrowException(env, "no/such/Exception", "x"), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(XNB_ThrowIllegalStateException(env, "third"), 0);
    EXPECT_EQ(take_pending(env), "java.lang.IllegalStateException: third");
}

TEST_F(ThreadEnv, ReferenceHelpersClearTheVariable)
{
    JNIEnv *env = main_env();
    // Two kinds of nothing are accepted: no variable at all, as here, and a variable that holds
    // NULL, as below.
    SDL_JNI_DeleteGlobalRefP(env, nullptr);
    SDL_JNI_DeleteLocalRefP(env, nullptr);
    XNB_DeleteGlobalRef__p(env, nullptr);
    XNB_DeleteLocalRef__p(env, nullptr);
    jobject none = nullptr;
    SDL_JNI_DeleteGlobalRefP(env, &none);
    SDL_JNI_DeleteLocalRefP(env, &none);
    EXPECT_EQ(none, nullptr);

    jclass clazz = find_class(env, "java/lang/Object");
    jobject global = env->NewGlobalRef(clazz);
    jobject local = env->NewLocalRef(clazz);
    // The helpers take the variable's address so that they can set it to NULL, which makes a
    // second delete harmless.
    SDL_JNI_DeleteGlobalRefP(env, &global);
    SDL_JNI_DeleteLocalRefP(env, &local);
    EXPECT_EQ(global, nullptr);
    EXPECT_EQ(local, nullptr);
}

TEST_F(ThreadEnv, NewObjectAsGlobalRef)
{
    JNIEnv *env = main_env();
    jclass bundle = find_class(env, "android/os/Bundle");
    jmethodID ctor = env->GetMethodID(bundle, "<init>", "()V");
    // The helper makes the object as a local and gives back a global reference, which the caller
    // must delete.
    jobject made = SDL_JNI_NewObjectAsGlobalRef(env, bundle, ctor);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(env->GetObjectRefType(made), JNIGlobalRefType);
    env->DeleteGlobalRef(made);

    // The track refuses a sample rate of 1 Hz: NULL, the exception pending.
    jclass track = find_class(env, "android/media/AudioTrack");
    jmethodID track_ctor = env->GetMethodID(track, "<init>", "(IIIIII)V");
    // The arguments after the constructor go to Java as they are: stream 3, 1 Hz, channels 12,
    // encoding 2, 4096 bytes, mode 1. Only the rate is out of the ordinary.
    EXPECT_EQ(SDL_JNI_NewObjectAsGlobalRef(env, track, track_ctor, 3, 1, 12, 2, 4096, 1), nullptr);
    EXPECT_EQ(take_pending(env), "java.lang.IllegalArgumentException: stand-in: sample rate 1 Hz refused");
}
