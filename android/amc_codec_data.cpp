/*
 * Extradata to "csd-0", and length prefixes to start codes. Every read is
 * checked against the bytes left before it is made.
 */
#include "android/amc_codec_data.h"

#include <string.h>

#include "android/binding_log.h"

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

uint32_t read_be16(const uint8_t *p)
{
    return (uint32_t(p[0]) << 8) | p[1];
}

// Writes the 4-byte expandable size of an MPEG-4 descriptor.
uint8_t *put_descriptor_size(uint8_t *p, uint32_t n)
{
    *p++ = uint8_t(0x80 | ((n >> 21) & 0x7f));
    *p++ = uint8_t(0x80 | ((n >> 14) & 0x7f));
    *p++ = uint8_t(0x80 | ((n >> 7) & 0x7f));
    *p++ = uint8_t(n & 0x7f);
    return p;
}

uint8_t *put_be32(uint8_t *p, uint32_t v)
{
    *p++ = uint8_t(v >> 24);
    *p++ = uint8_t(v >> 16);
    *p++ = uint8_t(v >> 8);
    *p++ = uint8_t(v);
    return p;
}

// Each caller turns these results into its own log text. On a failure copy_unit returns before it
// moves a cursor, so the caller's left still counts from the failing unit's length field.
enum UnitResult { kUnitOk, kUnitNoLength, kUnitTruncated, kUnitNoRoom };

// One unit with a 2-byte big-endian length at *p (*left bytes there) into
// out at *written as 00 00 00 01 and the unit; both cursors move past it.
UnitResult copy_unit(const uint8_t **p, size_t *left, uint8_t *out, size_t out_size, size_t *written)
{
    if (*left < 2)
        return kUnitNoLength;
    const uint32_t length = read_be16(*p);
    // The check above guarantees two bytes, so the subtraction cannot wrap.
    if (*left - 2 < length)
        return kUnitTruncated;
    // A 4-byte start code replaces a 2-byte length, so each unit grows by two bytes. A record with
    // many small units can outgrow any fixed padding; this check is what bounds the write.
    if (*written + 4 + length > out_size)
        return kUnitNoRoom;
    memcpy(out + *written, kStartCode, 4);
    memcpy(out + *written + 4, *p + 2, length);
    *written += 4 + length;
    *p += 2 + length;
    *left -= 2 + length;
    return kUnitOk;
}

}  // namespace

extern "C" int convert_sps_pps(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
                               int *nal_length_size)
{
    if (!in || !out || in_size < 7) {
        BINDING_LOGE("Input Metadata too small");
        return -1;
    }
    // The low two bits hold the prefix size minus one: 0xff gives 4. It is stored before the units
    // are parsed, so it may be set even when the call returns -1.
    if (nal_length_size)
        *nal_length_size = (in[4] & 0x03) + 1;
    const uint8_t *p = in + 5;
    size_t left = in_size - 5;
    size_t written = 0;
    // Pass 0 copies the SPS units and pass 1 the PPS units. The SPS count is only the low five
    // bits of its byte (0xe1 means 1), while the PPS count takes the whole byte.
    for (int pass = 0; pass < 2; pass++) {
        if (left == 0) {
            BINDING_LOGE("PPS too small after processing SPS/PPS %u", 0u);
            return -1;
        }
        unsigned count = pass == 0 ? (*p & 0x1f) : *p;
        p++;
        left--;
        for (unsigned i = 0; i < count; i++) {
            switch (copy_unit(&p, &left, out, out_size, &written)) {
            case kUnitOk:
                // Goes on with the for loop, not just out of the switch.
                continue;
            case kUnitNoLength:
                BINDING_LOGE("SPS is too small %u", unsigned(left));
                return -1;
            case kUnitTruncated:
                // A truncated unit had its two length bytes, so left is at least 2 here.
                BINDING_LOGE("SPS size does not match NAL specified size %u", unsigned(left - 2));
                return -1;
            case kUnitNoRoom:
                BINDING_LOGE("Output SPS/PPS buffer too small");
                return -1;
            }
        }
    }
    return int(written);
}

