#pragma once
// PCPartnerFramer: the binary frames of a partner link after the switch from
// text lines: 0x03, a type byte (0 text, 1 audio, 2 directory relay), a
// big-endian 16-bit payload length, and the payload. Header writes the four
// bytes in front of a payload; Feed reassembles frames from received blocks
// of any size, a header that arrives one byte at a time and several frames
// in one block alike. A byte other than 0x03 where a frame should begin is
// logged and skipped, so a damaged stream finds the next frame again.
//
// Belongs to one link and runs on its thread; it owns the frame being
// collected.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class PCPartnerFramer {
public:
    static constexpr unsigned char kMagic = 0x03;
    static constexpr size_t kHeader = 4;
    static constexpr size_t kMaxPayload = 65535;

    // Called once per complete frame with its type and payload.
    using Sink = std::function<void(int type, const unsigned char* payload, size_t len)>;

    // Writes the header of a frame of type and len payload bytes; false (and
    // nothing written) when len does not fit the 16-bit length.
    static bool Header(unsigned char out[kHeader], int type, size_t len);

    // Takes len received bytes; sink runs for each frame they complete.
    void Feed(const unsigned char* data, size_t len, const Sink& sink);
    // Bytes of a frame not yet complete.
    size_t Pending() const { return header_ + payload_.size(); }
    // Bytes skipped as bad frame headers so far.
    uint64_t Skipped() const { return skipped_; }

private:
    unsigned char head_[kHeader] = {};
    size_t header_ = 0;
    size_t expected_ = 0;
    std::vector<unsigned char> payload_;
    uint64_t skipped_ = 0;
};
