/*
 * Codec-specific data for the MediaCodec decoder node: the stream's
 * extradata turned into the form MediaCodec takes as "csd-0" (parameter
 * sets with start codes for H.264 and HEVC, an ES descriptor for MPEG-4
 * part 2), and the in-place change of length-prefixed NAL units into
 * start-code form for the packets fed to the codec.
 *
 * Pure functions on caller-owned memory: no lock, any thread. Failures log
 * one error line to the Android log (tag "DAReru") and return -1; nothing
 * is read or written outside the given buffers.
 */
#ifndef KX_ANDROID_AMC_CODEC_DATA_H
#define KX_ANDROID_AMC_CODEC_DATA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes the start-code forms may need beyond the extradata's own size. */
#define AMC_CSD_PADDING 20
/* Bytes the ES descriptor adds to the decoder specific info. */
#define AMC_ESDS_OVERHEAD 37

/*
 * An avcC record (in, in_size bytes) into its SPS and PPS units, each after
 * 00 00 00 01, in out (out_size bytes). *nal_length_size (when given) gets
 * the record's length-prefix size, 1 to 4. The bytes written, or -1.
 */
int convert_sps_pps(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size, int *nal_length_size);

/*
 * An hvcC record's parameter-set arrays into start-code form in out
 * (out_size bytes): 0 with *out_len the bytes written, -1 on failure.
 * Input of 3 bytes or less, or already in start-code form, fails without a
 * log line. *nal_length_size (when given) gets the record's prefix size.
 */
int convert_hevc_nal_units(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size, size_t *out_len,
                           int *nal_length_size);

/*
 * The MPEG-4 part 2 ES descriptor for extradata (size bytes) and the stream's
 * bit rate (its low 32 bits), into out, which holds at least
 * size + AMC_ESDS_OVERHEAD bytes. Every descriptor size is written in the
 * 4-byte expandable form (0x80 0x80 0x80 n up to 127). Returns the bytes
 * written, size + AMC_ESDS_OVERHEAD; sizes of 2^28 - 33 or more are refused
 * (-1).
 */
int amc_write_mpeg4_esds(uint8_t *out, const uint8_t *extradata, size_t size, int64_t bit_rate);

/*
 * Overwrites each big-endian length prefix of nal_length_size (3 or 4)
 * bytes in data with a start code of the same size, walking the units in
 * order. Stops at the end of the data, when fewer bytes than the prefix are
 * left, at a length beyond the bytes that follow, or (4-byte prefix) at a
 * length with its top bit set. Other prefix sizes change nothing. Returns
 * the units converted.
 */
int amc_convert_to_start_codes(uint8_t *data, size_t size, int nal_length_size);

#ifdef __cplusplus
}
#endif

#endif
