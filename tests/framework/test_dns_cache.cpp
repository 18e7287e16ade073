// The DNS cache: time-to-live, one item per key, removal while held and the
// release that frees it, keys that differ in case, whole IPv6 addresses, and
// many threads on one table (run under ASan, which sees any item freed twice
// or read after its free), and the table's first use from many threads.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavutil/dns_cache.h"
}

namespace {

// One IPv4 or IPv6 address record that owns its socket address.
struct Address {
    sockaddr_storage storage{};
    addrinfo ai{};

    Address(const char *ip, int port)
    {
        ai.ai_socktype = SOCK_STREAM;
        ai.ai_protocol = IPPROTO_TCP;
        ai.ai_addr = reinterpret_cast<sockaddr *>(&storage);
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        if (inet_pton(AF_INET, ip, &in4->sin_addr) == 1) {
            in4->sin_family = AF_INET;
            in4->sin_port = htons(port);
            ai.ai_family = AF_INET;
            ai.ai_addrlen = sizeof(sockaddr_in);
        } else {
            EXPECT_EQ(inet_pton(AF_INET6, ip, &in6->sin6_addr), 1);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            ai.ai_family = AF_INET6;
            ai.ai_addrlen = sizeof(sockaddr_in6);
        }
    }
};

// The port an item holds, read through its copy.
int item_port(const DNSCacheItem *item)
{
    const sockaddr *sa = item->addr_info->ai_addr;
    if (sa->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
}

class DnsCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table comes into being with the first lookup of the process.
        EXPECT_EQ(get_dns_cache_reference("tcp://dns-cache-test-init:1"), nullptr);
        key_ = std::string("tcp://") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".test:80";
    }
    void TearDown() override { remove_dns_cache_entry(key_.c_str()); }

    const char *key() const { return key_.c_str(); }

    std::string key_;
};

TEST_F(DnsCache, AddRefusesBadArguments)
{
    Address a("10.0.0.1", 80);
    struct Case {
        const char *uri;
        addrinfo *ai;
        int64_t ttl_ms;
    } cases[] = {
        {key(), &a.ai, 0},
        {key(), &a.ai, -1},
        {nullptr, &a.ai, 1000},
        {"", &a.ai, 1000},
        {key(), nullptr, 1000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(add_dns_cache_entry(c.uri, c.ai, c.ttl_ms), -1) << c.ttl_ms;
    addrinfo no_address = a.ai;
    no_address.ai_addr = nullptr;
    EXPECT_EQ(add_dns_cache_entry(key(), &no_address, 1000), -1);
    EXPECT_EQ(get_dns_cache_reference(key()), nullptr);

    DNSCacheItem *none = nullptr;
    EXPECT_EQ(get_dns_cache_reference(""), nullptr);
    EXPECT_EQ(get_dns_cache_reference(nullptr), nullptr);
    EXPECT_EQ(release_dns_cache_reference("", &none), -1);
    EXPECT_EQ(release_dns_cache_reference(key(), &none), 0);
    EXPECT_EQ(remove_dns_cache_entry(""), -1);
}

TEST_F(DnsCache, HitWhileLiveMissAfterExpiry)
{
    Address a("10.0.0.2", 8080);
    ASSERT_EQ(add_dns_cache_entry(key(), &a.ai, 60000), 0);
    DNSCacheItem *item = get_dns_cache_reference(key());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->refs, 1);
    EXPECT_EQ(item_port(item), 8080);
    EXPECT_EQ(item->addr_info->ai_next, nullptr);
    EXPECT_EQ(item->addr_info->ai_canonname, nullptr);
    EXPECT_NE(item->addr_info->ai_addr, a.ai.ai_addr);  // its own copy
    EXPECT_EQ(release_dns_cache_reference(key(), &item), 0);
    EXPECT_EQ(remove_dns_cache_entry(key()), 0);

    // One millisecond to live: the lookup that comes after it drops the item.
    ASSERT_EQ(add_dns_cache_entry(key(), &a.ai, 1), 0);
    bool expired = false;
    for (int i = 0; i < 400 && !expired; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        DNSCacheItem *live = get_dns_cache_reference(key());
        if (live)
            release_dns_cache_reference(key(), &live);
        else
            expired = true;
    }
    EXPECT_TRUE(expired);
    // The expired item is gone: the key takes a new one.
    EXPECT_EQ(add_dns_cache_entry(key(), &a.ai, 60000), 0);
}

TEST_F(DnsCache, OneItemPerKey)
{
    Address a("10.0.0.3", 1), b("10.0.0.4", 2);
    ASSERT_EQ(add_dns_cache_entry(key(), &a.ai, 60000), 0);
    EXPECT_EQ(add_dns_cache_entry(key(), &b.ai, 60000), -1);
    DNSCacheItem *item = get_dns_cache_reference(key());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item_port(item), 1);
    release_dns_cache_reference(key(), &item);

    EXPECT_EQ(remove_dns_cache_entry(key()), 0);
    EXPECT_EQ(get_dns_cache_reference(key()), nullptr);
    ASSERT_EQ(add_dns_cache_entry(key(), &b.ai, 60000), 0);
    item = get_dns_cache_reference(key());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item_port(item), 2);
    release_dns_cache_reference(key(), &item);
}

