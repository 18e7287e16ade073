/*
 * The framework's dictionary, AVL tree and FIFO functions under the names
 * the IO stack calls them by. Each forwards to the libavutil function of the
 * same suffix and behaves as it does.
 *
 * The FIFO calls are the byte FIFO of AVFifoBuffer, which libavutil still
 * carries beside its newer AVFifo.
 */
#ifndef KX_IO_ZUQ_AV_H
#define KX_IO_ZUQ_AV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "libavutil/dict.h"
#include "libavutil/fifo.h"
#include "libavutil/tree.h"

AVDictionaryEntry *zuq_av_dict_get(const AVDictionary *m, const char *key, const AVDictionaryEntry *prev,
                                   int flags);
int zuq_av_dict_count(const AVDictionary *m);
int zuq_av_dict_set(AVDictionary **pm, const char *key, const char *value, int flags);
int zuq_av_dict_set_int(AVDictionary **pm, const char *key, int64_t value, int flags);
int zuq_av_dict_copy(AVDictionary **dst, const AVDictionary *src, int flags);
void zuq_av_dict_free(AVDictionary **m);

struct AVTreeNode *zuq_av_tree_node_alloc(void);
void *zuq_av_tree_find(const struct AVTreeNode *root, void *key, int (*cmp)(const void *key, const void *b),
                       void *next[2]);
void *zuq_av_tree_insert(struct AVTreeNode **rootp, void *key, int (*cmp)(const void *key, const void *b),
                         struct AVTreeNode **next);
void zuq_av_tree_destroy(struct AVTreeNode *t);
void zuq_av_tree_enumerate(struct AVTreeNode *t, void *opaque, int (*cmp)(void *opaque, void *elem),
                           int (*enu)(void *opaque, void *elem));

AVFifoBuffer *zuq_av_fifo_alloc(unsigned int size);
void zuq_av_fifo_free(AVFifoBuffer *f);
void zuq_av_fifo_freep(AVFifoBuffer **f);
void zuq_av_fifo_reset(AVFifoBuffer *f);
int zuq_av_fifo_size(const AVFifoBuffer *f);
int zuq_av_fifo_space(const AVFifoBuffer *f);
int zuq_av_fifo_generic_peek_at(AVFifoBuffer *f, void *dest, int offset, int buf_size,
                                void (*func)(void *, void *, int));
int zuq_av_fifo_generic_read(AVFifoBuffer *f, void *dest, int buf_size, void (*func)(void *, void *, int));
int zuq_av_fifo_generic_write(AVFifoBuffer *f, void *src, int size, int (*func)(void *, void *, int));
int zuq_av_fifo_realloc2(AVFifoBuffer *f, unsigned int size);
int zuq_av_fifo_grow(AVFifoBuffer *f, unsigned int additional_space);
void zuq_av_fifo_drain(AVFifoBuffer *f, int size);

void zuq_av_freep(void *ptr);
int zuq_av_strstart(const char *str, const char *pfx, const char **ptr);

#ifdef __cplusplus
}
#endif

#endif
