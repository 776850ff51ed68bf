// Every received SIP text goes through the message parser, so it must take
// anything: parse the input as a received message (answers included) and as
// one of our own; whatever parses must render to a text that parses again
// to an equal message (fields, headers, URIs, parameters and body) that
// renders the same, and its copy must render the same too. The parser's own
// answers must be well-formed lines of text. The trace masking runs over the same input.

#include "kernel/KernelCfg.h"
#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPStackServices.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

class QuietStack : public SIPStackServices {
public:
    void FormErrorResponse(SIPMessage* request) override { (void)request->errorCode; }
    // An answer of the parser's own is lines of text: no NUL, every CR and
    // LF a line end, a status line first and an empty line last; read back,
    // it is no request.
    int SendMessage(const SIPData& text, const SIPData&, const SIPData&, SIPTransportType) override {
        const std::string& s = text.str();
        Require(s.find('\0') == std::string::npos);
        Require(s.rfind("SIP/2.0 4", 0) == 0);
        Require(s.size() >= 4 && s.compare(s.size() - 4, 4, "\r\n\r\n") == 0);
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r')
                Require(i + 1 < s.size() && s[i + 1] == '\n');
            if (s[i] == '\n')
                Require(i > 0 && s[i - 1] == '\r');
        }
        std::unique_ptr<SIPMessage> answer(SIPMessage::Parse(text));
        Require(answer == nullptr || answer->GetMsgType() == SIP_RESPONSE);
        return 0;
    }
    SIPTransportReceiver* MatchTransaction(SIPMessage*) override { return nullptr; }
    void ReceiveFromTransport(SIPMessage* message) override { delete message; }
    SIPSTUNReceiver* FindSTUNRegistration(const unsigned char*) override { return nullptr; }
    SIPData TrunkName(const SIPData&) override { return SIPData(); }
};

void CheckSame(SIPMessage& a, SIPMessage& b) {
    Require(a.GetMsgType() == b.GetMsgType());
    Require(a.GetMethod() == b.GetMethod());
    Require(a.GetResponseCode() == b.GetResponseCode());
    Require(a.callId == b.callId);
    Require(a.cseqNumberText == b.cseqNumberText);
    Require(a.methodText == b.methodText);
    Require(a.branch == b.branch);
    Require(a.sentBy == b.sentBy);
    Require(a.fromTag == b.fromTag);
    Require(a.toTag == b.toTag);
    Require(a.fromURIText == b.fromURIText);
    Require(a.toURIText == b.toURIText);
    Require(a.fromUser == b.fromUser);
    Require(a.toUser == b.toUser);
    Require(a.contactUser == b.contactUser);
    Require(a.contactURIText == b.contactURIText);
    Require(a.cseqNumber == b.cseqNumber);
    Require(a.sentByHost == b.sentByHost);
    Require(a.sentByPort == b.sentByPort);
    Require(a.sentByTransport == b.sentByTransport);
    Require(a.headers.count == b.headers.count);
    // A body model goes out as its rendering, which the full text compares.
    if (a.GetBody() == nullptr)
        Require(a.GetBodyText() == b.GetBodyText());
    OSListIterator ia(&a.headers);
    OSListIterator ib(&b.headers);
    for (OSListObj *x, *y; (x = ia.Next()) != nullptr && (y = ib.Next()) != nullptr;) {
        auto* ha = static_cast<SIPMsgHdr*>(x);
        auto* hb = static_cast<SIPMsgHdr*>(y);
        Require(ha->kind == hb->kind);
        Require((ha->uri == nullptr) == (hb->uri == nullptr));
        Require(ha->uriText == hb->uriText);
        Require(ha->ParamCount() == hb->ParamCount());
    }
}

void RoundTrip(SIPMessage& message) {
    SIPData text;
    Require(message.Render(text));
    std::unique_ptr<SIPMessage> again(SIPMessage::Parse(text));
    if (again == nullptr || std::getenv("SIP_FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "rendered:\n%s\n", text.c_str());
    Require(again != nullptr);
    CheckSame(message, *again);
    // The rendering reads back to a message that renders the same: a body
    // model as itself, a body kept as text as it came.
    SIPData second;
    Require(again->Render(second));
    if (second != text)
        std::fprintf(stderr, "rendered:\n%s\nagain:\n%s\n", text.c_str(), second.c_str());
    Require(second == text);
    Require((again->GetBody() != nullptr) == (message.GetBody() != nullptr));
    std::unique_ptr<SIPMessage> copy(message.Duplicate());
    SIPData copied;
    Require(copy->Render(copied));
    if (copied != text)
        std::fprintf(stderr, "copied:\n%s\n", copied.c_str());
    Require(copied == text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    static QuietStack stack;
    SIPStackServices::Install(&stack);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192)
        return 0;
    SIPData text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::unique_ptr<SIPMessage> received(
        SIPMessage::Parse(text, SIPData("127.0.0.1"), SIPData("5060"), SIP_UDP));
    if (received)
        RoundTrip(*received);
    std::unique_ptr<SIPMessage> own(SIPMessage::Parse(text));
    Require((own != nullptr) == (received != nullptr));
    // Traces are masked in place: the text keeps its length.
    Require(SIP::MaskCredentials(text).length() == text.length());
    return 0;
}
