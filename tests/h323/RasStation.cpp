/*
 * Gives a call test an endpoint that asks a gatekeeper for admission and hands each answer to the
 * call it was asked for. Ask files a call under its identifier once the request is out; an allowed
 * or denied answer takes it out again, so one entry serves at most one answer. An admitted
 * outgoing call then starts its session to the address in the answer, while an incoming one is
 * just told.
 */
#include "tests/h323/RasStation.h"

#include "h323/BearerCapability.h"
#include "h323/H323Call.h"
#include "h323/RasMessage.h"
#include "tests/support/WaitFor.h"

namespace {

std::string Key(const unsigned char* callId) { return std::string(reinterpret_cast<const char*>(callId), 16); }

}  // namespace

StationEndpoint::StationEndpoint(unsigned short callSignalPort) : RasClient(callSignalPort, 0x7F000001) {}

bool StationEndpoint::Ask(H323Call* call, const wchar_t* self, const wchar_t* other) {
    if (CallRequest(call, self, other, 1280) == nullptr)
        return false;
    // Filed after the request succeeded, so a failed request leaves no entry behind.
    asked_[Key(call->callId)] = call;
    return true;
}

H323Call* StationEndpoint::Take(const unsigned char* callId) {
    auto it = asked_.find(Key(callId));
    if (it == asked_.end())
        return nullptr;
    H323Call* call = it->second;
    asked_.erase(it);
    return call;
}

void StationEndpoint::OnCallAllowed(unsigned char* callId, RasMessage& acf) {
    // Counted before the lookup, so an answer for a call not on file counts too.
    ++allowed;
    H323Call* call = Take(callId);
    if (call == nullptr)
        return;
    call->OnCallAllowed(acf);
    SockAddr destination;
    if (!call->incoming && RasMessage::ReadAddress(acf.Body()[H225::AdmissionConfirm::destCallSignalAddress], destination))
        call->StartSession(destination);
}

void StationEndpoint::OnCallDenied(unsigned char* callId, RasMessage& arj) {
    ++denied;
    if (H323Call* call = Take(callId))
        call->OnCallDenied(arj);
}

Station::Station(const SockAddr& gk, const wchar_t* name, unsigned long) : alias(name) {
    Run([&] {
        ras = new StationEndpoint(stack.Port());
        SockAddr at = gk;
        ras->Register(at, nullptr, alias.c_str(), "test-station", 4000);
    });
    WaitFor([&] { return Registered(); }, kGuardMs);
}

Station::~Station() {
    // Deleted on the stack's thread; this body runs before the members are destroyed, so stack
    // still works here.
    Run([&] { delete ras; });
}

RecordingClient* Station::Dial(const wchar_t* to, H323Call** made) {
    RecordingClient* client = nullptr;
    Run([&] {
        stack.outgoing.push_back(std::make_unique<RecordingClient>());
        client = stack.outgoing.back().get();
        BearerCapability bearer = BearerCapability::SpeechAlaw();
        H323Call* call = H323Call::Alloc(bearer, &stack.listener);
        client->Bind(call);
        if (made != nullptr)
            *made = call;
        ras->Ask(call, alias.c_str(), to);
    });
    return client;
}

void Station::Admit(H323Call* call, const wchar_t* caller) {
    Run([&] { ras->Ask(call, alias.c_str(), caller); });
}
