// Name resolution of the tcp protocol: the time-limited lookup on its own
// thread, the address tried first and the order after it, the events around
// it, and the DNS cache as the open uses it. Names ending in ".test" are
// answered by the scripted resolver of tcp_support.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fw_support.h"
#include "tcp_support.h"

using tcptest::Answer;
using tcptest::App;
using tcptest::Listener;
using tcptest::ScriptedResolver;

namespace {

std::vector<std::string> list_ips(const addrinfo *ai)
{
    std::vector<std::string> out;
    for (; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        const void *a = ai->ai_family == AF_INET
                            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr)
                            : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr);
        inet_ntop(ai->ai_family, a, buf, sizeof(buf));
        out.push_back(buf);
    }
    return out;
}

class Resolve : public ::testing::Test {
protected:
    void SetUp() override
    {
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
    }
    void TearDown() override
    {
        resolver().clear();
        // A thread that outlived its caller frees its request by itself.
        EXPECT_TRUE(resolver().wait_all_freed(10000));
    }
    static ScriptedResolver &resolver() { return ScriptedResolver::get(); }

    addrinfo hints{};
};

TEST_F(Resolve, WithoutLimitOnTheCallingThread)
{
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1", "::1"}}}});
    for (int64_t limit : {0, -1}) {
        addrinfo *res = nullptr;
        ASSERT_EQ(zuq_tcp_getaddrinfo_nonblock("a.test", "80", &hints, &res, limit, nullptr, 0), 0);
        EXPECT_EQ(list_ips(res), (std::vector<std::string>{"127.0.0.1", "::1"}));
        freeaddrinfo(res);
    }
    EXPECT_EQ(resolver().threads(), (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

TEST_F(Resolve, OnItsOwnThreadWithinTheLimit)
{
    resolver().script({{AF_UNSPEC, Answer{0, {"::1", "127.0.0.1"}}}});
    addrinfo *res = nullptr;
    ASSERT_EQ(zuq_tcp_getaddrinfo_nonblock("b.test", "80", &hints, &res, 10000000, nullptr, 0), 0);
    EXPECT_EQ(list_ips(res), (std::vector<std::string>{"::1", "127.0.0.1"}));
    EXPECT_EQ(resolver().families(), std::vector<int>{AF_UNSPEC});
    ASSERT_EQ(resolver().threads().size(), 1u);
    EXPECT_NE(resolver().threads()[0], std::this_thread::get_id());
    freeaddrinfo(res);

    resolver().script({{AF_UNSPEC, Answer{EAI_NONAME, {}}}});
    EXPECT_EQ(zuq_tcp_getaddrinfo_nonblock("b.test", "80", &hints, &res, 10000000, nullptr, 0), EAI_NONAME);
}

TEST_F(Resolve, OneByOneAsksIpv4ThenIpv6)
{
    resolver().script({{AF_INET, Answer{0, {"127.0.0.1", "127.0.0.2"}}},
                       {AF_INET6, Answer{0, {"::1"}}}});
    addrinfo *res = nullptr;
    ASSERT_EQ(zuq_tcp_getaddrinfo_nonblock("c.test", "80", &hints, &res, 10000000, nullptr, 1), 0);
    EXPECT_EQ(list_ips(res), (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "::1"}));
    EXPECT_EQ(resolver().families(), (std::vector<int>{AF_INET, AF_INET6}));
    freeaddrinfo(res);
}

// The limit passes while the IPv6 lookup hangs: the IPv4 addresses come
// back alone, and the thread frees the IPv6 list when it finally arrives.
TEST_F(Resolve, OneByOneCutByTheLimit)
{
    resolver().script({{AF_INET, Answer{0, {"127.0.0.1"}}},
                       {AF_INET6, Answer{0, {"::1"}, false, true}}});
    addrinfo *res = nullptr;
    ASSERT_EQ(zuq_tcp_getaddrinfo_nonblock("d.test", "80", &hints, &res, 300000, nullptr, 1), 0);
    EXPECT_EQ(list_ips(res), std::vector<std::string>{"127.0.0.1"});
    freeaddrinfo(res);
    EXPECT_EQ(resolver().lists_alive(), 0);
    EXPECT_TRUE(resolver().wait_hanging(1, 10000));
    resolver().release_hang();
    EXPECT_TRUE(resolver().wait_all_freed(10000));
}

TEST_F(Resolve, HangEndsAtTheLimitAndTheThreadCleansUp)
{
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}, false, true}}});
    addrinfo *res = nullptr;
    EXPECT_EQ(zuq_tcp_getaddrinfo_nonblock("e.test", "80", &hints, &res, 200000, nullptr, 0), AVERROR_EXIT);
    EXPECT_EQ(res, nullptr);
    EXPECT_TRUE(resolver().wait_hanging(1, 10000));
    resolver().release_hang();
    // The list made after the caller left is freed with the request.
    EXPECT_TRUE(resolver().wait_all_freed(10000));
}

