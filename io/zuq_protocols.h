/*
 * The framework protocols of the player library. zuqav_register_all() puts
 * each into the framework's protocol list through its registration stub; the
 * framework then calls their slots (url.h says which thread calls which, and
 * what each may do).
 */
#ifndef KX_IO_ZUQ_PROTOCOLS_H
#define KX_IO_ZUQ_PROTOCOLS_H

extern "C" {
#include "libavformat/url.h"
}

extern "C" {

/* "async": reads its inner URL ahead into a ring on a thread of its own
   (zuq_async.cpp). */
extern const URLProtocol zuqimp_ff_async_protocol;

}  // extern "C"

#endif
