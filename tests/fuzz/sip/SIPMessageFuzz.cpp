// Every received SIP text goes through the message parser, so it must take
// anything: parse the input as a received message (answers included) and as
// one of our own; whatever parses must render to a text that parses again
// to an equal message whose body renders as it was sent, and its copy must
// render the same. The trace masking runs over the same input.

#include "kernel/KernelCfg.h"
#include "sip/SIP.h"
#include "sip/SIPMessage.h"
#include "sip/SIPStackServices.h"
#include "tests/fuzz/sip/SIPFuzzRequire.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

class QuietStack : public SIPStackServices {
public:
    void FormErrorResponse(SIPMessage* request) override { (void)request->errorCode; }
    int SendMessage(const SIPData& text, const SIPData&, const SIPData&, SIPTransportType) override {
        return text.empty() ? -1 : 0;
    }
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
    Require(a.headers.count == b.headers.count);
}

SIPData BodyOf(const SIPData& text) {
    int end = text.Find("\r\n\r\n");
    return end == SIPData::npos ? SIPData() : text.SubString(end + 4, SIPData::npos);
}

void RoundTrip(SIPMessage& message) {
    SIPData text;
    Require(message.Render(text));
    std::unique_ptr<SIPMessage> again(SIPMessage::Parse(text));
    if (again == nullptr || std::getenv("SIP_FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "rendered:\n%s\n", text.c_str());
    Require(again != nullptr);
    CheckSame(message, *again);
    // A body model renders as itself once read back; a body kept as text
    // goes out as it came. (Only a body whose Content-Length was wrong may
    // gain a model when its rendering, with the length put right, is read.)
    if (message.GetBody() != nullptr || again->GetBody() == nullptr) {
        SIPData second;
        Require(again->Render(second));
        Require(BodyOf(second) == BodyOf(text));
        Require((again->GetBody() != nullptr) == (message.GetBody() != nullptr));
    }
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
