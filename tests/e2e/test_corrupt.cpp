// Damaged media through kxplay under the sanitizers: the named inputs that
// once crashed or hung the player, the ways out of a prepare that does not
// end, and a sweep of mutants of generated media, each played for 2 s.
//
// A failing mutant prints its recipe and the command that runs it alone:
//   KX_CORRUPT_SEED=<seed> KX_CORRUPT_ONLY=<source>:<index> test_e2e_corrupt --gtest_filter=Corrupt.Sweep
// KX_CORRUPT_COUNT (mutants per source) and KX_CORRUPT_JOBS (players at
// once) change the sweep's size and parallelism.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "kxtest.h"
#include "tests/read/read_support.h"

using e2e::PlayRun;
using e2e::run_kxplay;
using kxread::file_bytes;
using kxread::LoopbackServer;
using kxread::send_all;

namespace {

// Longest a damaged input may keep kxplay: 2 s of playback, as long again
// for an open that does not end and the release bound, with room for a
// loaded machine.
constexpr auto kHardLimit = std::chrono::seconds(20);

std::string fixture(const std::string &name)
{
    return std::string(KX_SOURCE_DIR) + "/tests/e2e/fixtures/" + name;
}

void write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

size_t error_lines(const PlayRun &run)
{
    size_t n = 0;
    std::istringstream in(run.err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("kxplay: ", 0) == 0)
            n++;
    return n;
}

bool has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

// How a run of damaged input ended when it ended badly; empty when it ended
// as it must: exit 0, or exit 1 with one "kxplay: ..." line, no sanitizer
// report, within the limit.
std::string fault_of(const PlayRun &run)
{
    if (run.timed_out)
        return "still running after the hard limit";
    if (has(run.err, "Sanitizer") || has(run.err, "runtime error"))
        return "sanitizer report";
    if (run.exit_code != 0 && run.exit_code != 1)
        return "exit " + std::to_string(run.exit_code);
    if (run.exit_code == 1 && error_lines(run) != 1)
        return "exit 1 with " + std::to_string(error_lines(run)) + " error lines";
    return {};
}

e2e::RunOptions limited()
{
    e2e::RunOptions o;
    o.timeout = kHardLimit;
    return o;
}

std::string http_reply(const std::string &body, size_t length)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string request_path(const std::string &request)
{
    const size_t a = request.find(' '), b = request.find(' ', a + 1);
    return a == std::string::npos || b == std::string::npos ? std::string() : request.substr(a + 1, b - a - 1);
}

}  // namespace

// A 5.1 AAC frame that decodes with 30 channels of no known layout, which
// no resampler takes, in the middle of a 5.1 stream: that frame plays as
// silence and the 5.1 frames after it play again.
TEST(Corrupt, ThirtyChannelAacFrameIn51Ts)
{
    // Played to its end (0.4 s): a time limit would also bound the open,
    // which a busy machine may take longer over.
    const PlayRun run = run_kxplay({fixture("aac51_30ch_frame.ts")}, limited());
    EXPECT_EQ(fault_of(run), "") << run.describe();
    EXPECT_EQ(run.exit_code, 0) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    // Half a second of stereo or 5.1 16-bit at 48 kHz, give or take.
    EXPECT_GT(run.last("end")->num("audio_bytes"), 48000 * 4 * 0.4) << run.describe();
}

// A master playlist that lists itself, as a file and over loopback HTTP:
// the open ends at once with an error (it used to add itself as a new
// variant on every parse, without end).
TEST(Corrupt, SelfListingMasterPlaylist)
{
    const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nself.m3u8\n";
    const std::string dir = kxtest::scratch_dir("e2e_corrupt_self_listing");
    write_file(dir + "/self.m3u8", master);
    LoopbackServer server([&](int fd, const std::string &) { send_all(fd, http_reply(master, master.size())); },
                          64);
    const std::string sources[] = {dir + "/self.m3u8",
                                   "http://127.0.0.1:" + std::to_string(server.port()) + "/self.m3u8"};
    for (const std::string &source : sources) {
        const PlayRun run = run_kxplay({source}, limited());
        EXPECT_EQ(fault_of(run), "") << source << "\n" << run.describe();
        EXPECT_EQ(run.exit_code, 1) << source << "\n" << run.describe();
        ASSERT_NE(run.last("end"), nullptr) << source << "\n" << run.describe();
        // The open reads the playlist once; the bound leaves room for a
        // loaded machine.
        EXPECT_LT(run.last("end")->t_ms(), 5000) << source << "\n" << run.describe();
    }
    EXPECT_LT(server.requests().size(), 10u);
}

