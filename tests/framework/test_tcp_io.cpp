// The tcp protocol's connection: the application's controls, the time-out
// codes of connect, read and write, the events of every read, and fast open
// (the deferred connect, and in a private network namespace with fast open
// on, a request that travels in the SYN).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fw_support.h"
#include "kxtest.h"
#include "tcp_support.h"

using tcptest::App;
using tcptest::HttpServer;
using tcptest::Listener;

namespace {

using fwtest::UrlPtr;

// Opens url with the application's context; *out gets the connection.
int open_with(App &app, const std::string &url, UrlPtr *out, AVDictionary *opts = nullptr)
{
    app.put(&opts);
    URLContext *uc = nullptr;
    int ret = tcptest::open_url(&uc, url, opts);
    out->reset(uc);
    return ret;
}

// A positive answer would pass for success with no connection behind it
// (http then writes through it): it ends the open as AVERROR_EXIT.
TEST(TcpControls, AnswersEndTheOpen)
{
    struct Case {
        int code;
        int answer;
        int result;
        bool connects;
    } cases[] = {
        {AVAPP_CTRL_WILL_TCP_OPEN, -7, -7, false},
        {AVAPP_CTRL_WILL_TCP_OPEN, 7, AVERROR_EXIT, false},
        {AVAPP_CTRL_WILL_TCP_OPEN, 0, 0, true},
        {AVAPP_CTRL_DID_TCP_OPEN, -7, -7, true},
        {AVAPP_CTRL_DID_TCP_OPEN, 7, AVERROR_EXIT, true},
        {AVAPP_CTRL_DID_TCP_OPEN, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " answered " + std::to_string(c.answer));
        Listener listener("127.0.0.1");
        ASSERT_TRUE(listener.ok());
        App app;
        app.answer(c.code, c.answer);
        UrlPtr uc;
        EXPECT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc), c.result);
        EXPECT_EQ(uc != nullptr, c.result == 0);
        EXPECT_EQ(listener.pending(), c.connects);
        EXPECT_EQ(app.seen(AVAPP_CTRL_WILL_TCP_OPEN).size(), 1u);
        EXPECT_EQ(app.seen(AVAPP_CTRL_DID_TCP_OPEN).size(), c.code == AVAPP_CTRL_WILL_TCP_OPEN && c.answer ? 0u : 1u);
    }
}

// On a 32-bit build a "zuqapplication" value wider than an address names no
// context: the open goes on without events instead of calling through the
// value's low 32 bits (here exactly the context's address).
TEST(TcpControls, AValueWiderThanAnAddressSendsNothing)
{
    if (sizeof(void *) == sizeof(int64_t))
        GTEST_SKIP() << "every 64-bit value is an address here";
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    App app;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "zuqapplication", int64_t(uint64_t(1) << 32) + int64_t(uintptr_t(app.ctx())), 0);
    URLContext *uc = nullptr;
    EXPECT_EQ(0, tcptest::open_url(&uc, tcptest::url("127.0.0.1", listener.port()), opts));
    UrlPtr held(uc);
    EXPECT_TRUE(listener.pending());
    EXPECT_TRUE(app.seen().empty());
}

