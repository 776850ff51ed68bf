/*
 * Runs the H.245 control channel of one call, over a TPKT connection of its own or tunnelled
 * through the call signalling. Received messages are decoded and dispatched to the capability,
 * master/slave and channel entities or to the call; what is to be sent goes through Send, which
 * picks the path. linkState, capsState and pauseState decide what is allowed when. Capabilities go
 * first, then master/slave determination; when both are settled, Update lets channels open and
 * starts the round-trip checks. Pause and Resume run this sequence again around an empty
 * capability set.
 */
#include "h323/H245Session.h"

#include "h323/CESE.h"
#include "h323/H245Message.h"
#include "h323/H323Call.h"
#include "h323/H323Client.h"
#include "h323/H323Message.h"
#include "h323/H323Session.h"
#include "h323/InLCSE.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/MSDSE.h"
#include "h323/OutLCSE.h"
#include "h323/tables/H245_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSConsole.h"
#include "kernel/OSTrigger.h"
#include "network/SockAddr.h"
#include "network/TPKTSocket.h"

#include <cstdarg>
#include <cstdio>

namespace {

using Request = H245::RequestMessage;
using Response = H245::ResponseMessage;
using Command = H245::CommandMessage;
using Indication = H245::IndicationMessage;
using OLC = H245::OpenLogicalChannel;
using Forward = H245::OpenLogicalChannel_forwardLogicalChannelParameters;
using ForwardMultiplex = H245::OpenLogicalChannel_forwardLogicalChannelParameters_multiplexParameters;
using Input = H245::UserInputIndication;
using Kind = H323Message::EndpointInfo::Kind;

// For the trace alone. In the two wait states the status picks the label, not the state: either
// one prints OutgoingWait while undecided and IncomingWait once the status is known.
const char* MSDLabel(const MSDSE& msd) {
    bool undecided = msd.status == MSDSE::Indeterminate;
    switch (msd.state) {
    case MSDSE::Idle: return undecided ? "Indeterminate" : "Done";
    case MSDSE::OutgoingWait:
    case MSDSE::IncomingWait: return undecided ? "OutgoingWait" : "IncomingWait";
    case MSDSE::PassthruIn: return "PassThruIn";
    case MSDSE::PassthruInAck: return "PassThruInAck";
    case MSDSE::PassthruOut: return "PassThruOut";
    default: return "PassThruOutAck";
    }
}

// The two directions are independent. "Done" needs both our set acknowledged as Sent and the far
// end's Received, the same pair of conditions that Update waits for.
const char* CESELabel(const CESE& cese) {
    bool sent = cese.outState == CESE::Sent;
    bool received = cese.inState == CESE::Received;
    return sent && received ? "Done" : sent ? "Sent" : received ? "Received" : "Idle";
}

// The terminal type for a determination when the caller gives none; the higher one wins. Without
// an MC only the gateway bit matters, giving 60 or 50. With an MC the tests run from the highest
// value down, so an endpoint with both the MCU and the gateway bit gets 160, and one with the
// gateway bit alone gets 80.
unsigned DefaultTerminalType() {
    unsigned kind = H323Message::endpointInfo.kind;
    if ((kind & Kind::kMC) == 0)
        return (kind & Kind::kGateway) != 0 ? 60 : 50;
    if ((kind & Kind::kMCU) != 0)
        return 160;
    if ((kind & Kind::kGatekeeper) != 0)
        return 120;
    return (kind & Kind::kGateway) != 0 ? 80 : 70;
}

}  // namespace

// Send takes a frame of kFrameSize and the encoder claims kScratchSize of it in front of the data;
// what is left must still take the header.
static_assert(H323Session::kFrameSize >= H245Message::kScratchSize + TPKTSocket::kHeaderBytes,
              "a message's frame holds its encoding and the TPKT header");

// Shared by all sessions. From 2 up, whole messages are printed as they are sent and received.
std::atomic<int> H245Session::msgTrace{0};

