#pragma once
// RasClient: the gatekeeper client of the station: it discovers gatekeepers
// (GRQ to a given gatekeeper or to the discovery group), registers with one
// (RRQ), keeps the registration alive with lightweight RRQs before its time
// to live runs out, unregisters, asks admission for each call (ARQ) and
// reports its end (DRQ, with the call's RTP statistics in the maker's
// extension). Each request is a RasTransaction with its retries; answers
// are matched to them by sequence number and kind, and only answers from
// the gatekeeper's RAS address count (a GCF from anyone while searching).
// The call control derives its gatekeeper endpoints from it.
//
// Runs on the call-control thread, which made it; it owns its transactions,
// the found-gatekeeper list and its keep-alive timer.

#include "h323/Ras.h"
#include "kernel/OSLink.h"
#include "network/SockAddr.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class H323Call;
class OSObj;
class OSTimerTrigger;
class RasTransaction;
struct _rtp_callstats;

// A gatekeeper that answered discovery.
class RasGkInfo : public OSListObj {
public:
    RasGkInfo(const SockAddr& address, const wchar_t* id);
    // The identifier, null when the gatekeeper gave none.
    const wchar_t* GetId() const { return hasId ? id.c_str() : nullptr; }

    SockAddr address;
    std::wstring id;
    bool hasId;
};

class RasClient : public Ras {
public:
    enum DiscoveryState : int { kIdle = 0, kSearching = 1, kFound = 2 };
    enum RegistrationStates : int { Unregistered = 0, Registering = 1, Registered = 2 };
    static constexpr int kDefaultTimeToLive = 30;
    static constexpr unsigned long kURQTimeout = 3000;
    static constexpr unsigned long kARQTimeout = 5000;
    static constexpr unsigned long kDRQTimeout = 3000;
    static constexpr unsigned long kKeepAliveRequestTimeout = 2000;
    static constexpr int kRetries = 3;

    // On any port; localAddress 0 chooses the interface toward the gatekeeper.
    RasClient(unsigned short callSignalPort, unsigned long localAddress);
    ~RasClient() override;

    void Trace(const char* format, ...) override OS_PRINTF(2, 3);

    // ---- requests
    bool FindGatekeeper(const wchar_t* alias, int timeout, SockAddr* gk);
    bool PreferredGk(SockAddr& out, wchar_t* idOut, int idSize);
    RasTransaction* Register(SockAddr& gk, const wchar_t* gatekeeperId, const wchar_t* terminalAlias,
                             const char* hardwareId, unsigned long timeout);
    RasTransaction* SendRRQ(unsigned long timeout);
    RasTransaction* SendLightweightRRQ(unsigned long timeout);
    RasTransaction* Unregister();
    RasTransaction* CallRequest(H323Call* call, const wchar_t* srcAlias, const wchar_t* dstAlias, int bandwidth);
    // The statistics are sent in a copy in network order; the caller's
    // counters stay as they were.
    RasTransaction* CallFinished(H323Call* call, int reason, const _rtp_callstats* stats);
    int SendMsg(RasMessage& message);

    // ---- state
    void SetState(int state);
    int GetState() const { return RegistrationState; }
    // The found gatekeepers, in the order they answered.
    const std::vector<std::unique_ptr<RasGkInfo>>& Found() const { return found; }

    // ---- what derived endpoints and the call control hear
    virtual void OnRegistered();
    virtual void OnRegisterFailure();
    virtual void OnUnregistered();
    virtual void OnCallAllowed(unsigned char* callId, RasMessage& acf);
    virtual void OnCallDenied(unsigned char* callId, RasMessage& arj);
    virtual void OnGRQ_Timeout(RasTransaction* transaction);
    virtual void OnRRQ_Timeout(RasTransaction* transaction);
    virtual void OnURQ_Timeout(RasTransaction* transaction);
    virtual void OnARQ_Timeout(RasTransaction* transaction);
    virtual void OnDRQ_Timeout(RasTransaction* transaction);

    // ---- receive handlers
    bool OnGCF(RasMessage& message, SockAddr& from) override;
    bool OnGRJ(RasMessage& message, SockAddr& from) override;
    bool OnRCF(RasMessage& message, SockAddr& from) override;
    bool OnRRJ(RasMessage& message, SockAddr& from) override;
    bool OnURQ(RasMessage& message, SockAddr& from) override;
    bool OnUCF(RasMessage& message, SockAddr& from) override;
    bool OnURJ(RasMessage& message, SockAddr& from) override;
    bool OnACF(RasMessage& message, SockAddr& from) override;
    bool OnARJ(RasMessage& message, SockAddr& from) override;
    bool OnDCF(RasMessage& message, SockAddr& from) override;
    bool OnDRJ(RasMessage& message, SockAddr& from) override;

    // The outstanding transaction of that sequence number and kind, or null.
    RasTransaction* Find(int seq, int kind) const;
    // A transaction takes itself off the list as it goes.
    void Forget(RasTransaction* transaction);
    size_t Pending() const { return transactions.size(); }

    static void _KeepAliveTimerExpired(OSObj* self, void* arg, unsigned long value);

    int discoveryState = kIdle;
    int RegistrationState = Unregistered;
    std::vector<RasTransaction*> transactions;
    uint32_t nextSeq = 1;
    std::wstring terminalAlias;
    SockAddr localRasAddress;
    SockAddr callSignalAddress;
    SockAddr configuredAddress;
    SockAddr gatekeeperAddress;
    std::wstring gatekeeperId;
    std::wstring endpointId;
    std::string hardwareId;
    uint16_t controlPort = 0;
    uint16_t compressionBase = 0;
    uint32_t compressionQuantity = 0;
    uint32_t relayQuantity = 0;
    std::vector<std::unique_ptr<RasGkInfo>> found;
    int timeToLive = kDefaultTimeToLive;
    OSTimerTrigger* keepAliveTimer;
    int unregistrationReason = -1;

private:
    void KeepAliveTimerExpired();
    // The local address toward the destination (host order), the configured
    // one when there is one.
    unsigned long LocalAddressToward(unsigned long destination) const;
    bool FromGatekeeper(const SockAddr& from) const;
    // The transaction of the message's sequence number and the kind asked,
    // when the message comes from the gatekeeper.
    RasTransaction* Answered(RasMessage& message, const SockAddr& from, int kind);
};
