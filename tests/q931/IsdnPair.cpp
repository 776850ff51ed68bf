/*
 * Turns Q.931 messages and client callbacks into short strings that tests can compare, and joins a
 * user-side and a network-side stack over a test wire. The pair is built from the wire upwards:
 * the Q.921 layers on the wire's two ends, the Q.931 layers bound to them, then the wire
 * connected. Calls started or accepted here are bound to a client, whose callbacks append to an
 * event list that Take empties. Frames are read separately from the wire's own record, with seen_
 * marking how far Messages has got.
 */
#include "tests/q931/IsdnPair.h"

#include "q931/Q931APDU.h"
#include "q931/Q931Call.h"
#include "h323/ChannelId.h"

#include <cstdio>

namespace q931test {

namespace {

// Brings its own leading space and gives an empty string when there is no cause, so callers can
// append it without a test. The location is left out here, unlike in DescribeMessage.
std::string CauseOf(Q931Message& msg) {
    if (msg[Q931Message::CauseIE].IsNull())
        return "";
    return " cause=" + std::to_string(msg.GetCause().GetCause());
}

// With n at 0 the pointer is not touched, which DescribeMessage relies on for a facility element
// whose Bytes() is null.
std::string Hex(const unsigned char* p, int n) {
    std::string out;
    char two[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

}  // namespace

// Elements are appended in a fixed order, whatever their order in the message, so expected strings
// must follow the order of the code below.
std::string DescribeMessage(Q931Message& msg) {
    char text[64];
    // The mask keeps the low 16 bits, so a negative reference prints as at most four hex digits:
    // -1 gives ffff, not ffffffff.
    std::snprintf(text, sizeof text, "%s ref=%x", msg.GetTypeStr(), static_cast<unsigned>(msg.callRef) & 0xFFFF);
    std::string out = text;
    if (!msg[Q931Message::CauseIE].IsNull()) {
        Q931Cause cause = msg.GetCause();
        out += " cause=" + std::to_string(cause.GetCause()) + "/" + std::to_string(cause.GetLocation());
    }
    const Asn& state = msg[Q931Message::CallStateIE];
    if (state.Bytes() != nullptr && state.Length() > 0)
        out += " state=" + std::to_string(state.Bytes()[0]);
    // Repeated elements are read by index until a null one ends the loop. Channels 1 and 2 in a
    // first exclusive element and 3 in a second, non-exclusive one give " ch=1,2!;3". An element
    // without channel numbers still leaves its " ch=" or ";".
    for (int n = 0; !msg.Get(Q931Message::ChannelIdentificationIE, n).IsNull(); ++n) {
        ChannelId id(msg.Get(Q931Message::ChannelIdentificationIE, n));
        out += n == 0 ? " ch=" : ";";
        for (int i = 0; i < id.Count(); ++i)
            out += (i == 0 ? "" : ",") + std::to_string(id.channels[static_cast<size_t>(i)]);
        if (id.exclusive)
            out += "!";
    }
    // The first octet holds the number's type and plan, not a digit, so it is skipped; an element
    // with nothing after it prints nothing.
    const Asn& called = msg[Q931Message::CalledPartyNumberIE];
    if (called.Bytes() != nullptr && called.Length() > 1)
        out += " called=" + std::string(reinterpret_cast<const char*>(called.Bytes()) + 1,
                                        static_cast<size_t>(called.Length() - 1));
    if (!msg[Q931Message::SendingCompleteIE].IsNull())
        out += " complete";
    // Location is the low four bits of the first octet and the description the low seven of the
    // second, which drops the extension bits: 0x81 0x88 gives " pi=1/8".
    const Asn& progress = msg[Q931Message::ProgressIndicatorIE];
    if (progress.Bytes() != nullptr && progress.Length() >= 2)
        out += " pi=" + std::to_string(progress.Bytes()[0] & 0x0F) + "/" + std::to_string(progress.Bytes()[1] & 0x7F);
    if (!msg[Q931Message::DateTimeIE].IsNull())
        out += " datetime";
    const Asn& restart = msg[Q931Message::RestartIndicatorIE];
    if (restart.Bytes() != nullptr && restart.Length() >= 1)
        out += " restart=" + std::to_string(restart.Bytes()[0] & 7);
    for (int n = 0; !msg.Get(Q931Message::FacilityIE, n).IsNull(); ++n) {
        const Asn& facility = msg.Get(Q931Message::FacilityIE, n);
        out += " facility=" + Hex(facility.Bytes(), facility.Bytes() != nullptr ? facility.Length() : 0);
    }
    const Asn& display = msg[Q931Message::DisplayIE];
    if (display.Bytes() != nullptr && display.Length() > 0)
        out += " display=" + std::string(reinterpret_cast<const char*>(display.Bytes()),
                                         static_cast<size_t>(display.Length()));
    return out;
}

// ---- the client ---------------------------------------------------------------------

bool RecordingClient::OnSetup(Q931Message& msg) {
    // The event is noted before the base class handles the message, so anything recorded during
    // that handling comes after it. The base's answer is returned unchanged; the callbacks below
    // that call the base follow the same pattern.
    events.push_back("setup");
    return Q931Client::OnSetup(msg);
}

bool RecordingClient::OnSetupAck(Q931Message& msg) {
    events.push_back("setup ack");
    return Q931Client::OnSetupAck(msg);
}

bool RecordingClient::OnProceeding(Q931Message& msg) {
    events.push_back("proceeding");
    return Q931Client::OnProceeding(msg);
}

bool RecordingClient::OnProgress(Q931Message& msg) {
    events.push_back("progress");
    return Q931Client::OnProgress(msg);
}

bool RecordingClient::OnAlerting(Q931Message& msg) {
    events.push_back("alerting");
    return Q931Client::OnAlerting(msg);
}

bool RecordingClient::OnConnect(Q931Message& msg) {
    events.push_back("connect");
    return Q931Client::OnConnect(msg);
}

bool RecordingClient::OnDisconnect(Q931Message& msg) {
    events.push_back("disconnect" + CauseOf(msg));
    return Q931Client::OnDisconnect(msg);
}

bool RecordingClient::OnRelease(Q931Message& msg) {
    // Both endings of a call arrive here, so the message type tells them apart; a type other than
    // Release is written as "release complete".
    events.push_back(std::string(msg.type == Q931Message::Release ? "release" : "release complete") + CauseOf(msg));
    return Q931Client::OnRelease(msg);
}

bool RecordingClient::OnFacility(Q931Message& msg) {
    events.push_back("facility");
    return Q931Client::OnFacility(msg);
}

// Ends here without going to the base class; digits must not be null, as it is appended to a
// string.
int RecordingClient::OnSignal(char* digits, int) {
    events.push_back(std::string("digits ") + digits);
    return 0;
}

int RecordingClient::OnCallDeleted() {
    events.push_back("deleted");
    return 0;
}

bool RecordingClient::OnInvoke(Q931APDU* apdu) {
    // An operation given by an object identifier has opcode 0, so it reads "op 0" here.
    events.push_back("invoke " + std::to_string(apdu->invokeId) + " op " + std::to_string(apdu->opcode));
    return Q931Client::OnInvoke(apdu);
}

bool RecordingClient::OnReturnResult(Q931APDU* apdu) {
    events.push_back("result " + std::to_string(apdu->invokeId));
    return Q931Client::OnReturnResult(apdu);
}

bool RecordingClient::OnReturnError(Q931APDU* apdu) {
    events.push_back("error " + std::to_string(apdu->invokeId) + " code " + std::to_string(apdu->opcode));
    return Q931Client::OnReturnError(apdu);
}

bool RecordingClient::OnReject(Q931APDU* apdu) {
    events.push_back("reject " + std::to_string(apdu->invokeId) + " problem " + std::to_string(apdu->problem));
    return Q931Client::OnReject(apdu);
}

std::vector<std::string> RecordingClient::Take() {
    std::vector<std::string> out;
    out.swap(events);
    return out;
}

// The listener owns the client through a unique_ptr, so pointers handed out by Last stay valid
// when the vector grows.
int Listener::IncomingCall(Q931Call* call, Q931Message&) {
    clients.push_back(std::make_unique<RecordingClient>());
    clients.back()->Bind(call);
    return 1;
}

// ---- the two stacks -------------------------------------------------------------------

const char* ModeName(Mode mode) { return mode == Mode::PointToPoint ? "point to point" : "point to multipoint"; }

IsdnPair::IsdnPair(Mode m, Q931Message::DeviceType t, int channels, int order) : mode(m), type(t) {
    bool multipoint = mode == Mode::PointToMultipoint;
    wire = std::make_unique<IsdnWire>();
    userL2 = std::make_unique<Q921Te>("te", wire->UserEnd(), true);
    networkL2 = std::make_unique<Q921Nt>("nt", wire->NetworkEnd(), true);
    // TEI 127 stands for an automatically assigned TEI on the terminal side; point to point uses
    // the fixed TEI 0. The Q.931 layers below must be given the matching value.
    userL2->InitialTEI(multipoint ? 127 : 0);
    user = std::make_unique<Q931Te>("user", &userListener, type, multipoint ? 127 : 0, channels, 0, order);
    network = std::make_unique<Q931Nt>("network", &networkListener, type, multipoint ? 127 : 0, channels, 0, order);
    user->Bind(userL2.get());
    network->Bind(networkL2.get());
    // Connecting comes last, when both stacks are complete and bound.
    wire->Connect();
}

// The listeners are declared after the stacks and so would be destroyed before them; deleting the
// stacks in the body keeps the listeners alive until the stacks are gone.
IsdnPair::~IsdnPair() { Delete(true); }

// Resetting an empty pointer does nothing, so the second pair of Q.931 resets matters just when
// Q.921 goes first, and the destructor may run after an explicit call. The wire goes last because
// the Q.921 layers were built on its ends.
void IsdnPair::Delete(bool q931First) {
    if (q931First) {
        user.reset();
        network.reset();
    }
    userL2.reset();
    networkL2.reset();
    user.reset();
    network.reset();
    wire.reset();
}

Q931Call* IsdnPair::UserCall(Q931Client& client, const char* called) {
    BearerCapability speech = BearerCapability::SpeechAlaw();
    Q931Call* call = user->AllocCall(speech, -1, Q931Sap::kNoTEI);
    if (call == nullptr)
        return nullptr;
    // Bound before Setup, so that events raised while the call is being set up already reach the
    // client.
    client.Bind(call);
    call->Setup("2001", Q931Message::UnknownNumber, 0, called, Q931Message::UnknownNumber, nullptr);
    return call;
}

Q931Call* IsdnPair::NetworkCall(Q931Client& client, const char* called) {
    BearerCapability speech = BearerCapability::SpeechAlaw();
    // Point to point addresses the one terminal on TEI 0; in multipoint no TEI is chosen
    // beforehand.
    Q931Call* call = network->AllocCall(speech, -1, mode == Mode::PointToPoint ? 0 : Q931Sap::kNoTEI);
    if (call == nullptr)
        return nullptr;
    client.Bind(call);
    call->Setup("3001", Q931Message::UnknownNumber, 0, called, Q931Message::UnknownNumber, "Reception");
    return call;
}

// A constant, not a query: 64 is the lowest TEI of the automatic range, which fits a pair with a
// single terminal.
unsigned char IsdnPair::UserTei() const { return mode == Mode::PointToPoint ? 0 : 64; }

// Needs two address octets and a control octet, and SAPI 0, the call control one, in the upper six
// bits of the first octet.
std::string DescribeQ931(const std::vector<uint8_t>& frame, Q931Message::DeviceType type) {
    if (frame.size() < 3 || (frame[0] >> 2) != 0)
        return "";
    std::size_t start = 0;
    // A clear low bit marks an information frame, whose two control octets put the message at
    // offset 4. Masking out the poll bit lets both 0x03 and 0x13 count as unnumbered information,
    // with one control octet and offset 3. Other frames leave start at 0 and give an empty string.
    if ((frame[2] & 0x01) == 0 && frame.size() >= 4)
        start = 4;
    else if ((frame[2] & 0xEF) == 0x03)
        start = 3;
    // 0x08 is the Q.931 protocol discriminator.
    if (start == 0 || frame.size() <= start || frame[start] != 0x08)
        return "";
    Q931Message msg(Q931Message::NoType, type);
    if (msg.Decode(frame.data() + start, static_cast<int>(frame.size() - start)) < 0)
        return "undecodable";
    return std::string(msg.GetTypeStr()) + CauseOf(msg);
}

// Frames without a Q.931 message also move seen_ on, so they are not looked at again. The wire
// must still exist, so this has to be called before Delete.
std::vector<std::string> IsdnPair::Messages() {
    std::vector<std::string> out;
    const auto& sent = wire->Sent();
    for (; seen_ < sent.size(); ++seen_) {
        std::string text = DescribeQ931(sent[seen_].bytes, type);
        if (!text.empty())
            out.push_back(std::string(sent[seen_].fromUser ? "U " : "N ") + text);
    }
    return out;
}

}  // namespace q931test