extern "C" int convert_hevc_nal_units(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size,
                                      size_t *out_len, int *nal_length_size)
{
    if (!in || !out || !out_len || in_size <= 3 || (in[0] == 0 && in[1] == 0 && (in[2] == 0 || in[2] == 1)))
        return -1;
    if (in_size < 23) {
        BINDING_LOGE("Input Metadata too small");
        return -1;
    }
    if (nal_length_size)
        *nal_length_size = (in[21] & 0x03) + 1;
    const unsigned arrays = in[22];
    const uint8_t *p = in + 23;
    size_t left = in_size - 23;
    size_t written = 0;
    for (unsigned a = 0; a < arrays; a++) {
        if (left < 3) {
            BINDING_LOGE("Input Metadata too small");
            return -1;
        }
        // The byte before the count is skipped unread, so arrays of every type are copied, in
        // record order.
        const uint32_t units = read_be16(p + 1);
        p += 3;
        left -= 3;
        for (uint32_t u = 0; u < units; u++) {
            switch (copy_unit(&p, &left, out, out_size, &written)) {
            case kUnitOk:
                continue;
            case kUnitNoLength:
                BINDING_LOGE("Input Metadata too small");
                return -1;
            case kUnitTruncated:
                BINDING_LOGE("NAL unit size does not match Input Metadata size");
                return -1;
            case kUnitNoRoom:
                BINDING_LOGE("Output buffer too small");
                return -1;
            }
        }
    }
    *out_len = written;
    // Only success sets *out_len; after a failure out may already hold some units.
    return 0;
}

extern "C" int amc_write_mpeg4_esds(uint8_t *out, const uint8_t *extradata, size_t size, int64_t bit_rate)
{
    // The largest descriptor size (size + 32) must fit the 28 bits of the
    // expandable form.
    if (!out || (size && !extradata) || size >= (1u << 28) - 32)
        return -1;
    const uint32_t L = uint32_t(size);
    const uint32_t rate = uint32_t(uint64_t(bit_rate) & 0xffffffffu);
    uint8_t *p = out;
    *p++ = 0x03;  // ES descriptor
    // The 32 bytes besides the extradata are 3 of id and flags, 5 of tag and size, 13 of decoder
    // config fields, 5 of tag and size and 6 of SL config. This descriptor's own tag and size add
    // 5, which makes AMC_ESDS_OVERHEAD.
    p = put_descriptor_size(p, L + 32);
    *p++ = 0x00;  // ES id 1
    *p++ = 0x01;
    *p++ = 0x00;  // flags
    *p++ = 0x04;  // decoder config descriptor
    p = put_descriptor_size(p, L + 24);
    *p++ = 0x20;  // MPEG-4 Visual
    *p++ = 0x11;  // visual stream, reserved bit
    *p++ = 0;     // buffer size
    *p++ = 0;
    *p++ = 0;
    p = put_be32(p, rate);  // maximum bit rate
    p = put_be32(p, rate);  // average bit rate
    *p++ = 0x05;            // decoder specific info
    // Seven bits go in each byte, highest first: 300 becomes 0x80 0x80 0x82 0x2c.
    p = put_descriptor_size(p, L);
    // extradata may be null when size is 0, and memcpy must not be given a null pointer.
    if (L)
        memcpy(p, extradata, L);
    p += L;
    *p++ = 0x06;  // SL config descriptor
    p = put_descriptor_size(p, 1);
    *p++ = 0x02;  // predefined: MP4
    return int(p - out);
}

extern "C" int amc_convert_to_start_codes(uint8_t *data, size_t size, int nal_length_size)
{
    if (!data || (nal_length_size != 3 && nal_length_size != 4))
        return 0;
    const size_t prefix = size_t(nal_length_size);
    size_t pos = 0;
    int units = 0;
    // pos never passes size, as each length is checked before the step, so the subtraction cannot
    // wrap.
    while (size - pos >= prefix) {
        uint32_t length = 0;
        for (size_t i = 0; i < prefix; i++)
            length = (length << 8) | data[pos + i];
        if (prefix == 4 && (length & 0x80000000u))
            break;
        // A zero length passes; the step over the prefix still moves the walk on.
        if (length > size - pos - prefix)
            break;
        // A 3-byte prefix takes the last three bytes, 00 00 01. Equal sizes mean the payload never
        // moves.
        memcpy(data + pos, kStartCode + (4 - prefix), prefix);
        pos += prefix + length;
        units++;
    }
    return units;
}
