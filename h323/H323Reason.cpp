#include "h323/H323Reason.h"

namespace {

// The Q.931 cause of each release-complete reason, by alternative.
constexpr int kCauses[] = {
    34,   // noBandwidth
    47,   // gatekeeperResources
    3,    // unreachableDestination
    16,   // destinationRejection
    88,   // invalidRevision
    127,  // noPermission
    38,   // unreachableGatekeeper
    42,   // gatewayResources
    28,   // badFormatAddress
    41,   // adaptiveBusy
    17,   // inConf
    31,   // undefinedReason
    16,   // facilityCallDeflection
    31,   // securityDenied
    20,   // calledPartyNotRegistered
    31,   // callerNotRegistered
    47,   // newConnectionNeeded
    127,  // nonStandardReason
    31,   // replaceWithConferenceInvite
    31,   // genericDataReason
    31,   // neededFeatureNotSupported
    127,  // tunnelledSignallingRejected
    3,    // invalidCID
    127,  // securityError
    3,    // hopCountExceeded
};

static_assert(sizeof kCauses / sizeof kCauses[0] == H323Reason::kLastReleaseReason - H323Reason::kFirstReleaseReason + 1,
              "one cause for every release-complete reason");

}  // namespace

H323Reason::H323Reason(ReleaseReason reason) : Q931Cause(static_cast<Cause>(reason), User) {}

H323Reason::H323Reason(const Q931Cause& other) : Q931Cause(other.cause, other.location) {}

int H323Reason::GetCause() const {
    if (cause < kFirstReleaseReason)
        return cause;
    if (cause > kLastReleaseReason)
        return Interworking;
    return kCauses[cause - kFirstReleaseReason];
}

int H323Reason::GetLocation() const { return cause >= kFirstReleaseReason ? PrivateLocal : location; }

int H323Reason::GetTag() const { return cause >= kFirstReleaseReason ? cause - kFirstReleaseReason : -1; }

Q931Cause H323Reason::GetQ931Cause() const { return Q931Cause(static_cast<Cause>(GetCause()), location); }
