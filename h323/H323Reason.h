#pragma once
// H323Reason: why a call ends, as a Q.931 cause (a value below 1000) or as
// an H.225.0 release-complete reason (1000 + the ReleaseCompleteReason
// alternative), with the Q.931 cause each release-complete reason stands
// for. A plain value, copied freely by the calls, the SIP calls and the call
// record on the call-control thread.
//
// The values are what peers see: a reason of 1000 or more reports location
// 1 (the private network serving the local user) while it keeps, and the
// messages send, its stored location.

#include "h323/Q931Cause.h"
#include "h323/tables/H225_module.h"

#include <cstdint>

class H323Reason : public Q931Cause {
public:
    // Values below 1000 are Q.931 causes; a release-complete reason is 1000
    // and its alternative.
    static constexpr int32_t kReasonBase = 1000;
    enum ReleaseReason : int32_t {
        noBandwidth = kReasonBase + H225::ReleaseCompleteReason::noBandwidth,
        gatekeeperResources = kReasonBase + H225::ReleaseCompleteReason::gatekeeperResources,
        unreachableDestination = kReasonBase + H225::ReleaseCompleteReason::unreachableDestination,
        destinationRejection = kReasonBase + H225::ReleaseCompleteReason::destinationRejection,
        invalidRevision = kReasonBase + H225::ReleaseCompleteReason::invalidRevision,
        noPermission = kReasonBase + H225::ReleaseCompleteReason::noPermission,
        unreachableGatekeeper = kReasonBase + H225::ReleaseCompleteReason::unreachableGatekeeper,
        gatewayResources = kReasonBase + H225::ReleaseCompleteReason::gatewayResources,
        badFormatAddress = kReasonBase + H225::ReleaseCompleteReason::badFormatAddress,
        adaptiveBusy = kReasonBase + H225::ReleaseCompleteReason::adaptiveBusy,
        inConf = kReasonBase + H225::ReleaseCompleteReason::inConf,
        undefinedReason = kReasonBase + H225::ReleaseCompleteReason::undefinedReason,
        facilityCallDeflection = kReasonBase + H225::ReleaseCompleteReason::facilityCallDeflection,
        securityDenied = kReasonBase + H225::ReleaseCompleteReason::securityDenied,
        calledPartyNotRegistered = kReasonBase + H225::ReleaseCompleteReason::calledPartyNotRegistered,
        callerNotRegistered = kReasonBase + H225::ReleaseCompleteReason::callerNotRegistered,
        newConnectionNeeded = kReasonBase + H225::ReleaseCompleteReason::newConnectionNeeded,
        nonStandardReason = kReasonBase + H225::ReleaseCompleteReason::nonStandardReason,
        replaceWithConferenceInvite = kReasonBase + H225::ReleaseCompleteReason::replaceWithConferenceInvite,
        genericDataReason = kReasonBase + H225::ReleaseCompleteReason::genericDataReason,
        neededFeatureNotSupported = kReasonBase + H225::ReleaseCompleteReason::neededFeatureNotSupported,
        tunnelledSignallingRejected = kReasonBase + H225::ReleaseCompleteReason::tunnelledSignallingRejected,
        invalidCID = kReasonBase + H225::ReleaseCompleteReason::invalidCID,
        securityError = kReasonBase + H225::ReleaseCompleteReason::securityError,
        hopCountExceeded = kReasonBase + H225::ReleaseCompleteReason::hopCountExceeded,
    };

    static constexpr int32_t kFirstReleaseReason = noBandwidth;
    static constexpr int32_t kLastReleaseReason = hopCountExceeded;

    // Location 0 (user).
    H323Reason(ReleaseReason reason = static_cast<ReleaseReason>(NoCause));
    explicit H323Reason(int reason) : H323Reason(static_cast<ReleaseReason>(reason)) {}
    // The cause and location as they are held.
    explicit H323Reason(const Q931Cause& cause);

    // The Q.931 cause: a value below 1000 itself, a release-complete reason
    // mapped, anything above the last reason 127.
    int GetCause() const override;
    // 1 for a release-complete reason, the stored location otherwise.
    int GetLocation() const override;
    // The raw value.
    virtual int GetReason() const { return cause; }
    virtual void SetReason(int reason) { cause = static_cast<Cause>(reason); }
    // The ReleaseCompleteReason alternative, -1 below 1000.
    virtual int GetTag() const;

    // The cause of GetCause with the stored location: what a Cause
    // element carries.
    Q931Cause GetQ931Cause() const;
};
