// A player engine over the headless pipeline that records every message the
// read thread posts, for the end-to-end tests of this folder.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "headless_pipeline.h"

namespace kxread {

struct Msg {
    int what;
    int param1;
    int param2;
};

class Engine {
public:
    explicit Engine(kxtest::HeadlessOptions options = {});
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    FFPlayer *ffp() const { return ffp_; }
    void player_option(const char *name, int64_t value);
    int prepare(const std::string &url);
    // Takes messages until stop holds for one of them or timeout passes;
    // true when stop held.
    bool pump_until(const std::function<bool(const Msg &)> &stop, std::chrono::milliseconds timeout);
    bool pump_until_what(int what, std::chrono::milliseconds timeout);
    const std::vector<Msg> &messages() const { return messages_; }
    std::vector<int> whats() const;
    int count(int what) const;
    void stop();

    std::shared_ptr<kxtest::HeadlessRecord> record = std::make_shared<kxtest::HeadlessRecord>();

private:
    FFPlayer *ffp_ = nullptr;
    std::vector<Msg> messages_;
};

}  // namespace kxread
