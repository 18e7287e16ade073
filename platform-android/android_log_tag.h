/* The Android log tag of libkxsdl's platform backends: the library's one tag. */
#ifndef KX_PLATFORM_ANDROID_ANDROID_LOG_TAG_H
#define KX_PLATFORM_ANDROID_ANDROID_LOG_TAG_H

#include <android/log.h>

#define SDL_ANDROID_LOG_TAG "XNB"

#define SDL_ANDROID_LOGI(...) __android_log_print(ANDROID_LOG_INFO, SDL_ANDROID_LOG_TAG, __VA_ARGS__)
#define SDL_ANDROID_LOGW(...) __android_log_print(ANDROID_LOG_WARN, SDL_ANDROID_LOG_TAG, __VA_ARGS__)
#define SDL_ANDROID_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, SDL_ANDROID_LOG_TAG, __VA_ARGS__)

#endif
