/*
 * DNS cache: the table, its items and their lifetime.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#include <inttypes.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <netdb.h>
#include <sys/socket.h>

#include "dict.h"
#include "dns_cache.h"
#include "error.h"
#include "mem.h"
#include "thread.h"
#include "time.h"

/*
 * The dictionary maps each key to its item's address written in decimal. A
 * dropped item leaves its key behind with the value "0", which reads as no
 * item, so the dictionary never shrinks except by a clear-all.
 */
typedef struct DNSCacheTable {
    AVDictionary *entries;      ///< guarded by lock
    AVMutex lock;
} DNSCacheTable;

/*
 * Made once by the first lookup and never freed. Calls that do not create it
 * read it without the once-control: the release store of a table whose lock
 * is made, and the acquire load, keep a weakly ordered CPU from handing them
 * the address before what it points to.
 */
static _Atomic(DNSCacheTable *) table;
static AVOnce table_once = AV_ONCE_INIT;

/*
 * Under ThreadSanitizer only the framework's added files are instrumented,
 * and the sanitizer is told to ignore the library's calls into its
 * interceptors (the rest of it hands memory over through atomics it cannot
 * see), the mutex's included: the lock's order is told to it here.
 */
#if defined(__SANITIZE_THREAD__)
#define KX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KX_TSAN 1
#endif
#endif
#ifdef KX_TSAN
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
#endif

static void lock_table(DNSCacheTable *t)
{
    ff_mutex_lock(&t->lock);
#ifdef KX_TSAN
    __tsan_acquire(&t->lock);
#endif
}

static void unlock_table(DNSCacheTable *t)
{
#ifdef KX_TSAN
    __tsan_release(&t->lock);
#endif
    ff_mutex_unlock(&t->lock);
}

/* Keys are URLs: "tcp://Host:80" and "tcp://host:80" are different keys. */
#define DICT_FLAGS AV_DICT_MATCH_CASE

static void make_table(void)
{
    DNSCacheTable *t = av_mallocz(sizeof(*t));

    if (!t)
        return;
    if (ff_mutex_init(&t->lock, NULL)) {
        av_free(t);     /* the cache stays off for the process */
        return;
    }
    atomic_store_explicit(&table, t, memory_order_release);
}

static DNSCacheTable *get_table(int create)
{
    if (create)
        ff_thread_once(&table_once, make_table);
    return atomic_load_explicit(&table, memory_order_acquire);
}

static void free_item(DNSCacheItem *item)
{
    if (!item)
        return;
    if (item->addr_info) {
        av_freep(&item->addr_info->ai_addr);
        av_freep(&item->addr_info);
    }
    av_free(item);
}

/* With the lock held. */
static DNSCacheItem *find_item(DNSCacheTable *t, const char *uri)
{
    AVDictionaryEntry *e = av_dict_get(t->entries, uri, NULL, DICT_FLAGS);

    if (!e)
        return NULL;
    return (DNSCacheItem *)(uintptr_t)strtoull(e->value, NULL, 10);
}

/* With the lock held. Fails only when the dictionary cannot grow. */
static int store_item(DNSCacheTable *t, const char *uri, const DNSCacheItem *item)
{
    char value[32];

    snprintf(value, sizeof(value), "%" PRIuPTR, (uintptr_t)item);
    return av_dict_set(&t->entries, uri, value, DICT_FLAGS);
}

/*
 * With the lock held: takes item out of the table under uri. A held item is
 * only marked, so that its holders keep a valid record; the last release
 * frees it. Either way the key no longer hands it out, and an add may put a
 * fresh address there.
 */
static void drop_item(DNSCacheTable *t, const char *uri, DNSCacheItem *item)
{
    /* Writing "0" over an existing value never needs a larger dictionary;
     * should it fail anyway the item stays findable, so it is kept. */
    if (uri && store_item(t, uri, NULL) < 0) {
        item->pending_removal = 1;
        return;
    }
    if (item->refs > 0)
        item->pending_removal = 1;
    else
        free_item(item);
}