H245Session::H245Session(H323Call* owner)
    : call(owner), cese(new CESE(this)), msdse(new MSDSE(this)),
      replyTimer(new OSTimerTrigger(kReplyMs, 1)), nextTimer(new OSTimerTrigger(kNextRequestMs, 1)) {
    // The session travels through the timer as an OSObj pointer by reinterpret_cast, so the
    // callbacks must cast it straight back to H245Session and use it as nothing else.
    replyTimer->SetCallback(_OnReplyTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    nextTimer->SetCallback(_OnNextTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
}

H245Session::~H245Session() {
    // Comes first, so that the socket no longer reports to this session while it is being freed.
    UnBind();
    AsyncSocket::Free(socket);
    socket = nullptr;
    delete replyTimer;
    delete nextTimer;
    delete cese;
    delete msdse;
    // This is the session's own copy, made by StartCaps or Resume, never the caller's object.
    delete localCaps;
    incoming.Flush();
    outgoing.Flush();
}

// ---- tracing ------------------------------------------------------------------------------------

void H245Session::TraceText(const char* text) {
    if (!Tracing())
        return;
    if (call != nullptr)
        call->TraceHeader(text);
    else
        os_print("%s", text);
}

void H245Session::TracePrefixed(const char* prefix, const char* format, va_list args) {
    // Longer text is cut, not overrun: up to 399 characters of text are kept, which leaves 80 for
    // the prefix in the line below.
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    char line[480];
    std::snprintf(line, sizeof line, "%s%s", prefix, text);
    TraceText(line);
}

void H245Session::Trace(const char* format, ...) {
    // Tested before formatting, so a trace that is off costs no more than this call. TraceText
    // tests again for those who call it directly.
    if (!Tracing())
        return;
    va_list args;
    va_start(args, format);
    TracePrefixed("H245: H245Session::", format, args);
    va_end(args);
}

// Does not ask whether tracing is on, so errors are reported in any case. That is why it writes
// the line itself: TraceText would drop it with tracing off.
void H245Session::TraceError(const char* format, ...) {
    char text[400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char line[450];
    std::snprintf(line, sizeof line, "H245: H245Session::%s", text);
    if (call != nullptr)
        call->TraceHeader(line);
    else
        os_print("%s", line);
}

// ---- the channel ----------------------------------------------------------------------------------

void H245Session::StartConnection() {
    Trace("StartConnection");
    if (call == nullptr)
        return;
    // A tunnelled session has no connection of its own and counts as connected at once.
    if (call->tunnellingOn) {
        ConnectIndication(nullptr);
        return;
    }
    if (socket != nullptr && socket->Connected()) {
        // A second start (another startH245) keeps the connection that is up.
        Trace("StartConnection - already connected");
        return;
    }
    // Set before the port is looked at, so a session waiting for the far end to connect is in
    // kConnecting too, until AttachSocket brings the accepted connection.
    linkState = kConnecting;
    const SockAddr& remote = call->remoteH245Address;
    if (remote.Port() == 0)
        return;  // the far end connects to the call's listener
    Trace("StartConnection - Connecting H.245 Session to %08lx, %u", remote.Address(), remote.Port());
    // A connection still being made for an earlier start gives way.
    UnBind();
    AsyncSocket::Free(socket);
    socket = new TPKTSocket();
    // As on the call signalling: each message leaves when written.
    if (socket->Create(SOCK_STREAM, 0, 0, false) == 0)
        socket->SetNoDelay(true);
    // Bound before Connect, so that the outcome, good or bad, finds its way to ConnectIndication
    // or DisconnectIndication.
    Bind(socket);
    socket->Connect(remote.Address(), remote.Port());
}

// Takes over a connection the far end made. True means the session now owns the socket; after
// false, given for null or when a connection is already up, it is still the caller's.
bool H245Session::AttachSocket(TPKTSocket* accepted) {
    if (accepted == nullptr || (socket != nullptr && socket->Connected()))
        return false;
    UnBind();
    AsyncSocket::Free(socket);
    socket = accepted;
    // Each message leaves when written, as on a connection of our making.
    socket->SetNoDelay(true);
    Bind(socket);
    socket->ConnectAck();
    // The far end did the connecting, so the session enters the connected state from here, on the
    // same path as for a connection of its own.
    ConnectIndication(nullptr);
    return true;
}

// Ownership of the buffer goes along: Receive frees it.
int H245Session::DataIndication(OSBuf* buf) { return Receive(buf); }

// A loss while still connecting is a failure and is logged in any case; a later one is a normal
// end and only traced. The socket object is kept, to be freed by the next start, by AttachSocket
// or by the destructor.
int H245Session::DisconnectIndication(OSIOReason reason, int value) {
    if (linkState == kConnecting)
        TraceError("DisconnectIndication - H.245 connection failed, reason %d, code %d", reason, value);
    else
        Trace("DisconnectIndication - reason %d, code %d", reason, value);
    linkState = kIdle;
    return 0;
}

int H245Session::ConnectIndication(OSIOAddress*) {
    Trace("ConnectIndication");
    linkState = kConnected;
    // The exchange starts here only if the call is already active and no set has been sent. If the
    // call is not active yet, a later StartCaps has to begin it. The capsState test keeps a second
    // connection from repeating the exchange.
    if (call != nullptr && call->state == H323Call::CallActive && capsState == kCapsNone) {
        Trace("ConnectIndication - starting caps");
        StartExchange();
    }
    return 0;
}

// Capabilities go before the determination, as H.323 wants them first. Passing localCaps itself
// makes StartCaps skip the copy. Without a terminal type no determination is started.
void H245Session::StartExchange() {
    if (localCaps != nullptr)
        StartCaps(localCaps);
    if (!noTerminalType && terminalType != 0) {
        msdRetries = 0;
        msdse->Determine(terminalType, determinationNumber);
    }
}

// With tunnelling the socket is left alone, as the call signalling carries the messages. The link
// counts as idle afterwards in either case, so a further call does nothing more.
void H245Session::CloseConnection() {
    if (socket != nullptr && call != nullptr && !call->tunnellingOn && linkState != kIdle)
        socket->Close();
    linkState = kIdle;
}

// Takes the buffer over and frees it as soon as it is decoded, whether that worked or not. The
// message lives on the stack and ends with this call, so a handler must copy what it wants to
// keep.
int H245Session::Receive(OSBuf* buf) {
    if (buf == nullptr)
        return 0;
    H245Message message;
    int n = message.NetToSys(buf);
    buf->Free();
    // 0 is a failure too. A partly decoded message is printed but never dispatched.
    if (n < 1) {
        os_print("H245Session::Receive - undecodable message dropped (%d)", n);
        message.Print(4);
        return n;
    }
    Receive(message);
    return n;
}

void H245Session::Receive(H245Message& message) {
    Trace("Receive - Received message:");
    if (msgTrace.load() >= 2)
        message.Print(4);
    Asn& body = message.Get(message.Choice());
    switch (message.Choice()) {
    case H245Message::request: OnRequest(message, body); break;
    case H245Message::response: OnResponse(body); break;
    case H245Message::command: OnCommand(message, body); break;
    case H245Message::indication: OnIndication(body); break;
    default: Trace("Receive - Unhandled H.245 message type %u", static_cast<unsigned>(message.Choice())); break;
    }
    // The client sees each decoded message after the session has acted on it, also one of a type
    // the session does not handle.
    if (call != nullptr && call->client != nullptr)
        call->client->RxMsg(message);
}

// Encodes into a fresh frame and hands it to the session's own connection or to the call. False
// means that nothing was sent: no channel, no buffer or a failed encoding.
bool H245Session::Send(H245Message& message) {
    // A live connection of its own takes precedence, even when tunnelling is on. Without one, the
    // message can go only if the link counts as connected and the call tunnels.
    bool separate = socket != nullptr && socket->Connected();
    if (call == nullptr || (!separate && (linkState != kConnected || !call->tunnellingOn))) {
        TraceError("Send - no H.245 channel, message %d.%d not sent", message.Choice(), message.Get(0u).Choice());
        return false;
    }
    // Room for the TPKT header in front of the encoding.
    OSBuf* buf = H323Session::AllocFrameBuffer(H323Session::kFrameSize);
    if (buf == nullptr) {
        TraceError("Send - no buffer, message not sent");
        return false;
    }
    int n = message.SysToNet(buf);
    if (n < 1) {
        os_print("H245Session::Send - encode failed! %d", n);
        message.Print(4);
        // On failure the buffer is still ours to free. Once handed to the socket or to the call
        // below, it must not be touched again.
        buf->Free();
        return false;
    }
    Trace("Send - Sending message:");
    if (msgTrace.load() >= 2)
        message.Print(4);
    if (separate) {
        buf->owner = reinterpret_cast<uintptr_t>(this);
        socket->DataIndication(buf);
    } else {
        call->SendH245Message(buf);
    }
    return true;
}

bool H245Session::SendEndSession() {
    H245Message message;
    message.BuildCommand(Command::endSessionCommand).Add(H245::EndSessionCommand::disconnect);
    return Send(message);
}

// Null digits are sent as empty text. The two forms differ for the receiver: OnUserInput reports
// the plain one with a duration of 0 and the extended one with -1.
bool H245Session::SendUserInput(const char* digits, bool extended) {
    H245Message message;
    Asn& input = message.BuildIndication(Indication::userInput);
    if (extended)
        input.Add(Input::extendedAlphanumeric).Add(H245::UserInputIndication_extendedAlphanumeric::alphanumeric, digits != nullptr ? digits : "");
    else
        input.Add(Input::alphanumeric, digits != nullptr ? digits : "");
    return Send(message);
}

// ---- dispatch --------------------------------------------------------------------------------------

void H245Session::OnRequest(H245Message& message, Asn& request) {
    switch (request.Choice()) {
    case Request::masterSlaveDetermination: msdse->ReceiveDetermination(request.Get(Request::masterSlaveDetermination)); break;
    case Request::terminalCapabilitySet: cese->ReceiveCaps(request.Get(Request::terminalCapabilitySet)); break;
    case Request::openLogicalChannel: OnOpenLogicalChannel(request.Get(Request::openLogicalChannel)); break;
    case Request::closeLogicalChannel: OnCloseLogicalChannel(request.Get(Request::closeLogicalChannel)); break;
    case Request::requestMode: {
        Asn& mode = request.Get(Request::requestMode);
        if (call != nullptr)
            call->OnRequestMode(mode.Get(H245::RequestMode::sequenceNumber).Number(), mode.Get(H245::RequestMode::requestedModes));
        break;
    }
    // Answered at once in a message of its own. The sequence number is echoed so that the far end
    // can match the answer to its request.
    case Request::roundTripDelayRequest: {
        H245Message answer;
        answer.BuildResponse(Response::roundTripDelayResponse)
            .Add(H245::RoundTripDelayResponse::sequenceNumber,
                 request.Get(Request::roundTripDelayRequest).Get(H245::RoundTripDelayRequest::sequenceNumber).Number());
        Send(answer);
        break;
    }
    default: Trace("OnRequest - Unhandled H.245 request %u", static_cast<unsigned>(request.Choice())); break;
    }
    (void)message;
}

void H245Session::OnOpenLogicalChannel(Asn& olc) {
    int number = olc.Get(OLC::forwardLogicalChannelNumber).Number();
    // A second open for a number in use is dropped without an answer, and the existing channel is
    // not disturbed.
    if (FindIncomingLCSE(number) != nullptr) {
        TraceError("OnRequest - OpenLogicalChannel - Channel %d already exists", number);
        return;
    }
    const Asn& h2250 = olc.Get(OLC::forwardLogicalChannelParameters)
                           .Get(Forward::multiplexParameters)
                           .Get(ForwardMultiplex::h2250LogicalChannelParameters);
    // Tested before the channel object exists, so a proposal without a session number, or without
    // H.225.0 parameters at all, leaves no trace in the list.
    if (!h2250.Contains(H245::H2250LogicalChannelParameters::sessionID)) {
        TraceError("OnRequest - OpenLogicalChannel - Channel %d has no session id, ignored", number);
        return;
    }
    auto* lcse = new InLCSE(this, number);
    // In the list before the proposal is processed, so that an OpenChannelAck or OpenChannelReject
    // made meanwhile finds the channel by number. A reject deletes the object, so it must not be
    // used after ReceiveOpen.
    incoming.Append(lcse);
    lcse->ReceiveOpen(olc);
}

void H245Session::OnCloseLogicalChannel(Asn& clc) {
    int number = clc.Get(H245::CloseLogicalChannel::forwardLogicalChannelNumber).Number();
    InLCSE* lcse = FindIncomingLCSE(number);
    if (lcse == nullptr) {
        TraceError("OnRequest - CloseLogicalChannel - Can't find channel %d", number);
        return;
    }
    lcse->ReceiveClose(clc);
    // The entity decides whether the close is complete; until it is Released it stays in the list
    // and keeps its number taken.
    if (lcse->state != InLCSE::Released)
        return;
    incoming.Remove(lcse);
    delete lcse;
    // With the last incoming channel gone, a pause that was waiting for this can complete.
    if (incoming.count == 0)
        OnRxChannelsClosed();
}

// Called after an answer has been processed. It deletes the entity once that is Released, so the
// caller must not use the pointer afterwards. The last one to go may complete a pause or send the
// full set of a resume.
void H245Session::RemoveReleasedOutgoing(OutLCSE* lcse) {
    if (lcse->state != OutLCSE::Released)
        return;
    outgoing.Remove(lcse);
    delete lcse;
    if (outgoing.count == 0)
        OnTxChannelsClosed();
}

void H245Session::OnResponse(Asn& response) {
    int alternative = response.Choice();
    Asn& value = response.Get(alternative);
    switch (alternative) {
    case Response::masterSlaveDeterminationAck: msdse->ReceiveAck(value); break;
    case Response::masterSlaveDeterminationReject: msdse->ReceiveReject(value); break;
    case Response::terminalCapabilitySetAck: cese->ReceiveAck(value); break;
    case Response::terminalCapabilitySetReject: cese->ReceiveReject(value); break;
    case Response::openLogicalChannelAck: {
        int number = value.Get(H245::OpenLogicalChannelAck::forwardLogicalChannelNumber).Number();
        // An acknowledged open does not end the channel, so there is nothing to remove here,
        // unlike for a reject or a close acknowledgement.
        if (OutLCSE* lcse = FindOutgoingLCSE(number))
            lcse->ReceiveOpenAck(value);
        else
            TraceError("OnResponse - OpenLogicalChannelAck - Can't find channel %d", number);
        break;
    }
    case Response::openLogicalChannelReject: {
        int number = value.Get(H245::OpenLogicalChannelReject::forwardLogicalChannelNumber).Number();
        OutLCSE* lcse = FindOutgoingLCSE(number);
        if (lcse == nullptr) {
            TraceError("OnResponse - OpenLogicalChannelReject - Can't find channel %d", number);
            break;
        }
        lcse->ReceiveOpenReject(value);
        RemoveReleasedOutgoing(lcse);
        break;
    }
    case Response::closeLogicalChannelAck: {
        int number = value.Get(H245::CloseLogicalChannelAck::forwardLogicalChannelNumber).Number();
        OutLCSE* lcse = FindOutgoingLCSE(number);
        if (lcse == nullptr) {
            TraceError("OnResponse - CloseLogicalChannelAck - Can't find channel %d", number);
            break;
        }
        lcse->ReceiveCloseAck(value);
        RemoveReleasedOutgoing(lcse);
        break;
    }
    case Response::requestModeAck:
        if (call != nullptr)
            call->OnRequestModeAck(value.Get(H245::RequestModeAck::sequenceNumber).Number(),
                                   value.Get(H245::RequestModeAck::response).Choice());
        break;
    case Response::requestModeReject:
        if (call != nullptr)
            call->OnRequestModeReject(value.Get(H245::RequestModeReject::sequenceNumber).Number(),
                                      value.Get(H245::RequestModeReject::cause).Choice());
        break;
    case Response::roundTripDelayResponse:
        // Only the answer to the latest request counts. If 5 is outstanding, a late answer to 4 is
        // ignored and the reply timer keeps running. A negative sequence means that no request has
        // been sent yet.
        if (roundTripSequence >= 0 &&
            value.Get(H245::RoundTripDelayResponse::sequenceNumber).Number() == roundTripSequence) {
            // The reply timer is stopped and the pause before the next request begins;
            // _OnNextTimer then sends it.
            replyTimer->SetTimer(0);
            nextTimer->SetTimer(kNextRequestMs);
        }
        break;
    default: Trace("OnResponse - Unhandled H.245 response %u", static_cast<unsigned>(alternative)); break;
    }
}

// True is returned for a disconnect alone, which the call deals with; other ways to end the
// session are only traced.
bool H245Session::OnCommand(H245Message& message, Asn& command) {
    int alternative = command.Choice();
    if (alternative == Command::endSessionCommand) {
        int end = command.Get(Command::endSessionCommand).Choice();
        if (end == H245::EndSessionCommand::disconnect) {
            if (call != nullptr)
                call->OnEndSessionCommand();
            return true;
        }
        Trace("OnEndSessionCommand - Unhandled EndSessionCommand %u", static_cast<unsigned>(end));
        return false;
    }
    // The client gets the whole message here, and again through RxMsg when Receive finishes.
    if ((alternative == Command::flowControlCommand || alternative == Command::miscellaneousCommand) &&
        call != nullptr && call->client != nullptr)
        call->client->OnH245Message(message);
    Trace("OnCommand - Unhandled H.245 command %u", static_cast<unsigned>(alternative));
    return false;
}

// The result tells whether the indication was known, not whether it had an effect: a
// requestModeRelease without a call still gives true.
bool H245Session::OnIndication(Asn& indication) {
    int alternative = indication.Choice();
    Asn& value = indication.Get(alternative);
    switch (alternative) {
    case Indication::masterSlaveDeterminationRelease: msdse->ReceiveRelease(value); return true;
    case Indication::terminalCapabilitySetRelease: cese->ReceiveRelease(value); return true;
    case Indication::requestModeRelease:
        if (call != nullptr)
            call->OnRequestModeRelease();
        return true;
    case Indication::userInput: OnUserInput(value); return true;
    default: Trace("OnIndication - Unhandled H.245 indication %u", static_cast<unsigned>(alternative)); return false;
    }
}

// All three forms end in OnSignal, whose second argument tells them apart: 0 for plain text, -1
// for extended text, and the duration for a signal.
void H245Session::OnUserInput(Asn& input) {
    if (call == nullptr)
        return;
    switch (input.Choice()) {
    case Input::alphanumeric: {
        const char* text = input.Get(Input::alphanumeric).Text();
        Trace("OnUserInputIndication - alphanumeric %s", text != nullptr ? text : "");
        call->OnSignal(const_cast<char*>(text != nullptr ? text : ""), 0);
        break;
    }
    case Input::extendedAlphanumeric: {
        const char* text = input.Get(Input::extendedAlphanumeric).Get(H245::UserInputIndication_extendedAlphanumeric::alphanumeric).Text();
        Trace("OnUserInputIndication - extendedAlphanumeric %s", text != nullptr ? text : "");
        call->OnSignal(const_cast<char*>(text != nullptr ? text : ""), -1);
        break;
    }
    case Input::signal: {
        const Asn& signal = input.Get(Input::signal);
        const char* type = signal.Get(H245::UserInputIndication_signal::signalType).Text();
        // A signal is a single character. The second byte ends the string, and a missing type
        // gives empty text instead of a read through null.
        char text[2] = {type != nullptr ? type[0] : '\0', '\0'};
        Trace("OnUserInputIndication - signal %c", text[0]);
        call->OnSignal(text, signal.Get(H245::UserInputIndication_signal::duration).Number());
        break;
    }
    default:
        Trace("OnUserInputIndication - Unhandled UserInputIndication %u", static_cast<unsigned>(input.Choice()));
        break;
    }
}

// ---- capability exchange and master/slave determination -----------------------------------------

void H245Session::StartCaps(MSCaps* caps) {
    Trace("StartCaps - %p linkState=%d capsState=%d", static_cast<void*>(caps), linkState, capsState);
    // The session keeps a copy, so the caller's object stays the caller's. The session's own
    // pointer must be let through untouched: deleting it first would leave the copy to read freed
    // memory.
    if (caps != localCaps) {
        delete localCaps;
        localCaps = caps != nullptr ? new MSCaps(*caps) : nullptr;
    }
    // Too early to send, but the set is stored. ConnectIndication sends it when the link comes up
    // on an active call.
    if (linkState != kConnected || call == nullptr || call->state != H323Call::CallActive)
        return;
    if (capsState == kCapsStarted) {
        Trace("StartCaps - Delaying");
        // One exchange runs at a time. Update sends the stored set when the present one is
        // finished; several changes in between end in a single transfer of the latest.
        delayedTCS = true;
        return;
    }
    capsRetries = 0;
    Trace("StartCaps - Starting Caps Exchange");
    cese->Transfer(localCaps);
    capsState = kCapsStarted;
}

// Ends the whole call, not just the control channel. Callers return right after it.
void H245Session::Release(int reason) {
    if (call != nullptr)
        call->Disconnect(H323Reason(reason));
}

void H245Session::CapsFailed() {
    if (linkState != kConnected || capsState != kCapsStarted)
        return;
    // Counts failures in a row within one exchange: the first kMaxFailures - 1 lead to a retry,
    // the next one drops the call.
    if (++capsRetries >= kMaxFailures) {
        TraceError("CapsFailed - Dropping the call");
        Release(H323Reason::undefinedReason);
        return;
    }
    // No retry once the end of the session is under way.
    if (call != nullptr && call->endSessionState != H323Call::kEndNone)
        return;
    TraceError("CapsFailed - Retrying Caps Exchange");
    // localCaps may be null here after Pause, and then the retry sends the empty set again, as it
    // should.
    cese->Transfer(localCaps);
}

// Handles the far end's set; null stands for an empty one, which asks this side to stop sending.
// The set is passed on to the client, or deleted when there is none, so the caller gives it up.
void H245Session::OnCaps(MSCaps* caps) {
    if (caps != nullptr && (pauseState == TxPausing || pauseState == TxPaused)) {
        Trace("OnCaps - Received Full TCS, Restarting");
        pauseState = NotPaused;
        if (call != nullptr && call->client != nullptr)
            call->client->OnResume();
        if (!noTerminalType) {
            // A full set ends the far end's pause, and the roles are determined afresh. Back in
            // kCapsStarted, MSDFailed may retry and Update can go through to kCapsDone and start
            // the channels again.
            capsState = kCapsStarted;
            msdse->Reset();
            msdRetries = 0;
            msdse->Determine(terminalType, determinationNumber);
        }
    } else if (caps == nullptr && pauseState == NotPaused) {
        Trace("OnCaps - Received empty TCS, Closing Outgoing Channels");
        // With nothing being sent the pause is complete at once. Otherwise the state waits in
        // TxPausing until OnTxChannelsClosed sees the last outgoing channel go; the channels are
        // not closed here.
        if (outgoing.count == 0) {
            pauseState = TxPaused;
            if (call != nullptr)
                call->OnPause();
        } else {
            pauseState = TxPausing;
        }
    }
    H323Client* client = call != nullptr ? call->client : nullptr;
    if (client != nullptr)
        client->OnCaps(caps);
    else
        delete caps;
}

// Zero asks for a default: the type comes from the endpoint's kind and the number is random. The
// mask keeps a caller's number within the range that can be sent.
void H245Session::StartMSD(unsigned type, unsigned number) {
    if (type == 0)
        type = DefaultTerminalType();
    if (number == 0)
        number = MSDSE::RandomNumber();
    terminalType = type;
    determinationNumber = number & MSDSE::kNumberMask;
    noTerminalType = false;
    // Before the capability set has gone out the values are only stored, and StartExchange uses
    // them after it.
    if (linkState == kConnected && capsState != kCapsNone) {
        msdRetries = 0;
        msdse->Determine(terminalType, determinationNumber);
    }
}

// Sends the message directly, without the retries and state of Determine, for a caller that runs
// the determination itself.
void H245Session::SendMSD(unsigned type, unsigned number) {
    if (linkState != kConnected)
        return;
    if (capsState != kCapsNone) {
        msdse->SendMasterSlaveDetermination(type, number);
        return;
    }
    os_print("H245Session::SendMSD - Delaying MSD as caps not sent yet");
    // Kept until a new capability set has gone out. OnTxChannelsClosed then sends it and clears
    // it.
    terminalType = type;
    determinationNumber = number;
}

// Needs only a connection; the reject and the release below also need a capability set to have
// been sent.
void H245Session::SendMSDAck(unsigned decision) {
    if (linkState == kConnected)
        msdse->SendMasterSlaveDeterminationAck(static_cast<int>(decision));
}

void H245Session::SendMSDRej(unsigned cause) {
    if (linkState == kConnected && capsState != kCapsNone)
        msdse->SendMasterSlaveDeterminationReject(static_cast<int>(cause));
}

void H245Session::SendMSDRel() {
    if (linkState == kConnected && capsState != kCapsNone)
        msdse->SendMasterSlaveDeterminationRelease();
}

// Limited to the time of an exchange: once capsState is kCapsDone a failure is ignored. Retries
// are counted as in CapsFailed, with a counter of their own.
void H245Session::MSDFailed() {
    if (linkState != kConnected || capsState != kCapsStarted)
        return;
    if (++msdRetries >= kMaxFailures) {
        TraceError("MSDFailed - Dropping the call");
        Release(H323Reason::undefinedReason);
        return;
    }
    if (call != nullptr && call->endSessionState != H323Call::kEndNone)
        return;
    TraceError("MSDFailed - Retrying MSD");
    // A fresh number, because repeating the old one could end in the same tie.
    determinationNumber = MSDSE::RandomNumber();
    msdse->Determine(terminalType, determinationNumber);
}

// False also while the roles are undecided, so it does not mean that this side is the slave.
bool H245Session::IsMaster() const { return msdse->status == MSDSE::Master; }

// Looks at both exchanges and goes on only when the roles are decided, our set is acknowledged and
// the far end's has come in. Until then a call has no effect beyond the trace.
void H245Session::Update() {
    Trace("Update - MSDSE:%s CESE:%s", MSDLabel(*msdse), CESELabel(*cese));
    if (msdse->state != MSDSE::Idle || msdse->status == MSDSE::Indeterminate || cese->outState != CESE::Sent ||
        cese->inState != CESE::Received)
        return;
    if (capsState == kCapsStarted) {
        // A set that had to wait goes out now. capsState stays at kCapsStarted, so channels are
        // held back until this exchange is finished as well.
        if (delayedTCS) {
            delayedTCS = false;
            capsRetries = 0;
            Trace("Update - Delayed Caps - Sending TCS");
            cese->Transfer(localCaps);
            return;
        }
        capsState = kCapsDone;
    }
    Trace("Update - pauseState = %d", pauseState);
    if (pauseState == RxResuming) {
        pauseState = NotPaused;
        if (call != nullptr && call->client != nullptr)
            call->client->OnResumeDone();
    } else if (pauseState == RxPausing && incoming.count == 0) {
        OnRxChannelsClosed();
    }
    H323Client* client = call != nullptr ? call->client : nullptr;
    // Also reached straight after a resume, as the state was set back above. During a pause no
    // channels are started.
    if (pauseState == NotPaused && client != nullptr) {
        client->OnStartChannels();
        OSListIterator it(&incoming);
        for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
            auto* lcse = static_cast<InLCSE*>(obj);
            // A proposal that came in before the exchanges were finished was held back, and is
            // reported now. The flag is cleared first, so that each is reported once even if the
            // client's work leads back here.
            if (lcse->openUnreported) {
                lcse->openUnreported = false;
                client->OnOpenLogicalChannel(new MSA(lcse->remote));
            }
        }
    }
    // True only the first time; from then on the two timers keep the requests going.
    if (roundTripSequence < 0) {
        roundTripTries = 0;
        RoundTripDelayRequest();
    }
}

// ---- logical channels ---------------------------------------------------------------------------------

void H245Session::DeleteChannels() {
    // Empties both lists without sending a close and without completing a pause, unlike the
    // removal of single channels.
    incoming.Flush();
    outgoing.Flush();
}

// Incoming and outgoing channels are searched apart, because each side numbers its own and the
// same number may be in use both ways.
InLCSE* H245Session::FindIncomingLCSE(int channel) const {
    OSListIterator it(const_cast<OSIndirectList*>(&incoming));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        if (static_cast<InLCSE*>(obj)->channel == static_cast<unsigned>(channel))
            return static_cast<InLCSE*>(obj);
    }
    return nullptr;
}

OutLCSE* H245Session::FindOutgoingLCSE(int channel) const {
    OSListIterator it(const_cast<OSIndirectList*>(&outgoing));
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        if (static_cast<OutLCSE*>(obj)->channel == static_cast<unsigned>(channel))
            return static_cast<OutLCSE*>(obj);
    }
    return nullptr;
}

