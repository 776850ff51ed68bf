#pragma once
// Q931Cause: a cause value and its location, as a Cause information element
// carries them (ITU-T Q.850). A plain value, copied freely; the release
// reason of the H.225.0 messages derives from it.

#include <cstdint>

class Q931Cause {
public:
    // The causes the stacks name; any value from 1 to 127 may be held.
    enum Cause : int32_t {
        NoCause = 0,
        UnallocatedNumber = 1,
        NoRouteToNetwork = 2,
        NoRouteToDestination = 3,
        ChannelUnacceptable = 6,
        NormalCallClearing = 16,
        UserBusy = 17,
        NoUserResponding = 18,
        NoAnswer = 19,
        SubscriberAbsent = 20,
        CallRejected = 21,
        NumberChanged = 22,
        DestinationOutOfOrder = 27,
        InvalidNumberFormat = 28,
        FacilityRejected = 29,
        StatusEnquiryResponse = 30,
        NormalUnspecified = 31,
        NoCircuitAvailable = 34,
        NetworkOutOfOrder = 38,
        TemporaryFailure = 41,
        SwitchingEquipmentCongestion = 42,
        RequestedChannelNotAvailable = 44,
        ResourceUnavailable = 47,
        IncompatibleDestination = 88,
        InvalidCallReference = 81,
        InvalidMessage = 95,
        MandatoryElementMissing = 96,
        MessageTypeNonexistent = 97,
        MessageNotCompatible = 98,
        ElementNonexistent = 99,
        InvalidElementContents = 100,
        MessageNotCompatibleWithState = 101,
        RecoveryOnTimerExpiry = 102,
        ProtocolError = 111,
        Interworking = 127,
    };

    enum Location : int32_t {
        User = 0,
        PrivateLocal = 1,         // private network serving the local user
        PublicLocal = 2,          // public network serving the local user
        Transit = 3,
        PublicRemote = 4,         // public network serving the remote user
        PrivateRemote = 5,        // private network serving the remote user
        International = 7,
        BeyondInterworking = 10,  // network beyond the interworking point
    };

    Q931Cause(Cause cause = NoCause, Location location = User) : cause(cause), location(location) {}
    Q931Cause(const Q931Cause&) = default;
    Q931Cause& operator=(const Q931Cause&) = default;
    virtual ~Q931Cause() = default;

    virtual int GetCause() const { return cause; }
    virtual int GetLocation() const { return location; }
    virtual void SetCause(int value) { cause = static_cast<Cause>(value); }
    virtual void SetLocation(int value) { location = static_cast<Location>(value); }

    Cause cause;
    Location location;
};
