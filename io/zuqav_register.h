/*
 * Puts the player library's protocols into the framework, once per process.
 */
#ifndef KX_IO_ZUQAV_REGISTER_H
#define KX_IO_ZUQAV_REGISTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers every protocol of the player library through the framework's
   registration stubs and logs the demuxers it cannot add; later calls do
   nothing. Called from one thread only (the engine's global init), before
   any input is opened. */
void zuqav_register_all(void);

#ifdef __cplusplus
}
#endif

#endif