// Opens a channel for sending, which is possible only between the end of one capability exchange
// and the start of the next. A request that comes too early is dropped, not queued;
// OnStartChannels tells the client when to ask.
void H245Session::OpenChannel(MSA* msa) {
    if (msa == nullptr)
        return;
    if (linkState != kConnected || capsState != kCapsDone) {
        TraceError("OpenChannel - too early");
        return;
    }
    OutLCSE* lcse = FindOutgoingLCSE(msa->channel);
    // An entity that is Released but still in the list does not block its number; it is used again
    // below.
    if (lcse != nullptr && lcse->state != OutLCSE::Released) {
        TraceError("OpenChannel - Channel %d already open", msa->channel);
        return;
    }
    if (lcse == nullptr) {
        lcse = new OutLCSE(this);
        outgoing.Append(lcse);
    }
    Trace("OpenChannel - Starting outgoing LCSE cap.compType=%d", msa->cap.codec);
    lcse->Establish(msa);
}

void H245Session::OpenChannelAck(MSA* msa) {
    if (msa == nullptr)
        return;
    if (InLCSE* lcse = FindIncomingLCSE(msa->channel))
        lcse->EstablishResponse(msa);
    else
        TraceError("OpenChannelAck - Couldn't find channel %d", msa->channel);
}

