#include "engine_support.h"

#include <pthread.h>

#include <thread>

#include "aout_conformance.h"
#include "kxtest.h"

namespace enginetest {

std::vector<Msg> queued(PlayerMessageQueue *q)
{
    std::vector<Msg> out;
    SDL_LockMutex(q->mutex);
    for (PlayerMessage *node = q->first; node; node = node->next)
        out.push_back({node->what, node->param1, node->param2});
    SDL_UnlockMutex(q->mutex);
    return out;
}

int thread_count()
{
    return kxtest::process_thread_count();
}

int wait_thread_count_at_most(int n)
{
    kxtest::wait_until([n] { return thread_count() <= n; }, kWait);
    return thread_count();
}

int LoopRecorder::loop(void *arg)
{
    ZuqPlayer *mp = static_cast<ZuqPlayer *>(arg);
    auto *rec = static_cast<LoopRecorder *>(zuqmp_get_weak_thiz(mp));
    return rec->run(mp);
}

int LoopRecorder::run(ZuqPlayer *mp)
{
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        started_++;
        names_.push_back(name);
        cv_.notify_all();  // under the lock: a woken test may destroy the recorder
    }
    for (;;) {
        int end_on;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, kGateWait, [this] { return gate_open_; });
            end_on = end_on_;
        }
        PlayerMessage msg;
        int ret = zuqmp_get_msg(mp, &msg, 1);
        if (ret < 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            abort_seen_ = std::chrono::steady_clock::now();
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({msg.what, msg.param1, msg.param2});
            cv_.notify_all();
        }
        ffp_msg_release_obj(&msg);
        if (msg.what == end_on)
            break;
    }
    // Deterministic in the tests that use it: nobody else releases now.
    bool last = mp->ref_count.load() == 1;
    zuqmp_dec_ref_p(&mp);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        freed_by_loop_ = last;
        ended_++;
        cv_.notify_all();
    }
    return 0;
}

void LoopRecorder::open_gate()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_open_ = true;
        cv_.notify_all();
    }
}

void LoopRecorder::close_gate()
{
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = false;
}

void LoopRecorder::end_on(int what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    end_on_ = what;
}

std::vector<Msg> LoopRecorder::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

int LoopRecorder::count_l(int what) const
{
    int n = 0;
    for (const Msg &m : messages_)
        if (m.what == what)
            n++;
    return n;
}

int LoopRecorder::count(int what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_l(what);
}

int LoopRecorder::loops_started()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

int LoopRecorder::loops_ended()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::vector<std::string> LoopRecorder::thread_names()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
}

std::chrono::steady_clock::time_point LoopRecorder::last_abort_seen()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return abort_seen_;
}

bool LoopRecorder::last_release_freed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return freed_by_loop_;
}

TestPlayer::TestPlayer(bool gate_open, const kxtest::HeadlessOptions &options)
{
    if (!gate_open)
        rec_.close_gate();
    mp_ = zuqmp_create(LoopRecorder::loop);
    if (!mp_)
        return;
    zuqmp_set_weak_thiz(mp_, &rec_);
    mp_->ffplayer->pipeline = kxtest::headless_pipeline_create(mp_->ffplayer, outputs_, options);
}

// The recorder must outlive every loop that uses it. A loop that still holds
// a reference (perhaps not even started yet) ends after the shutdown; when
// the test's reference is the last, its release joins the message thread.
TestPlayer::~TestPlayer()
{
    if (!mp_)
        return;
    zuqmp_shutdown(mp_);
    rec_.open_gate();
    const int ended = rec_.loops_ended();
    const bool loop_holds_reference = mp_->ref_count.load() > 1;
    zuqmp_dec_ref_p(&mp_);
    if (loop_holds_reference)
        rec_.wait([ended](LoopRecorder &r) { return r.ended_l() > ended; });
}

void TestPlayer::prepare()
{
    prepare("file:///nonexistent/test.mp4");
}

int TestPlayer::prepare(const std::string &url)
{
    zuqmp_set_data_source(mp_, url.c_str());
    return zuqmp_prepare_async(mp_);
}

std::vector<Msg> TestPlayer::pump()
{
    std::vector<Msg> out;
    PlayerMessage msg;
    // Bounded: the queue holds what the test and the session posted.
    for (int i = 0; i < 1000 && zuqmp_get_msg(mp_, &msg, 0) > 0; i++) {
        out.push_back({msg.what, msg.param1, msg.param2});
        ffp_msg_release_obj(&msg);
    }
    return out;
}

void TestPlayer::force_state(int state)
{
    std::lock_guard<std::mutex> lock(mp_->mutex);
    mp_->mp_state.store(state);
}

}  // namespace enginetest
