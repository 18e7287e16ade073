// The OpenSL ES stand-in: an engine, output mixes and buffer-queue audio
// players whose device threads "play" queued PCM into a capture, paced by
// the real time of the format or by credits a test grants.
//
// One mutex guards every object and control of the stand-in; callbacks run
// without it. A player's device thread is started by Realize and joined by
// Destroy, so no callback runs once Destroy has returned.
#include <SLES/OpenSLES.h>
#include <SLES/OpenSLES_Android.h>
#include <standin_opensles.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Interface ids are matched by the address of these records; the strings are not compared.
const SLInterfaceID_ kEngineId = {"ENGINE"};
const SLInterfaceID_ kPlayId = {"PLAY"};
const SLInterfaceID_ kVolumeId = {"VOLUME"};
const SLInterfaceID_ kBufferQueueId = {"ANDROIDSIMPLEBUFFERQUEUE"};

// Rates the platform takes, in milli-hertz.
constexpr SLuint32 kMinRateMilliHz = 8000 * 1000;
constexpr SLuint32 kMaxRateMilliHz = 48000 * 1000;

struct Player;

// The stand-in's whole state, under g.mutex.
struct State {
    std::mutex mutex;
    // Device threads and test waiters share this one variable for different conditions, so changes
    // use notify_all and each waiter checks its own condition again after waking.
    std::condition_variable cv;  // any change a device thread or a waiter watches
    bool stepped = false;
    int credits = 0;
    std::map<std::string, SLresult> failing;
    uint64_t counters[STANDIN_SLES_COUNTERS] = {};
    std::vector<uint8_t> capture;
    std::string log;
    int live = 0;
    // Does not own the players: object_destroy removes the entry before it deletes the object.
    std::vector<Player *> players;  // live players, oldest first
};
State g;

// A failure chosen for this call, with the lock held.
SLresult injected_l(const char *call)
{
    // Success is 0, so callers can test the result directly and return it when it is non-zero.
    auto it = g.failing.find(call);
    return it == g.failing.end() ? SL_RESULT_SUCCESS : it->second;
}

void log_l(const std::string &entry)
{
    g.log += entry;
    g.log += '\n';
}

void count_l(StandinSlesCounter counter)
{
    g.counters[counter]++;
    g.cv.notify_all();
}

// Each interface record starts with its table so that the interface value
// (the record's address) is a pointer to a pointer to the table.
template <typename Table, typename Owner>
struct Itf {
    const Table *table;
    Owner *owner;
};

// Turns an interface value back into its object. The value is the address of the record's table
// field, which is also the record's address because table comes first. The cast is unchecked, so
// Table and Owner must be those the record was declared with. A NULL interface gives NULL, which
// callers turn into a parameter error.
template <typename Table, typename Owner, typename Self>
Owner *owner_of(Self self)
{
    return self ? reinterpret_cast<const Itf<Table, Owner> *>(self)->owner : nullptr;
}

enum class Kind { Engine, OutputMix, AudioPlayer };

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Engine: return "Engine";
    case Kind::OutputMix: return "OutputMix";
    default: return "AudioPlayer";
    }
}

std::string call_name(Kind kind, const char *call)
{
    return std::string(kind_name(kind)) + "." + call;
}

struct Object {
    explicit Object(Kind k) : kind(k) {}
    // object_destroy deletes through an Object pointer, so the destructor must be virtual for a
    // Player's queue and thread members to be destroyed too.
    virtual ~Object() = default;
    // The table stays NULL until the creating function fills it in, which it must do before it
    // hands the object out. The owner pointer refers to this very object, so an Object must not be
    // copied or moved.
    Itf<SLObjectItf_, Object> object_itf{nullptr, this};
    const Kind kind;
    bool realized = false;  // guarded by g.mutex
    SLObjectItf self() { return &object_itf.table; }
};

Object *object_of(SLObjectItf self) { return owner_of<SLObjectItf_, Object>(self); }

struct Engine : Object {
    Engine() : Object(Kind::Engine) {}
    Itf<SLEngineItf_, Engine> engine_itf{nullptr, this};
};

struct OutputMix : Object {
    OutputMix() : Object(Kind::OutputMix) {}
};