// A reject needs no answer from the far end, so the entity is removed at once. This may be the
// last incoming channel a pause was waiting for.
void H245Session::OpenChannelReject(MSA* msa, int cause) {
    if (msa == nullptr)
        return;
    InLCSE* lcse = FindIncomingLCSE(msa->channel);
    if (lcse == nullptr) {
        TraceError("OpenChannelReject - Couldn't find channel %d", msa->channel);
        return;
    }
    lcse->ReleaseRequest(cause);
    incoming.Remove(lcse);
    delete lcse;
    if (incoming.count == 0)
        OnRxChannelsClosed();
}

// Only begins the close. The entity stays in the list until the far end's acknowledgement arrives
// and OnResponse removes it.
void H245Session::CloseChannel(MSA* msa) {
    if (msa == nullptr)
        return;
    if (OutLCSE* lcse = FindOutgoingLCSE(msa->channel))
        lcse->Release();
    else
        TraceError("CloseChannel - Couldn't find channel %d", msa->channel);
}

// A pause of our own needs two things in either order: the empty set accepted and the incoming
// channels gone. Whichever comes last gets through this test, from Update or from the removal of a
// channel.
void H245Session::OnRxChannelsClosed() {
    if (pauseState != RxPausing || capsState != kCapsDone)
        return;
    pauseState = RxPaused;
    // From now on determinations pass through to the client.
    msdse->ownType = 0;
    msdse->ownNumber = 0;
    if (call != nullptr)
        call->OnPauseDone();
}

