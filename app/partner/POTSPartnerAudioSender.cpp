/*
 * Shrinks each microphone block to A-law at half the sample rate inside its own buffer, then gives
 * that buffer to the link, which takes it over. The diagnostic level shared by both audio
 * directions is defined here too.
 */
#include "app/partner/POTSPartnerAudioSender.h"

#include "app/partner/PartnerAudioLink.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "media/G711.h"

#include <cstring>
#include <vector>

std::atomic<int> pots_partner_debug{1};

namespace {
constexpr unsigned short kTimestampBytes = 4;
}

POTSPartnerAudioSender::POTSPartnerAudioSender(PartnerAudioLink* link) : link(link) {
    fir.Init(SampleRate16k8k);
    if (pots_partner_debug.load() >= 1)
        os_print("POTSPartnerAudioSender::POTSPartnerAudioSender - %p, POTSPartner %p", static_cast<void*>(this),
                 static_cast<void*>(link));
}

int POTSPartnerAudioSender::DataIndication(OSBuf* block) {
    if (block == nullptr)
        return 0;
    if (pots_partner_debug.load() >= 2)
        os_print("POTSPartnerAudioSender::DataIndication - %p, %u bytes", static_cast<void*>(this),
                 static_cast<unsigned>(block->length));
    // A block of no more than a timestamp yields no samples and goes on as
    // it is.
    if (block->length > kTimestampBytes) {
        unsigned char stamp[kTimestampBytes];
        block->PullData(stamp, kTimestampBytes);
        // A block of 644 bytes leaves 640 after the timestamp, so 320 samples that become 160
        // codes; an odd last byte is ignored.
        const int samples = block->length / 2;
        std::vector<short> in(static_cast<size_t>(samples));
        // Copied rather than cast, since the bytes need not be aligned for short.
        std::memcpy(in.data(), block->data, in.size() * sizeof(short));
        std::vector<short> out(static_cast<size_t>(samples / 2 + 1));
        const int n = fir.Decimate(in.data(), samples, out.data());
        // Writing over the block's own data works because the filter's output is already in out
        // and one-byte codes need less room than the samples did.
        LinearToAlaw(out.data(), block->data, n);
        block->length = static_cast<unsigned short>(n);
    }
    block->kind = kKind;
    link->SendAudioFrame(block);
    return 0;
}
