// Video output and overlay dispatchers, overlay codes and the dummy output.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sdl_fourcc.h"
#include "platform/sdl_timer.h"
#include "platform/sdl_vout.h"
#include "platform/sdl_vout_dummy.h"

namespace {

// A row pairs the constant under test with its text and a literal number, so the constant is
// checked against the literal and the literal against the text.
struct FourccCase {
    const char *text;
    uint32_t code;
    uint32_t value;
};

// The value built byte by byte from the text, first character lowest: the
// same on every host, so a byte-order slip in the constants shows here.
uint32_t from_text(const char *text)
{
    uint32_t v = 0;
    // Byte i lands at bit 8 * i. For "I420", 0x49 stays lowest, 0x34 moves up 8 bits, 0x32 16 and
    // 0x30 24, giving 0x30323449. The cast through uint8_t keeps a negative char from filling the
    // higher bytes with ones.
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)(uint8_t)text[i] << (8 * i);
    return v;
}

TEST(Fourcc, CodesAreTheirTextsFirstCharacterLowest)
{
    const FourccCase cases[] = {
        {"I420", SDL_FCC_I420, 0x30323449}, {"YV12", SDL_FCC_YV12, 0x32315659},
        {"RV16", SDL_FCC_RV16, 0x36315652}, {"RV24", SDL_FCC_RV24, 0x34325652},
        {"RV32", SDL_FCC_RV32, 0x32335652}, {"I4AL", SDL_FCC_I4AL, 0x4c413449},
        {"_ES2", SDL_FCC__GLES2, 0x3253455f}, {"_AMC", SDL_FCC__AMC, 0x434d415f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(from_text(c.text), c.value);
        EXPECT_EQ(c.code, c.value);
        // The first character sits in the lowest byte.
        EXPECT_EQ((char)(c.code & 0xFF), c.text[0]);
        EXPECT_EQ((char)(c.code >> 24), c.text[3]);
    }
}

// What the recording slots saw.
struct SlotCall {
    // One record is one call. Integers and pointers are kept apart, each in argument order, and
    // the pointers serve for comparing addresses only.
    std::string slot;
    std::vector<int> ints;
    std::vector<const void *> ptrs;
};
// The recording lambdas capture nothing, so they report through this global. Objects empties it at
// the start of every case.
std::vector<SlotCall> g_calls;

// Results of the recording slots, distinct from every default.
SDL_VoutOverlay g_made_overlay{};
// The four results also differ from each other, so a dispatcher that reached the wrong slot would
// show in its return value as well as in the log.
constexpr int kDisplayResult = 5;
constexpr int kLockResult = 3;
constexpr int kUnlockResult = 4;
constexpr int kFillResult = 6;
// Copied inside the create slot, because reading the output after the call could not tell whether
// the format was there in time.
uint32_t g_format_seen_at_create = 0;

void fill_vout_slots(SDL_Vout *v)
{
    v->create_overlay = [](int w, int h, int fmt, SDL_Vout *vout) {
        g_calls.push_back({"create_overlay", {w, h, fmt}, {vout}});
        g_format_seen_at_create = vout->overlay_format;
        // The overlay handed out is a static object, so no test may release it.
        return &g_made_overlay;
    };
    v->display_overlay = [](SDL_Vout *vout, SDL_VoutOverlay *o) {
        g_calls.push_back({"display_overlay", {}, {vout, o}});
        return kDisplayResult;
    };
}

void fill_overlay_slots(SDL_VoutOverlay *o)
{
    o->lock = [](SDL_VoutOverlay *ov) {
        g_calls.push_back({"lock", {}, {ov}});
        return kLockResult;
    };
    o->unlock = [](SDL_VoutOverlay *ov) {
        g_calls.push_back({"unlock", {}, {ov}});
        return kUnlockResult;
    };
    o->fill_frame = [](SDL_VoutOverlay *ov, AVFrame *frame) {
        g_calls.push_back({"fill_frame", {}, {ov, frame}});
        return kFillResult;
    };
    o->unref = [](SDL_VoutOverlay *ov) { g_calls.push_back({"unref", {}, {ov}}); };
}

// An output and an overlay with every slot recording (free slots aside:
// AllocAndFree covers them).
struct Objects {
    // Both objects exist before the constructor body runs, which then empties the log and fills
    // the slots. A case thus starts with no calls left over from the one before.
    SDL_Vout *vout = SDL_VoutAlloc(0);
    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(0);
    Objects()
    {
        g_calls.clear();
        fill_vout_slots(vout);
        fill_overlay_slots(overlay);
    }
    // Runs too when an ASSERT leaves the test early, so a failing case does not leak. The free
    // slots are still empty here, so nothing is added to the log.
    ~Objects()
    {
        SDL_VoutFreeYUVOverlay(overlay);
        SDL_VoutFreeP(&vout);
    }
};

// A stand-in frame pointer; the dispatchers only pass it on.
AVFrame *const kFrame = reinterpret_cast<AVFrame *>(&g_made_overlay.w);

// One row describes one dispatcher for three tests: called on NULL, with its slot emptied, and
// with its slot in place. Results are widened to intptr_t so that pointers and ints fit the same
// table.
struct DispatchCase {
    const char *dispatcher;
    const char *slot;  // nullptr: no slot may be called
    // With null_object true, NULL replaces the object whose slot would be called; the other
    // arguments stay as they are.
    std::function<intptr_t(Objects &, bool null_object)> call;
    std::function<void(Objects &)> clear_slot;
    intptr_t default_result;  // NULL object or empty slot
    intptr_t slot_result;
    std::vector<int> ints;
    // Pointer arguments the slot must see, given the objects.
    std::function<std::vector<const void *>(Objects &)> ptrs;
};

std::vector<DispatchCase> dispatch_cases()
{
    using P = std::vector<const void *>;
    // The create row's default of 0 is a NULL overlay. The row with a NULL overlay expects -1 even
    // when the output's slot is filled. Unref returns nothing, so its wrapper gives 0 in every
    // case and only the log tells whether the slot ran.
    return {
        {"SDL_Vout_CreateOverlay", "create_overlay",
         [](Objects &o, bool null) { return (intptr_t)SDL_Vout_CreateOverlay(320, 240, 23, null ? nullptr : o.vout); },
         [](Objects &o) { o.vout->create_overlay = nullptr; }, 0, (intptr_t)&g_made_overlay, {320, 240, 23},
         [](Objects &o) { return P{o.vout}; }},
        {"SDL_VoutDisplayYUVOverlay", "display_overlay",
         [](Objects &o, bool null) { return (intptr_t)SDL_VoutDisplayYUVOverlay(null ? nullptr : o.vout, o.overlay); },
         [](Objects &o) { o.vout->display_overlay = nullptr; }, -1, kDisplayResult, {},
         [](Objects &o) { return P{o.vout, o.overlay}; }},
        {"SDL_VoutDisplayYUVOverlay(overlay NULL)", nullptr,
         [](Objects &o, bool null) { return (intptr_t)SDL_VoutDisplayYUVOverlay(null ? nullptr : o.vout, nullptr); },
         [](Objects &o) { o.vout->display_overlay = nullptr; }, -1, -1, {}, [](Objects &) { return P{}; }},
        {"SDL_VoutLockYUVOverlay", "lock",
         [](Objects &o, bool null) { return (intptr_t)SDL_VoutLockYUVOverlay(null ? nullptr : o.overlay); },
         [](Objects &o) { o.overlay->lock = nullptr; }, -1, kLockResult, {},
         [](Objects &o) { return P{o.overlay}; }},
        {"SDL_VoutUnlockYUVOverlay", "unlock",
         [](Objects &o, bool null) { return (intptr_t)SDL_VoutUnlockYUVOverlay(null ? nullptr : o.overlay); },
         [](Objects &o) { o.overlay->unlock = nullptr; }, -1, kUnlockResult, {},
         [](Objects &o) { return P{o.overlay}; }},
        {"SDL_VoutFillFrameYUVOverlay", "fill_frame",
         [](Objects &o, bool null) { return (intptr_t)SDL_VoutFillFrameYUVOverlay(null ? nullptr : o.overlay, kFrame); },
         [](Objects &o) { o.overlay->fill_frame = nullptr; }, -1, kFillResult, {},
         [](Objects &o) { return P{o.overlay, kFrame}; }},
        {"SDL_VoutUnrefYUVOverlay", "unref",
         [](Objects &o, bool null) { SDL_VoutUnrefYUVOverlay(null ? nullptr : o.overlay); return (intptr_t)0; },
         [](Objects &o) { o.overlay->unref = nullptr; }, 0, 0, {},
         [](Objects &o) { return P{o.overlay}; }},
    };
}

TEST(VoutDispatch, NullObjectGivesTheDefault)
{
    for (const auto &c : dispatch_cases()) {
        SCOPED_TRACE(c.dispatcher);
        Objects o;
        EXPECT_EQ(c.call(o, true), c.default_result);
        EXPECT_TRUE(g_calls.empty());
    }
}

TEST(VoutDispatch, EmptySlotGivesTheDefaultAndCallsNoOtherSlot)
{
    for (const auto &c : dispatch_cases()) {
        SCOPED_TRACE(c.dispatcher);
        Objects o;
        // Must follow the construction of Objects, which fills every slot the table uses.
        c.clear_slot(o);
        EXPECT_EQ(c.call(o, false), c.default_result);
        // The message is built only when the check fails, and then the log holds at least one
        // record, so index 0 is valid.
        EXPECT_TRUE(g_calls.empty()) << "called " << g_calls[0].slot;
    }
}

TEST(VoutDispatch, SlotIsCalledOnceWithTheExactArguments)
{
    for (const auto &c : dispatch_cases()) {
        SCOPED_TRACE(c.dispatcher);
        Objects o;
        EXPECT_EQ(c.call(o, false), c.slot ? c.slot_result : c.default_result);
        if (!c.slot) {
            EXPECT_TRUE(g_calls.empty());
            continue;
        }
        // This has to be an ASSERT, since the lines below index the first record.
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].slot, c.slot);
        EXPECT_EQ(g_calls[0].ints, c.ints);
        // The expected pointers are worked out here, as each case allocates objects of its own.
        EXPECT_EQ(g_calls[0].ptrs, c.ptrs(o));
    }
}

