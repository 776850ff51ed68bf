/*
 * Records what the transport hands over and builds the stub's answers from the headers of the
 * request. The callbacks store their record under a mutex and raise the matching atomic counter
 * afterwards, so a test that has waited for a counter finds the record in the copies the getters
 * return. An answer is parsed like any message and goes back through the transport's queue.
 */
#include "tests/sip/siptransport/StubUserAgent.h"

#include "sip/siptransport/SIPTransMsg.h"

#include <cstring>

namespace {

// The header lines of the message of one kind, rendered.
std::string Lines(SIPMessage* message, SIPMessageHeader kind) {
    // Each header is rendered with its own CRLF, so results can be joined into a head; a header
    // the message lacks gives an empty string.
    OSIndirectList list;
    message->GetMsgHdrs(&list, kind);
    std::string out;
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        SIPData line;
        static_cast<SIPMsgHdr*>(o)->Render(&line, true);
        out += line.str() + "\r\n";
    }
    return out;
}

}  // namespace

// Only the code is recorded; no error answer is sent, so tests wait on errors.
void StubUserAgent::FormErrorResponse(SIPMessage* request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        codes_.push_back(request->errorCode);
    }
    ++errors;
}

int StubUserAgent::SendMessage(const SIPData& text, const SIPData& host, const SIPData& port,
                               SIPTransportType type) {
    return transport != nullptr ? transport->SendMessage(text, host, port, type) : SIPTransport::kNoSocket;
}

SIPTransportReceiver* StubUserAgent::MatchTransaction(SIPMessage* message) {
    return message->GetMsgType() == SIP_RESPONSE ? responses : nullptr;
}

SIPSTUNReceiver* StubUserAgent::FindSTUNRegistration(const unsigned char* id) {
    ++stunLookups;
    // The cast requires that registration, when set, points to a RecordingRegistration.
    RecordingRegistration* r = static_cast<RecordingRegistration*>(registration);
    return r != nullptr && std::memcmp(r->id, id, 16) == 0 ? registration : nullptr;
}

// The message belongs to the stub from here: it is either kept or deleted. What tests look at is
// copied out first.
void StubUserAgent::ReceiveFromTransport(SIPMessage* message) {
    SIPData via;
    if (message->topVia != nullptr)
        message->topVia->Render(&via, true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back({message->methodText.str(), message->callId.str(), message->sendAddress.str(),
                         message->sendPort.str(), message->receiveAddress.str(), via.str(),
                         message->GetBodyText().str()});
    }
    if (message->GetMsgType() == SIP_REQUEST && message->callId.str().rfind("hold-", 0) == 0) {
        kept.emplace_back(message);
        ++received;
        return;
    }
    // Answer reads the request's headers, so it must run before the delete.
    if (message->GetMsgType() == SIP_REQUEST && message->methodText != "ACK")
        Answer(message);
    delete message;
    ++received;
}

void StubUserAgent::Answer(SIPMessage* request) {
    std::string to = Lines(request, HDR_To);
    // The tag goes before the closing CRLF: "To: <x>" becomes "To: <x>;tag=stub1". A To that
    // already has a tag is left alone.
    if (request->toTag.empty() && to.size() >= 2)
        to.insert(to.size() - 2, ";tag=stub" + std::to_string(++tags_));
    std::string text = "SIP/2.0 200 OK\r\n" + Lines(request, HDR_Via) + Lines(request, HDR_From) + to +
                       Lines(request, HDR_Call_ID) + Lines(request, HDR_CSeq);
    if (request->methodText == "INVITE")
        text += "Contact: <sip:stub@127.0.0.1:" + std::to_string(transport->Port()) + ">\r\n";
    text += "Content-Length: 0\r\n\r\n";
    SIPMessage* response = SIPMessage::Parse(SIPData(text));
    if (response == nullptr)
        return;
    // The answer follows the address, port and transport the request carries, not the text of its
    // Via.
    response->SetSendInfo(request->sendAddress, request->sendPort, request->sendTransport);
    transport->QMsgFromTransaction(new SIPTransMsg(response, nullptr, true));
}

std::vector<StubUserAgent::Seen> StubUserAgent::SeenMessages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

std::vector<SIPResponseCode> StubUserAgent::ErrorCodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
}

void RecordingTransaction::ErrorFromTransport(int result) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errors_.push_back(result);
    }
    ++errorCount;
}

void RecordingTransaction::ReceiveFromTransport(SIPMessage* message) {
    delete message;
    ++messages;
}

std::vector<int> RecordingTransaction::Errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

void RecordingRegistration::STUNResult(const SIPData& address, unsigned short port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(address.str() + ":" + std::to_string(port));
    }
    ++results;
}

std::vector<std::string> RecordingRegistration::Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
}
