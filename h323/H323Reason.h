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

#include <cstdint>

class H323Reason : public Q931Cause {
public:
    // Values below 1000 are Q.931 causes.
    enum ReleaseReason : int32_t {
        noBandwidth = 1000,
        gatekeeperResources = 1001,
        unreachableDestination = 1002,
        destinationRejection = 1003,
        invalidRevision = 1004,
        noPermission = 1005,
        unreachableGatekeeper = 1006,
        gatewayResources = 1007,
        badFormatAddress = 1008,
        adaptiveBusy = 1009,
        inConf = 1010,
        undefinedReason = 1011,
        facilityCallDeflection = 1012,
        securityDenied = 1013,
        calledPartyNotRegistered = 1014,
        callerNotRegistered = 1015,
        newConnectionNeeded = 1016,
        nonStandardReason = 1017,
        replaceWithConferenceInvite = 1018,
        genericDataReason = 1019,
        neededFeatureNotSupported = 1020,
        tunnelledSignallingRejected = 1021,
        invalidCID = 1022,
        securityError = 1023,
        hopCountExceeded = 1024,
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
