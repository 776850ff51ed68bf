#pragma once
// What the Q.931 tests share: a user-side and a network-side ISDN stack
// (Q.921 and Q.931 each) over a test D channel, point to point on TEI 0 or
// point to multipoint (an automatic TEI for the terminal, TEI 127 for the
// network), a call client that keeps its events as text, a listener that
// binds one to every incoming call, and the Q.931 messages on the channel
// read back as text.
//
// Everything here is made, used and deleted on the TriggerThread of the
// test (Run).

#include "h323/Q931Message.h"
#include "q921/Q921Nt.h"
#include "q921/Q921Te.h"
#include "q931/Q931Client.h"
#include "q931/Q931ClientListener.h"
#include "q931/Q931Nt.h"
#include "q931/Q931Te.h"
#include "tests/support/IsdnWire.h"

#include <memory>
#include <string>
#include <vector>

namespace q931test {

class RecordingClient : public Q931Client {
public:
    bool OnSetup(Q931Message& msg) override;
    bool OnSetupAck(Q931Message& msg) override;
    bool OnProceeding(Q931Message& msg) override;
    bool OnProgress(Q931Message& msg) override;
    bool OnAlerting(Q931Message& msg) override;
    bool OnConnect(Q931Message& msg) override;
    bool OnDisconnect(Q931Message& msg) override;
    bool OnRelease(Q931Message& msg) override;
    bool OnFacility(Q931Message& msg) override;
    int OnSignal(char* digits, int duration) override;
    int OnCallDeleted() override;
    bool OnInvoke(Q931APDU* apdu) override;
    bool OnReturnResult(Q931APDU* apdu) override;
    bool OnReturnError(Q931APDU* apdu) override;
    bool OnReject(Q931APDU* apdu) override;

    // The events since the last call.
    std::vector<std::string> Take();

    std::vector<std::string> events;
};

// Binds a RecordingClient to every incoming call.
class Listener : public Q931ClientListener {
public:
    int IncomingCall(Q931Call* call, Q931Message& setup) override;
    RecordingClient* Last() { return clients.empty() ? nullptr : clients.back().get(); }
    std::vector<std::unique_ptr<RecordingClient>> clients;
};

enum class Mode { PointToPoint, PointToMultipoint };

const char* ModeName(Mode mode);

class IsdnPair {
public:
    explicit IsdnPair(Mode mode, Q931Message::DeviceType type = Q931Message::BasicRate, int channels = 2,
                      int order = Q931Sap::DefaultOrder);
    ~IsdnPair();
    IsdnPair(const IsdnPair&) = delete;
    IsdnPair& operator=(const IsdnPair&) = delete;

    // A call of the side bound to the client, set up to the number.
    Q931Call* UserCall(Q931Client& client, const char* called);
    Q931Call* NetworkCall(Q931Client& client, const char* called);
    // The Q.931 messages sent since the last call: "U Setup", "N ReleaseComp
    // cause=38", "N Facility" (U: the user side sent it, N: the network).
    std::vector<std::string> Messages();
    // The user side's TEI as the network sees it: 0 or the assigned one.
    unsigned char UserTei() const;
    // Deletes the stacks: Q.931 first when q931First, else Q.921 first.
    void Delete(bool q931First);

    Mode mode;
    Q931Message::DeviceType type;
    std::unique_ptr<IsdnWire> wire;
    std::unique_ptr<Q921Te> userL2;
    std::unique_ptr<Q921Nt> networkL2;
    std::unique_ptr<Q931Te> user;
    std::unique_ptr<Q931Nt> network;
    Listener userListener;
    Listener networkListener;

private:
    std::size_t seen_ = 0;
};

// A message of the channel in words, from the frame; empty when the frame
// carries no Q.931 message.
std::string DescribeQ931(const std::vector<uint8_t>& frame, Q931Message::DeviceType type);
// A message with what its elements say: "ReleaseComp ref=8001 cause=44/5",
// then as present " state=10", " ch=1,2", " called=123", " complete",
// " pi=1/8", " datetime", " restart=0", " facility=<hex>", " display=text".
std::string DescribeMessage(Q931Message& msg);

}  // namespace q931test