struct Player : Object {
    Player() : Object(Kind::AudioPlayer) {}
    Itf<SLPlayItf_, Player> play_itf{nullptr, this};
    Itf<SLVolumeItf_, Player> volume_itf{nullptr, this};
    Itf<SLAndroidSimpleBufferQueueItf_, Player> queue_itf{nullptr, this};

    // Immutable after creation.
    SLuint32 capacity = 0;       // buffers the queue holds
    SLuint32 bytes_per_second = 0;

    // Guarded by g.mutex.
    SLuint32 play_state = SL_PLAYSTATE_STOPPED;
    std::deque<std::pair<const uint8_t *, SLuint32>> queue;
    uint64_t played = 0;
    slAndroidSimpleBufferQueueCallback callback = nullptr;
    void *context = nullptr;
    bool quit = false;
    Clock::time_point next_due{};  // real time: when the front buffer has played

    // Holds no thread until Realize succeeds, so destroying a player that was never realized has
    // nothing to join.
    std::thread device;
};

// Takes queued buffers while playing, one per credit or at real time.
void device_loop(Player *p)
{
    std::unique_lock<std::mutex> lock(g.mutex);
    // Tells whether next_due belongs to an unbroken run of playing. Once the thread has seen a
    // pause or an empty queue, it is false and the next front buffer is timed afresh for its full
    // length, so idle time is not made up by playing faster.
    bool was_playing = false;
    while (!p->quit) {
        const bool playing = p->play_state == SL_PLAYSTATE_PLAYING && !p->queue.empty();
        // Sleeps until something changes: an enqueued buffer, a new play state, a granted credit,
        // a clock switch or quit. The loop then judges everything again, so an unrelated wake-up
        // does no harm.
        if (!playing || (g.stepped && g.credits == 0)) {
            was_playing = false;
            g.cv.wait(lock);
            continue;
        }
        if (!g.stepped) {
            const SLuint32 size = p->queue.front().second;
            // Playing time from the byte count: 1920 bytes at 192000 bytes per second (48 kHz,
            // stereo, 16-bit) last 10000 microseconds. The product is widened first because 32
            // bits would overflow for buffers above 4294 bytes.
            const auto length = std::chrono::microseconds(uint64_t(size) * 1000000 / p->bytes_per_second);
            if (!was_playing)
                p->next_due = Clock::now() + length;
            was_playing = true;
            if (Clock::now() < p->next_due) {
                g.cv.wait_until(lock, p->next_due);
                continue;  // the queue or the state may have changed meanwhile
            }
            p->next_due += length;
        } else {
            // Wakes standin_sles_step, which waits for the credits to reach 0. The lock is held on
            // through the capture, so step returns with the bytes captured, but the callback may
            // still be running. A test that needs the callback's effects must wait for
            // STANDIN_SLES_CALLBACKS.
            g.credits--;
            g.cv.notify_all();
        }
        // Copies the pair, so data and size outlive the pop. Popping before the callback leaves
        // room in a full queue for the callback to enqueue the next buffer.
        const auto [data, size] = p->queue.front();
        p->queue.pop_front();
        // The caller's memory is read here and not at Enqueue, so it must stay valid and unchanged
        // until its buffer is played.
        g.capture.insert(g.capture.end(), data, data + size);
        p->played++;
        count_l(STANDIN_SLES_PLAYED);
        const slAndroidSimpleBufferQueueCallback callback = p->callback;
        void *context = p->context;
        if (callback) {
            // The callback may call Enqueue or other player functions, which take the same
            // non-recursive mutex; keeping it locked here would deadlock. The callback and its
            // context were copied under the lock so that they belong together.
            lock.unlock();
            callback(reinterpret_cast<SLAndroidSimpleBufferQueueItf>(&p->queue_itf.table), context);
            lock.lock();
        }
        // Counted for every buffer taken, also when no callback is registered.
        count_l(STANDIN_SLES_CALLBACKS);
    }
}

/* Object interface. */