// In TxPausing the far end asked for the pause, and this side has now stopped sending. In
// RxResuming it is our own resume, which had to close the old channels first. In other states
// nothing follows.
void H245Session::OnTxChannelsClosed() {
    if (pauseState == TxPausing) {
        pauseState = TxPaused;
        if (call != nullptr)
            call->OnPause();
    } else if (pauseState == RxResuming) {
        Trace("OnTxChannelsClosed - Sending Full TCS");
        // Back to the start, so that StartCaps sends the set at once instead of delaying it behind
        // an earlier exchange.
        capsState = kCapsNone;
        StartCaps(localCaps);
        if (terminalType != 0) {
            os_print("H245Session::OnTxChannelsClosed - Sending delayed MSD");
            // Goes after the capability set, as SendMSD could not send it earlier. Clearing the
            // values keeps it from being sent a second time.
            msdse->SendMasterSlaveDetermination(terminalType, determinationNumber);
            terminalType = 0;
            determinationNumber = 0;
        }
    }
}

const char* H245Session::PauseStateName(int state) {
    // Indexed by the state's value, so the names must stay in the order of the enumeration.
    static const char* const names[] = {"NotPaused", "RxPausing", "RxPaused", "RxResuming", "TxPausing", "TxPaused"};
    return state >= NotPaused && state <= TxPaused ? names[state] : "<unknown>";
}