TEST(VoutDispatch, StoredOverlayFormatIsSeenByTheNextCreate)
{
    EXPECT_EQ(SDL_VoutSetOverlayFormat(nullptr, SDL_FCC_RV32), -1);
    Objects o;
    EXPECT_EQ(o.vout->overlay_format, 0u);
    for (uint32_t code : {SDL_FCC_RV32, SDL_FCC__GLES2, SDL_FCC_I420}) {
        EXPECT_EQ(SDL_VoutSetOverlayFormat(o.vout, code), 0);
        EXPECT_EQ(o.vout->overlay_format, code);
        // Reset before each create, so a value left by the previous code cannot pass for this one.
        g_format_seen_at_create = 0;
        // The format argument is 0 on purpose: the stored code reaches the slot through the
        // output, not through the arguments.
        EXPECT_EQ(SDL_Vout_CreateOverlay(16, 16, 0, o.vout), &g_made_overlay);
        EXPECT_EQ(g_format_seen_at_create, code);
    }
}

int g_free_calls = 0;

TEST(VoutFree, SlotOrPlainReleaseAndTheVariableCleared)
{
    // A NULL object, a NULL address and the address of a NULL variable must all be accepted
    // without effect.
    SDL_VoutFree(nullptr);
    SDL_VoutFreeP(nullptr);
    SDL_Vout *none = nullptr;
    SDL_VoutFreeP(&none);
    EXPECT_EQ(none, nullptr);
    SDL_VoutFreeYUVOverlay(nullptr);

    // Empty free slots: plain releases (ASan reports a leak otherwise).
    SDL_Vout *plain = SDL_VoutAlloc(32);
    ASSERT_NE(plain, nullptr);
    SDL_VoutFreeP(&plain);
    EXPECT_EQ(plain, nullptr);
    SDL_VoutFreeYUVOverlay(SDL_VoutOverlayAlloc(32));

    g_free_calls = 0;
    SDL_Vout *slotted = SDL_VoutAlloc(0);
    // A filled free slot takes over the whole release, so it has to free the output itself. The
    // count proves that the slot was used.
    slotted->free = [](SDL_Vout *v) {
        g_free_calls++;
        SDL_VoutFreeInternal(v);
    };
    SDL_VoutFreeP(&slotted);
    EXPECT_EQ(slotted, nullptr);
    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(0);
    overlay->free = [](SDL_VoutOverlay *ov) {
        g_free_calls++;
        // A single free is enough, because the plane arrays and the private state share the
        // overlay's block.
        free(ov);
    };
    SDL_VoutFreeYUVOverlay(overlay);
    EXPECT_EQ(g_free_calls, 2);
}