SLresult object_realize(SLObjectItf self, SLboolean)
{
    Object *o = object_of(self);
    if (!o)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    // An injected failure comes before any change of state, so the object stays unrealized and
    // Realize can be tried again once the failure is lifted.
    if (SLresult r = injected_l(call_name(o->kind, "Realize").c_str()))
        return r;
    if (o->realized)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    if (o->kind == Kind::AudioPlayer) {
        Player *p = static_cast<Player *>(o);
        try {
            // The new thread first waits for g.mutex, which this function holds, so it sees the
            // player only after realized is set. Realize finishes before it returns, whatever the
            // async argument says.
            p->device = std::thread(device_loop, p);
        } catch (...) {
            return SL_RESULT_RESOURCE_ERROR;
        }
    }
    o->realized = true;
    return SL_RESULT_SUCCESS;
}

SLresult object_get_interface(SLObjectItf self, const SLInterfaceID iid, void *out)
{
    Object *o = object_of(self);
    if (!o || !out)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l(call_name(o->kind, "GetInterface").c_str()))
        return r;
    if (!o->realized)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    // Stays NULL when the id does not belong to this kind of object, such as the play id on an
    // engine; that ends as an unsupported feature. The kind is checked before each static_cast
    // because the cast itself checks nothing.
    const void *itf = nullptr;
    if (o->kind == Kind::Engine && iid == &kEngineId)
        itf = &static_cast<Engine *>(o)->engine_itf.table;
    if (o->kind == Kind::AudioPlayer) {
        Player *p = static_cast<Player *>(o);
        if (iid == &kPlayId)
            itf = &p->play_itf.table;
        else if (iid == &kVolumeId)
            itf = &p->volume_itf.table;
        else if (iid == &kBufferQueueId)
            itf = &p->queue_itf.table;
    }
    if (!itf)
        return SL_RESULT_FEATURE_UNSUPPORTED;
    *static_cast<const void **>(out) = itf;
    return SL_RESULT_SUCCESS;
}

void object_destroy(SLObjectItf self)
{
    Object *o = object_of(self);
    if (!o)
        return;
    // The thread is moved out under the lock and joined after it is released, because the device
    // loop needs the mutex to see quit and leave. Joining with the lock held would hang. A player
    // must not be destroyed from its own callback, where the thread would be joining itself.
    std::thread device;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (o->kind == Kind::AudioPlayer) {
            Player *p = static_cast<Player *>(o);
            p->quit = true;
            device = std::move(p->device);
            g.players.erase(std::remove(g.players.begin(), g.players.end(), p), g.players.end());
        }
        g.live--;
        g.cv.notify_all();
    }
    if (device.joinable())
        device.join();
    delete o;
}

const SLObjectItf_ kObjectTable = {object_realize, object_get_interface, object_destroy};

// Interface ids the object kind has; every required one must be among them.
bool interfaces_known(SLuint32 n, const SLInterfaceID *ids, const SLboolean *required,
                      std::initializer_list<SLInterfaceID> known)
{
    // An empty list passes. A NULL id fails even if optional, while an unknown id fails only when
    // marked required; without a required array, unknown ids are let through.
    for (SLuint32 i = 0; i < n; i++) {
        if (!ids || !ids[i])
            return false;
        const bool is_known = std::find(known.begin(), known.end(), ids[i]) != known.end();
        if (!is_known && required && required[i])
            return false;
    }
    return true;
}

/* Engine interface. */

SLresult engine_create_output_mix(SLEngineItf self, SLObjectItf *out, SLuint32 n, const SLInterfaceID *ids,
                                  const SLboolean *required)
{
    Engine *e = owner_of<SLEngineItf_, Engine>(self);
    if (!e || !out)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("Engine.CreateOutputMix"))
        return r;
    // The mix has no interface beyond the object's: a required volume is
    // refused, an optional one is left out.
    if (!interfaces_known(n, ids, required, {}))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    OutputMix *mix = new (std::nothrow) OutputMix;
    if (!mix)
        return SL_RESULT_MEMORY_FAILURE;
    mix->object_itf.table = &kObjectTable;
    g.live++;
    *out = mix->self();
    return SL_RESULT_SUCCESS;
}

