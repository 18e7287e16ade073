/*
 * Runs each thread from one record: the creator fills it, thread_entry works from its address, and
 * the result travels back through retval. No lock guards the record; pthread_create and
 * pthread_join order the accesses between the two threads. A thread may be joined or detached
 * once, not both, and after a detach nothing here tells when retval is ready.
 */
#include "platform/sdl_thread.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

#include "platform-android/jni_env.h"

namespace {

// Linux and Android refuse thread names longer than 15 bytes; the record keeps
// up to SDL_THREAD_NAME_MAX and the OS gets the prefix that fits.
constexpr size_t kOsThreadNameMax = 15;

void *thread_entry(void *arg)
{
    SDL_Thread *thread = static_cast<SDL_Thread *>(arg);
    char os_name[kOsThreadNameMax + 1];
    // A 20-byte name gives len 15, so the terminator lands in os_name[15], the array's last byte.
    size_t len = strnlen(thread->name, kOsThreadNameMax);
    memcpy(os_name, thread->name, len);
    os_name[len] = '\0';
    pthread_setname_np(pthread_self(), os_name);  // a refused name is harmless

    thread->retval = thread->func(thread->data);

    // Has to run on this thread and after func, since a JNI attachment belongs to the thread that
    // made it.
    SDL_JNI_DetachThreadEnv();
    return nullptr;
}

}  // namespace

extern "C" SDL_Thread *SDL_CreateThreadEx(SDL_Thread *thread, SDL_ThreadFunction func, void *data, const char *name)
{
    if (!thread || !func)
        return nullptr;
    thread->func = func;
    thread->data = data;
    thread->retval = 0;
    strncpy(thread->name, name ? name : "", SDL_THREAD_NAME_MAX);
    thread->name[SDL_THREAD_NAME_MAX] = '\0';
    // Every field the new thread reads is set by now, because it may run before this call returns.
    if (pthread_create(&thread->id, nullptr, thread_entry, thread) != 0)
        return nullptr;
    return thread;
}

extern "C" int SDL_WaitThread(SDL_Thread *thread, int *status)
{
    if (!thread)
        return 0;
    int ret = pthread_join(thread->id, nullptr);
    if (ret == 0 && status)
        *status = thread->retval;
    return ret;
}

extern "C" int SDL_DetachThread(SDL_Thread *thread)
{
    if (!thread)
        return 0;
    return pthread_detach(thread->id);
}

extern "C" int SDL_SetThreadPriority(int priority)
{
    struct sched_param param;
    int policy;
    pthread_t self = pthread_self();
    if (pthread_getschedparam(self, &policy, &param) != 0)
        return -1;
    int lo = sched_get_priority_min(policy);
    int hi = sched_get_priority_max(policy);
    // A range of 1 to 99 has midpoint 1 + 98 / 2 = 50; when both limits are equal, every choice
    // gives the same value.
    if (priority == 0)
        param.sched_priority = lo;
    else if (priority == 2)
        param.sched_priority = hi;
    else
        param.sched_priority = lo + (hi - lo) / 2;
    return pthread_setschedparam(self, policy, &param) == 0 ? 0 : -1;
}
