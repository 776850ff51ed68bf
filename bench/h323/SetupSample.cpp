/*
 * Builds one fixed Setup, so that every benchmark works on the same content. BuildSetup fills in
 * the call's own fields first, then encodes two channel proposals and a capability set as separate
 * H.245 messages and attaches each encoding to the Setup.
 */
#include "bench/h323/SetupSample.h"

#include "h323/BearerCapability.h"
#include "h323/H245Message.h"
#include "h323/H323Message.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/PERStream.h"
#include "network/SockAddr.h"
#include "tests/h323/AsnSamples.h"

namespace {

const unsigned char kCallId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kConferenceId[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr unsigned long kLocal = 0x7F000001;
constexpr unsigned long kRemote = 0x7F000002;

// The PER encoding of an H.245 value, appended by add.
template <class Add>
void Encoded(const Asn& value, Add add) {
    // The encoding lies on the stack and is valid only during the call to add. If encoding yields
    // 0 or less, add is not called.
    unsigned char scratch[H245Message::kScratchSize];
    PERStream stream(scratch, sizeof scratch);
    int n = stream.Encode(value);
    if (n > 0)
        add(scratch, n);
}

}  // namespace

void BuildSetup(H323Message& setup) {
    setup.BuildSetup(true, 0x21, BearerCapability::SpeechAlaw(), kRemote, 1720, kLocal, 40000, kConferenceId,
                     H323Message::create, kCallId, L"Desk", "+4930123", 0, L"Front", "201", nullptr);
    MSCap alaw(MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 0);
    SockAddr rtp(kLocal, 6600);
    SockAddr rtcp(kLocal, 6601);
    auto fastStart = [&setup](const unsigned char* bytes, int n) { setup.AddFastStart(bytes, n); };
    H245Message forward;
    // The forward proposal passes only the RTCP address. The reverse one also passes the RTP
    // address, since that is where the caller would receive the media.
    Encoded(forward.BuildOpenLogicalChannel(1, 1, 0, &alaw, &rtcp, nullptr), fastStart);
    H245Message reverse;
    Encoded(reverse.BuildReverseOpenLogicalChannel(2, 1, 0, &alaw, &rtcp, &rtp), fastStart);
    MSCaps caps;
    StationCapabilities(caps);
    H245Message tcs;
    tcs.BuildTerminalCapabilitySet(1, &caps);
    Encoded(tcs, [&setup](const unsigned char* bytes, int n) { setup.AddH245Control(bytes, n); });
}
