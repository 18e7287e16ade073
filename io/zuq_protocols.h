/*
 * The framework protocols of the player library. zuqav_register_all() puts
 * each into the framework's protocol list through its registration stub; the
 * framework then calls their slots (url.h says which thread calls which, and
 * what each may do).
 */
#ifndef KX_IO_ZUQ_PROTOCOLS_H
#define KX_IO_ZUQ_PROTOCOLS_H

extern "C" {
#include "libavformat/avformat.h"
#include "libavformat/url.h"
}

extern "C" {

/* "zuqmediadatasource": reads the host's Java IMediaDataSource named by the
   number after the scheme (zuq_mediadatasource.cpp). */
extern const URLProtocol zuqimp_ff_zuqmediadatasource_protocol;

/* "zuqio": the IO manager named by its option "zuqiomanager" serves the
   inner URL (zuq_ioprotocol.cpp, io/zuq_io.h). */
extern const URLProtocol zuqimp_ff_zuqio_protocol;

/* "async": reads its inner URL ahead into a ring on a thread of its own
   (zuq_async.cpp). */
extern const URLProtocol zuqimp_ff_async_protocol;

/* "zuqlongurl": opens the URL of its option "zuqlongurl-url"
   (zuq_longurl.cpp). */
extern const URLProtocol zuqimp_ff_zuqlongurl_protocol;

/* "zuqtcphook": tcp with a test fail point (zuq_hook.cpp). */
extern const URLProtocol zuqimp_ff_zuqtcphook_protocol;

/* "zuqhttphook": http or https that asks the application before every
   open, reconnect and reseek and retries when it says so (zuq_hook.cpp). */
extern const URLProtocol zuqimp_ff_zuqhttphook_protocol;

/* "zuqsegment": opens the URL the application names for a segment number
   (zuq_segment.cpp). */
extern const URLProtocol zuqimp_ff_zuqsegment_protocol;

/* "zuqlivehook" ("Live Hook Controller"): a live input that the application
   is asked about before every (re)open and that is reopened when it breaks
   (zuq_livehook.cpp). Not in the framework's demuxer list (its name is a
   placeholder there): callers force it by passing this record. */
extern const AVInputFormat zuqff_zuqlivehook_demuxer;

}  // extern "C"

#endif