namespace {

struct StuckCase {
    const char *name;
    bool fifo;          // else an HLS server that never sends the variant playlist
    bool interrupt;     // Ctrl-C once the open is stuck; else --stop-after 1
    int exit_code;
    const char *needle; // in the one error line; empty: none
    // With fifo: a whole clip goes into the FIFO first, so the player
    // prepares and its decoders run and end before the read is stuck.
    const char *feed = nullptr;
};

void PrintTo(const StuckCase &c, std::ostream *os) { *os << c.name; }

class StuckOpen : public ::testing::TestWithParam<StuckCase> {};

}  // namespace

// A prepare that does not end: Ctrl-C and --stop-after end kxplay all the
// same. A read thread that the framework holds where it never looks at the
// interrupt callback (the open of a FIFO without a writer, its read
// without data) is left behind with a line saying so and exit 1, also once
// the player prepared (its finished decoder threads are nobody's to join
// then, and no sanitizer takes them for a leak).
TEST_P(StuckOpen, EndsPromptly)
{
    const StuckCase &c = GetParam();
    const std::string dir = kxtest::scratch_dir(std::string("e2e_corrupt_stuck_") + c.name);
    std::atomic<bool> stalled{false}, release{false}, prepared{false};
    std::unique_ptr<LoopbackServer> server;
    std::string source;
    int writer = -1;
    std::thread feeder;
    if (c.fifo) {
        source = dir + "/pipe.ts";
        ASSERT_EQ(mkfifo(source.c_str(), 0600), 0) << strerror(errno);
    }
    if (c.feed) {
        // Opens the FIFO once the player does, writes the clip and keeps
        // it open without more, until the test ends.
        const std::string clip = file_bytes(kxtest::media(c.feed));
        ASSERT_FALSE(clip.empty());
        feeder = std::thread([&, clip] {
            const int fd = open(source.c_str(), O_WRONLY);
            for (size_t off = 0; fd >= 0 && off < clip.size();) {
                const ssize_t n = write(fd, clip.data() + off, clip.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
            for (int i = 0; i < 1200 && !release; i++)
                usleep(50000);
            if (fd >= 0)
                close(fd);
        });
    } else if (!c.fifo) {
        server = std::make_unique<LoopbackServer>(
            [&](int fd, const std::string &request) {
                const std::string path = request_path(request);
                if (path == "/master.m3u8") {
                    const std::string body = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=100000\nvariant.m3u8\n";
                    send_all(fd, http_reply(body, body.size()));
                    return;
                }
                // The variant: its first line, then nothing until the test ends.
                send_all(fd, http_reply("#EXTM3U\n", 4096));
                stalled = true;
                for (int i = 0; i < 400 && !release; i++)
                    usleep(50000);
            },
            8);
        source = "http://127.0.0.1:" + std::to_string(server->port()) + "/master.m3u8";
    }
    e2e::RunOptions o = limited();
    o.on_event = [&](const e2e::JsonEvent &e) {
        if (e.name() == "prepared")
            prepared = true;
    };
    if (c.interrupt) {
        o.interrupt_when = [&](pid_t pid) {
            if (!c.fifo)
                return stalled.load();
            if (c.feed)
                return prepared && kxtest::blocked_reading(pid, source);
            // A writer can open the FIFO once the player's open waits on
            // it; the player then goes on to its first read, where it must
            // be when interrupted (before it, the framework still looks at
            // the interrupt and lets go).
            if (writer < 0)
                writer = open(source.c_str(), O_WRONLY | O_NONBLOCK);
            return writer >= 0 && kxtest::blocked_reading(pid, source);
        };
    }
    std::vector<std::string> args;
    if (!c.interrupt)
        args = {"--stop-after", "1"};
    args.push_back(source);
    const PlayRun run = run_kxplay(args, o);
    release = true;
    if (writer >= 0)
        close(writer);
    if (feeder.joinable())
        feeder.join();

    EXPECT_FALSE(run.timed_out) << run.describe();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.describe();
    EXPECT_EQ(run.count("prepared"), c.feed ? 1u : 0u) << run.describe();
    ASSERT_NE(run.last("end"), nullptr) << run.describe();
    EXPECT_EQ(run.last("end")->str("reason"), c.interrupt ? "interrupted" : "time_limit") << run.describe();
    EXPECT_EQ(error_lines(run), *c.needle ? 1u : 0u) << run.describe();
    EXPECT_TRUE(has(run.err, c.needle)) << "wanted '" << c.needle << "'\n" << run.describe();
    EXPECT_FALSE(has(run.err, "Sanitizer")) << run.describe();
    if (c.interrupt) {
        // At once when the framework lets go; else after the release bound
        // of 2 s.
        EXPECT_GE(run.ended_ms_after_interrupt, 0) << run.describe();
        EXPECT_LT(run.ended_ms_after_interrupt, c.fifo ? 5000 : 3000) << run.describe();
    } else {
        EXPECT_LT(run.last("end")->t_ms(), 5000) << run.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corrupt, StuckOpen,
    ::testing::Values(StuckCase{"fifo_interrupt", true, true, 1, "still holds the read thread"},
                      StuckCase{"fifo_stop_after", true, false, 1, "still opening after 1 s"},
                      StuckCase{"slow_hls_interrupt", false, true, 0, ""},
                      StuckCase{"slow_hls_stop_after", false, false, 1, "still opening after 1 s"},
                      StuckCase{"fifo_after_prepared", true, true, 1, "still holds the read thread",
                                "read_h264_aac_2s.ts"}),
    [](const ::testing::TestParamInfo<StuckCase> &i) { return std::string(i.param.name); });

/* The sweep. */

namespace {

// Draws of one mutant, reproducible from its seed.
class Draw {
public:
    explicit Draw(uint64_t seed) : rng_(seed) {}
    size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }
    size_t between(size_t lo, size_t hi) { return lo + below(hi - lo + 1); }

private:
    std::mt19937_64 rng_;
};

std::string hex(uint64_t v)
{
    char buf[24];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Offsets and names of the MP4 boxes of data, containers walked into.
std::vector<std::pair<size_t, std::string>> mp4_boxes(const std::string &data)
{
    static const char *const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                              "dinf", "udta", "mvex", "moof", "traf"};
    std::vector<std::pair<size_t, std::string>> boxes;
    std::vector<std::pair<size_t, size_t>> spans = {{0, data.size()}};
    while (!spans.empty() && boxes.size() < 4096) {
        auto [at, end] = spans.back();
        spans.pop_back();
        while (at + 8 <= end) {
            uint64_t size = 0;
            for (int i = 0; i < 4; i++)
                size = (size << 8) | static_cast<uint8_t>(data[at + i]);
            const std::string type = data.substr(at + 4, 4);
            if (size < 8 || at + size > end)
                break;
            boxes.emplace_back(at, type);
            for (const char *c : kContainers)
                if (type == c)
                    spans.emplace_back(at + 8, at + size);
            at += size;
        }
    }
    return boxes;
}

// One byte-level damage of data; what was done goes to recipe.
void damage_bytes(std::string &data, Draw &d, bool mp4, std::string *recipe)
{
    if (data.empty()) {
        *recipe = "empty";
        return;
    }
    const size_t kinds = mp4 ? 6 : 5;
    const size_t kind = d.below(kinds);
    const size_t at = d.below(data.size());
    switch (kind) {
    case 0: {
        const size_t n = d.between(1, 16);
        for (size_t i = 0; i < n; i++)
            data[d.below(data.size())] ^= static_cast<char>(d.between(1, 255));
        *recipe = std::to_string(n) + " bytes flipped";
        return;
    }
    case 1:
        data.resize(at);
        *recipe = "cut at " + std::to_string(at);
        return;
    case 2: {
        const size_t n = std::min(d.between(16, 4096), data.size() - at);
        std::fill(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n), '\0');
        *recipe = std::to_string(n) + " bytes zeroed at " + std::to_string(at);
        return;
    }
    case 3: {
        const size_t n = std::min(d.between(16, 8192), data.size() - at);
        data.insert(at + n, data.substr(at, n));
        *recipe = std::to_string(n) + " bytes at " + std::to_string(at) + " repeated";
        return;
    }
    case 4: {
        const size_t n = std::min(d.between(16, 8192), data.size() - at);
        data.erase(at, n);
        *recipe = std::to_string(n) + " bytes at " + std::to_string(at) + " removed";
        return;
    }
    default: {
        const auto boxes = mp4_boxes(data);
        if (boxes.empty()) {
            *recipe = "no box";
            return;
        }
        const auto &[box_at, type] = boxes[d.below(boxes.size())];
        const size_t rest = data.size() - box_at;
        const uint64_t sizes[] = {0, 0xFFFFFFFFu, std::min<uint64_t>(rest + 1 + d.below(1 << 20), 0xFFFFFFFEu)};
        const uint64_t size = sizes[d.below(3)];
        for (int i = 0; i < 4; i++)
            data[box_at + static_cast<size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
        *recipe = "size of '" + type + "' at " + std::to_string(box_at) + " set to " + hex(size);
        return;
    }
    }
}

// One line-level damage of a playlist.
void damage_lines(std::string &text, Draw &d, std::string *recipe)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    if (lines.empty()) {
        *recipe = "empty";
        return;
    }
    const size_t i = d.below(lines.size());
    static const char *const kNumbers[] = {"-1", "0", "1e308", "nan", "99999999999999999999", "", "x"};
    switch (d.below(4)) {
    case 0:
        *recipe = "line " + std::to_string(i) + " removed";
        lines.erase(lines.begin() + static_cast<long>(i));
        break;
    case 1:
        *recipe = "line " + std::to_string(i) + " repeated";
        lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
        break;
    case 2: {
        std::string &l = lines[i];
        const size_t colon = l.find(':');
        const char *n = kNumbers[d.below(sizeof(kNumbers) / sizeof(kNumbers[0]))];
        *recipe = "value of line " + std::to_string(i) + " set to '" + n + "'";
        l = (colon == std::string::npos ? l : l.substr(0, colon + 1)) + n;
        break;
    }
    default:
        *recipe = "line " + std::to_string(i) + " names a missing file";
        lines[i] = "missing_" + std::to_string(i) + ".ts";
        break;
    }
    text.clear();
    for (const std::string &l : lines)
        text += l + "\n";
}

struct Source {
    const char *id;
    const char *media;   // the generated file (for HLS, the playlist)
};

const Source kSources[] = {
    {"mp4", "e2e_h264_aac_2s.mp4"},
    {"ts", "corrupt_hevc_aac51_2s.ts"},
    {"hls", "e2e_hls_vod_3s.m3u8"},
};

struct Mutant {
    std::string id;       // source:index
    std::string recipe;
    std::string dir;      // its files; kept when it fails
    std::string play;     // what kxplay plays
    std::vector<std::string> args;
};

// Writes mutant index of source into its own folder.
Mutant make_mutant(const Source &src, int index, uint64_t seed, const std::string &root)
{
    Mutant m;
    m.id = std::string(src.id) + ":" + std::to_string(index);
    m.dir = root + "/" + src.id + "_" + std::to_string(index);
    mkdir(m.dir.c_str(), 0700);
    const uint64_t source_no = static_cast<uint64_t>(&src - kSources);
    Draw d(seed * 1000003u + source_no * 100000u + static_cast<uint64_t>(index));
    const std::string media = kxtest::media(src.media);
    const std::string name = media.substr(media.rfind('/') + 1);
    std::string data = file_bytes(media);
    if (std::string(src.id) != "hls") {
        damage_bytes(data, d, std::string(src.id) == "mp4", &m.recipe);
        m.play = m.dir + "/" + name;
        write_file(m.play, data);
    } else {
        // The playlist and its segments side by side; one of them damaged.
        std::vector<std::string> files = {name};
        std::istringstream in(data);
        for (std::string l; std::getline(in, l);)
            if (!l.empty() && l[0] != '#')
                files.push_back(l);
        const size_t target = d.below(2) ? 0 : d.between(1, files.size() - 1);
        const std::string dir = media.substr(0, media.rfind('/'));
        for (size_t i = 0; i < files.size(); i++) {
            std::string bytes = file_bytes(dir + "/" + files[i]);
            if (i == target) {
                if (i == 0 && d.below(2))
                    damage_lines(bytes, d, &m.recipe);
                else
                    damage_bytes(bytes, d, false, &m.recipe);
                m.recipe = files[i] + ": " + m.recipe;
            }
            write_file(m.dir + "/" + files[i], bytes);
        }
        m.play = m.dir + "/" + name;
    }
    m.args = {"--stop-after", "2"};
    if (index % 4 == 3) {
        m.args.insert(m.args.end(), {"--seek-at", "0.5:1"});
        m.recipe += ", seek to 1 s after 0.5 s";
    }
    m.args.push_back(m.play);
    return m;
}

int env_int(const char *name, int dflt)
{
    const char *v = getenv(name);
    return v && *v ? atoi(v) : dflt;
}

}  // namespace

// About 150 damaged copies of an H.264+AAC MP4, an HEVC+5.1 AAC MPEG-TS and
// an HLS set (byte flips, cuts, zeroed, repeated and removed blocks, MP4 box
// sizes, playlist lines), each played for 2 s, some with a seek: every one
// plays or is refused in one line, with no sanitizer report, and ends.
TEST(Corrupt, Sweep)
{
    const uint64_t seed = static_cast<uint64_t>(env_int("KX_CORRUPT_SEED", 14));
    const int count = env_int("KX_CORRUPT_COUNT", 50);
    const int jobs = std::max(1, env_int("KX_CORRUPT_JOBS", 6));
    const char *only = getenv("KX_CORRUPT_ONLY");
    const std::string root = kxtest::scratch_dir("e2e_corrupt_sweep");

    struct Job {
        const Source *src;
        int index;
    };
    std::vector<Job> todo;
    for (const Source &src : kSources)
        for (int i = 0; i < count; i++)
            if (!only || !*only || std::string(src.id) + ":" + std::to_string(i) == only)
                todo.push_back({&src, i});
    ASSERT_FALSE(todo.empty()) << "no mutant is " << (only ? only : "");

    std::atomic<size_t> next{0};
    std::atomic<int> played{0};
    std::mutex mutex;
    std::vector<std::string> failures;   // guarded by mutex
    std::vector<std::thread> workers;
    for (int w = 0; w < jobs; w++) {
        workers.emplace_back([&] {
            for (size_t j; (j = next++) < todo.size();) {
                const Mutant m = make_mutant(*todo[j].src, todo[j].index, seed, root);
                const PlayRun run = run_kxplay(m.args, limited());
                const std::string fault = fault_of(run);
                if (fault.empty()) {
                    if (run.exit_code == 0)
                        played++;
                    std::string rm = "rm -rf '" + m.dir + "'";
                    if (system(rm.c_str()) != 0)
                        ADD_FAILURE() << "cannot remove " << m.dir;
                    continue;
                }
                std::string args;
                for (const std::string &a : m.args)
                    args += " " + a;
                std::lock_guard<std::mutex> lock(mutex);
                failures.push_back("mutant " + m.id + " (seed " + std::to_string(seed) + "): " + m.recipe + ": " +
                                   fault + "\n  run it alone: KX_CORRUPT_SEED=" + std::to_string(seed) +
                                   " KX_CORRUPT_ONLY=" + m.id + " " + KX_BINARY_DIR +
                                   "/tests/e2e/test_e2e_corrupt --gtest_filter=Corrupt.Sweep\n  or play it: " +
                                   KXPLAY_PATH + args + "\n" + run.describe());
            }
        });
    }
    for (std::thread &t : workers)
        t.join();
    printf("corruption sweep: seed %llu, %zu mutants, %d played, %zu refused cleanly, %zu failed\n",
           static_cast<unsigned long long>(seed), todo.size(), played.load(),
           todo.size() - failures.size() - static_cast<size_t>(played.load()), failures.size());
    for (const std::string &f : failures)
        ADD_FAILURE() << f;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << todo.size() << " mutants failed";
}
