#pragma once
// SIPCallServices: a SIP call as its dialog and its per-call user agent see
// it, who are built below the call: the protocol-independent call of its
// record with the media it offers (SIPCallMedia), whether it is ours, the
// CSeq and calling number of its requests, its dialog, its release reason,
// the audio payloads it offers, its park orbit, the H.450 invokes raised on
// it towards the call control, and the report of a BYE of the far end. The
// SIP call derives from it; the translation of an SDP audio line into a
// payload list is here because the agent answers with it.
//
// Owned by its dialog (the dialog's A end); call-control thread.

#include "h323/H323CallInterface.h"
#include "h323/H323Reason.h"
#include "h323/H450Service.h"
#include "kernel/OSLink.h"
#include "sip/sipdata/SIPCallMedia.h"
#include "sip/sipdata/SIPData.h"

#include <cstdint>

class OSBuf;
class SIPDialog;
class SIPMsgBody;

class SIPCallServices : public H323CallInterface, public SIPCallMedia {
public:
    static constexpr int kNoPayload = 0xFFFF;
    static constexpr int kDefaultPtime = 20;

    // The far end ended the call (or it ends for it): the record hears a
    // release with reason.
    virtual void OnBye(H323Reason reason) = 0;
    // Raises an H.450 invoke towards the call control, as if the far end
    // had sent it; the argument (may be null) passes to the call.
    virtual void Invoke(int opcode, OSBuf* argument, H450Service::InterpretationApdu interpretation) = 0;

    // Fills list with the audio payloads (0, 8, 9, 18, in the order of the
    // "m=" line, with the first "a=ptime" or 20 ms) of body's RTP/AVP
    // description named media, and stores the payload type of its first
    // entry through firstPayloadType (kNoPayload when the list stays
    // empty). Without a body the far end is taken to offer A-law; a body
    // that offers nothing usable leaves the list empty, which the callers
    // refuse.
    static void SetTheCaps(OSIndirectList* list, int* firstPayloadType, SIPMsgBody* body, const char* media);
    static void FlushTheCaps(OSIndirectList* list);

    bool outgoing = false;
    bool referKept = false;  // made for a REFER of the far end
    uint32_t cseq = 0;       // of the last request the call formed
    SIPData callingNumber;
    // The park orbit of a park the far end's phone asked for.
    SIPData parkOrbit;
    SIPDialog* dialog = nullptr;
    H323Reason releaseReason{H323Reason::undefinedReason};
    OSIndirectList localCaps{1};  // of SIPCap: ours, in order of preference
    int localPayloadType = kNoPayload;
};
