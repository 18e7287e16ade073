/*
 * The engine's logging: its Android log tag, the maps between Android
 * priorities and framework levels, the framework log callbacks, and the
 * masking that keeps secrets (URL user info, query values, credentials in
 * option values) out of every line.
 */
#ifndef KX_ENGINE_FF_LOG_H
#define KX_ENGINE_FF_LOG_H

#include <android/log.h>
#include <stdarg.h>
#include <stddef.h>

#include <string>

#define FFP_LOG_TAG "DAReru"

#define ALOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, FFP_LOG_TAG, __VA_ARGS__)
#define ALOGD(...) __android_log_print(ANDROID_LOG_DEBUG, FFP_LOG_TAG, __VA_ARGS__)
#define ALOGI(...) __android_log_print(ANDROID_LOG_INFO, FFP_LOG_TAG, __VA_ARGS__)
#define ALOGW(...) __android_log_print(ANDROID_LOG_WARN, FFP_LOG_TAG, __VA_ARGS__)
#define ALOGE(...) __android_log_print(ANDROID_LOG_ERROR, FFP_LOG_TAG, __VA_ARGS__)

/* Text in place of a masked secret. */
#define FFP_LOG_MASK "***"

extern "C" {

/* Android priority (2 verbose .. 7 fatal, 8 silent) -> framework level:
   above 7 quiet (-8), 7 -> 8, 6 -> 16, 5 -> 24, 4 -> 32, 3 -> 48, below 3 -> 56. */
int ffp_log_level_from_android(int android_priority);
/* Framework level -> Android priority: up to 8 -> 7, up to 16 -> 6, up to
   24 -> 5, up to 40 -> 4, up to 48 -> 3, above -> 2. */
int ffp_android_priority_from_log_level(int level);

/* Framework log callbacks. Both drop lines above av_log_get_level() and mask
   URLs. The brief one logs the message alone, the report one with the
   framework's line prefix. */
void ffp_log_callback_brief(void *ptr, int level, const char *fmt, va_list vl);
void ffp_log_callback_report(void *ptr, int level, const char *fmt, va_list vl);

}  // extern "C"

namespace ffp {

// text with every URL in it masked: the user info of "scheme://user@host"
// becomes "***", and every query or fragment value becomes "***" (keys stay,
// a part without "=" is masked whole). A NULL text gives "".
std::string mask_urls(const char *text);

// Whether an option key names a secret: "headers", "cookies" and keys about
// passwords, tokens, secrets, authorisation or keys (case-insensitive).
bool is_secret_option_key(const char *key);

// The value of an option as the log may show it: "***" for a secret key (an
// empty value stays empty), else the value with its URLs masked.
std::string mask_option_value(const char *key, const char *value);

}  // namespace ffp

#endif
