/*
 * What the IO manager's own files share beyond the exported interface.
 */
#ifndef KX_IO_ZUQ_IO_INTERNAL_H
#define KX_IO_ZUQ_IO_INTERNAL_H

#include "io/zuq_io.h"

/* zuqio_manager_io_open for a "zuqio" instance: the new context keeps a copy
   of the instance's interrupt callback and its protocol lists (each may be
   NULL), which every framework open under it obeys. */
int zuqio_manager_io_open_from(ZuqIOManagerContext *mgr, const char *url, int flags, AVDictionary **options,
                               const AVIOInterruptCB *interrupt_callback, const char *whitelist,
                               const char *blacklist);

/* Gives h a copy of the interrupt callback and of the lists: 0, or -1
   without memory (what was copied stays for zuqio_free_url). */
int zuqio_url_set_caller(ZuqURLContext *h, const AVIOInterruptCB *interrupt_callback, const char *whitelist,
                         const char *blacklist);

/* Whether the context's interrupt callback fires. */
int zuqio_url_interrupted(ZuqURLContext *h);

#endif
