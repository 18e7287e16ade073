/*
 * Helpers of the IO manager tests: a manager owned by the test, "zuqio"
 * opens that name it, and a recorder of its events.
 */
#pragma once

extern "C" {
#include "libavformat/url.h"
#include "libavutil/dict.h"
}

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hook_support.h"
#include "io/zuq_io.h"

namespace mgrtest {

struct ManagerFree {
    void operator()(ZuqIOManagerContext *m) const { zuqio_manager_destroy(m); }
};
using ManagerPtr = std::unique_ptr<ZuqIOManagerContext, ManagerFree>;

// A new manager with no owner.
ManagerPtr make_manager();

// The "zuqiomanager" value naming mgr.
inline int64_t option_of(const void *mgr)
{
    return int64_t(intptr_t(mgr));
}

// Options naming the manager, plus the given text options.
AVDictionary *manager_options(int64_t manager, const std::vector<std::pair<std::string, std::string>> &extra = {});

// Opens url for reading with the options (copied), the interrupt (may be
// NULL) and the given whitelist (NULL: none); the open's result.
int open_with(hooktest::UrlPtr *out, const std::string &url, const AVDictionary *options,
              const hooktest::Interrupt *interrupt = nullptr, const char *whitelist = nullptr);

// Whether a file exists at p; the whole of the file at p ("" when none).
bool file_exists(const std::string &p);
std::string read_file(const std::string &p);

// The context the manager keeps for the "zuqio" instance h (NULL: none).
ZuqURLContext *context_of(ZuqIOManagerContext *mgr, URLContext *h);

// Every event sent to an application context's callback.
struct Event {
    int event;
    int size;
    std::vector<uint8_t> data;
};
class EventLog {
public:
    static int callback(ZuqIOApplicationContext *h, int event, void *data, int size);
    static std::vector<Event> take();

private:
    static std::mutex mutex_;
    static std::vector<Event> events_;
};

}  // namespace mgrtest
