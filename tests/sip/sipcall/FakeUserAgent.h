#pragma once
// A per-call user agent for tests of the stack's routing: it holds the
// dialogs a test gives it, records the requests, responses, re-sent 2xx
// and transaction failures it is handed, and answers requests of the
// methods in answers with their code through its current server
// transaction. With endWhenDone it ends itself once its last transaction
// has ended. Runs on the stack's thread; tests read what it recorded on
// that thread too (TriggerThread::Run).

#include "sip/sipcall/SIP.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/siptransaction/SIPDialog.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPUserAgent.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class FakeUserAgent : public SIPUserAgent {
public:
    struct Dialog {
        std::string callId;
        std::string localTag;   // the dialog's To tag: ours
        std::string remoteTag;  // its From tag
        std::string branch;     // of its initial request
    };

    explicit FakeUserAgent(SIP* sip, int* deleted = nullptr) : SIPUserAgent(sip), deleted_(deleted) {}
    ~FakeUserAgent() override {
        if (deleted_ != nullptr)
            ++*deleted_;
    }

    bool HasDialog(const SIPData& callId, const SIPData& toTag, const SIPData& fromTag, bool reversed) override {
        for (const Dialog& d : dialogs) {
            if (callId != d.callId.c_str())
                continue;
            if ((toTag == d.localTag.c_str() && fromTag == d.remoteTag.c_str()) ||
                (reversed && toTag == d.remoteTag.c_str() && fromTag == d.localTag.c_str()))
                return true;
        }
        return false;
    }
    bool HasDialogByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) override {
        for (const Dialog& d : dialogs)
            if (callId == d.callId.c_str() && branch == d.branch.c_str() &&
                (tag == d.localTag.c_str() || tag == d.remoteTag.c_str()))
                return true;
        return false;
    }
    bool DialogTags(const SIPData& callId, const SIPData& fromTag, SIPData* toTag, SIPData* dialogFromTag) override {
        for (const Dialog& d : dialogs) {
            if (callId != d.callId.c_str() || (fromTag != d.remoteTag.c_str() && fromTag != d.localTag.c_str()))
                continue;
            *toTag = SIPData(d.localTag.c_str());
            *dialogFromTag = SIPData(d.remoteTag.c_str());
            return true;
        }
        return false;
    }
    void AckRetransmitted2xx(SIPMessage* ok) override { acked.push_back(ok->callId.str()); }
    SIPDialog* FirstDialog() const override { return dialog.get(); }
    SIPData SentBy() const override { return SIPData("127.0.0.1:5999"); }
    void EndDeadDialog() override { ++statisticsPasses; }

    void ReceiveRequest(SIPMessage* message) override {
        if (onRequest)
            onRequest(*message);
        requests.push_back(message->methodText.str() + " " + message->toTag.str());
        sources.push_back(message->receiveAddress.str() + ":" + message->receivePort.str());
        auto code = answers.find(message->methodText.str());
        SIPTransaction* st = GetCurrST();
        if (code != answers.end() && st != nullptr && message->GetMethod() != SIP_ACK)
            st->ReceiveFromTU(Answer(message, code->second));
        delete message;
    }
    void ReceiveResponse(SIPMessage* message) override {
        responses.push_back(message->GetStatusLine() ? message->GetStatusLine()->codeText.str() : "?");
        delete message;
    }
    void ExceptionFromTransaction(SIPTransaction*, ExceptionType type, int) override {
        exceptions.push_back(type == TimedOut ? "timed out" : "transport failed");
    }
    void TransactionTerminated(SIPTransaction* t) override {
        if (!endWhenDone)
            return;
        OSListIterator it(&static_cast<SIP*>(sip)->transactions);
        for (OSListObj* o; (o = it.Next()) != nullptr;)
            if (o != t && static_cast<SIPTransaction*>(o)->tu == this)
                return;
        sip->ProxyServerTerminated(this);
    }

    // request's answer with code: its Via, From, To (with our tag),
    // Call-ID and CSeq, back where it came from.
    static SIPMessage* Answer(SIPMessage* request, SIPResponseCode code) {
        OSIndirectList headers(0);
        for (SIPMsgHdr* h : {request->topVia, request->from, request->to, request->callIdHdr, request->cseq}) {
            SIPMsgHdr* copy = h->Duplicate();
            if (h == request->to && copy->GetParam("tag") == nullptr)
                copy->AddParam("tag", SIPData("fake"));
            headers.Append(copy);
        }
        headers.Append(new SIPMsgHdr(SIPData("Content-Length"), SIPData("0"), HDR_Content_Length));
        SIPMessage* response = SIP::FormResponseMessage(code, SIPData(), &headers);
        response->SetSendInfo(request->sendAddress, request->sendPort, request->sendTransport);
        return response;
    }

    std::vector<Dialog> dialogs;
    // The dialog its first dialog stands for, when a test gives one.
    std::unique_ptr<SIPDialog> dialog;
    std::map<std::string, SIPResponseCode> answers;
    bool endWhenDone = false;
    // Told of each request before it is recorded and answered.
    std::function<void(const SIPMessage&)> onRequest;
    std::vector<std::string> requests;  // method and To tag
    std::vector<std::string> sources;   // address:port they came from
    std::vector<std::string> responses;
    std::vector<std::string> exceptions;  // what its transactions reported instead of an answer
    std::vector<std::string> acked;     // Call-IDs of re-sent 2xx
    int statisticsPasses = 0;

private:
    int* deleted_;
};
