/*
 * kxplay: plays a file or URL in real time through the player API on the
 * headless outputs, printing events, a status line and, when asked, JSON.
 * See kxplay --help.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <android/log.h>
#include <standin_log.h>

#include "engine/zuqplayer.h"
#include "kxplay_args.h"
#include "kxplay_driver.h"
#include "kxplay_report.h"

namespace {

std::atomic<bool> g_interrupted{false};

void on_signal(int)
{
    g_interrupted.store(true);
}

void install_signals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed pipe on stdout must not kill the player mid-teardown.
    signal(SIGPIPE, SIG_IGN);
}

// Engine log lines reach stderr only when asked; errors are always kept for
// the one-line failure message.
void set_logging(int verbosity)
{
    const int level = verbosity >= 2 ? ANDROID_LOG_DEBUG : verbosity == 1 ? ANDROID_LOG_INFO : ANDROID_LOG_ERROR;
    zuqmp_global_set_log_level(level);
    standin_log_set_stderr_level(verbosity > 0 ? level : ANDROID_LOG_SILENT);
}

}  // namespace

int main(int argc, char **argv)
{
    kxplay::PlayOptions options;
    std::string error;
    const int parsed = kxplay::parse_args(argc, argv, &options, &error);
    if (parsed == 1)
        return kxplay::kExitOk;
    if (parsed < 0) {
        fprintf(stderr, "kxplay: %s\n", error.c_str());
        return kxplay::kExitUsage;
    }
    install_signals();
    set_logging(options.verbosity);
    zuqmp_global_init();
    set_logging(options.verbosity);

    const bool tty = isatty(STDOUT_FILENO);
    kxplay::Reporter reporter(options.json ? kxplay::Reporter::Mode::kJson : kxplay::Reporter::Mode::kText,
                              tty && !options.no_status, stdout);
    int code;
    {
        kxplay::Driver driver(options, reporter);
        code = driver.run(g_interrupted);
    }
    zuqmp_global_uninit();
    return code;
}