// The PCM formats the player takes: 8- or 16-bit little-endian, one or two
// channels with a mask that names them, 8 to 48 kHz.
bool pcm_usable(const SLDataFormat_PCM *f)
{
    if (!f || f->formatType != SL_DATAFORMAT_PCM)
        return false;
    if (f->bitsPerSample != SL_PCMSAMPLEFORMAT_FIXED_16 && f->bitsPerSample != SL_PCMSAMPLEFORMAT_FIXED_8)
        return false;
    if (f->containerSize != f->bitsPerSample || f->endianness != SL_BYTEORDER_LITTLEENDIAN)
        return false;
    // Rates are in milli-hertz: 44.1 kHz arrives as 44100000, and a plain 44100 is refused.
    if (f->samplesPerSec < kMinRateMilliHz || f->samplesPerSec > kMaxRateMilliHz)
        return false;
    if (f->numChannels == 1)
        return f->channelMask == SL_SPEAKER_FRONT_CENTER;
    if (f->numChannels == 2)
        return f->channelMask == (SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT);
    return false;
}

// Declared ahead because the tables below need these functions and the player's creation needs the
// tables.
SLresult play_set_state(SLPlayItf self, SLuint32 state);
SLresult volume_set_level(SLVolumeItf self, SLmillibel level);
SLresult queue_enqueue(SLAndroidSimpleBufferQueueItf self, const void *buffer, SLuint32 size);
SLresult queue_clear(SLAndroidSimpleBufferQueueItf self);
SLresult queue_get_state(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState *state);
SLresult queue_register_callback(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                                 void *context);

const SLPlayItf_ kPlayTable = {play_set_state};
const SLVolumeItf_ kVolumeTable = {volume_set_level};
const SLAndroidSimpleBufferQueueItf_ kQueueTable = {queue_enqueue, queue_clear, queue_get_state,
                                                    queue_register_callback};

SLresult engine_create_audio_player(SLEngineItf self, SLObjectItf *out, SLDataSource *source, SLDataSink *sink,
                                    SLuint32 n, const SLInterfaceID *ids, const SLboolean *required)
{
    Engine *e = owner_of<SLEngineItf_, Engine>(self);
    if (!e || !out || !source || !sink || !source->pLocator || !sink->pLocator)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("Engine.CreateAudioPlayer"))
        return r;
    const auto *queue_locator = static_cast<const SLDataLocator_AndroidSimpleBufferQueue *>(source->pLocator);
    const auto *format = static_cast<const SLDataFormat_PCM *>(source->pFormat);
    const auto *mix_locator = static_cast<const SLDataLocator_OutputMix *>(sink->pLocator);
    // Both locator types start with locatorType, so that field is read first; numBuffers is read
    // only once the type has matched.
    if (queue_locator->locatorType != SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE || queue_locator->numBuffers == 0)
        return SL_RESULT_PARAMETER_INVALID;
    if (!pcm_usable(format))
        return SL_RESULT_PARAMETER_INVALID;
    Object *mix = object_of(mix_locator->outputMix);
    // The mix must already be realized. It is only checked here: the player keeps no pointer to
    // it.
    if (mix_locator->locatorType != SL_DATALOCATOR_OUTPUTMIX || !mix || mix->kind != Kind::OutputMix ||
        !mix->realized)
        return SL_RESULT_PARAMETER_INVALID;
    // The requested ids are not stored, so a realized player gives out all three interfaces
    // whether or not they were asked for.
    if (!interfaces_known(n, ids, required, {&kPlayId, &kVolumeId, &kBufferQueueId}))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    Player *p = new (std::nothrow) Player;
    if (!p)
        return SL_RESULT_MEMORY_FAILURE;
    p->object_itf.table = &kObjectTable;
    p->play_itf.table = &kPlayTable;
    p->volume_itf.table = &kVolumeTable;
    p->queue_itf.table = &kQueueTable;
    p->capacity = queue_locator->numBuffers;
    // For 44.1 kHz stereo 16-bit this is 44100 * 2 * 2 = 176400. The formats pcm_usable accepts
    // give at least 8000, so the division in device_loop never meets a zero.
    p->bytes_per_second = format->samplesPerSec / 1000 * format->numChannels * (format->bitsPerSample / 8);
    g.live++;
    // Appending keeps the newest player at the back, where standin_sles_queue_count looks. The
    // player is listed even before it is realized.
    g.players.push_back(p);
    *out = p->self();
    return SL_RESULT_SUCCESS;
}

const SLEngineItf_ kEngineTable = {engine_create_audio_player, engine_create_output_mix};