DNSCacheItem *get_dns_cache_reference(const char *uri)
{
    DNSCacheTable *t;
    DNSCacheItem *item;

    if (!uri || !uri[0])
        return NULL;
    t = get_table(1);
    if (!t)
        return NULL;

    lock_table(t);
    item = find_item(t, uri);
    if (item && item->pending_removal) {
        item = NULL;
    } else if (item && item->expiry_us < av_gettime_relative()) {
        drop_item(t, uri, item);
        item = NULL;
    } else if (item) {
        item->refs++;
    }
    unlock_table(t);
    return item;
}

int release_dns_cache_reference(const char *uri, DNSCacheItem **item)
{
    DNSCacheTable *t;
    DNSCacheItem *it;

    if (!uri || !uri[0])
        return -1;
    t = get_table(0);
    if (!t || !item || !*item)
        return 0;

    it = *item;
    lock_table(t);
    if (it->refs > 0)
        it->refs--;
    /* A dropped item is no longer reachable through its key, so only its
     * holders can free it: the one given here, not whatever uri holds now. */
    if (it->pending_removal && it->refs == 0)
        free_item(it);
    unlock_table(t);
    return 0;
}

int remove_dns_cache_entry(const char *uri)
{
    DNSCacheTable *t;
    DNSCacheItem *item;

    if (!uri || !uri[0])
        return -1;
    t = get_table(0);
    if (!t)
        return 0;

    lock_table(t);
    item = find_item(t, uri);
    if (item)
        drop_item(t, uri, item);
    unlock_table(t);
    return 0;
}

/* A copy of *ai alone: its own socket address, no name, no successor. */
static struct addrinfo *copy_addrinfo(const struct addrinfo *ai)
{
    struct addrinfo *copy = av_mallocz(sizeof(*copy));

    if (!copy)
        return NULL;
    copy->ai_flags    = ai->ai_flags;
    copy->ai_family   = ai->ai_family;
    copy->ai_socktype = ai->ai_socktype;
    copy->ai_protocol = ai->ai_protocol;
    copy->ai_addrlen  = ai->ai_addrlen;
    copy->ai_addr     = av_memdup(ai->ai_addr, ai->ai_addrlen);
    if (!copy->ai_addr && ai->ai_addrlen) {
        av_free(copy);
        return NULL;
    }
    return copy;
}

int add_dns_cache_entry(const char *uri, struct addrinfo *ai, int64_t ttl_ms)
{
    DNSCacheTable *t;
    DNSCacheItem *item, *old;
    int ret = 0;

    if (!uri || !uri[0] || ttl_ms < 1 || !ai || !ai->ai_addr)
        return -1;
    t = get_table(0);
    if (!t)
        return -1;

    /* Built outside the lock; freed again when the key is taken. */
    item = av_mallocz(sizeof(*item));
    if (!item)
        return AVERROR(ENOMEM);
    item->addr_info = copy_addrinfo(ai);
    if (!item->addr_info) {
        free_item(item);
        return AVERROR(ENOMEM);
    }
    /* Saturates rather than wraps for a huge time-to-live. */
    item->expiry_us = av_gettime_relative();
    item->expiry_us = ttl_ms > (INT64_MAX - item->expiry_us) / 1000 ?
                      INT64_MAX : item->expiry_us + ttl_ms * 1000;

    lock_table(t);
    old = find_item(t, uri);
    if (old && !old->pending_removal) {
        ret = -1;
    } else if (store_item(t, uri, item) < 0) {
        ret = AVERROR(ENOMEM);
    } else if (old && old->refs == 0) {
        /* left under its key only because writing "0" failed earlier */
        free_item(old);
    }
    unlock_table(t);

    if (ret < 0)
        free_item(item);
    return ret;
}

int remove_all_dns_cache_entry(void)
{
    DNSCacheTable *t = get_table(1);
    const AVDictionaryEntry *e = NULL;

    if (!t)
        return 0;
    lock_table(t);
    while ((e = av_dict_get(t->entries, "", e, AV_DICT_IGNORE_SUFFIX))) {
        DNSCacheItem *item = (DNSCacheItem *)(uintptr_t)strtoull(e->value, NULL, 10);
        if (item)
            drop_item(t, NULL, item);
    }
    av_dict_free(&t->entries);
    unlock_table(t);
    return 0;
}
