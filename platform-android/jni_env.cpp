#include "platform-android/jni_env.h"

#include "platform-android/javabind/xnb.h"

#include <pthread.h>
#include <stdarg.h>

namespace {

constexpr jint kJniVersion = JNI_VERSION_1_4;

// Process-wide: the VM is written once by the load hook, before any other
// thread of the system can call here. The key holds the environment of a
// thread that attached through SDL_JNI_SetupThreadEnv, and nothing else.
JavaVM *g_jvm = nullptr;
pthread_key_t g_thread_env_key;
pthread_once_t g_thread_env_once = PTHREAD_ONCE_INIT;
// Plain integer: concurrent first readers store the same value.
int g_api_level = 0;

// A thread that attached here and ends without an explicit detach (a plain
// pthread, say) is detached on its way out.
void thread_env_destructor(void *value)
{
    if (!value)
        return;
    if (g_jvm)
        g_jvm->DetachCurrentThread();
    pthread_setspecific(g_thread_env_key, nullptr);
}

void make_thread_env_key()
{
    pthread_key_create(&g_thread_env_key, thread_env_destructor);
}

// The NDK's AttachCurrentThread takes JNIEnv **, the JDK's void **: the
// parameter's type is read off the member, so one line builds with both.
template <typename EnvPointer>
jint attach_with(jint (JavaVM::*attach)(EnvPointer, void *), JavaVM *vm, JNIEnv **env)
{
    return (vm->*attach)(reinterpret_cast<EnvPointer>(env), nullptr);
}

jint attach_current_thread(JavaVM *vm, JNIEnv **env)
{
    return attach_with(&JavaVM::AttachCurrentThread, vm, env);
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM *vm, void *reserved)
{
    g_jvm = vm;
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), kJniVersion) != JNI_OK || !env)
        return -1;
    if (XNB_LoadAll__catchAll(env))
        return -1;
    return kJniVersion;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM *vm, void *reserved)
{
}

JavaVM *SDL_JNI_GetJvm(void)
{
    return g_jvm;
}

int SDL_JNI_SetupThreadEnv(JNIEnv **p_env)
{
    JavaVM *vm = g_jvm;
    if (!vm)
        return -1;
    pthread_once(&g_thread_env_once, make_thread_env_key);
    if (JNIEnv *env = static_cast<JNIEnv *>(pthread_getspecific(g_thread_env_key))) {
        *p_env = env;
        return 0;
    }
    // Already known to the VM: its environment is not ours to detach.
    JNIEnv *env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void **>(&env), kJniVersion) == JNI_OK && env) {
        *p_env = env;
        return 0;
    }
    if (attach_current_thread(vm, &env) != JNI_OK || !env)
        return -1;
    pthread_setspecific(g_thread_env_key, env);
    *p_env = env;
    return 0;
}

void SDL_JNI_DetachThreadEnv(void)
{
    pthread_once(&g_thread_env_once, make_thread_env_key);
    if (!pthread_getspecific(g_thread_env_key))
        return;
    pthread_setspecific(g_thread_env_key, nullptr);
    if (g_jvm)
        g_jvm->DetachCurrentThread();
}

int SDL_JNI_ThrowException(JNIEnv *env, const char *class_name, const char *msg)
{
    if (env->ExceptionCheck()) {
        jthrowable pending = env->ExceptionOccurred();
        env->ExceptionClear();
        SDL_JNI_DeleteLocalRefP(env, reinterpret_cast<jobject *>(&pending));
    }
    jclass clazz = env->FindClass(class_name);
    if (!clazz)
        return -1;
    int ret = env->ThrowNew(clazz, msg) == 0 ? 0 : -1;
    // Deleted on both ways out: on a native thread a left local reference
    // stays until the thread detaches.
    env->DeleteLocalRef(clazz);
    return ret;
}

int SDL_JNI_ThrowIllegalStateException(JNIEnv *env, const char *msg)
{
    return SDL_JNI_ThrowException(env, "java/lang/IllegalStateException", msg);
}

void SDL_JNI_DeleteGlobalRefP(JNIEnv *env, jobject *obj_ptr)
{
    if (!obj_ptr || !*obj_ptr)
        return;
    env->DeleteGlobalRef(*obj_ptr);
    *obj_ptr = nullptr;
}

void SDL_JNI_DeleteLocalRefP(JNIEnv *env, jobject *obj_ptr)
{
    if (!obj_ptr || !*obj_ptr)
        return;
    env->DeleteLocalRef(*obj_ptr);
    *obj_ptr = nullptr;
}

jobject SDL_JNI_NewObjectAsGlobalRef(JNIEnv *env, jclass clazz, jmethodID method_id, ...)
{
    va_list args;
    va_start(args, method_id);
    jobject local = env->NewObjectV(clazz, method_id, args);
    va_end(args);
    if (XNB_ExceptionCheck__throwAny(env) || !local) {
        SDL_JNI_DeleteLocalRefP(env, &local);
        return nullptr;
    }
    jobject global = env->NewGlobalRef(local);
    SDL_JNI_DeleteLocalRefP(env, &local);
    return global;
}

int SDL_Android_GetApiLevel(void)
{
    if (g_api_level > 0)
        return g_api_level;
    JNIEnv *env = nullptr;
    if (SDL_JNI_SetupThreadEnv(&env) != 0)
        return 0;
    g_api_level = XNBC_android_os_Build__VERSION__SDK_INT__get__catchAll(env);
    return g_api_level;
}

}  // extern "C"
