#pragma once
// RasServer: a gatekeeper-side RAS endpoint: it answers discovery (at once
// or, by its policy, after a delay through a DelayedGCF), registers
// endpoints as Registration records with a 600 s time to live, unregisters
// them, admits their calls with the called endpoint's call-signalling
// address, and confirms bandwidth and disengage requests. Requests about a
// registration (keep-alive RRQ, URQ, ARQ, DRQ) count only from that
// registration's RAS address. The policy hooks agree to everything here; a
// derived gatekeeper narrows them. The station itself never makes one.
//
// Runs on the thread that made it, as its records and delayed answers do;
// it owns the delayed answers (DelayedGCF::list) but not the records.

#include "h323/Ras.h"
#include "h323/RegistrationServer.h"
#include "network/SockAddr.h"

#include <cstdint>
#include <string>
#include <vector>

class OSObj;
class OSTimerTrigger;
class RasServer;
class Registration;

// A GCF sent after a delay; it deletes itself once sent.
class DelayedGCF {
public:
    DelayedGCF(RasServer* server, int seq, const SockAddr& to, unsigned long delay);
    ~DelayedGCF();
    DelayedGCF(const DelayedGCF&) = delete;
    DelayedGCF& operator=(const DelayedGCF&) = delete;
    // Deletes the pending ones (of every server).
    static void Flush();
    static void _Expired(OSObj* self, void* arg, unsigned long value);

    RasServer* server;
    int seq;
    SockAddr to;
    OSTimerTrigger* timer;

    static std::vector<DelayedGCF*> list;
};

class RasServer : public Ras, public RegistrationServer {
public:
    static constexpr int kTimeToLive = 600;
    static constexpr int kMaxId = 128;

    RasServer(const wchar_t* gatekeeperId, unsigned long address, unsigned short rasPort,
              unsigned short callSignalPort);
    ~RasServer() override;

    void Trace(const char* format, ...) override OS_PRINTF(2, 3);

    // ---- RegistrationServer
    void KeepAliveTimeout(Registration* registration) override;
    uint32_t GetLocalAddress() override { return static_cast<uint32_t>(rasAddress.Address()); }
    uint16_t GetLocalPort() override { return LocalPort(); }

    // ---- policy: 1 agrees
    virtual int AllowRegistration(Registration* registration, int& reason);
    // 1 answers at once, 2 after 300 ms and 1 ms per registration, 3 after
    // 900 ms; anything else rejects.
    virtual int AllowDiscover(const wchar_t* alias, const char* number, unsigned long address);
    virtual int UnRegistered(Registration* registration);
    virtual int AllowCall(Registration* registration, int& reason, bool answerCall, unsigned int callRef,
                          const char* callId, const char* conferenceId);

    // ---- receive handlers
    bool OnGRQ(RasMessage& message, SockAddr& from) override;
    bool OnRRQ(RasMessage& message, SockAddr& from) override;
    bool OnURQ(RasMessage& message, SockAddr& from) override;
    bool OnARQ(RasMessage& message, SockAddr& from) override;
    bool OnBRQ(RasMessage& message, SockAddr& from) override;
    bool OnDRQ(RasMessage& message, SockAddr& from) override;

    // Sends a GCF toward the requester.
    void SendGCF(int seq, SockAddr& to);
    const wchar_t* GetGatekeeperId() const { return gatekeeperId.empty() ? nullptr : gatekeeperId.c_str(); }

    SockAddr rasAddress;
    SockAddr callSignalAddress;
    std::wstring gatekeeperId;

private:
    // The registration named by the request's endpointIdentifier; null
    // with foreign set when the request does not come from its RAS address
    // (it is then ignored, unanswered).
    Registration* Sender(const Asn& body, int endpointTag, const SockAddr& from, const char* where, bool& foreign);
    // The call-signalling address an admitted call goes to.
    bool Destination(const Asn& arq, Registration* caller, SockAddr& out);
};
