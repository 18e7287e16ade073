/*
 * Profiler entry points for the binding's profiling natives. This build has
 * no profiler: both only log, at debug priority with the tag "aprof-fake".
 *
 * The C library has a monstartup of its own (with other arguments); the
 * player library's export map keeps both of these local, so neither clashes
 * with it outside the library. Do not include <sys/gmon.h> beside this.
 */
#ifndef KX_IO_ZUQ_PROF_H
#define KX_IO_ZUQ_PROF_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZUQ_PROF_LOG_TAG "aprof-fake"

/* Logs "fake-monstartup <name>". name may be NULL. */
void monstartup(const char *name);
/* Logs "fake-momcleanup". */
void moncleanup(void);

#ifdef __cplusplus
}
#endif

#endif