// Stops the far end from sending, by way of an empty capability set. It works only from NotPaused;
// OnPauseDone tells the call when the incoming channels are gone.
void H245Session::Pause(bool closeChannels) {
    Trace("Pause - state %s", PauseStateName(pauseState));
    if (pauseState != NotPaused)
        return;
    pauseState = RxPausing;
    // Without a stored set, the delayed transfer in Update and a retry in CapsFailed both send the
    // empty one too.
    delete localCaps;
    localCaps = nullptr;
    if (linkState == kConnected) {
        if (capsState == kCapsNone || capsState == kCapsDone) {
            capsRetries = 0;
            Trace("Pause - Sending empty TCS");
            cese->Transfer(nullptr);
            capsState = kCapsStarted;
        } else {
            Trace("Pause - Delaying");
            // An exchange is still running; Update sends the empty set after it.
            delayedTCS = true;
        }
    }
    if (!closeChannels)
        return;
    if (outgoing.count == 0) {
        OnTxChannelsClosed();
        return;
    }
    OSListIterator it(&outgoing);
    // This begins the closes; the entities leave the list as the far end answers.
    for (OSListObj* obj; (obj = it.Next()) != nullptr;)
        static_cast<OutLCSE*>(obj)->Release();
}

void H245Session::Resume(MSCaps* caps) {
    Trace("Resume - state %s", PauseStateName(pauseState));
    // A pause must be complete first: in RxPausing the call is ignored.
    if (pauseState != RxPaused)
        return;
    Trace("Resume - Closing Outgoing Channels");
    if (caps != localCaps) {
        delete localCaps;
        localCaps = caps != nullptr ? new MSCaps(*caps) : nullptr;
    }
    // Forgets the old role, so that Update holds back the channels until the roles are determined
    // again.
    msdse->status = MSDSE::Indeterminate;
    msdRetries = 0;
    // Set before the channels are released, because OnTxChannelsClosed sends the full set only if
    // it finds RxResuming.
    pauseState = RxResuming;
    capsState = kCapsNone;
    // With no outgoing channel no close would ever call this, so the full set is sent directly.
    if (outgoing.count == 0) {
        OnTxChannelsClosed();
        return;
    }
    OSListIterator it(&outgoing);
    for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
        auto* lcse = static_cast<OutLCSE*>(obj);
        Trace("Resume - Releasing LCSE %u", lcse->channel);
        lcse->Release();
    }
}