TEST(VoutOverlayAlloc, PlaneArraysAndPrivateStateInOneBlock)
{
    SDL_VoutOverlay *o = SDL_VoutOverlayAlloc(24);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(o->pitches, nullptr);
    ASSERT_NE(o->pixels, nullptr);
    ASSERT_NE(o->opaque, nullptr);
    // The private state may hold a type of any ordinary alignment, so its address must suit the
    // strictest one.
    EXPECT_EQ((uintptr_t)o->opaque % alignof(max_align_t), 0u);
    for (int i = 0; i < SDL_VOUT_OVERLAY_MAX_PLANES; i++) {
        EXPECT_EQ(o->pitches[i], 0);
        EXPECT_EQ(o->pixels[i], nullptr);
        // Every plane entry, and below all 24 private bytes, are written so that ASan reports a
        // block that is too small. The fields checked afterwards would show a write that ran into
        // the struct.
        o->pitches[i] = (uint16_t)(1000 + i);
        o->pixels[i] = reinterpret_cast<uint8_t *>(o);
    }
    memset(o->opaque, 0x5A, 24);
    EXPECT_EQ(o->w, 0);
    EXPECT_EQ(o->is_private, 0);
    EXPECT_EQ(o->kind, nullptr);
    SDL_VoutFreeYUVOverlay(o);

    SDL_VoutOverlay *bare = SDL_VoutOverlayAlloc(0);
    ASSERT_NE(bare, nullptr);
    // A private size of 0 gives a NULL opaque, while the plane arrays are still there.
    EXPECT_EQ(bare->opaque, nullptr);
    EXPECT_NE(bare->pitches, nullptr);
    SDL_VoutFreeYUVOverlay(bare);
}

