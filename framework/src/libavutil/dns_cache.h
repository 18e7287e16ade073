/*
 * DNS cache: one process-wide table of resolved addresses, keyed by the tcp
 * URL, with a time-to-live per entry.
 *
 * This file is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 */

#ifndef AVUTIL_DNS_CACHE_H
#define AVUTIL_DNS_CACHE_H

#include <stdint.h>

struct addrinfo;

/**
 * @file
 * The tcp protocol looks its URL up before it resolves the host, adds the
 * address it connected to, and removes the entry when a connect to a cached
 * address fails. Several connections may hold one item at once: items are
 * reference-counted and a removal that finds holders is deferred to the last
 * release. Keys compare case-sensitively.
 *
 * One mutex guards the table and every item's counters; it is never held
 * while calling out. The table is made by the first lookup (or clear-all)
 * and lives as long as the process; before it exists an add or a removal
 * does nothing.
 */

/** One cached address. Only the table changes the fields, under its lock. */
typedef struct DNSCacheItem {
    int refs;                   ///< holders: lookups not yet released
    int pending_removal;        ///< dropped while held; freed by the last release
    int64_t expiry_us;          ///< monotonic instant (av_gettime_relative) after which it is stale
    /**
     * The item's own copy of one address record: its socket address is
     * copied too, ai_canonname and ai_next are NULL. Read-only for holders,
     * valid until they release the item.
     */
    struct addrinfo *addr_info;
} DNSCacheItem;

/**
 * Take a reference to the live item of uri.
 *
 * An expired item is dropped (or marked for removal while held) and NULL is
 * returned; so is an item already marked for removal.
 *
 * @return the item, to be given back with release_dns_cache_reference(),
 *         or NULL (also for a NULL or empty uri)
 */
DNSCacheItem *get_dns_cache_reference(const char *uri);

/**
 * Give back a reference taken by get_dns_cache_reference(). When the item
 * was removed meanwhile and this was its last holder, the item is freed:
 * the one in *item, whatever the key holds by now. *item is left as it is.
 *
 * @return 0, or -1 for a NULL or empty uri
 */
int release_dns_cache_reference(const char *uri, DNSCacheItem **item);

/**
 * Drop the item of uri; a held item goes when its last holder releases it,
 * and from now on is handed to no new lookup.
 *
 * @return 0, or -1 for a NULL or empty uri
 */
int remove_dns_cache_entry(const char *uri);

/**
 * Store a copy of the single address ai under uri for ttl_ms milliseconds.
 * An item that is pending removal is replaced (its holders keep theirs).
 *
 * @return 0; -1 when uri is NULL or empty, ttl_ms is below 1, ai or its
 *         address is missing, the table does not exist, or uri already maps
 *         to a live item; AVERROR(ENOMEM) when the copy cannot be made
 */
int add_dns_cache_entry(const char *uri, struct addrinfo *ai, int64_t ttl_ms);

/**
 * Drop every item (held ones go at their last release) and empty the table.
 *
 * @return 0
 */
int remove_all_dns_cache_entry(void);

#endif /* AVUTIL_DNS_CACHE_H */
