/*
 * Passes calls straight through to libavutil with arguments and results unchanged, so ownership,
 * error codes and null handling are those of the library. No wrapper keeps state or takes a lock:
 * callers that share a dictionary, tree or FIFO between threads must serialise access themselves.
 */
#include "io/zuq_av.h"

extern "C" {
#include "libavutil/avstring.h"
#include "libavutil/mem.h"
}

AVDictionaryEntry *zuq_av_dict_get(const AVDictionary *m, const char *key, const AVDictionaryEntry *prev, int flags)
{
    return av_dict_get(m, key, prev, flags);
}

int zuq_av_dict_count(const AVDictionary *m)
{
    return av_dict_count(m);
}

int zuq_av_dict_set(AVDictionary **pm, const char *key, const char *value, int flags)
{
    return av_dict_set(pm, key, value, flags);
}

int zuq_av_dict_set_int(AVDictionary **pm, const char *key, int64_t value, int flags)
{
    return av_dict_set_int(pm, key, value, flags);
}

// A failure part way can leave entries already copied in *dst, so the caller frees *dst on either
// outcome.
int zuq_av_dict_copy(AVDictionary **dst, const AVDictionary *src, int flags)
{
    return av_dict_copy(dst, src, flags);
}

void zuq_av_dict_free(AVDictionary **m)
{
    av_dict_free(m);
}

AVTreeNode *zuq_av_tree_node_alloc(void)
{
    return av_tree_node_alloc();
}

// next receives the neighbours below and above key; a side without one is not written, so callers
// set both to NULL first.
void *zuq_av_tree_find(const AVTreeNode *root, void *key, int (*cmp)(const void *key, const void *b), void *next[2])
{
    return av_tree_find(root, key, cmp, next);
}

// *next must hold a preallocated node. It becomes NULL when the tree takes the node; if an equal
// element exists, it stays set and the caller still owns both node and key.
void *zuq_av_tree_insert(AVTreeNode **rootp, void *key, int (*cmp)(const void *key, const void *b), AVTreeNode **next)
{
    return av_tree_insert(rootp, key, cmp, next);
}

// Frees the nodes only; the elements they point to remain the caller's to free.
void zuq_av_tree_destroy(AVTreeNode *t)
{
    av_tree_destroy(t);
}

void zuq_av_tree_enumerate(AVTreeNode *t, void *opaque, int (*cmp)(void *opaque, void *elem),
                           int (*enu)(void *opaque, void *elem))
{
    av_tree_enumerate(t, opaque, cmp, enu);
}

// The byte FIFO is deprecated in favour of AVFifo but is what these names
// promise; the forwarding is all that uses it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

AVFifoBuffer *zuq_av_fifo_alloc(unsigned int size)
{
    return av_fifo_alloc(size);
}

void zuq_av_fifo_free(AVFifoBuffer *f)
{
    av_fifo_free(f);
}

void zuq_av_fifo_freep(AVFifoBuffer **f)
{
    av_fifo_freep(f);
}

void zuq_av_fifo_reset(AVFifoBuffer *f)
{
    av_fifo_reset(f);
}

int zuq_av_fifo_size(const AVFifoBuffer *f)
{
    return av_fifo_size(f);
}

int zuq_av_fifo_space(const AVFifoBuffer *f)
{
    return av_fifo_space(f);
}

int zuq_av_fifo_generic_peek_at(AVFifoBuffer *f, void *dest, int offset, int buf_size,
                                void (*func)(void *, void *, int))
{
    return av_fifo_generic_peek_at(f, dest, offset, buf_size, func);
}

int zuq_av_fifo_generic_read(AVFifoBuffer *f, void *dest, int buf_size, void (*func)(void *, void *, int))
{
    return av_fifo_generic_read(f, dest, buf_size, func);
}

int zuq_av_fifo_generic_write(AVFifoBuffer *f, void *src, int size, int (*func)(void *, void *, int))
{
    return av_fifo_generic_write(f, src, size, func);
}

int zuq_av_fifo_realloc2(AVFifoBuffer *f, unsigned int size)
{
    return av_fifo_realloc2(f, size);
}

// Counts from the bytes held: with 60 of 100 bytes used, asking for 30 changes nothing, while 50
// reallocates.
int zuq_av_fifo_grow(AVFifoBuffer *f, unsigned int additional_space)
{
    return av_fifo_grow(f, additional_space);
}

void zuq_av_fifo_drain(AVFifoBuffer *f, int size)
{
    av_fifo_drain(f, size);
}

#pragma GCC diagnostic pop

// ptr is the address of the pointer, which is freed and then set to NULL.
void zuq_av_freep(void *ptr)
{
    av_freep(ptr);
}

// *ptr is written only on a match, so callers may pass the address of str itself and keep it
// intact when the prefix is absent.
int zuq_av_strstart(const char *str, const char *pfx, const char **ptr)
{
    return av_strstart(str, pfx, ptr);
}
