/*
 * Walks a received RTP packet from front to back and fills the caller's struct; the payload is
 * pointed to, not copied. Parse moves one offset past the fixed header, the CSRC list and the
 * extension, checks it against the length at each stage, then takes the padding off the tail.
 */
#include "rtp/RTPHeader.h"

namespace {

// Network byte order: the bytes 0x12 0x34 give 0x1234 on any host.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

RTPHeader::Result RTPHeader::Parse(const uint8_t* packet, int length, RTPHeader* out) {
    if (packet == nullptr || out == nullptr || length < kFixedBytes)
        return kShort;
    out->version = packet[0] >> 6;
    if (out->version != kVersion2)
        return kVersion;
    out->padding = (packet[0] & 0x20) != 0;
    out->extension = (packet[0] & 0x10) != 0;
    out->csrcCount = packet[0] & 0x0F;
    out->marker = (packet[1] & 0x80) != 0;
    out->payloadType = packet[1] & 0x7F;
    out->seq = Read16(packet + 2);
    out->timestamp = Read32(packet + 4);
    out->ssrc = Read32(packet + 8);
    // Four bits cap the count at 15, so the list ends at byte 72 at the latest.
    int offset = kFixedBytes + 4 * out->csrcCount;
    if (offset > length)
        return kCsrcShort;
    if (out->extension) {
        // A profile word and a length in 32-bit words, then the extension.
        if (offset + 4 > length)
            return kExtensionShort;
        // The length does not count the extension's own four-byte header, so a length of 2 moves
        // the offset by 12.
        offset += 4 + 4 * Read16(packet + offset + 2);
        if (offset > length)
            return kExtensionShort;
    }
    int end = length;
    if (out->padding) {
        const int count = packet[length - 1];
        // The count includes its own byte, so 0 is invalid. A count equal to the bytes left is
        // accepted and gives an empty payload.
        if (count == 0 || count > end - offset)
            return kPaddingBad;
        end -= count;
    }
    out->payload = packet + offset;
    out->payloadLength = end - offset;
    return kOk;
}

const char* RTPHeader::ResultText(Result result) {
    switch (result) {
    case kOk:
        return "ok";
    case kShort:
        return "shorter than its header";
    case kVersion:
        return "not version 2";
    case kCsrcShort:
        return "CSRC list past the end";
    case kExtensionShort:
        return "header extension past the end";
    case kPaddingBad:
        return "bad padding";
    }
    return "?";
}
