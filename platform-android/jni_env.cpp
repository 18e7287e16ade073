#include "platform-android/jni_env.h"

#include <jni.h>
#include <pthread.h>

namespace {

// Process-wide: the VM is written once by the load hook, before any other
// thread of the system can call here.
JavaVM *g_jvm = nullptr;
pthread_key_t g_thread_env_key;
pthread_once_t g_thread_env_once = PTHREAD_ONCE_INIT;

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

}  // namespace

extern "C" void SDL_JNI_DetachThreadEnv(void)
{
    pthread_once(&g_thread_env_once, make_thread_env_key);
    if (!pthread_getspecific(g_thread_env_key))
        return;
    pthread_setspecific(g_thread_env_key, nullptr);
    if (g_jvm)
        g_jvm->DetachCurrentThread();
}