TEST(TcpControls, AnswersThroughAnHttpOpen)
{
    struct Case {
        int code;
        int answer;
    } cases[] = {
        {AVAPP_CTRL_WILL_TCP_OPEN, -7}, {AVAPP_CTRL_WILL_TCP_OPEN, 7}, {AVAPP_CTRL_WILL_TCP_OPEN, 0},
        {AVAPP_CTRL_DID_TCP_OPEN, -7},  {AVAPP_CTRL_DID_TCP_OPEN, 7},  {AVAPP_CTRL_DID_TCP_OPEN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " answered " + std::to_string(c.answer));
        Listener listener("127.0.0.1");
        ASSERT_TRUE(listener.ok());
        App app;
        app.answer(c.code, c.answer);
        HttpServer server(&listener);
        UrlPtr uc;
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "reconnect", "0", 0);
        app.put(&opts);
        URLContext *raw = nullptr;
        const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/a";
        int ret = ffurl_open_whitelist(&raw, url.c_str(), AVIO_FLAG_READ, nullptr, &opts, nullptr, nullptr, nullptr);
        av_dict_free(&opts);
        uc.reset(raw);
        if (c.answer == 0) {
            ASSERT_EQ(ret, 0);
            uint8_t buf[16];
            EXPECT_EQ(ffurl_read_complete(uc.get(), buf, 5), 5);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");
        } else {
            EXPECT_EQ(ret, c.answer < 0 ? c.answer : AVERROR_EXIT);
            EXPECT_EQ(uc, nullptr);
        }
        uc.reset();
        // A refused 0x20001 makes no connection; no refusal sends a request.
        if (c.code == AVAPP_CTRL_WILL_TCP_OPEN && c.answer) {
            EXPECT_EQ(server.connections(), 0);
        } else if (c.answer) {
            for (int i = 0; i < 400 && server.connections() < 1; i++)
                usleep(5000);
            EXPECT_EQ(server.requests_per_connection(), std::vector<int>{0});
        }
    }
}

TEST(TcpTimeouts, ConnectTimesOutWithItsOwnCode)
{
    // A listener with a full queue drops further SYNs: the connect hangs.
    Listener listener("127.0.0.1", 0, 0);
    ASSERT_TRUE(listener.ok());
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(listener.port());
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        fillers.push_back(fd);
    }
    App app;
    UrlPtr uc;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "connect_timeout", 300000, 0);
    EXPECT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc, opts),
              ZUQ_TCP_ERROR_CONNECT_TIMEOUT);
    auto did = app.seen(AVAPP_CTRL_DID_TCP_OPEN);
    ASSERT_EQ(did.size(), 1u);
    EXPECT_EQ(did[0].tcp().error, ZUQ_TCP_ERROR_CONNECT_TIMEOUT);
    EXPECT_STREQ(did[0].tcp().ip, "127.0.0.1");
    EXPECT_EQ(did[0].tcp().port, listener.port());
    EXPECT_EQ(did[0].tcp().family, AF_INET);
    for (int fd : fillers)
        close(fd);
}

// The option "timeout" limits reads and writes only; the query tag also
// limits the connect; "connect_timeout" left at -1 means 15 s, "timeout"
// left at -1 10 s, and a "timeout" of 0 lets reads and writes wait for ever.
TEST(TcpTimeouts, TimeoutOptionAndQueryTag)
{
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    struct Case {
        const char *query;
        int timeout_option;
        int connect_timeout_option;
        int64_t connect_timeout;
        int64_t rw_timeout;
    } cases[] = {
        {"", -1, -1, 15000000, 10000000},
        {"", 0, -1, 15000000, 0},
        {"", 5000000, -1, 15000000, 5000000},
        {"?timeout=5000000", -1, -1, 5000000, 5000000},
        {"?timeout=0", -1, -1, 0, 0},
        {"", -1, 2000000, 2000000, 10000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.query) + " " + std::to_string(c.timeout_option));
        App app;
        UrlPtr uc;
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "timeout", c.timeout_option, 0);
        av_dict_set_int(&opts, "connect_timeout", c.connect_timeout_option, 0);
        ASSERT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port(), c.query), &uc, opts), 0);
        int64_t connect_timeout = 0;
        ASSERT_EQ(av_opt_get_int(uc->priv_data, "connect_timeout", 0, &connect_timeout), 0);
        EXPECT_EQ(connect_timeout, c.connect_timeout);
        EXPECT_EQ(uc->rw_timeout, c.rw_timeout);
        close(listener.accept_one(5000));
    }
}

