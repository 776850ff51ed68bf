/*
 * Passes each non-null audio block from the bound device to the link and answers a PhoneDeviceId
 * request with no channel; a null parameter or one of another type gets 4.
 */
#include "app/partner/PCPartnerAudioSender.h"

#include "app/partner/PartnerAudioLink.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "media/PhoneDeviceId.h"

PCPartnerAudioSender::PCPartnerAudioSender(PartnerAudioLink* link) : link(link) {
    os_print("PCPartnerAudioSender::PCPartnerAudioSender %p", static_cast<void*>(this));
}

int PCPartnerAudioSender::DataIndication(OSBuf* buf) {
    if (buf != nullptr)
        link->SendAudioFrame(buf);
    return 0;
}

int PCPartnerAudioSender::Service(OSIOParam* param) {
    if (param == nullptr || param->Type() != PhoneDeviceId::kType)
        return 4;
    static_cast<PhoneDeviceId*>(param)->channel = PhoneDeviceId::kNoChannel;
    return 0;
}
