/*
 * Stamps each audio frame from the link with a running timestamp and passes it to the device bound
 * as peer; with no device bound, the frame is counted as discarded and freed.
 */
#include "app/partner/PCPartnerAudioReceiver.h"

#include "app/partner/PartnerAudioLink.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "media/PhoneDeviceId.h"

PCPartnerAudioReceiver::PCPartnerAudioReceiver(PartnerAudioLink* link) : link(link) {
    os_print("PCPartnerAudioReceiver::PCPartnerAudioReceiver %p", static_cast<void*>(this));
}

int PCPartnerAudioReceiver::Service(OSIOParam* param) {
    if (param == nullptr || param->Type() != PhoneDeviceId::kType)
        return 4;
    static_cast<PhoneDeviceId*>(param)->channel = PhoneDeviceId::kNoChannel;
    return 0;
}

void PCPartnerAudioReceiver::ReceiveAudioFrame(OSBuf* frame) {
    if (frame == nullptr)
        return;
    if (Peer() == &OSNullIO) {
        link->CountReceiveDiscard();
        frame->Free();
        return;
    }
    // The stamp is the time of the frame's first byte, so it is read before the counter moves on:
    // a 960-byte frame adds 960 / 4 = 240.
    const uint32_t stamp = timestamp;
    timestamp += frame->length / kBytesPerTick;
    // The form source devices write: the value's own bytes.
    frame->PushData(reinterpret_cast<const unsigned char*>(&stamp), static_cast<unsigned short>(sizeof stamp));
    Peer()->DataIndication(frame);
}