/* Player interfaces. */

SLresult play_set_state(SLPlayItf self, SLuint32 state)
{
    Player *p = owner_of<SLPlayItf_, Player>(self);
    if (!p || state < SL_PLAYSTATE_STOPPED || state > SL_PLAYSTATE_PLAYING)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("Play.SetPlayState"))
        return r;
    log_l("SetPlayState " + std::to_string(state));
    // Stopping or pausing leaves the queue as it is; only Clear empties it without playing.
    p->play_state = state;
    g.cv.notify_all();
    return SL_RESULT_SUCCESS;
}

SLresult volume_set_level(SLVolumeItf self, SLmillibel level)
{
    Player *p = owner_of<SLVolumeItf_, Player>(self);
    // Nothing louder than the source: 0 mB is the maximum.
    if (!p || level > 0)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("Volume.SetVolumeLevel"))
        return r;
    // The level goes into the log and the counter only. It is not kept on the player, and captured
    // bytes are not scaled by it.
    log_l("SetVolumeLevel " + std::to_string(level));
    count_l(STANDIN_SLES_VOLUME_SETS);
    return SL_RESULT_SUCCESS;
}

SLresult queue_enqueue(SLAndroidSimpleBufferQueueItf self, const void *buffer, SLuint32 size)
{
    Player *p = owner_of<SLAndroidSimpleBufferQueueItf_, Player>(self);
    if (!p || !buffer || size == 0)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("BufferQueue.Enqueue"))
        return r;
    // The buffer now playing stays at the front until its time is up, so it takes a place too:
    // with numBuffers 2, a third Enqueue fails until one buffer has been taken.
    if (p->queue.size() >= p->capacity)
        return SL_RESULT_BUFFER_INSUFFICIENT;
    // Stores the pointer and size, not the bytes.
    p->queue.emplace_back(static_cast<const uint8_t *>(buffer), size);
    count_l(STANDIN_SLES_ENQUEUED);
    return SL_RESULT_SUCCESS;
}

SLresult queue_clear(SLAndroidSimpleBufferQueueItf self)
{
    Player *p = owner_of<SLAndroidSimpleBufferQueueItf_, Player>(self);
    if (!p)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("BufferQueue.Clear"))
        return r;
    // Dropped buffers, the one being timed included, are neither captured nor counted as played,
    // and no callback is made for them.
    p->queue.clear();
    log_l("Clear");
    count_l(STANDIN_SLES_CLEARS);
    return SL_RESULT_SUCCESS;
}

SLresult queue_get_state(SLAndroidSimpleBufferQueueItf self, SLAndroidSimpleBufferQueueState *state)
{
    Player *p = owner_of<SLAndroidSimpleBufferQueueItf_, Player>(self);
    if (!p || !state)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("BufferQueue.GetState"))
        return r;
    state->count = static_cast<SLuint32>(p->queue.size());
    // Clear and standin_sles_reset leave this count alone; it runs from the player's creation.
    state->index = static_cast<SLuint32>(p->played);
    return SL_RESULT_SUCCESS;
}

SLresult queue_register_callback(SLAndroidSimpleBufferQueueItf self, slAndroidSimpleBufferQueueCallback callback,
                                 void *context)
{
    Player *p = owner_of<SLAndroidSimpleBufferQueueItf_, Player>(self);
    if (!p)
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("BufferQueue.RegisterCallback"))
        return r;
    // The platform takes a callback only while the player is stopped.
    if (p->play_state != SL_PLAYSTATE_STOPPED)
        return SL_RESULT_PRECONDITIONS_VIOLATED;
    // Set together under the lock so that the device thread never pairs a new callback with an old
    // context. A NULL callback turns the calls off.
    p->callback = callback;
    p->context = context;
    return SL_RESULT_SUCCESS;
}

}  // namespace

