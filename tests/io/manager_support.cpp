/*
 * Test helpers that build a manager, open URLs through it and capture its events. The option
 * dictionary carries the manager's address as an integer, which the open receives as text. The
 * event log is static, so tests in one process share it until it is drained.
 */
#include "manager_support.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace mgrtest {

ManagerPtr make_manager()
{
    ZuqIOManagerContext *m = nullptr;
    if (zuqio_manager_create(&m, nullptr))
        return nullptr;
    return ManagerPtr(m);
}

// The caller frees the result. Entries are set in order with no flags, so a repeated key keeps its
// last value, even "zuqiomanager".
AVDictionary *manager_options(int64_t manager, const std::vector<std::pair<std::string, std::string>> &extra)
{
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "zuqiomanager", manager, 0);
    for (const auto &kv : extra)
        av_dict_set(&opts, kv.first.c_str(), kv.second.c_str(), 0);
    return opts;
}

int open_with(hooktest::UrlPtr *out, const std::string &url, const AVDictionary *options,
              const hooktest::Interrupt *interrupt, const char *whitelist)
{
    AVDictionary *opts = nullptr;
    // The open removes the options it uses from the dictionary, so it gets a copy.
    av_dict_copy(&opts, options, 0);
    URLContext *h = nullptr;
    int ret = ffurl_open_whitelist(&h, url.c_str(), AVIO_FLAG_READ, interrupt ? interrupt->callback() : nullptr,
                                   &opts, whitelist, nullptr, nullptr);
    av_dict_free(&opts);
    out->reset(ret < 0 ? nullptr : h);
    return ret;
}

bool file_exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string read_file(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The key is the address of h's private data, so h must be non-null.
ZuqURLContext *context_of(ZuqIOManagerContext *mgr, URLContext *h)
{
    return static_cast<ZuqURLContext *>(zuq_map_get(mgr->url_contexts, int64_t(intptr_t(h->priv_data))));
}

std::mutex EventLog::mutex_;
std::vector<Event> EventLog::events_;

int EventLog::callback(ZuqIOApplicationContext *, int event, void *data, int size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto *bytes = static_cast<const uint8_t *>(data);
    // A size of zero or less stores no bytes, but is itself recorded unchanged.
    events_.push_back({event, size, std::vector<uint8_t>(bytes, bytes + (size > 0 ? size : 0))});
    return 0;
}

std::vector<Event> EventLog::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

}  // namespace mgrtest
