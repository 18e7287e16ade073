// Misbehaving servers on loopback, scripted here: an RTSP server that sets
// a session up and then sends nothing or a script of media and ends, HTTP
// replies with a broken chunk size, a silent HTTP server, and the framing
// helpers they share.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tests/read/read_support.h"

namespace kxnet {

using Clock = std::chrono::steady_clock;

// How long a scripted connection waits for its peer at most: the bound of
// every server loop here (a client that stays is cut off then).
constexpr auto kConnectionLimit = std::chrono::seconds(30);

// Appends what arrives on fd to buf until the peer closes, the deadline
// passes or an error occurs; false then.
inline bool receive_more(int fd, std::string *buf, Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
        return false;
    char tmp[4096];
    const ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0)
        return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
}

// Holds the connection open, sending nothing, until the peer closes it or
// the connection limit passes.
inline void stay_silent(int fd)
{
    const Clock::time_point deadline = Clock::now() + kConnectionLimit;
    std::string ignored;
    while (receive_more(fd, &ignored, deadline))
        ignored.clear();
}

// The value of header name in a request or reply ("" when absent).
inline std::string header_value(const std::string &message, const std::string &name)
{
    const size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + name.size() + 4;
    return message.substr(from, message.find("\r\n", from) - from);
}

// What an RTSP server does once it has answered PLAY: the media it sends
// interleaved on the RTSP connection (one L16 audio track, 8 kHz mono, 20 ms
// a packet, all at once), an RTCP BYE after it or not, and how the
// connection ends then.
struct RtspPlay {
    std::string range;          // "npt=..." of the session description; "": none (live)
    bool range_in_reply = true; // the PLAY reply carries it too
    int media_ms = 0;
    bool bye = false;
    enum End { kStaySilent, kClose, kReset } end = kStaySilent;
};

// An RTSP server for one client at a time: OPTIONS, DESCRIBE, SETUP (the
// client's transport echoed), PLAY and every other request answered 200.
// Built with a number of media lines, it describes that many H.264 video
// tracks and sends no media at all; built with an RtspPlay, it describes one
// audio track and plays it as the script says.
class ScriptedRtspServer {
public:
    explicit ScriptedRtspServer(int media_lines)
        : media_lines_(media_lines), server_([this](int fd, const std::string &first) { serve(fd, first); }, 4)
    {
    }
    explicit ScriptedRtspServer(RtspPlay play)
        : media_lines_(0), play_(std::move(play)), scripted_(true),
          server_([this](int fd, const std::string &first) { serve(fd, first); }, 4)
    {
    }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(server_.port()) + "/live"; }
    // Requests of that method received so far.
    int count(const std::string &method) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = methods_.find(method);
        return it == methods_.end() ? 0 : it->second;
    }

private:
    static constexpr uint32_t kSsrc = 0x4b58504c;
    static constexpr int kSampleRate = 8000;
    static constexpr int kPacketMs = 20;

    std::string sdp() const
    {
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
        if (scripted_) {
            if (!play_.range.empty())
                sdp += "a=range:" + play_.range + "\r\n";
            return sdp + "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 L16/8000/1\r\na=control:track0\r\n";
        }
        for (int i = 0; i < media_lines_; i++)
            sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track" + std::to_string(i) + "\r\n";
        return sdp;
    }

    // data framed for the interleaved channel
    static std::string interleaved(int channel, const std::string &data)
    {
        std::string frame = "$";
        frame += static_cast<char>(channel);
        frame += static_cast<char>(data.size() >> 8);
        frame += static_cast<char>(data.size() & 0xff);
        return frame + data;
    }

    static void put32(std::string *s, uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8)
            *s += static_cast<char>((v >> shift) & 0xff);
    }

    // The script's media (silence) and BYE, on the channels of the client's
    // transport ("interleaved=N-M").
    std::string media(const std::string &transport) const
    {
        const size_t at = transport.find("interleaved=");
        const int channel = at == std::string::npos ? 0 : std::atoi(transport.c_str() + at + 12);
        const int samples = kSampleRate * kPacketMs / 1000;
        std::string out;
        for (int i = 0; i * kPacketMs < play_.media_ms; i++) {
            std::string rtp = {static_cast<char>(0x80), 97, static_cast<char>(i >> 8), static_cast<char>(i & 0xff)};
            put32(&rtp, static_cast<uint32_t>(i * samples));
            put32(&rtp, kSsrc);
            rtp += std::string(samples * 2, '\0');
            out += interleaved(channel, rtp);
        }
        if (play_.bye) {
            // A compound RTCP packet: an empty receiver report, then the BYE.
            std::string rtcp = {static_cast<char>(0x80), static_cast<char>(201), 0, 1};
            put32(&rtcp, kSsrc);
            rtcp += {static_cast<char>(0x81), static_cast<char>(203), 0, 1};
            put32(&rtcp, kSsrc);
            out += interleaved(channel + 1, rtcp);
        }
        return out;
    }

    void serve(int fd, std::string buf)
    {
        const Clock::time_point deadline = Clock::now() + kConnectionLimit;
        std::string transport;
        for (;;) {
            const size_t end = buf.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (!receive_more(fd, &buf, deadline))
                    return;
                continue;
            }
            const std::string request = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            const std::string method = request.substr(0, request.find(' '));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                methods_[method]++;
            }
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + header_value(request, "CSeq") + "\r\n";
            if (method == "OPTIONS") {
                reply += "Public: DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n";
            } else if (method == "DESCRIBE") {
                const std::string body = sdp();
                reply += "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
            } else if (method == "SETUP") {
                transport = header_value(request, "Transport");
                reply += "Session: 4242;timeout=60\r\nTransport: " + transport + "\r\n\r\n";
            } else if (method == "PLAY" && scripted_) {
                if (!play_.range.empty() && play_.range_in_reply)
                    reply += "Range: " + play_.range + "\r\n";
                reply += "Session: 4242;timeout=60\r\n\r\n";
            } else {
                reply += "Session: 4242;timeout=60\r\n\r\n";
            }
            kxread::send_all(fd, reply);
            if (method == "TEARDOWN")
                return;
            if (method == "PLAY" && scripted_) {
                kxread::send_all(fd, media(transport));
                if (play_.end == RtspPlay::kReset) {
                    // Closed with a linger time of 0: the peer gets a reset.
                    const linger now = {1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
                    return;
                }
                if (play_.end == RtspPlay::kClose)
                    return;
            }
        }
    }

    const int media_lines_;
    const RtspPlay play_;
    const bool scripted_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, int> methods_;   // guarded by mutex_
    kxread::LoopbackServer server_;        // last: its thread ends before the rest goes
};

// A chunked HTTP reply: head, then `body` as one chunk, then a chunk whose
// size line reads `second_size` followed by `more` bytes.
inline std::string chunked_reply(const std::string &body, const std::string &second_size, const std::string &more)
{
    char size[32];
    snprintf(size, sizeof(size), "%zx", body.size());
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
           "Connection: close\r\n\r\n" +
           std::string(size) + "\r\n" + body + "\r\n" + second_size + "\r\n" + more;
}

}  // namespace kxnet