// ---- round-trip delay ----------------------------------------------------------------------------------

void H245Session::RoundTripDelayRequest() {
    // Runs from 0 to 255, the range of the field: from -1 it goes to 0, and after 255 to 0 again.
    // It never turns negative again, so Update starts the requests just once.
    roundTripSequence = (roundTripSequence + 1) % 256;
    H245Message message;
    message.BuildRequest(Request::roundTripDelayRequest).Add(H245::RoundTripDelayRequest::sequenceNumber, roundTripSequence);
    Send(message);
    // Started whether or not the message could be sent, so a channel that no longer carries
    // messages counts as one that does not answer.
    replyTimer->SetTimer(kReplyMs);
}

void H245Session::_OnReplyTimer(OSObj* self, void*, unsigned long) {
    reinterpret_cast<H245Session*>(self)->ReplyTimerExpired();
}

void H245Session::_OnNextTimer(OSObj* self, void*, unsigned long) {
    auto* session = reinterpret_cast<H245Session*>(self);
    // The previous request was answered, so the count of unanswered tries begins anew.
    session->roundTripTries = 0;
    session->RoundTripDelayRequest();
}

void H245Session::ReplyTimerExpired() {
    // Detects a far end that has gone silent: kMaxFailures requests in a row without an answer
    // clear the call, with timer expiry as the cause.
    if (++roundTripTries >= kMaxFailures) {
        TraceError("RoundTripTimerExpired - no response to roundTripDelayRequest try %d, clearing call", roundTripTries);
        Release(Q931Cause::RecoveryOnTimerExpiry);
        return;
    }
    TraceError("RoundTripTimerExpired - no response to roundTripDelayRequest try %d, retrying", roundTripTries);
    // The retry carries the next sequence number, so an answer to the earlier request that arrives
    // now no longer counts.
    RoundTripDelayRequest();
}