TEST_F(Resolve, InterruptEndsTheWait)
{
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}, false, true}}});
    std::atomic<int> checks{0};
    AVIOInterruptCB cb = {[](void *opaque) { return ++*static_cast<std::atomic<int> *>(opaque) >= 3 ? 1 : 0; },
                          &checks};
    addrinfo *res = nullptr;
    // A limit of 10 minutes: only the interrupt can end this call in time.
    EXPECT_EQ(zuq_tcp_getaddrinfo_nonblock("f.test", "80", &hints, &res, 600000000, &cb, 0), AVERROR_EXIT);
    EXPECT_GE(checks.load(), 3);
    EXPECT_TRUE(resolver().wait_hanging(1, 10000));
    resolver().release_hang();
}

// The open: which address is tried first, in which order the rest follow,
// and what events 6 and 0x20002 carry for each.
class TcpResolveOpen : public Resolve {
protected:
    void SetUp() override
    {
        Resolve::SetUp();
        // One port on both loopback addresses.
        for (int i = 0; i < 20 && !v6; i++) {
            v4.reset(new Listener("127.0.0.1"));
            ASSERT_TRUE(v4->ok());
            v6.reset(new Listener("::1", v4->port()));
            if (!v6->ok())
                v6.reset();
        }
        ASSERT_TRUE(v6) << "no common port on 127.0.0.1 and ::1";
        port = v4->port();
    }

    // Opens host with opts; closes the connection when it opened.
    int open(const std::string &host, AVDictionary *opts = nullptr, const char *query = "")
    {
        app.put(&opts);
        URLContext *uc = nullptr;
        int ret = tcptest::open_url(&uc, tcptest::url(host.c_str(), port, query), opts);
        ffurl_closep(&uc);
        return ret;
    }

    std::vector<std::string> dns_ips()
    {
        std::vector<std::string> out;
        for (const auto &s : app.seen(AVAPP_EVENT_DNS_DID_OPEN))
            out.push_back(s.dns().ip);
        return out;
    }

    std::unique_ptr<Listener> v4, v6;
    int port = 0;
    App app;
};

TEST_F(TcpResolveOpen, AddressChoice)
{
    struct Case {
        std::vector<std::string> list;
        int enable_ipv6;
        bool zero_port;
        std::vector<std::string> tried;  // event 6 per address, in order
        const char *connected;           // the 0x20002 record of the success
        int family;
    } cases[] = {
        {{"127.0.0.1", "::1"}, 1, false, {"127.0.0.1"}, "127.0.0.1", AF_INET},
        {{"::1", "127.0.0.1"}, 1, false, {"::1"}, "::1", AF_INET6},
        {{"::1", "127.0.0.1"}, 0, false, {"127.0.0.1"}, "127.0.0.1", AF_INET},
        {{"0.0.0.0", "::1"}, 0, false, {"::1"}, "::1", AF_INET6},
        // No usable address of either kind: the last one of the list.
        {{"0.0.0.0"}, 1, false, {"0.0.0.0"}, "127.0.0.1", AF_INET},
        // An IPv6 address without port is connected on the URL's port.
        {{"::1"}, 1, true, {"::1"}, "::1", AF_INET6},
        // Nobody listens on 127.0.0.2: the next address is tried.
        {{"127.0.0.2", "127.0.0.1"}, 1, false, {"127.0.0.2", "127.0.0.1"}, "127.0.0.1", AF_INET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list[0] + " enable_ipv6 " + std::to_string(c.enable_ipv6));
        resolver().script({{AF_UNSPEC, Answer{0, c.list, c.zero_port}}});
        app.clear();
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "enable_ipv6", c.enable_ipv6, 0);
        ASSERT_EQ(open("choice.test", opts), 0);
        EXPECT_EQ(dns_ips(), c.tried);
        for (const auto &s : app.seen(AVAPP_EVENT_DNS_DID_OPEN)) {
            EXPECT_STREQ(s.dns().host, "choice.test");
            EXPECT_EQ(s.dns().dns_type, AVAPP_DNS_TYPE_RESOLVED);
            EXPECT_EQ(s.dns().error, 0);
        }
        auto did = app.seen(AVAPP_CTRL_DID_TCP_OPEN);
        ASSERT_EQ(did.size(), c.tried.size());
        EXPECT_EQ(did.back().tcp().error, 0);
        EXPECT_STREQ(did.back().tcp().ip, c.connected);
        EXPECT_EQ(did.back().tcp().family, c.family);
        EXPECT_EQ(did.back().tcp().port, port);
        EXPECT_EQ(app.seen(AVAPP_CTRL_WILL_TCP_OPEN).size(), c.tried.size());
        // A failed attempt is reported with the address it tried.
        for (size_t i = 0; i + 1 < did.size(); i++) {
            EXPECT_LT(did[i].tcp().error, 0);
            EXPECT_STREQ(did[i].tcp().ip, c.tried[i].c_str());
            EXPECT_EQ(did[i].tcp().port, port);
            EXPECT_EQ(did[i].tcp().family, AF_INET);
        }
        int fd = (c.family == AF_INET ? v4 : v6)->accept_one(5000);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
    }
}

