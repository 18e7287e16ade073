/*
 * The transfer array of the protocols that read through a Java object
 * ("zuqmediadatasource", "androidio:"): one Java byte array per connection,
 * grown as reads ask for more, into which Java writes and out of which the
 * bytes are copied into the framework's buffer.
 *
 * Threads: a buffer belongs to its connection, which one thread at a time
 * calls, each with its own JNIEnv.
 */
#ifndef KX_IO_ZUQ_JAVA_BUFFER_H
#define KX_IO_ZUQ_JAVA_BUFFER_H

#include <jni.h>

typedef struct ZuqJavaBuffer {
    jbyteArray array;               /* global reference; NULL until the first reserve */
    int capacity;                   /* its length */
} ZuqJavaBuffer;

/* Makes sure the array holds size bytes: when it is missing or shorter, it
   is replaced by one of max(2 x capacity, size) bytes. 0, or AVERROR(ENOMEM)
   with no array left. */
int zuqjava_buffer_reserve(JNIEnv *env, ZuqJavaBuffer *b, int size);

/* What a Java read answered for a request of size bytes, after the call
   (threw: an exception was pending and has been cleared): AVERROR(EIO) for a
   throw or an answer above size (the array may be longer than the
   framework's buffer); AVERROR_EOF for a negative answer; AVERROR(EAGAIN)
   for 0, which the framework retries; else the answer, with that many bytes
   copied into buf (AVERROR(EIO) when the copy throws). */
int zuqjava_buffer_take(JNIEnv *env, ZuqJavaBuffer *b, int answer, int threw, unsigned char *buf, int size);

/* Deletes the array. */
void zuqjava_buffer_release(JNIEnv *env, ZuqJavaBuffer *b);

#endif