TEST(TcpTimeouts, SilentPeerAndPeerThatNeverReads)
{
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    App app;
    UrlPtr uc;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "timeout", 200000, 0);
    av_dict_set_int(&opts, "send_buffer_size", 4096, 0);
    ASSERT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc, opts), 0);
    int peer = listener.accept_one(5000);
    ASSERT_GE(peer, 0);
    int small = 4096;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

    uint8_t buf[1024];
    EXPECT_EQ(ffurl_read(uc.get(), buf, sizeof(buf)), ZUQ_TCP_ERROR_READ_TIMEOUT);

    std::vector<uint8_t> chunk(64 * 1024, 'x');
    int ret = 0;
    for (int i = 0; i < 200 && ret >= 0; i++)
        ret = ffurl_write(uc.get(), chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_EQ(ret, ZUQ_TCP_ERROR_WRITE_TIMEOUT);
    close(peer);
}

TEST(TcpRead, EveryReadIsReportedAndTheEndIsEof)
{
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    struct Case {
        const char *option;
        int kind;
    } cases[] = {{nullptr, 3}, {"dash_audio_tcp", AVAPP_TRAFFIC_KIND_AUDIO}, {"dash_video_tcp", AVAPP_TRAFFIC_KIND_VIDEO}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        App app;
        UrlPtr uc;
        AVDictionary *opts = nullptr;
        if (c.option)
            av_dict_set_int(&opts, c.option, 1, 0);
        ASSERT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc, opts), 0);
        int peer = listener.accept_one(5000);
        ASSERT_GE(peer, 0);
        ASSERT_EQ(send(peer, "hello world", 11, 0), 11);
        close(peer);

        uint8_t buf[4];
        int total = 0, ret;
        std::vector<int> reads;
        while ((ret = ffurl_read(uc.get(), buf, sizeof(buf))) > 0 && total < 100) {
            total += ret;
            reads.push_back(ret);
        }
        EXPECT_EQ(ret, AVERROR_EOF);
        EXPECT_EQ(total, 11);
        auto traffic = app.seen(AVAPP_EVENT_IO_TRAFFIC);
        ASSERT_EQ(traffic.size(), reads.size());
        int left = 11;
        for (size_t i = 0; i < traffic.size(); i++) {
            const AVApplicationTrafficEvent &t = traffic[i].traffic();
            left -= reads[i];
            EXPECT_EQ(t.obj, uc.get());
            EXPECT_EQ(t.bytes, reads[i]);
            int slots[3] = {t.queued_audio, t.queued_video, t.queued_other};
            for (int k = 1; k <= 3; k++)
                EXPECT_EQ(slots[k - 1], k == c.kind ? left : -1) << "read " << i << " slot " << k;
        }
    }
}

// The application's dash size replaces the receive buffer of its kind.
TEST(TcpRead, DashReceiveBuffer)
{
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    App app;
    app.ctx()->dash_video_recv_buffer_size = 32768;
    UrlPtr uc;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "dash_video_tcp", 1, 0);
    ASSERT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc, opts), 0);
    int size = 0;
    socklen_t len = sizeof(size);
    ASSERT_EQ(getsockopt(ffurl_get_file_handle(uc.get()), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
    EXPECT_EQ(size, 2 * 32768);  // the kernel doubles what it is given
    close(listener.accept_one(5000));
}

// Fast open without a fast-open peer: the open makes no connection, the
// first write makes it, and every request reaches the server once.
TEST(TcpFastOpen, DeferredConnect)
{
    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    HttpServer server(&listener);
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string post = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    for (const std::string &request : {get, post}) {
        SCOPED_TRACE(request.substr(0, 4));
        App app;
        UrlPtr uc;
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "fastopen", 1, 0);
        ASSERT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc, opts), 0);
        EXPECT_TRUE(app.seen().empty());
        uint8_t buf[256];
        EXPECT_EQ(ffurl_read(uc.get(), buf, sizeof(buf)), AVERROR(ENOTCONN));

        EXPECT_EQ(ffurl_write(uc.get(), reinterpret_cast<const uint8_t *>(request.data()),
                              static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        EXPECT_EQ(app.seen(AVAPP_CTRL_WILL_TCP_OPEN).size(), 1u);
        EXPECT_EQ(app.seen(AVAPP_CTRL_DID_TCP_OPEN).size(), 1u);
        int total = 0, ret;
        while (total < 5 && (ret = ffurl_read(uc.get(), buf, sizeof(buf))) > 0)
            total += ret;
        EXPECT_GT(total, 0);
        uc.reset();
    }
    // Both connections are served; each saw its request once.
    for (int i = 0; i < 400 && server.connections() < 2; i++)
        usleep(5000);
    EXPECT_EQ(server.requests_per_connection(), (std::vector<int>{1, 1}));
}