TEST_F(TcpResolveOpen, FailedResolutionReportsOnlyTheError)
{
    fwtest::AvLogCapture log;
    resolver().script({{AF_UNSPEC, Answer{EAI_NONAME, {}}}});
    EXPECT_EQ(open("missing.test"), ZUQ_TCP_ERROR_RESOLVE);
    auto seen = app.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, AVAPP_EVENT_DNS_WILL_OPEN);
    EXPECT_STREQ(seen[0].dns().host, "missing.test");
    ASSERT_EQ(seen[1].code, AVAPP_EVENT_DNS_DID_OPEN);
    AVApplicationDnsEvent expected{};
    expected.error = ZUQ_TCP_ERROR_RESOLVE;
    EXPECT_EQ(memcmp(seen[1].bytes.data(), &expected, sizeof(expected)), 0);
    // The resolver's text, whatever the sign of its codes on this C library.
    EXPECT_EQ(log.count_containing(std::string("Failed to resolve hostname missing.test: ") + gai_strerror(EAI_NONAME)),
              1u);
    EXPECT_FALSE(v4->pending());
}

TEST_F(TcpResolveOpen, HangingResolverHitsTheLimit)
{
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}, false, true}}});
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "addrinfo_timeout", 200000, 0);
    EXPECT_EQ(open("hang.test", opts), ZUQ_TCP_ERROR_RESOLVE);
    EXPECT_EQ(app.seen(AVAPP_EVENT_DNS_DID_OPEN).size(), 1u);
    EXPECT_FALSE(v4->pending());
    EXPECT_TRUE(resolver().wait_hanging(1, 10000));
    resolver().release_hang();
}

TEST_F(TcpResolveOpen, InterruptDuringResolutionEndsTheOpenAsAnAbort)
{
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}, false, true}}});
    int raised = 1;
    AVIOInterruptCB cb = {[](void *opaque) { return *static_cast<int *>(opaque); }, &raised};
    AVDictionary *opts = nullptr;
    app.put(&opts);
    av_dict_set_int(&opts, "addrinfo_timeout", 600000000, 0);
    URLContext *uc = nullptr;
    EXPECT_EQ(tcptest::open_url(&uc, tcptest::url("abort.test", port), opts, &cb), AVERROR_EXIT);
    EXPECT_TRUE(resolver().wait_hanging(1, 10000));
    resolver().release_hang();
}