TEST(VoutDummy, ShowsNothingAndAcceptsEveryDisplay)
{
    SDL_Vout *vout = SDL_VoutDummy_Create();
    ASSERT_NE(vout, nullptr);
    EXPECT_EQ(vout->kind, nullptr);
    EXPECT_EQ(vout->overlay_format, 0u);
    EXPECT_NE(vout->opaque, nullptr);
    EXPECT_NE(vout->mutex, nullptr);
    EXPECT_EQ(SDL_Vout_CreateOverlay(320, 240, 0, vout), nullptr);
    EXPECT_EQ(SDL_Vout_CreateOverlay(320, 240, 0, nullptr), nullptr);

    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(0);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, overlay), 0);
    // The -1 for a missing overlay holds for the dummy too, although it accepts any real overlay
    // with 0.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, nullptr), -1);
    SDL_VoutFreeYUVOverlay(overlay);

    // The output's mutex is free again after a display.
    EXPECT_EQ(SDL_LockMutex(vout->mutex), 0);
    EXPECT_EQ(SDL_UnlockMutex(vout->mutex), 0);

    SDL_VoutFreeP(&vout);
    EXPECT_EQ(vout, nullptr);
}

#if defined(__GLIBC__)
// Whether a thread waits for the mutex: glibc marks a held mutex contended
// (2) before a thread that wants it goes to sleep on it.
bool has_waiter(SDL_Mutex *mutex)
{
    // The word is 0 when free and 1 when held with nobody waiting. The load is atomic because the
    // display thread may change it meanwhile.
    return __atomic_load_n(&mutex->id.__data.__lock, __ATOMIC_ACQUIRE) == 2;
}
#endif

// A display serialises with the output's other users: while another thread
// holds the output's mutex, the display waits for it.
TEST(VoutDummy, ADisplayWaitsForTheOutputsMutex)
{
#if !defined(__GLIBC__)
    GTEST_SKIP() << "tells a waiting thread by glibc's mutex word";
#else
    SDL_Vout *vout = SDL_VoutDummy_Create();
    ASSERT_NE(vout, nullptr);
    SDL_VoutOverlay *overlay = SDL_VoutOverlayAlloc(0);
    ASSERT_NE(overlay, nullptr);
    // Taken before the thread starts, so the display cannot slip through first.
    ASSERT_EQ(SDL_LockMutex(vout->mutex), 0);
    std::atomic<bool> returned{false};
    // Neither 0 nor -1, so a result never written is noticed. It is a plain int because it is read
    // only after the join.
    int result = -2;
    std::thread display([&] {
        result = SDL_VoutDisplayYUVOverlay(vout, overlay);
        returned = true;
    });
    // Until the display waits for the mutex, or has returned without it.
    const uint64_t start = SDL_GetTickHR();
    // The time limit keeps the test from hanging if neither event comes.
    while (!returned && !has_waiter(vout->mutex) && SDL_GetTickHR() - start < 10000)
        SDL_Delay(1);
    // An EXPECT, because leaving here would destroy a thread not yet joined, which ends the
    // process.
    EXPECT_FALSE(returned) << "the display did not wait for the output's mutex";
    EXPECT_TRUE(has_waiter(vout->mutex));
    // Must come before the join, or the display would wait for the mutex and this thread for the
    // display.
    SDL_UnlockMutex(vout->mutex);
    display.join();
    EXPECT_EQ(result, 0);
    SDL_VoutFreeYUVOverlay(overlay);
    SDL_VoutFreeP(&vout);
#endif
}

}  // namespace