TEST(TcpFastOpen, LongUrlIsRefused)
{
    App app;
    UrlPtr uc;
    AVDictionary *opts = nullptr;
    av_dict_set_int(&opts, "fastopen", 1, 0);
    std::string url = tcptest::url("127.0.0.1", 9, "?pad=") + std::string(1024, 'p');
    EXPECT_EQ(open_with(app, url, &uc, opts), AVERROR(EINVAL));
    EXPECT_EQ(uc, nullptr);
}

// Runs the fast-open case in a private network namespace where fast open
// is on for both sides; skipped where namespaces are not permitted.
TEST(TcpFastOpen, RequestTravelsInTheSyn)
{
    if (!getenv("KX_TCP_NETNS")) {
        std::string self = ::testing::internal::GetArgvs()[0];
        std::string cmd =
            "unshare -rn sh -c 'ip link set lo up && echo 3 > /proc/sys/net/ipv4/tcp_fastopen' "
            ">/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            GTEST_SKIP() << "no private network namespace here";
        cmd = "unshare -rn sh -c 'ip link set lo up && echo 3 > /proc/sys/net/ipv4/tcp_fastopen && "
              "KX_TCP_NETNS=1 exec " + std::string(kxtest::exec_prefix()) + "\"" + self +
              "\" --gtest_filter=TcpFastOpen.RequestTravelsInTheSyn'";
        int status = system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        return;
    }

    Listener listener("127.0.0.1");
    ASSERT_TRUE(listener.ok());
    int qlen = 16;
    ASSERT_EQ(setsockopt(listener.fd(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)), 0);
    HttpServer server(&listener, true);
    const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        App app;
        UrlPtr uc;
        AVDictionary *opts = nullptr;
        av_dict_set_int(&opts, "fastopen", 1, 0);
        ASSERT_EQ(open_with(app, tcptest::url("127.0.0.1", listener.port()), &uc, opts), 0);
        // Two requests on one connection: the second answer must follow the
        // first, with nothing in between from a request sent twice.
        std::string expected;
        for (int r = 0; r < 2; r++) {
            EXPECT_EQ(ffurl_write(uc.get(), reinterpret_cast<const uint8_t *>(get.data()),
                                  static_cast<int>(get.size())),
                      static_cast<int>(get.size()));
            expected += "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello";
        }
        std::string got;
        uint8_t buf[512];
        int ret;
        while (got.size() < expected.size() && (ret = ffurl_read(uc.get(), buf, sizeof(buf))) > 0)
            got.append(reinterpret_cast<char *>(buf), ret);
        EXPECT_EQ(got, expected);
        uc.reset();
        for (int w = 0; w < 400 && server.connections() < i + 1; w++)
            usleep(5000);
    }
    for (int w = 0; w < 400; w++) {
        auto counts = server.requests_per_connection();
        if (counts.size() == 2 && counts[1] == 2)
            break;
        usleep(5000);
    }
    EXPECT_EQ(server.requests_per_connection(), (std::vector<int>{2, 2}));
    // The first connection fetched the cookie; the second sent its request
    // with the SYN. (The target's user-mode emulator cuts TCP_INFO to 4
    // bytes: there the server cannot see it.)
    if (!server.syn_data_visible())
        GTEST_SKIP() << "TCP_INFO comes back cut here: the SYN's data cannot be seen";
    EXPECT_EQ(server.syn_data(), (std::vector<bool>{false, true}));
}

}  // namespace
