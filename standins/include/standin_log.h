/*
 * Test access to the stand-in Android log.
 */
#ifndef KX_STANDIN_LOG_H
#define KX_STANDIN_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*standin_log_sink)(void *opaque, int prio, const char *tag, const char *text);

/* Every line also goes to sink (on the logging thread) until it is replaced;
   NULL removes it. */
void standin_log_set_sink(standin_log_sink sink, void *opaque);
/* Lines below min_prio are not written to stderr (they still reach the sink).
   The default comes from KX_LOG_LEVEL (a priority number), else 4 (info). */
void standin_log_set_stderr_level(int min_prio);

#ifdef __cplusplus
}
#endif

#endif
