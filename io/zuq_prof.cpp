#include "io/zuq_prof.h"

#include <android/log.h>

extern "C" void monstartup(const char *name)
{
    __android_log_print(ANDROID_LOG_DEBUG, ZUQ_PROF_LOG_TAG, "fake-monstartup %s\n", name ? name : "(null)");
}

// The text's spelling is what the profiling tools have always seen.
extern "C" void moncleanup(void)
{
    __android_log_print(ANDROID_LOG_DEBUG, ZUQ_PROF_LOG_TAG, "fake-momcleanup\n");
}
