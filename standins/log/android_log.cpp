/*
 * Writes Android log lines to stderr and, when a test has set one, to a sink. The print call packs
 * its arguments for the vprint call, which formats the text and passes it to the write call, so
 * lines from all three take the same path. One mutex covers the sink, its opaque pointer and the
 * stderr level, and stays held while a line goes out.
 */
#include <android/log.h>
#include <standin_log.h>

#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::mutex g_mutex;  // guards the three fields below and serialises stderr
standin_log_sink g_sink = nullptr;
void *g_sink_opaque = nullptr;
int g_stderr_level = -1;  // -1: not read from the environment yet

const char kPrioLetters[] = "??VDIWEFS";

int stderr_level_l()
{
    if (g_stderr_level < 0) {
        const char *env = getenv("KX_LOG_LEVEL");
        g_stderr_level = env && *env ? atoi(env) : ANDROID_LOG_INFO;
    }
    return g_stderr_level;
}

}  // namespace

extern "C" void standin_log_set_sink(standin_log_sink sink, void *opaque)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink;
    g_sink_opaque = opaque;
}

extern "C" void standin_log_set_stderr_level(int min_prio)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stderr_level = min_prio;
}

extern "C" int __android_log_write(int prio, const char *tag, const char *text)
{
    if (!tag)
        tag = "";
    if (!text)
        text = "";
    std::lock_guard<std::mutex> lock(g_mutex);
    // The sink runs with g_mutex held, so it must not log or replace the sink itself.
    if (g_sink)
        g_sink(g_sink_opaque, prio, tag, text);
    if (prio >= stderr_level_l()) {
        // sizeof counts the terminator, so indexes 0 to 8 are valid: 4 gives 'I', 9 gives '?'.
        char letter = prio >= 0 && prio < (int)sizeof(kPrioLetters) - 1 ? kPrioLetters[prio] : '?';
        size_t len = strlen(text);
        const char *nl = len && text[len - 1] == '\n' ? "" : "\n";
        fprintf(stderr, "%c/%s: %s%s", letter, tag, text, nl);
    }
    return 1;
}

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap)
{
    char buf[1024];  // the platform log cuts long lines too
    vsnprintf(buf, sizeof(buf), fmt ? fmt : "", ap);
    return __android_log_write(prio, tag, buf);
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return ret;
}
