/*
 * Turns received A-law frames into 16-bit samples at twice the rate for whichever device is bound
 * as peer. A frame is expanded, freed, run through the one filter set up in the constructor and
 * passed on in a new buffer. A frame that cannot be delivered is counted on the link instead.
 */
#include "app/partner/POTSPartnerAudioReceiver.h"

#include "app/partner/POTSPartnerAudioSender.h"
#include "app/partner/PartnerAudioLink.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "media/G711.h"

#include <vector>

POTSPartnerAudioReceiver::POTSPartnerAudioReceiver(PartnerAudioLink* link) : link(link) {
    fir.Init(SampleRate16k8k);
    if (pots_partner_debug.load() >= 1)
        os_print("POTSPartnerAudioReceiver::POTSPartnerAudioReceiver - %p, POTSPartner %p",
                 static_cast<void*>(this), static_cast<void*>(link));
}

void POTSPartnerAudioReceiver::ReceiveAudioFrame(OSBuf* frame) {
    if (frame == nullptr)
        return;
    const int n = frame->length;
    if (pots_partner_debug.load() >= 2)
        os_print("POTSPartnerAudioReceiver::ReceiveAudioFrame - %p, %u bytes", static_cast<void*>(this),
                 static_cast<unsigned>(n));
    std::vector<short> linear(static_cast<size_t>(n));
    AlawToLinear(frame->data, linear.data(), n);
    // The codes are expanded into linear by now, so freeing here covers every later return.
    frame->Free();
    if (Peer() == &OSNullIO) {
        link->CountReceiveDiscard();
        return;
    }
    std::vector<short> wide(2 * static_cast<size_t>(n));
    const int samples = fir.Interpolate(linear.data(), n, wide.data());
    const int bytes = 2 * samples;
    // The length must fit 16 bits: 160 codes give 320 samples and so 640 bytes. An empty frame
    // gives 0 bytes and is counted as dropped.
    OSBuf* buf = bytes > 0 && bytes <= 0xFFFF ? OSBuf::TryAlloc(bytes + 4) : nullptr;
    if (buf == nullptr) {
        os_print("POTSPartnerAudioReceiver::ReceiveAudioFrame - no buffer for %d bytes, frame dropped", bytes);
        link->CountReceiveDiscard();
        return;
    }
    buf->PushData(reinterpret_cast<const unsigned char*>(wide.data()), static_cast<unsigned short>(bytes));
    buf->kind = kKind;
    Peer()->DataIndication(buf);
}
