#pragma once
// A station of the call tests with a gatekeeper: one call stack (its
// call-control thread and listener) and its gatekeeper client on the same
// thread, registered under an alias. Calls go through admission as the call
// record takes them: an outgoing call connects to the address the ACF
// gives once admitted, an incoming Setup is held until its ACF. The
// stations of one test live in one process and so see the same call
// identifier on both sides of a call; each client passes an answer to the
// call it asked for.

#include "h323/RasClient.h"
#include "tests/h323/CallRecorder.h"

#include <atomic>
#include <map>
#include <string>

class H323Call;

class StationEndpoint : public RasClient {
public:
    explicit StationEndpoint(unsigned short callSignalPort);
    void OnRegistered() override { ++registered; }
    void OnCallAllowed(unsigned char* callId, RasMessage& acf) override;
    void OnCallDenied(unsigned char* callId, RasMessage& arj) override;
    // Admission for the call; true when the ARQ went out.
    bool Ask(H323Call* call, const wchar_t* self, const wchar_t* other);

    std::atomic<int> registered{0};
    std::atomic<int> allowed{0};
    std::atomic<int> denied{0};

private:
    H323Call* Take(const unsigned char* callId);
    std::map<std::string, H323Call*> asked_;
};

class Station {
public:
    // Registers with the gatekeeper at gk and waits for the RCF.
    Station(const SockAddr& gk, const wchar_t* alias, unsigned long address = 0x7F000001);
    ~Station();

    bool Registered() { return ras->registered.load() > 0; }
    // A new outgoing call to the alias, bound to a new client; admission is
    // asked at once.
    RecordingClient* Dial(const wchar_t* to, H323Call** made = nullptr);
    // Admission for an incoming call whose Setup is held.
    void Admit(H323Call* call, const wchar_t* caller);
    void Run(const std::function<void()>& work) { stack.Run(work); }

    std::wstring alias;
    CallStack stack;
    StationEndpoint* ras = nullptr;
};