// A failed connect removes the entry while the connection still holds it:
// no new lookup gets the stale address, a fresh one may be added, and the
// holder's release frees its own item and leaves the new one alone.
TEST_F(DnsCache, RemoveWhileHeldThenRelease)
{
    Address stale("10.0.0.5", 5), fresh("10.0.0.6", 6);
    ASSERT_EQ(add_dns_cache_entry(key(), &stale.ai, 60000), 0);
    DNSCacheItem *held = get_dns_cache_reference(key());
    DNSCacheItem *second = get_dns_cache_reference(key());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held, second);
    EXPECT_EQ(held->refs, 2);

    EXPECT_EQ(remove_dns_cache_entry(key()), 0);
    EXPECT_EQ(held->pending_removal, 1);
    EXPECT_EQ(item_port(held), 5);  // still valid for its holders
    EXPECT_EQ(get_dns_cache_reference(key()), nullptr);

    ASSERT_EQ(add_dns_cache_entry(key(), &fresh.ai, 60000), 0);
    EXPECT_EQ(release_dns_cache_reference(key(), &second), 0);
    EXPECT_EQ(item_port(held), 5);
    EXPECT_EQ(release_dns_cache_reference(key(), &held), 0);  // frees the stale item

    DNSCacheItem *now = get_dns_cache_reference(key());
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(item_port(now), 6);
    EXPECT_EQ(now->refs, 1);
    EXPECT_EQ(now->pending_removal, 0);
    release_dns_cache_reference(key(), &now);
}

