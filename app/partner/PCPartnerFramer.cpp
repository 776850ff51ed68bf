/*
 * Writes frame headers and turns a received byte stream back into frames. Feed keeps the partial
 * header and payload between calls, so a frame may be split at any byte.
 */
#include "app/partner/PCPartnerFramer.h"

#include "kernel/OSConsole.h"

#include <algorithm>

bool PCPartnerFramer::Header(unsigned char out[kHeader], int type, size_t len) {
    if (len > kMaxPayload)
        return false;
    out[0] = kMagic;
    out[1] = static_cast<unsigned char>(type);
    out[2] = static_cast<unsigned char>(len >> 8);
    out[3] = static_cast<unsigned char>(len & 0xFF);
    return true;
}

void PCPartnerFramer::Feed(const unsigned char* data, size_t len, const Sink& sink) {
    size_t i = 0;
    while (i < len) {
        if (header_ < kHeader) {
            const unsigned char c = data[i++];
            if (header_ == 0 && c != kMagic) {
                os_print("PCPartner::DataIndication - bad frame header %02x", c);
                ++skipped_;
                continue;
            }
            head_[header_++] = c;
            if (header_ < kHeader)
                continue;
            // High byte first: 0x01 0x02 gives 258. For a length of 0, take below is 0 and the
            // sink runs at once with an empty payload, even when the header ended the block.
            expected_ = (static_cast<size_t>(head_[2]) << 8) | head_[3];
            payload_.clear();
            payload_.reserve(expected_);
        }
        const size_t take = std::min(expected_ - payload_.size(), len - i);
        payload_.insert(payload_.end(), data + i, data + i + take);
        i += take;
        if (payload_.size() < expected_)
            continue;
        header_ = 0;
        // Taken out first: the sink may feed this framer again.
        const int type = head_[1];
        std::vector<unsigned char> frame;
        frame.swap(payload_);
        sink(type, frame.data(), frame.size());
    }
}