TEST_F(TcpResolveOpen, DnsCache)
{
    const std::string key = tcptest::url("cached.test", port);
    remove_dns_cache_entry(key.c_str());
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}}}});
    struct Step {
        int clear;
        int calls_after;  // resolver calls so far
        int dns_type;
    } steps[] = {
        {0, 1, AVAPP_DNS_TYPE_RESOLVED},
        {0, 1, AVAPP_DNS_TYPE_CACHED},
        {1, 2, AVAPP_DNS_TYPE_RESOLVED},  // dropped, resolved and added again
        {0, 2, AVAPP_DNS_TYPE_CACHED},
    };
    for (const Step &step : steps) {
        app.clear();
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "dns_cache_timeout", 60000, 0);
        av_dict_set_int(&opts, "dns_cache_clear", step.clear, 0);
        ASSERT_EQ(open("cached.test", opts), 0);
        EXPECT_EQ(resolver().calls(), step.calls_after);
        auto dns = app.seen(AVAPP_EVENT_DNS_DID_OPEN);
        ASSERT_EQ(dns.size(), 1u);
        EXPECT_EQ(dns[0].dns().dns_type, step.dns_type);
        EXPECT_STREQ(dns[0].dns().ip, "127.0.0.1");
        EXPECT_EQ(app.seen(AVAPP_EVENT_DNS_WILL_OPEN).size(), 1u);
        int fd = v4->accept_one(5000);
        EXPECT_GE(fd, 0);
        close(fd);
    }
    remove_dns_cache_entry(key.c_str());
}

// Without an application the connected address is cached all the same.
TEST_F(TcpResolveOpen, DnsCacheWithoutApplication)
{
    const std::string key = tcptest::url("noapp.test", port);
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}}}});
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "dns_cache_timeout", 60000, 0);
    URLContext *uc = nullptr;
    ASSERT_EQ(tcptest::open_url(&uc, key, opts), 0);
    ffurl_closep(&uc);
    DNSCacheItem *item = get_dns_cache_reference(key.c_str());
    ASSERT_NE(item, nullptr);
    release_dns_cache_reference(key.c_str(), &item);
    remove_dns_cache_entry(key.c_str());
    int fd = v4->accept_one(5000);
    close(fd);
}

// An address literal is never cached; a name that merely contains an
// address text is a name like any other.
TEST_F(TcpResolveOpen, LiteralsAreNotCached)
{
    struct Case {
        const char *host;
        int dns_type;
        bool cached;
    } cases[] = {
        {"127.0.0.1", AVAPP_DNS_TYPE_LITERAL, false},
        {"127.0.0.1.test", AVAPP_DNS_TYPE_RESOLVED, true},
    };
    resolver().script({{AF_UNSPEC, Answer{0, {"127.0.0.1"}}}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        const std::string key = tcptest::url(c.host, port);
        app.clear();
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "dns_cache_timeout", 60000, 0);
        ASSERT_EQ(open(c.host, opts), 0);
        auto dns = app.seen(AVAPP_EVENT_DNS_DID_OPEN);
        ASSERT_EQ(dns.size(), 1u);
        EXPECT_EQ(dns[0].dns().dns_type, c.dns_type);
        DNSCacheItem *item = get_dns_cache_reference(key.c_str());
        EXPECT_EQ(item != nullptr, c.cached);
        release_dns_cache_reference(key.c_str(), &item);
        remove_dns_cache_entry(key.c_str());
        int fd = v4->accept_one(5000);
        close(fd);
    }
}

// A cached address that no longer answers: the open fails, says so, and the
// entry is gone so that the next open resolves again.
TEST_F(TcpResolveOpen, StaleCacheEntryIsDropped)
{
    fwtest::AvLogCapture log;
    const std::string key = tcptest::url("stale.test", port);
    tcptest::Answer answer{0, {"127.0.0.2"}};
    resolver().script({{AF_UNSPEC, answer}});
    // The first lookup of the process makes the table that the add needs.
    EXPECT_EQ(get_dns_cache_reference(key.c_str()), nullptr);
    addrinfo *stale = nullptr;
    ASSERT_EQ(getaddrinfo("stale.test", std::to_string(port).c_str(), &hints, &stale), 0);
    int added = add_dns_cache_entry(key.c_str(), stale, 60000);
    freeaddrinfo(stale);
    ASSERT_EQ(added, 0);

    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "dns_cache_timeout", 60000, 0);
    EXPECT_LT(open("stale.test", opts), 0);
    EXPECT_EQ(app.seen(AVAPP_EVENT_DNS_DID_OPEN)[0].dns().dns_type, AVAPP_DNS_TYPE_CACHED);
    EXPECT_EQ(log.count_containing("hit dns cache but connect fail uri = " + key + ", ip = 127.0.0.2"), 1u);
    EXPECT_EQ(get_dns_cache_reference(key.c_str()), nullptr);
    EXPECT_EQ(resolver().calls(), 1);  // only the test's own lookup
}

}  // namespace
