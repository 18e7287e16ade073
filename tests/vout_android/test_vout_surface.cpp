// The native-window output bound through Java Surfaces (the stand-in
// android.view.Surface holds a stand-in window's handle) in a real JVM.

#include <gtest/gtest.h>
#include <standin_native_window.h>

#include <stdint.h>

#include "jvm_harness.h"
#include "vout_support.h"

namespace {

using kxvout::VoutPtr;
using kxvout::WindowPtr;

// Wraps native window pointers in Java Surface objects, hands these to the output and follows each
// window's reference count. The Surface carries the pointer as a Java long and adds no reference,
// so a bound window has two, the test's and the output's. Rebinding, clearing and freeing the
// output must each bring the count back to one. The local references made here belong to the
// caller's LocalFrame, which has to be open first.
jobject new_surface(JNIEnv *env, ANativeWindow *window)
{
    jclass clazz = kxjvm::find_class(env, "android/view/Surface");
    jmethodID init = env->GetMethodID(clazz, "<init>", "(J)V");
    jobject surface = env->NewObject(clazz, init, (jlong)(intptr_t)window);
    env->DeleteLocalRef(clazz);
    return surface;
}

TEST(VoutSurface, BindsTheSurfacesWindow)
{
    JNIEnv *env = kxjvm::main_env();
    kxjvm::LocalFrame frame(env);
    // This counter belongs to no single window and may already be above zero, so the end of the
    // test compares against this start.
    const int64_t null_calls = standin_native_window_null_reference_calls();
    VoutPtr vout(SDL_VoutAndroid_CreateForAndroidSurface());
    ASSERT_TRUE(vout);
    WindowPtr first(standin_native_window_create(16, 16, WINDOW_FORMAT_RGBX_8888));
    WindowPtr second(standin_native_window_create(16, 16, WINDOW_FORMAT_RGBX_8888));
    jobject first_surface = new_surface(env, first.get());
    jobject second_surface = new_surface(env, second.get());
    jobject empty_surface = new_surface(env, nullptr);

    // The output keeps one reference of its own, not the Surface's.
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), first_surface);
    EXPECT_EQ(standin_native_window_refs(first.get()), 2);
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), first_surface);
    // Looking up the window again must not leave an extra reference behind when it turns out to be
    // the one already bound.
    EXPECT_EQ(standin_native_window_refs(first.get()), 2);
    EXPECT_EQ(kxvout::state(vout.get())->native_window, first.get());

    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), second_surface);
    EXPECT_EQ(standin_native_window_refs(first.get()), 1);
    EXPECT_EQ(standin_native_window_refs(second.get()), 2);

    // A Surface without a window, or whose window cannot be had, clears it.
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), empty_surface);
    EXPECT_EQ(kxvout::state(vout.get())->native_window, nullptr);
    EXPECT_EQ(standin_native_window_refs(second.get()), 1);
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), first_surface);
    // The switch stays on for this window, which is why the steps after it use the second one.
    standin_native_window_fail(first.get(), STANDIN_WINDOW_FROM_SURFACE, -1);
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), first_surface);
    // The window was bound just before, so a failed lookup unbinds it instead of keeping the old
    // binding.
    EXPECT_EQ(kxvout::state(vout.get())->native_window, nullptr);
    EXPECT_EQ(standin_native_window_refs(first.get()), 1);

    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), second_surface);
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), nullptr);
    EXPECT_EQ(standin_native_window_refs(second.get()), 1);
    SDL_VoutAndroid_SetAndroidSurface(env, vout.get(), second_surface);
    // Freed while second is still bound, so the output itself has to give the reference back.
    vout.reset();
    EXPECT_EQ(standin_native_window_refs(second.get()), 1);
    EXPECT_FALSE(kxjvm::take_exception(env));
    EXPECT_EQ(standin_native_window_null_reference_calls(), null_calls);
}

}  // namespace
