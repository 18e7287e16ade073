/*
 * The binding's log lines: straight to the Android log with the tag
 * "DAReru", so the engine's level (native_setLogLevel) does not filter them.
 * Diagnostic lines name their function in their first "%s".
 */
#ifndef KX_ANDROID_BINDING_LOG_H
#define KX_ANDROID_BINDING_LOG_H

#include <android/log.h>

#define KX_BINDING_LOG_TAG "DAReru"

#define BINDING_LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, KX_BINDING_LOG_TAG, __VA_ARGS__)
#define BINDING_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, KX_BINDING_LOG_TAG, __VA_ARGS__)
#define BINDING_LOGI(...) __android_log_print(ANDROID_LOG_INFO, KX_BINDING_LOG_TAG, __VA_ARGS__)
#define BINDING_LOGW(...) __android_log_print(ANDROID_LOG_WARN, KX_BINDING_LOG_TAG, __VA_ARGS__)
#define BINDING_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, KX_BINDING_LOG_TAG, __VA_ARGS__)

#endif
