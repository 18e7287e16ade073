/*
 * What the MediaCodec layer shares with its tests but not with its users.
 */
#ifndef KX_PLATFORM_ANDROID_ANDROID_AMEDIACODEC_INTERNAL_H
#define KX_PLATFORM_ANDROID_ANDROID_AMEDIACODEC_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the process-wide serial counter (the last serial handed out), so a
   test can reach the wrap without four billion calls. Not exported. */
void kx_amediacodec_set_serial_counter(int value);

#ifdef __cplusplus
}
#endif

#endif
