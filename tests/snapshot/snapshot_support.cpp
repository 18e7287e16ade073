/*
 * Drives a player on the headless pipeline and turns its message queue into state a test can wait
 * on. A prepare leads to the loop callback on another thread, which finds the Player through the
 * weak pointer and records notes, completions and seek positions under one mutex. The test
 * thread's waits check that same state through the condition variable, so a message that came
 * before the wait still counts. PNG reading and folder listing stand apart and use only the file
 * system and the decoder.
 */
#include "snapshot_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

extern "C" {
#include "libavcodec/avcodec.h"
}

#include "engine/ff_msg_queue.h"
#include "engine/ff_player.h"
#include "engine/zuqplayer_internal.h"

namespace snaptest {

Player::Player()
{
    zuqmp_global_init();
    mp_ = zuqmp_create(&Player::loop);
    if (!mp_)
        return;
    // Set before any prepare, because loop() gets its Player back from this pointer.
    zuqmp_set_weak_thiz(mp_, this);
    mp_->ffplayer->pipeline = kxtest::headless_pipeline_create(mp_->ffplayer, record_, kxtest::HeadlessOptions{});
    zuqmp_set_option_int(mp_, FFP_OPT_CATEGORY_PLAYER, "get-frame-mode", 1);
}

// The player must outlive none of its loops: a loop still holding its
// reference ends after the shutdown aborts the queue.
Player::~Player()
{
    if (!mp_)
        return;
    zuqmp_shutdown(mp_);
    // Read after the shutdown and before our own reference goes: a count above 1 means someone
    // else still holds the player, and after the drop mp_ may no longer be read.
    const bool loop_holds_reference = mp_->ref_count.load() > 1;
    zuqmp_dec_ref_p(&mp_);
    if (loop_holds_reference) {
        std::unique_lock<std::mutex> lock(mutex_);
        // A loop can hold its reference before run() has counted it; 0 ended == 0 started would
        // then end the wait at once, hence the second condition.
        cv_.wait_for(lock, kWait, [this] { return loops_ended_ == loops_started_ && loops_started_ > 0; });
    }
}

int Player::prepare(const std::string &url)
{
    // Later calls ignore url and prepare the first source again.
    if (!data_source_set_) {
        zuqmp_set_data_source(mp_, url.c_str());
        data_source_set_ = true;
    }
    return zuqmp_prepare_async(mp_);
}

void Player::request(const std::string &dir, int64_t start_ms, int64_t end_ms, int num, int definition)
{
    zuqmp_set_frame_at_time(mp_, dir.c_str(), start_ms, end_ms, num, definition);
}

void Player::request_without_dir(int64_t start_ms, int64_t end_ms, int num, int definition)
{
    zuqmp_set_frame_at_time(mp_, nullptr, start_ms, end_ms, num, definition);
}

bool Player::run_request(const std::string &dir, const std::string &url, int64_t start_ms, int64_t end_ms, int num,
                         int definition, Note *end)
{
    // Made before the prepare, so the request is in place when the session starts. The wait scans
    // from note 0, which suits a player's first request.
    request(dir, start_ms, end_ms, num, definition);
    return prepare(url) == 0 && wait_end(end);
}

int Player::loop(void *arg)
{
    ZuqPlayer *mp = static_cast<ZuqPlayer *>(arg);
    return static_cast<Player *>(zuqmp_get_weak_thiz(mp))->run(mp);
}

int Player::run(ZuqPlayer *mp)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loops_started_++;
    }
    PlayerMessage msg;
    while (zuqmp_get_msg(mp, &msg, 1) >= 0) {
        if (msg.what == FFP_MSG_FRAME_IMAGE_STATE) {
            // Copies the name, since the message's object is released below; has_name tells a null
            // object from an empty name.
            Note note{msg.param1, msg.param2, msg.obj != nullptr, msg.obj ? static_cast<const char *>(msg.obj) : ""};
            std::lock_guard<std::mutex> lock(mutex_);
            notes_.push_back(note);
            cv_.notify_all();
        } else if (msg.what == FFP_MSG_COMPLETED) {
            std::lock_guard<std::mutex> lock(mutex_);
            completions_++;
            cv_.notify_all();
        } else if (msg.what == FFP_MSG_ACCURATE_SEEK_COMPLETE) {
            std::lock_guard<std::mutex> lock(mutex_);
            accurate_seeks_.push_back(msg.param1);
            cv_.notify_all();
        }
        ffp_msg_release_obj(&msg);
    }
    // Dropped before the end is counted, so whoever sees the loop as ended knows its reference is
    // gone.
    zuqmp_dec_ref_p(&mp);
    std::lock_guard<std::mutex> lock(mutex_);
    loops_ended_++;
    cv_.notify_all();  // under the lock: the woken test may destroy this
    return 0;
}

std::vector<Note> Player::notes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
}

bool Player::wait_notes(const std::function<bool(const std::vector<Note> &)> &pred)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // pred runs with the mutex held, so it must not call notes() or another wait.
    return cv_.wait_for(lock, kWait, [&] { return pred(notes_); });
}

bool Player::wait_end(Note *end, size_t from)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto found = [&] {
        // Notes with param2 0 are passed over: 0, 0, 1 ends at the third. After six refusals, from
        // = 6 skips their negative notes.
        for (size_t i = from; i < notes_.size(); i++) {
            if (notes_[i].param2 == 1 || notes_[i].param2 < 0) {
                *end = notes_[i];
                return true;
            }
        }
        return false;
    };
    return cv_.wait_for(lock, kWait, found);
}

bool Player::wait_completed()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is never reset, so a completion from an earlier session also satisfies this.
    return cv_.wait_for(lock, kWait, [this] { return completions_ > 0; });
}

bool Player::wait_accurate_seek(int *pos_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The position is read but not removed, so a second call returns the same first one.
    if (!cv_.wait_for(lock, kWait, [this] { return !accurate_seeks_.empty(); }))
        return false;
    *pos_ms = accurate_seeks_.front();
    return true;
}

bool Player::wait_loop_ended()
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [this] { return loops_started_ > 0 && loops_ended_ == loops_started_; });
}

Png read_png(const std::string &path)
{
    Png png;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return png;
    // Filled in even when decoding fails later; the mask drops the file type bits, leaving 0600 of
    // 0100600.
    png.mode = st.st_mode & 0777;
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext *dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // The whole file goes in as one packet; av_new_packet adds the padding that decoders require
    // after the data.
    if (dec && pkt && frame && !bytes.empty() && avcodec_open2(dec, codec, nullptr) == 0 &&
        av_new_packet(pkt, static_cast<int>(bytes.size())) == 0) {
        std::copy(bytes.begin(), bytes.end(), pkt->data);
        if (avcodec_send_packet(dec, pkt) == 0 && avcodec_receive_frame(dec, frame) == 0) {
            png.ok = true;
            png.width = frame->width;
            png.height = frame->height;
            png.format = frame->format;
            if (frame->format == AV_PIX_FMT_RGB24) {
                for (int y = 0; y < frame->height; y++) {
                    // Rows may be padded, so each is found by linesize and only width * 3 bytes
                    // are kept: 480 for a width of 160.
                    const uint8_t *row = frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0];
                    png.rgb.insert(png.rgb.end(), row, row + frame->width * 3);
                }
            }
        }
    }
    // These accept null, so every partial failure above can end here.
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    return png;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified; the sort is by text, so "1200.png" comes before "400.png".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace snaptest
