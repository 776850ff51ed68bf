#pragma once
// RTPHeader: the fixed header of a received RTP packet (RFC 3550 section
// 5.1) and where its payload lies once the CSRC list, the header extension
// and the padding are accounted for. Parse reads from a pointer and a
// length and never past the length; a plain value on the receiving thread.

#include <cstdint>

struct RTPHeader {
    enum Result : int {
        kOk = 0,
        kShort,        // fewer than 12 bytes
        kVersion,      // not version 2
        kCsrcShort,    // the CSRC list runs past the end
        kExtensionShort,
        kPaddingBad,   // a padding count of 0 or one that eats into the header
    };
    static constexpr int kFixedBytes = 12;
    static constexpr int kVersion2 = 2;

    // Reads the packet; on kOk every field is set and the payload lies inside
    // the packet.
    static Result Parse(const uint8_t* packet, int length, RTPHeader* out);
    static const char* ResultText(Result result);

    int version = 0;
    bool padding = false;
    bool extension = false;
    int csrcCount = 0;
    bool marker = false;
    int payloadType = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    int payloadLength = 0;
};