TEST_F(DnsCache, KeysDifferingInCaseAreDifferent)
{
    std::string upper = "tcp://CaseTest.test:80", lower = "tcp://casetest.test:80";
    Address a("10.0.0.7", 7), b("10.0.0.8", 8);
    ASSERT_EQ(add_dns_cache_entry(upper.c_str(), &a.ai, 60000), 0);
    EXPECT_EQ(get_dns_cache_reference(lower.c_str()), nullptr);
    ASSERT_EQ(add_dns_cache_entry(lower.c_str(), &b.ai, 60000), 0);
    DNSCacheItem *u = get_dns_cache_reference(upper.c_str());
    DNSCacheItem *l = get_dns_cache_reference(lower.c_str());
    ASSERT_NE(u, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(item_port(u), 7);
    EXPECT_EQ(item_port(l), 8);
    release_dns_cache_reference(upper.c_str(), &u);
    release_dns_cache_reference(lower.c_str(), &l);
    remove_dns_cache_entry(upper.c_str());
    remove_dns_cache_entry(lower.c_str());
}

TEST_F(DnsCache, Ipv6AddressComesBackWhole)
{
    Address a("2001:db8::17", 8443);
    reinterpret_cast<sockaddr_in6 *>(&a.storage)->sin6_scope_id = 3;
    ASSERT_EQ(add_dns_cache_entry(key(), &a.ai, 60000), 0);
    DNSCacheItem *item = get_dns_cache_reference(key());
    ASSERT_NE(item, nullptr);
    const addrinfo *copy = item->addr_info;
    EXPECT_EQ(copy->ai_family, AF_INET6);
    EXPECT_EQ(copy->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(copy->ai_protocol, IPPROTO_TCP);
    ASSERT_EQ(copy->ai_addrlen, sizeof(sockaddr_in6));
    EXPECT_EQ(memcmp(copy->ai_addr, a.ai.ai_addr, sizeof(sockaddr_in6)), 0);
    EXPECT_EQ(item_port(item), 8443);
    release_dns_cache_reference(key(), &item);
}

// Lookups, releases, removals and adds from 8 threads over a few keys.
TEST_F(DnsCache, ManyThreads)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    const std::vector<std::string> keys = {"tcp://mt-a.test:1", "tcp://mt-b.test:2", "tcp://mt-c.test:3"};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &keys] {
            Address a("10.1.0.1", 1000 + t);
            for (int i = 0; i < kRounds; i++) {
                const char *k = keys[(i + t) % keys.size()].c_str();
                switch ((i * 7 + t) % 4) {
                case 0:
                    add_dns_cache_entry(k, &a.ai, 60000);
                    break;
                case 1:
                    remove_dns_cache_entry(k);
                    break;
                default:
                    if (DNSCacheItem *item = get_dns_cache_reference(k)) {
                        volatile int port = item_port(item);
                        (void)port;
                        release_dns_cache_reference(k, &item);
                    }
                    break;
                }
            }
        });
    for (auto &th : threads)
        th.join();
    for (const std::string &k : keys) {
        remove_dns_cache_entry(k.c_str());
        EXPECT_EQ(get_dns_cache_reference(k.c_str()), nullptr);
    }
}

// The first use of the process from eight threads at once: four look up
// (which makes the table), four add and remove (which only read whether it
// exists). It runs in a process of its own, where no table exists yet; built
// with ThreadSanitizer, a creation that the readers do not synchronise with
// ends that process with a report. Under the target's user-mode emulator the
// child cannot execute this binary again, so it is forked as it stands: CTest
// runs each case in a process of its own, which has made no table before.
TEST(DnsCacheFirstUse, EightThreadsMeetTheTableBeingMade)
{
#ifdef KX_TEST_EMULATOR
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            std::mutex m;
            std::condition_variable cv;
            int waiting = 0;
            bool go = false;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; t++)
                threads.emplace_back([&, t] {
                    Address a("10.2.0.1", 2000 + t);
                    const std::string k = "tcp://first-use-" + std::to_string(t % 2) + ".test:1";
                    {
                        std::unique_lock<std::mutex> lock(m);
                        if (++waiting == kThreads) {
                            go = true;
                            cv.notify_all();
                        }
                        cv.wait(lock, [&] { return go; });
                    }
                    for (int i = 0; i < 200; i++) {
                        if (t % 2) {
                            add_dns_cache_entry(k.c_str(), &a.ai, 60000);
                            remove_dns_cache_entry(k.c_str());
                        } else if (DNSCacheItem *item = get_dns_cache_reference(k.c_str())) {
                            release_dns_cache_reference(k.c_str(), &item);
                        }
                    }
                });
            for (auto &th : threads)
                th.join();
            // The table exists now: an add is kept and found.
            Address a("10.2.0.2", 80);
            const char *k = "tcp://first-use-after.test:1";
            DNSCacheItem *item = nullptr;
            const bool kept = add_dns_cache_entry(k, &a.ai, 60000) == 0 && (item = get_dns_cache_reference(k));
            if (item)
                release_dns_cache_reference(k, &item);
            std::exit(kept ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
