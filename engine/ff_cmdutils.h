/*
 * Helpers around framework options and streams: error printing, codec
 * options per stream, per-stream probe options, array growth and a stream's
 * rotation. None of them ever ends the process; failures are results.
 */
#ifndef KX_ENGINE_FF_CMDUTILS_H
#define KX_ENGINE_FF_CMDUTILS_H

extern "C" {
#include "libavcodec/avcodec.h"
#include "libavformat/avformat.h"
#include "libavutil/dict.h"
}

extern "C" {

/* Logs "<filename>: <text of err>" at error level: the framework's text, or
   the C library's for an errno code the framework does not describe. URL
   secrets in filename are masked. */
void print_error(const char *filename, int err);

/*
 * The entries of opts that apply to the decoder of stream st of s (encoder
 * when s is an output context). A key "name:spec" applies when the stream
 * specifier spec matches st and is then returned as "name"; a key known to
 * the generic codec options, or to codec's private options (codec looked up
 * by codec_id when NULL), is kept; "vname"/"aname"/"sname" on a video, audio
 * or subtitle stream is returned as "name" when the generic options know it;
 * everything else is dropped. NULL when nothing applies or a specifier is
 * invalid (logged); s and st must be non-NULL (NULL gives NULL). The caller
 * frees the result with av_dict_free.
 */
AVDictionary *filter_codec_opts(AVDictionary *opts, int codec_id, AVFormatContext *s,
                                AVStream *st, const AVCodec *codec);

/* One dictionary per stream of s, each filter_codec_opts of codec_opts for
   that stream. NULL when s is NULL or has no streams, or memory cannot be
   had (logged). The caller frees each dictionary, then the array (av_free). */
AVDictionary **setup_find_stream_info_opts(AVFormatContext *s, AVDictionary *codec_opts);

/*
 * Grows array (framework allocator) to new_size elements of elem_size bytes,
 * the added elements zeroed, and stores new_size in *size. When *size is
 * already new_size or more, array comes back unchanged. NULL, with array
 * still valid and still the caller's, when elem_size is 0 or less, size is
 * NULL, the total would reach INT_MAX bytes, or memory cannot be had (each
 * logged).
 */
void *grow_array(void *array, int elem_size, int *size, int new_size);

/*
 * Degrees by which st's pictures must be turned clockwise for display, in
 * [-0.9, 359.1): a hand-set "rotate" metadata entry when it is a number, else
 * minus the angle of the stream's display matrix, else 0. An angle more than
 * 2 degrees off a multiple of 90 is logged as odd. NULL gives 0.
 */
double get_rotation(AVStream *st);

}  // extern "C"

#endif