extern "C" {

// Constants at namespace scope are internal in C++ by default; the extern declarations in the
// headers make these visible to other sources. They hold the addresses that GetInterface and the
// creation calls compare with.
const SLInterfaceID SL_IID_ENGINE = &kEngineId;
const SLInterfaceID SL_IID_PLAY = &kPlayId;
const SLInterfaceID SL_IID_VOLUME = &kVolumeId;
const SLInterfaceID SL_IID_ANDROIDSIMPLEBUFFERQUEUE = &kBufferQueueId;

SLresult slCreateEngine(SLObjectItf *pEngine, SLuint32 numOptions, const SLEngineOption *pEngineOptions,
                        SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                        const SLboolean *pInterfaceRequired)
{
    // Options must be present when counted, but their contents are not read.
    if (!pEngine || (numOptions && !pEngineOptions))
        return SL_RESULT_PARAMETER_INVALID;
    std::lock_guard<std::mutex> lock(g.mutex);
    if (SLresult r = injected_l("slCreateEngine"))
        return r;
    if (!interfaces_known(numInterfaces, pInterfaceIds, pInterfaceRequired, {&kEngineId}))
        return SL_RESULT_FEATURE_UNSUPPORTED;
    Engine *e = new (std::nothrow) Engine;
    if (!e)
        return SL_RESULT_MEMORY_FAILURE;
    e->object_itf.table = &kObjectTable;
    e->engine_itf.table = &kEngineTable;
    g.live++;
    *pEngine = e->self();
    return SL_RESULT_SUCCESS;
}

void standin_sles_reset(void)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.stepped = false;
    g.credits = 0;
    g.failing.clear();
    // The live count and the player list are kept, so objects left over from an earlier test still
    // show in standin_sles_live_objects.
    std::fill(std::begin(g.counters), std::end(g.counters), 0);
    g.capture.clear();
    g.log.clear();
    g.cv.notify_all();
}

void standin_sles_set_stepped_clock(int on)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    g.stepped = on != 0;
    // Switching in either direction discards credits not yet used.
    g.credits = 0;
    g.cv.notify_all();
}

int standin_sles_step(int buffers, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(g.mutex);
    // Credits are shared by all players: whichever device thread is ready takes one.
    g.credits += buffers;
    g.cv.notify_all();
    g.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return g.credits == 0; });
    // If 3 credits are granted and only 2 buffers are queued, 1 credit is left at the time-out and
    // the result is 2.
    const int used = buffers - g.credits;
    g.credits = 0;  // what was not used in time is withdrawn
    return used;
}

void standin_sles_fail(const char *call, SLresult result)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    if (result == SL_RESULT_SUCCESS)
        g.failing.erase(call);
    else
        g.failing[call] = result;
}

uint64_t standin_sles_counter(enum StandinSlesCounter counter)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    return counter < STANDIN_SLES_COUNTERS ? g.counters[counter] : 0;
}

int standin_sles_wait_counter(enum StandinSlesCounter counter, uint64_t at_least, int timeout_ms)
{
    if (counter >= STANDIN_SLES_COUNTERS)
        return 0;
    std::unique_lock<std::mutex> lock(g.mutex);
    // The condition is tested before waiting, so a count already reached gives 1 at once, even
    // with a time-out of 0.
    return g.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return g.counters[counter] >= at_least; })
               ? 1
               : 0;
}

int standin_sles_live_objects(void)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.live;
}

int standin_sles_queue_count(void)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    // An empty queue gives 0, which differs from the -1 for having no player.
    return g.players.empty() ? -1 : static_cast<int>(g.players.back()->queue.size());
}

size_t standin_sles_capture(size_t offset, void *out, size_t size)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    // With 1000 bytes captured, offset 900 and size 200 copy 100 bytes and still return 1000. An
    // offset at or past the end copies nothing, and a NULL out just asks for the total.
    if (out && offset < g.capture.size())
        memcpy(out, g.capture.data() + offset, std::min(size, g.capture.size() - offset));
    return g.capture.size();
}

size_t standin_sles_take_log(char *out, size_t size)
{
    std::lock_guard<std::mutex> lock(g.mutex);
    const size_t length = g.log.size();
    if (out && size > 0) {
        // One byte is kept for the terminator. A log of "Clear" and its newline has 6 bytes: size
        // 7 takes it all and empties the log, while size 6 copies 5 bytes and keeps the log for
        // another try with a larger buffer.
        const size_t n = std::min(length, size - 1);
        memcpy(out, g.log.data(), n);
        out[n] = '\0';
        if (n == length)
            g.log.clear();
    }
    return length;
}

}  // extern "C"
