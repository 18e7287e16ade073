// Binding every Java class from libkxsdl's load hook, one JVM per API level
// and class path (see CMakeLists.txt for which entry runs which suite).
#include "jvm_harness.h"

#include "platform-android/javabind/xnb.h"
#include "platform-android/jni_env.h"

#include <gtest/gtest.h>

using namespace kxjvm;

namespace {

const char *const kEveryClass[] = {
    "android.os.Build$VERSION", "java.nio.Buffer", "java.nio.ByteBuffer", "java.util.ArrayList",
    "android.media.AudioTrack", "android.media.MediaCodec$BufferInfo", "android.media.MediaCodec",
    "android.media.MediaFormat", "android.media.PlaybackParams", "android.os.Bundle",
    "varnu.zuq.media.tremaplayer.misc.IMediaDataSource", "varnu.zuq.media.tremaplayer.misc.IAndroidIO",
    "varnu.zuq.media.tremaplayer.ZuqMediaPlayer",
};

int loaded(const std::string &name)
{
    return count_log("XNB", "XNBLoader: OK: '" + name + "' loaded");
}

int skipped(const std::string &name, int level)
{
    return count_log("XNB", "XNBLoader: Ignore: '" + name + "' need API " + std::to_string(level));
}

}  // namespace

TEST(LoadAt15, SkipsTheCodecClassesAndSucceeds)
{
    ASSERT_EQ(JNI_OnLoad(vm(), nullptr), JNI_VERSION_1_4);
    // The warning names the device's level, not the one needed.
    EXPECT_EQ(skipped("android.media.MediaCodec", 15), 1);
    EXPECT_EQ(skipped("android.media.MediaFormat", 15), 1);
    EXPECT_EQ(skipped("android.media.PlaybackParams", 15), 1);
    EXPECT_EQ(loaded("android.media.MediaCodec$BufferInfo"), 0);
    EXPECT_EQ(loaded("android.media.MediaCodec"), 0);
    for (const char *name : {"android.media.AudioTrack", "android.os.Bundle", "varnu.zuq.media.tremaplayer.ZuqMediaPlayer"})
        EXPECT_EQ(loaded(name), 1) << name;
    EXPECT_EQ(SDL_Android_GetApiLevel(), 15);
    EXPECT_EQ(XNB_GetSystemAndroidApiLevel(main_env()), 15);
}

// Run with an AudioTrack that has no playback parameters first on the path.
TEST(LoadAt22, BindsTheTrackWithoutPlaybackParams)
{
    ASSERT_EQ(JNI_OnLoad(vm(), nullptr), JNI_VERSION_1_4);
    EXPECT_EQ(skipped("android.media.PlaybackParams", 22), 1);
    EXPECT_EQ(loaded("android.media.AudioTrack"), 1);
    EXPECT_EQ(loaded("android.media.MediaCodec"), 1);
    EXPECT_EQ(count_log("XNB", "failed"), 0);
}

TEST(LoadAt23, BindsEveryClassOnce)
{
    ASSERT_EQ(JNI_OnLoad(vm(), nullptr), JNI_VERSION_1_4);
    for (const char *name : kEveryClass)
        EXPECT_EQ(loaded(name), 1) << name;
    EXPECT_EQ(count_log("XNB", "XNBLoader: Ignore"), 0);
    EXPECT_EQ(count_log("XNB", "failed"), 0);
    EXPECT_EQ(count_log("XNB", "API-Level: 23"), 1);

    // Bound classes are not looked up again, and the level is read once.
    clear_log();
    EXPECT_EQ(XNB_LoadAll__catchAll(main_env()), 0);
    EXPECT_EQ(XNB_loadClass__XNBC_android_media_AudioTrack(main_env()), 0);
    EXPECT_EQ(count_log("XNB", "XNBLoader"), 0);
    EXPECT_EQ(XNB_GetSystemAndroidApiLevel(main_env()), 23);
    EXPECT_EQ(SDL_Android_GetApiLevel(), 23);
    EXPECT_EQ(count_log("XNB", "API-Level"), 0);
}

// Run with the AudioTrack without playback parameters at level 23.
TEST(LoadAt23WithoutParams, FailsOnTheMissingMethod)
{
    EXPECT_EQ(JNI_OnLoad(vm(), nullptr), -1);
    EXPECT_EQ(count_log("XNB", "XNB_GetMethodID__catchAll: failed: getPlaybackParams ()Landroid/media/PlaybackParams;"), 1);
    EXPECT_EQ(loaded("android.media.AudioTrack"), 0);
    // Loading stops at the first failure.
    EXPECT_EQ(loaded("android.media.MediaCodec"), 0);
    EXPECT_EQ(loaded("varnu.zuq.media.tremaplayer.ZuqMediaPlayer"), 0);
}

// Run with a player class that lacks onNativeInvoke first on the path.
TEST(LoadWithoutNativeInvoke, FailsEveryTime)
{
    const std::string lookup =
        "XNB_GetStaticMethodID__catchAll: failed: onNativeInvoke (Ljava/lang/Object;ILandroid/os/Bundle;)Z";
    EXPECT_EQ(JNI_OnLoad(vm(), nullptr), -1);
    EXPECT_EQ(count_log("XNB", lookup), 1);
    EXPECT_EQ(loaded("android.os.Bundle"), 1);
    // A class that failed is not left half bound: the next load looks it up
    // again and fails again, where a kept class would report success with
    // member ids of 0.
    EXPECT_EQ(JNI_OnLoad(vm(), nullptr), -1);
    EXPECT_EQ(XNB_loadClass__XNBC_varnu_zuq_media_tremaplayer_ZuqMediaPlayer(main_env()), -1);
    EXPECT_EQ(count_log("XNB", lookup), 3);
    EXPECT_EQ(loaded("android.os.Bundle"), 1);
    EXPECT_FALSE(main_env()->ExceptionCheck());
}
