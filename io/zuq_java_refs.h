/*
 * Java objects the host handed to the IO stack by number. The binding puts a
 * global reference's value in decimal into a URL ("zuqmediadatasource:<n>")
 * or a format option ("androidio-inject-callback"); both are text that media
 * content can also write (playlists, segment lists). So the binding records
 * every reference it hands out and takes it off before it deletes it, and the
 * protocols turn a number back into a reference only through this record.
 *
 * Threads: any. One process-wide lock (a leaf) covers the record and the
 * NewGlobalRef of zuqio_java_ref_take, so a reference is never used after its
 * owner has taken it off and deleted it.
 */
#ifndef KX_IO_ZUQ_JAVA_REFS_H
#define KX_IO_ZUQ_JAVA_REFS_H

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A reference's value as the IO stack reads it back (in a URL or an
   option): the unsigned decimal text of its bits at the word size, so that a
   32-bit reference at or above 0x80000000 stays positive. The text is at
   most ZUQIO_JAVA_REF_TEXT_SIZE bytes with its NUL. */
#define ZUQIO_JAVA_REF_TEXT_SIZE 24
void zuqio_java_ref_format(jobject ref, char *out, size_t size);
/* The reference whose value text names in full (decimal digits only, not
   0, within the word size), or NULL; whether it is recorded is not asked. */
jobject zuqio_java_ref_parse(const char *text);

/* Records ref (a global reference) as handed out: 0, or -1 for NULL or
   without memory. A reference recorded n times needs n withdrawals. */
int zuqio_java_ref_publish(jobject ref);
/* Takes one record of ref off; call before deleting it. NULL does nothing. */
void zuqio_java_ref_withdraw(jobject ref);

/* The value of text when the whole of it is decimal digits naming a
   recorded reference: 0 with a new global reference to it in *out (the
   caller's to delete); AVERROR(EINVAL) for any other text, 0, an overflow
   or a number not recorded now; AVERROR(ENOMEM) when the reference cannot
   be made (a pending exception is cleared). */
int zuqio_java_ref_take(JNIEnv *env, const char *text, jobject *out);

#ifdef __cplusplus
}
#endif

#endif
