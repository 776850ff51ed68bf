#include "sip/sipcall/SIP.h"

#include "kernel/OSTrigger.h"
#include "sip/sipcall/SIPCall.h"
#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/sipdata/SIPStatusLine.h"
#include "sip/siptransaction/SIPNotifier.h"
#include "sip/siptransaction/SIPProxyServer.h"
#include "sip/siptransaction/SIPRegistrar.h"
#include "sip/siptransaction/SIPRemoteRegistration.h"
#include "sip/siptransaction/SIPSubscriber.h"
#include "sip/siptransaction/SIPTransaction.h"
#include "sip/siptransaction/SIPTransactionUser.h"
#include "sip/siptransaction/SIPUserAgent.h"
#include "sip/siptransport/SIPTransMsg.h"
#include "sip/siptransport/SIPTransport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

SIPData SIP::testMessageFile;

// ---- The stack object ----------------------------------------------------------------------------

SIP* SIP::sipd = nullptr;

namespace {

SIPData DottedText(unsigned long address) {
    char text[16];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return SIPData(text);
}

std::string Key(const SIPData& branch) { return std::string(branch.c_str(), static_cast<size_t>(branch.length())); }

}  // namespace

// An INVITE held back until the user's previous INVITE has its final answer.
struct SIP::QueuedInvite : OSLinkListObj {
    QueuedInvite(SIPTransactionUser* u, SIPMessage* m) : user(u), invite(m) {}
    SIPTransactionUser* user;
    SIPMessage* invite;
};

// The test-message file being read: the open file, the piece read last
// with the position in it, and the message gathered so far.
struct SIP::TestFile {
    ~TestFile() {
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    bool finished = false;
    char piece[1000];
    int fill = -1;
    int at = 0;
    std::string message;
    bool tooLong = false;
    bool directive = false;
    std::string directiveLine;
    unsigned long source = 0x7F000001;
    unsigned short sourcePort = 5060;
    int injected = 0;
};

SIP::SIP(void* owner, const wchar_t*, unsigned long address, unsigned short port) : SIP(address, port) {
    listener = owner;
    ownTransport_ = std::make_unique<SIPTransport>(this, port, address);
    if (!ownTransport_->Start())
        Trace(0, "SIP::SIP the SIP port %d could not be opened\n", port);
    transport = ownTransport_.get();
    if (port == 0 && transport->Port() != 0) {
        localPort = transport->Port();
        localPortText = SIPData(static_cast<int>(localPort));
        sentBy = localAddrText + ":" + localPortText;
    }
    Install(this);
}

SIP::SIP(unsigned long address, unsigned short port) {
    sipd = this;
    localAddr = address;
    localPort = port;
    localPortText = SIPData(static_cast<int>(port));
    localAddrText = DottedText(address);
    Trace(0, "SIP::SIP Starting with IP Address = %s", localAddrText.c_str());
    sentBy = localAddrText + ":" + localPortText;
    timer = new OSTimerTrigger(kTickMs, 1);
    timer->SetCallback(OnTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    timer->SetTimer(kTickMs);
    statsTime = os_clock();
    readyTrigger_ = new OSQTrigger(&readyInvites_, 1, 0, 0);
    readyTrigger_->SetCallback(OnInvitesReady, reinterpret_cast<OSObj*>(this), nullptr, 0);
    msgQTrigger = new OSQTrigger(&msgQ, 1, 0, 0);
    msgQTrigger->SetCallback(MessageQCallback, reinterpret_cast<OSObj*>(this), nullptr, 0);
    makeUserAgent = [this](SIPCall* call) -> SIPUserAgent* { return new SIPProxyServer(this, call); };
    registrar_ = std::make_unique<SIPRegistrar>(this);
    notifier_ = std::make_unique<SIPNotifier>(this);
    subscriber_ = std::make_unique<SIPSubscriber>(this);
}

SIPRegistrar* SIP::Registrar() const { return dynamic_cast<SIPRegistrar*>(registrar_.get()); }

SIPNotifier* SIP::Notifier() const { return dynamic_cast<SIPNotifier*>(notifier_.get()); }

SIPSubscriber* SIP::Subscriber() const { return dynamic_cast<SIPSubscriber*>(subscriber_.get()); }

int SIP::AllowRegistration(Registration* registration) {
    // Nothing registers unless the program says who may.
    return registrationPolicy ? registrationPolicy(registration) : 1;
}

bool SIP::InPBXSubnet(const SIPData& address) {
    OSListIterator it(&remoteRegistrations);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPRemoteRegistration*>(o)->ModuleAddrMatches(address))
            return true;
    return false;
}

void SIP::NotifyMessageSummary(unsigned long address, unsigned short port, char* name, char* number, int c0, int c1,
                               int c2, int c3) {
    if (SIPNotifier* n = Notifier())
        n->NotifyMessageSummary(address, port, name, number, c0, c1, c2, c3);
}

SIP::~SIP() {
    delete timer;
    timer = nullptr;
    delete readyTrigger_;
    readyTrigger_ = nullptr;
    delete msgQTrigger;
    msgQTrigger = nullptr;
    while (auto* m = static_cast<SIPMessage*>(msgQ.FirstObject())) {
        msgQ.Remove(m);
        delete m;
    }
    for (QueuedInvite* q : waitingInvites_) {
        delete q->invite;
        delete q;
    }
    waitingInvites_.clear();
    while (auto* q = static_cast<QueuedInvite*>(readyInvites_.FirstObject())) {
        readyInvites_.Remove(q);
        delete q->invite;
        delete q;
    }
    testFile_.reset();
    while (!undialledCalls_.empty()) {
        SIPCall* call = undialledCalls_.back();
        undialledCalls_.pop_back();
        delete call;
    }
    // Registrations end their transactions as they go.
    DeleteRegistrations();
    // Users first: their destructors end the transactions that name them.
    DeleteAgents();
    registrar_.reset();
    notifier_.reset();
    subscriber_.reset();
    while (auto* user = static_cast<SIPTransactionUser*>(deleteList.FirstObject())) {
        deleteList.Remove(user);
        delete user;
    }
    while (auto* t = static_cast<SIPTransaction*>(transactions.FirstObject()))
        SIPTransaction::Free(t);
    while (auto* t = static_cast<SIPTransaction*>(freedTransactions.FirstObject()))
        delete t;
    transport = nullptr;
    ownTransport_.reset();
    if (sipd == this)
        sipd = nullptr;
}

void SIP::DeleteAgents() {
    while (auto* agent = static_cast<SIPUserAgent*>(proxyServers.FirstObject())) {
        proxyServers.Remove(agent);
        delete agent;
    }
}

void SIP::TransactionAllocated(SIPTransaction* t) {
    t->sequence = nextSequence_++;
    transactions.Append(t);
    allocated_.insert(t);
    ++createdTrans;
    byBranch_[Key(t->branch)].emplace(t->sequence, t);
}

void SIP::BranchChanged(SIPTransaction* t, const SIPData& oldBranch) {
    if (allocated_.count(t) == 0)
        return;
    auto bucket = byBranch_.find(Key(oldBranch));
    if (bucket != byBranch_.end()) {
        bucket->second.erase(t->sequence);
        if (bucket->second.empty())
            byBranch_.erase(bucket);
    }
    byBranch_[Key(t->branch)].emplace(t->sequence, t);
}

void SIP::TransactionFreed(SIPTransaction* t) {
    if (allocated_.erase(t) == 0)
        return;
    transactions.Remove(t);
    auto bucket = byBranch_.find(Key(t->branch));
    if (bucket != byBranch_.end()) {
        bucket->second.erase(t->sequence);
        if (bucket->second.empty())
            byBranch_.erase(bucket);
    }
    freedTransactions.Append(t);
    freedSet_.insert(t);
}

void SIP::TransactionDestroyed(SIPTransaction* t) {
    if (allocated_.count(t) != 0) {
        // Deleted without being freed: take it off every list all the same.
        TransactionFreed(t);
    }
    if (freedSet_.erase(t) != 0)
        freedTransactions.Remove(t);
    ++destroyedTrans;
}

void SIP::TransactionTerminated(SIPTransaction* t) {
    if (t != nullptr && IsAllocated(t))
        SIPTransaction::Free(t);
    else if (t != nullptr)
        Trace(1, "SIP::TransactionTerminated NOT ALLOCATED TRANS %p TS %s TB %s TM %s\n", static_cast<void*>(t),
              t->sentBy.c_str(), t->branch.c_str(), t->methodText.c_str());
    Trace(3, "SIP::TransactionTerminated TRANSACTIONS REMAINING %d\n", static_cast<int>(transactions.count));
}

SIPTransaction* SIP::MatchTransaction(SIPMessage* message) {
    if (message == nullptr)
        return nullptr;
    if (message->branch.empty())
        return message->GetMsgType() == SIP_REQUEST ? MatchTransactionNoBranch(message) : nullptr;
    auto bucket = byBranch_.find(Key(message->branch));
    if (bucket == byBranch_.end())
        return nullptr;
    SIPData method = message->methodText == "ACK" ? SIPData("INVITE") : message->methodText;
    bool request = message->GetMsgType() == SIP_REQUEST;
    for (auto& entry : bucket->second) {
        SIPTransaction* t = entry.second;
        if (t->methodText == method && (!request || t->sentBy == message->sentBy))
            return t;
    }
    return nullptr;
}

namespace {

// The request line without its method: the Request-URI and the version.
SIPData WithoutMethod(const SIPData& line) {
    int space = line.Find(" ");
    return space == SIPData::npos ? SIPData() : line.SubString(space, SIPData::npos);
}

}  // namespace

SIPTransaction* SIP::MatchTransactionNoBranch(SIPMessage* message) {
    if (message == nullptr || message->GetReqLine() == nullptr)
        return nullptr;
    SIPData line = WithoutMethod(message->GetReqLine()->text);
    SIPData via;
    if (message->topVia != nullptr)
        message->topVia->Render(&via, true);
    SIPMethod m = message->GetMethod();
    OSListIterator it(&transactions);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        bool common = WithoutMethod(t->requestLine) == line && message->fromTag == t->fromTag &&
                      message->callId == t->callId && static_cast<uint32_t>(message->cseqNumber) == t->cseq &&
                      via == t->viaText;
        if (!common)
            continue;
        if (m == SIP_INVITE && t->methodText == "INVITE" && message->toTag == t->toTag)
            return t;
        if (m == SIP_ACK && t->methodText == "INVITE" && message->toTag == t->tuToTag)
            return t;
        if (m != SIP_INVITE && m != SIP_ACK && t->methodText == message->methodText && message->toTag == t->toTag)
            return t;
    }
    return nullptr;
}

SIPTransaction* SIP::OnOutgoingRequest(SIPTransactionUser* user, SIPMessage* request) {
    if (request == nullptr)
        return nullptr;
    SIPMethod m = request->GetMethod();
    SIPData name = m >= 0 && m < SIPMethodCount ? SIPData(SIPMethods[m]) : request->methodText;
    // A second INVITE may not start while the first has no final answer:
    // ending that one would lose its answer and the call it sets up.
    if (user != nullptr && m == SIP_INVITE && (PendingInvite(user) != nullptr || QueuedInvites(user) > 0)) {
        Trace(1, "SIP::OnOutgoingRequest INVITE %p of user %p waits for the pending INVITE\n",
              static_cast<void*>(request), static_cast<void*>(user));
        waitingInvites_.push_back(new QueuedInvite(user, request));
        return nullptr;
    }
    if (user != nullptr)
        EndClientTransaction(user, name);
    return StartClientTransaction(user, request, sentBy, name);
}

SIPTransaction* SIP::OnOutgoingSubscribe(SIPTransactionUser* user, SIPMessage* subscribe) {
    if (subscribe == nullptr)
        return nullptr;
    SIPData via = sentBy;
    if (user != nullptr && IsOnList(user))
        via = static_cast<SIPUserAgent*>(user)->SentBy();
    Trace(2, "SIP::OnOutgoingSubscribe SUBSCRIBE ReceiveFromTU msg %p\n", static_cast<void*>(subscribe));
    return StartClientTransaction(user, subscribe, via, SIPData("SUBSCRIBE"));
}

void SIP::EndClientTransaction(SIPTransactionUser* user, const SIPData& name) {
    OSIndirectList cts(0);
    user->GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        if (t->methodText != name)
            continue;
        if (user->GetCurrCT() == t)
            user->SetCurrCT(nullptr);
        user->CTSRemove(t);
        TransactionTerminated(t);
        break;
    }
    cts.Flush();
}

SIPTransaction* SIP::StartClientTransaction(SIPTransactionUser* user, SIPMessage* request, const SIPData& via,
                                            const SIPData& name) {
    SIPTransaction* t =
        SIPTransaction::Alloc(SIPTransaction::Client, this, request->sendTransport, user, request);
    if (user != nullptr)
        user->CTSAppend(t);
    t->sentBy = via;
    t->SetBranch(request->branch);
    t->methodText = name;
    t->SetTimer(SIPTransaction::C, SIPTransaction::kTimerC);
    if (name != "SUBSCRIBE")
        Trace(2, "SIP::OnOutgoingRequest METHOD %s ReceiveFromTU msg %p\n", name.c_str(), static_cast<void*>(request));
    t->ReceiveFromTU(request);
    return t;
}

SIPTransaction* SIP::PendingInvite(SIPTransactionUser* user) {
    SIPTransaction* pending = nullptr;
    OSIndirectList cts(0);
    user->GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr && pending == nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        bool waiting = t->state == SIPTransaction::Initial || t->state == SIPTransaction::Calling ||
                       t->state == SIPTransaction::Proceeding;
        if (t->methodText == "INVITE" && waiting && !t->freed)
            pending = t;
    }
    cts.Flush();
    return pending;
}

int SIP::QueuedInvites(SIPTransactionUser* user) const {
    int n = static_cast<int>(std::count_if(waitingInvites_.begin(), waitingInvites_.end(),
                                           [user](const QueuedInvite* q) { return q->user == user; }));
    OSListIterator it(const_cast<OSQueue*>(&readyInvites_));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<QueuedInvite*>(o)->user == user)
            ++n;
    return n;
}

void SIP::ClientTransactionAnswered(SIPTransaction* t) {
    if (t == nullptr || t->tu == nullptr || t->methodText != "INVITE")
        return;
    auto next = std::find_if(waitingInvites_.begin(), waitingInvites_.end(),
                             [t](const QueuedInvite* q) { return q->user == t->tu; });
    if (next == waitingInvites_.end())
        return;
    // Started from the trigger, not inside the ending transaction's own event.
    QueuedInvite* q = *next;
    waitingInvites_.erase(next);
    readyInvites_.Append(q);
}

void SIP::MessageQCallback(OSObj* self, void*, unsigned long) {
    auto* sip = reinterpret_cast<SIP*>(self);
    sip->msgQTrigger->Clear();
    while (auto* m = static_cast<SIPMessage*>(sip->msgQ.FirstObject())) {
        sip->msgQ.Remove(m);
        sip->ActionMessage(m);
    }
}

void SIP::OnInvitesReady(OSObj* self, void*, unsigned long) {
    auto* sip = reinterpret_cast<SIP*>(self);
    sip->readyTrigger_->Clear();
    while (auto* q = static_cast<QueuedInvite*>(sip->readyInvites_.FirstObject())) {
        sip->readyInvites_.Remove(q);
        SIPTransactionUser* user = q->user;
        SIPMessage* invite = q->invite;
        delete q;
        if (sip->PendingInvite(user) != nullptr) {
            sip->waitingInvites_.push_front(new QueuedInvite(user, invite));
            continue;
        }
        Trace(1, "SIP::OnOutgoingRequest INVITE %p of user %p starts\n", static_cast<void*>(invite),
              static_cast<void*>(user));
        sip->EndClientTransaction(user, SIPData("INVITE"));
        sip->StartClientTransaction(user, invite, sip->sentBy, SIPData("INVITE"));
    }
}

void SIP::DropQueuedInvites(SIPTransactionUser* user) {
    for (auto it = waitingInvites_.begin(); it != waitingInvites_.end();) {
        if ((*it)->user != user) {
            ++it;
            continue;
        }
        delete (*it)->invite;
        delete *it;
        it = waitingInvites_.erase(it);
    }
    std::vector<QueuedInvite*> mine;
    OSListIterator it(&readyInvites_);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<QueuedInvite*>(o)->user == user)
            mine.push_back(static_cast<QueuedInvite*>(o));
    for (QueuedInvite* q : mine) {
        readyInvites_.Remove(q);
        delete q->invite;
        delete q;
    }
}

void SIP::UserTerminated(SIPTransactionUser* user) {
    if (user == nullptr || user->terminatedAt != 0)
        return;
    user->terminatedAt = os_clock();
    if (user->terminatedAt == 0)
        user->terminatedAt = 1;
    user->msgQTrigger->Cancel();
    DropQueuedInvites(user);
    if (SIPTransaction* st = user->GetCurrST()) {
        st->tu = nullptr;
        TransactionTerminated(st);
    }
    if (SIPTransaction* ct = user->GetCurrCT()) {
        user->CTSRemove(ct);
        ct->tu = nullptr;
        TransactionTerminated(ct);
    }
    user->SetCurrCT(nullptr);
    OSIndirectList cts(0);
    user->GetCTS(&cts);
    OSListIterator it(&cts);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        t->tu = nullptr;
        TransactionTerminated(t);
    }
    cts.Flush();
    deleteList.Append(user);
}

void SIP::ProxyServerTerminated(SIPUserAgent* agent) {
    if (agent == nullptr || agent->terminatedAt != 0)
        return;
    proxyServers.Remove(agent);
    UserTerminated(agent);
}

bool SIP::IsOnList(SIPTransactionUser* user) const {
    OSListIterator it(const_cast<OSIndirectList*>(&proxyServers));
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (o == user)
            return true;
    return false;
}

void SIP::UserDeleted(SIPTransactionUser* user) {
    DropQueuedInvites(user);
    OSListIterator it(&transactions);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        if (t->tu == user)
            t->tu = nullptr;
    }
}

void SIP::OnTimer(OSObj* self, void*, unsigned long) { reinterpret_cast<SIP*>(self)->Housekeeping(); }

void SIP::DeleteUndialledCall(SIPCall* call) {
    if (call != nullptr && std::find(undialledCalls_.begin(), undialledCalls_.end(), call) == undialledCalls_.end())
        undialledCalls_.push_back(call);
}

void SIP::CallDeleted(SIPCall* call) {
    undialledCalls_.erase(std::remove(undialledCalls_.begin(), undialledCalls_.end(), call), undialledCalls_.end());
}

void SIP::Housekeeping() {
    ++ticks;
    for (auto it = undialledCalls_.begin(); it != undialledCalls_.end();) {
        SIPCall* call = *it;
        if (call->client != nullptr || call->dialog != nullptr) {
            ++it;
            continue;
        }
        it = undialledCalls_.erase(it);
        delete call;
    }
    if (os_expired(statsTime, kStatisticsMs)) {
        statsTime = os_clock();
        Statistics();
    }
    SweepDeleteList();
    timer->SetTimer(kTickMs);
    InjectTestMessage();
}

void SIP::Statistics() {
    ++statisticsPasses;
    std::vector<SIPUserAgent*> agents;
    OSListIterator live(&proxyServers);
    for (OSListObj* o; (o = live.Next()) != nullptr;)
        agents.push_back(static_cast<SIPUserAgent*>(o));
    for (SIPUserAgent* agent : agents) {
        Trace(3, "SIP::_TimerCallback PS STATS PS %p CREATED %s CURRCTS %d\n", static_cast<void*>(agent),
              agent->created.c_str(), agent->GetCTSSize());
        if (agent->terminatedAt == 0)
            agent->EndDeadDialog();
    }
    std::vector<SIPTransaction*> due;
    OSListIterator freed(&freedTransactions);
    for (OSListObj* o; (o = freed.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        if (os_expired(t->freedAt, kFreedTransactionMs))
            due.push_back(t);
    }
    for (SIPTransaction* t : due)
        delete t;
    if (trace >= 3) {
        OSListIterator it(&transactions);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* t = static_cast<SIPTransaction*>(o);
            Trace(3,
                  "SIP::_TimerCallback TRANSACTION STATS TRANS %p CREATED %s MYUSER %p TYPE %s STATE %s METHOD %s "
                  "MESSAGEQ %d\n",
                  static_cast<void*>(t), t->created.c_str(), static_cast<void*>(t->tu),
                  SIPTransaction::TypeName(t->type), SIPTransaction::StateName(t->state), t->methodText.c_str(),
                  static_cast<int>(t->msgQ.count));
        }
    }
    SIPRegistry& msgs = SIPMessage::Registry();
    SIPRegistry& hdrs = SIPMsgHdr::Registry();
    Trace(1,
          "SIP::_TimerCallback CREATEDMSGS %d DESTMSGS %d MSGSZ %d CREATEDMSGHDRS %d DESTMSGHDRS %d CREATEDTRANS %d "
          "DESTTRANS %d ALLOCTRANSSZ %d FREETRANSSZ %d\n",
          msgs.Created(), msgs.Destroyed(), msgs.Size(), hdrs.Created(), hdrs.Destroyed(), createdTrans,
          destroyedTrans, static_cast<int>(transactions.count), static_cast<int>(freedTransactions.count));
}

void SIP::SweepDeleteList() {
    std::vector<SIPTransactionUser*> due;
    OSListIterator it(&deleteList);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* user = static_cast<SIPTransactionUser*>(o);
        if (os_expired(user->terminatedAt, kDeleteListMs))
            due.push_back(user);
    }
    for (SIPTransactionUser* user : due) {
        std::vector<SIPTransaction*> mine;
        OSListIterator t(&transactions);
        for (OSListObj* o; (o = t.Next()) != nullptr;)
            if (static_cast<SIPTransaction*>(o)->tu == user)
                mine.push_back(static_cast<SIPTransaction*>(o));
        for (SIPTransaction* tr : mine) {
            Trace(1, "SIP::_TimerCallback DELETELIST PS %p DELETING TRANS %p MYUSER %p\n", static_cast<void*>(user),
                  static_cast<void*>(tr), static_cast<void*>(user));
            tr->tu = nullptr;
            TransactionTerminated(tr);
        }
        Trace(3, "SIP::_TimerCallback DELETING PS %p \n", static_cast<void*>(user));
        deleteList.Remove(user);
        delete user;
    }
}

// ---- Routing of received messages ----------------------------------------------------------------

namespace {

bool IsFinal300To699(SIPResponseCode c) { return c >= RC_300 && c < RC_NoCode; }

bool IsDialogMethod(const SIPData& m) {
    return m == "ACK" || m == "BYE" || m == "INVITE" || m == "REFER" || m == "NOTIFY";
}

bool IsSchemeText(const SIPData& scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
        return false;
    for (int i = 1; i < scheme.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(scheme[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// Why a request cannot be taken on: 505 for a version other than SIP/2.0,
// 416 for a URI of a scheme we do not serve, 400 for a Request-URI that is
// no URI; RC_NoCode when it has a usable one.
SIPResponseCode UnusableRequestURI(const SIPMessage* m) {
    const SIPRequestLine* line = m->GetReqLine();
    if (line == nullptr)
        return RC_400;
    if (line->GetURI() != nullptr)
        return RC_NoCode;
    std::string text = line->text.str();
    size_t end = text.find_last_not_of(" \t\r\n");
    size_t last = end == std::string::npos ? std::string::npos : text.find_last_of(" \t", end);
    std::string version = last == std::string::npos ? std::string() : text.substr(last + 1, end - last);
    if (line->version.empty()) {
        // Three words and a last one of the SIP/x form: another version.
        size_t first = text.find_first_of(" \t");
        bool threeWords = first != std::string::npos && last != std::string::npos && last > first;
        return threeWords && strncasecmp(version.c_str(), "SIP/", 4) == 0 ? RC_505 : RC_400;
    }
    int colon = line->uriText.Find(":");
    SIPData scheme = colon == SIPData::npos ? SIPData() : line->uriText.SubString(0, colon);
    bool served = strcasecmp(scheme.c_str(), "sip") == 0 || strcasecmp(scheme.c_str(), "sips") == 0 ||
                  strcasecmp(scheme.c_str(), "tel") == 0;
    bool blanks = line->uriText.Find_first_of(SIPData(" \t")) != SIPData::npos;
    return IsSchemeText(scheme) && !served && !blanks ? RC_416 : RC_400;
}

}  // namespace

bool SIP::ErrorCodeAnswered(SIPResponseCode code) {
    switch (code) {
    case RC_400: case RC_403: case RC_405: case RC_416: case RC_420: case RC_481:
    case RC_483: case RC_486: case RC_488: case RC_489: case RC_505:
        return true;
    default:
        return false;
    }
}

void SIP::ReceiveFromTransport(SIPMessage* message) { ActionMessage(message); }

int SIP::SendMessage(const SIPData& text, const SIPData& host, const SIPData& port, SIPTransportType type) {
    if (transport == nullptr)
        return SIPTransport::kNoSocket;
    return transport->SendMessage(text, host, port, type);
}

void SIP::ActionMessage(SIPMessage* message) {
    if (message == nullptr)
        return;
    if (message->GetMsgType() == SIP_RESPONSE)
        RouteResponse(message);
    else
        RouteRequest(message);
}

void SIP::Drop(SIPMessage* message, const char* why) {
    Trace(1, "SIP::ActionMessage DROPPED %s %s from %s:%s: %s\n",
          message->GetMsgType() == SIP_REQUEST ? "REQUEST" : "RESPONSE", message->methodText.c_str(),
          message->receiveAddress.c_str(), message->receivePort.c_str(), why);
    delete message;
}

void SIP::Refuse(SIPMessage* request, SIPResponseCode code, const char* why) {
    if (request->GetMethod() == SIP_ACK) {
        Drop(request, why);
        return;
    }
    Trace(1, "SIP::ActionMessage ANSWERING %s %s from %s:%s with %s: %s\n", request->methodText.c_str(),
          request->callId.c_str(), request->receiveAddress.c_str(), request->receivePort.c_str(), SIPStatusCode[code],
          why);
    request->errorCode = code;
    FormErrorResponse(request);
    delete request;
}

void SIP::RouteResponse(SIPMessage* message) {
    SIPResponseCode code = message->GetResponseCode();
    bool invite = message->methodText == "INVITE";
    if (invite && IsFinal300To699(code)) {
        // A final answer with a branch of no transaction: the agent's INVITE
        // transaction of the same sent-by and CSeq takes it, one only.
        if (SIPUserAgent* agent = GetProxyServer(message)) {
            SIPTransaction* target = nullptr;
            OSIndirectList cts(0);
            agent->GetCTS(&cts);
            OSListIterator it(&cts);
            for (OSListObj* o; (o = it.Next()) != nullptr && target == nullptr;) {
                auto* t = static_cast<SIPTransaction*>(o);
                if (t->methodText == "INVITE" && t->sentBy == message->sentBy &&
                    t->cseq == static_cast<uint32_t>(message->cseqNumber))
                    target = t;
            }
            cts.Flush();
            if (target != nullptr) {
                target->ReceiveFromSIP(message);
                return;
            }
        }
        Drop(message, "final answer of no INVITE transaction");
        return;
    }
    if (invite && code == RC_200) {
        // A 2xx that came again after its transaction ended: the dialog's
        // agent ACKs it. One of no dialog of ours is dropped: it would only
        // make an agent and a call to ACK a stranger's answer.
        SIPUserAgent* agent = GetProxyServer(message);
        if (agent == nullptr) {
            Drop(message, "200 OK of no INVITE of ours");
            return;
        }
        agent->AckRetransmitted2xx(message);
        delete message;
        return;
    }
    Trace(3, "SIP::ActionMessage response %s of no transaction deleted\n", SIPStatusCode[code]);
    delete message;
}

void SIP::NewServerTransaction(SIPTransactionUser* user, SIPMessage* message, SIPTransportType type) {
    SIPTransaction* t = SIPTransaction::Alloc(SIPTransaction::Server, this, type, user, message);
    t->ReceiveFromSIP(message);
}

SIPUserAgent* SIP::NewAgent(SIPCall* call) {
    if (!makeUserAgent)
        return nullptr;
    SIPUserAgent* agent = makeUserAgent(call);
    if (agent != nullptr)
        proxyServers.Append(agent);
    return agent;
}

SIPUserAgent* SIP::AgentFor(SIPCall* call, SIPMessage* message) {
    SIPUserAgent* agent = GetProxyServer(message);
    return agent != nullptr ? agent : NewAgent(call);
}

void SIP::RouteRequest(SIPMessage* message) {
    if (message->errorCode != RC_NoCode) {
        FormErrorResponse(message);
        delete message;
        return;
    }
    SIPResponseCode unusable = UnusableRequestURI(message);
    if (unusable != RC_NoCode) {
        Refuse(message, unusable, "no usable Request-URI");
        return;
    }
    if (SIPTransaction* t = MatchTransaction(message)) {
        t->ReceiveFromSIP(message);
        return;
    }
    const SIPTransportType type = message->receiveTransport;
    switch (message->GetMethod()) {
    case SIP_INVITE:
    case SIP_OPTIONS: {
        SIPUserAgent* agent = AgentFor(nullptr, message);
        if (agent == nullptr)
            return Drop(message, "no user agent to take it");
        return NewServerTransaction(agent, message, type);
    }
    case SIP_ACK: {
        SIPUserAgent* agent = GetProxyServer(message);
        if (agent == nullptr)
            return Drop(message, "ACK of no dialog");
        agent->ReceiveFromTransaction(nullptr, message);
        return;
    }
    case SIP_BYE:
    case SIP_CANCEL:
    case SIP_INFO: {
        SIPUserAgent* agent = GetProxyServer(message);
        if (agent == nullptr)
            return Refuse(message, RC_481, "no dialog");
        return NewServerTransaction(agent, message, type);
    }
    case SIP_REGISTER:
        if (!registrar_)
            return Drop(message, "no registrar");
        return NewServerTransaction(registrar_.get(), message, type);
    case SIP_SUBSCRIBE:
        if (!notifier_)
            return Drop(message, "no notifier");
        return NewServerTransaction(notifier_.get(), message, type);
    case SIP_REFER: {
        if (SIPUserAgent* agent = GetProxyServer(message))
            return NewServerTransaction(agent, message, type);
        // Without To tag but with the Call-ID and From tag of a dialog: it
        // claims the dialog without being of it.
        if (message->toTag.empty() && NamesDialogWithoutTag(message))
            return Refuse(message, RC_481, "dialog named without To tag");
        const GenericURI* uri = message->GetReqLine()->GetURI();
        if (uri->user == "park") {
            if (!notifier_)
                return Drop(message, "no notifier");
            return NewServerTransaction(notifier_.get(), message, type);
        }
        SIPUserAgent* agent = NewAgent(nullptr);
        if (agent == nullptr)
            return Drop(message, "no user agent to take it");
        return NewServerTransaction(agent, message, type);
    }
    case SIP_NOTIFY: {
        if (SIPUserAgent* agent = GetProxyServer(message))
            return NewServerTransaction(agent, message, type);
        // Every NOTIFY of a subscription of ours carries our tag.
        if (message->toTag.empty())
            return Refuse(message, RC_481, "no subscription without To tag");
        if (!subscriber_)
            return Drop(message, "no subscriber");
        return NewServerTransaction(subscriber_.get(), message, type);
    }
    default:
        return Drop(message, "method not served");
    }
}

bool SIP::NamesDialogWithoutTag(SIPMessage* message) {
    if (message->callId.empty() || message->fromTag.empty())
        return false;
    OSListIterator it(&proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        SIPData toTag, fromTag;
        if (static_cast<SIPUserAgent*>(o)->DialogTags(message->callId, message->fromTag, &toTag, &fromTag))
            return true;
    }
    return false;
}

SIPUserAgent* SIP::GetProxyServer(SIPMessage* m) {
    if (m == nullptr || m->topVia == nullptr || m->to == nullptr || m->from == nullptr || m->callIdHdr == nullptr ||
        m->cseq == nullptr || m->fromTag.empty() || m->callId.empty())
        return nullptr;
    const bool request = m->GetMsgType() == SIP_REQUEST;
    const bool networkCancel = request && m->GetMethod() == SIP_CANCEL && m->fromNetwork;
    const bool dialogMethod = IsDialogMethod(m->methodText);
    // Only a request that may form a dialog, or its ACK, is given the tag of
    // a dialog it names without one; a BYE, REFER or NOTIFY must carry it.
    const bool repairable = request && (m->GetMethod() == SIP_INVITE || m->GetMethod() == SIP_ACK);
    OSListIterator it(&proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* agent = static_cast<SIPUserAgent*>(o);
        if (networkCancel) {
            SIPTransaction* st = agent->GetCurrST();
            if (st != nullptr && st->methodText == "INVITE" && st->branch == m->branch && st->sentBy == m->sentBy)
                return agent;
            bool found = m->toTag.empty() ? agent->HasDialogByBranch(m->callId, m->branch, m->fromTag)
                                          : agent->HasDialog(m->callId, m->toTag, m->fromTag, true);
            if (found)
                return agent;
        } else if (!dialogMethod || !m->toTag.empty()) {
            if (agent->HasDialog(m->callId, m->toTag, m->fromTag, true))
                return agent;
        } else if (repairable) {
            SIPData toTag, fromTag;
            if (!agent->DialogTags(m->callId, m->fromTag, &toTag, &fromTag))
                continue;
            for (const SIPData* tag : {&toTag, &fromTag}) {
                if (tag->empty() || *tag == m->fromTag)
                    continue;
                m->to->AddParam("tag", *tag);
                if (m->toTag.empty())
                    m->toTag = *tag;
            }
            return agent;
        }
    }
    return nullptr;
}

SIPUserAgent* SIP::GetProxyServer(const SIPData& callId, const SIPData& tag1, const SIPData& tag2) {
    OSListIterator it(&proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPUserAgent*>(o)->HasDialog(callId, tag1, tag2, true))
            return static_cast<SIPUserAgent*>(o);
    return nullptr;
}

SIPUserAgent* SIP::GetProxyServerByBranch(const SIPData& callId, const SIPData& branch, const SIPData& tag) {
    OSListIterator it(&proxyServers);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (static_cast<SIPUserAgent*>(o)->HasDialogByBranch(callId, branch, tag))
            return static_cast<SIPUserAgent*>(o);
    return nullptr;
}

// ---- Error responses -----------------------------------------------------------------------------

namespace {

// Where an answer of the stack goes: where the request came from. Over UDP
// to the Via port unless the sender asked for its source port (rport); over
// TCP back on the connection it came on. A request that came from nowhere
// goes to its Via.
void AnswerDestination(const SIPMessage* request, SIPData* address, SIPData* port, SIPTransportType* type) {
    if (!request->sendAddress.empty()) {
        *address = request->sendAddress;
        *port = request->sendPort;
        *type = request->sendTransport;
        return;
    }
    SIPMsgHdr* via = request->topVia;
    via->Parse();
    if (request->receiveAddress.empty()) {
        *address = via->address;
        *port = via->port;
        *type = via->transport;
        return;
    }
    *address = request->receiveAddress;
    *type = request->receiveTransport;
    const bool rport = via->GetParam("rport") != nullptr;
    *port = (*type != SIP_UDP || rport) ? request->receivePort : via->port;
}

}  // namespace

void SIP::FormErrorResponse(SIPMessage* request) {
    if (request == nullptr || request->GetMsgType() != SIP_REQUEST)
        return;
    // An ACK has no answer: answering one would only start an exchange
    // with whoever sent it.
    if (request->GetMethod() == SIP_ACK || request->methodText == "ACK")
        return;
    const SIPResponseCode code = request->errorCode;
    if (!ErrorCodeAnswered(code)) {
        Trace(1, "SIP::FormErrorResponse code %s is not answered\n", code < RC_NoCode ? SIPStatusCode[code] : "none");
        return;
    }
    if (request->topVia == nullptr) {
        Trace(0, "SIP::FormErrorResponse %s without Via cannot be answered\n", request->methodText.c_str());
        return;
    }
    SIPTransaction* t = MatchTransaction(request);
    OSIndirectList headers(0);
    SIPData toTag = request->toTag;
    bool single[4] = {false, false, false, false};
    OSListIterator it(&request->headers);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* h = static_cast<SIPMsgHdr*>(o);
        const SIPMessageHeader kinds[4] = {HDR_From, HDR_To, HDR_Call_ID, HDR_CSeq};
        const SIPMessageHeader* kind = std::find(kinds, kinds + 4, h->kind);
        // A 420 names the options it does not support.
        bool unsupported = h->kind == HDR_Unsupported && code == RC_420;
        if (h->kind != HDR_Via && kind == kinds + 4 && !unsupported)
            continue;
        if (kind != kinds + 4) {
            if (single[kind - kinds])
                continue;
            single[kind - kinds] = true;
        }
        SIPMsgHdr* copy = h->Duplicate();
        if (copy == nullptr)
            continue;
        if (h->kind == HDR_To && copy->GetParam("tag") == nullptr) {
            toTag = Tag();
            copy->AddParam("tag", toTag);
        }
        headers.Append(copy);
    }
    headers.Append(new SIPMsgHdr(SIPData("Allow"), GetAllow(), HDR_Allow));
    headers.Append(new SIPMsgHdr(SIPData("User-Agent"), GetUserAgent(), HDR_User_Agent));
    headers.Append(new SIPMsgHdr(SIPData("Supported"), GetSupported(), HDR_Supported));
    headers.Append(new SIPMsgHdr("Content-Length", 0, HDR_Content_Length));
    SIPMessage* response = FormResponseMessage(code, request->errorText, &headers);
    response->methodText = request->methodText;
    response->callId = request->callId;
    response->fromTag = request->fromTag;
    response->toTag = toTag;
    response->branch = request->branch;
    response->sentBy = request->sentBy;
    response->cseqNumber = request->cseqNumber;
    response->cseqNumberText = request->cseqNumberText;
    SIPData address, port;
    SIPTransportType type = SIP_UDP;
    AnswerDestination(request, &address, &port, &type);
    response->SetSendInfo(address, port, type);
    Trace(1, "SIP::FormErrorResponse %s %s to %s:%s\n", SIPStatusCode[code], request->methodText.c_str(),
          address.c_str(), port.c_str());
    if (t != nullptr) {
        t->ReceiveFromTU(response);
        return;
    }
    if (transport == nullptr) {
        delete response;
        return;
    }
    transport->QMsgFromTransaction(new SIPTransMsg(response, nullptr, true));
}

// ---- Requests of calls and services --------------------------------------------------------------

void SIP::Inject(SIPTransactionUser* user, SIPMessage* message, SIPTransportType type) {
    if (message == nullptr)
        return;
    if (user == nullptr)
        return Drop(message, "no user agent for a request of ours");
    NewServerTransaction(user, message, type);
}

void SIP::OnOutgoingInvite(SIPCall* call, SIPMessage* invite) {
    if (invite != nullptr)
        Inject(AgentFor(call, invite), invite, invite->receiveTransport);
}

void SIP::SendInvite(SIPCallServices* call, SIPMessage* invite) {
    OnOutgoingInvite(dynamic_cast<SIPCall*>(call), invite);
}

void SIP::OnOutgoingBye(SIPCall*, SIPMessage* bye) {
    if (bye != nullptr)
        Inject(AgentFor(nullptr, bye), bye, bye->sendTransport);
}

void SIP::OnOutgoingCancel(SIPCallServices*, SIPMessage* cancel) {
    if (cancel == nullptr)
        return;
    SIPUserAgent* agent = AgentFor(nullptr, cancel);
    if (agent != nullptr)
        EndClientTransaction(agent, SIPData("CANCEL"));
    Inject(agent, cancel, cancel->sendTransport);
}

void SIP::OnOutgoingRefer(SIPCall*, SIPMessage* refer) {
    if (refer != nullptr)
        Inject(AgentFor(nullptr, refer), refer, refer->receiveTransport);
}

void SIP::OnOutgoingRefer(SIPUserAgent* agent, SIPMessage* refer) {
    if (refer != nullptr)
        Inject(agent, refer, refer->receiveTransport);
}

void SIP::OnOutgoingNotify(SIPCall*, SIPMessage* notify) {
    if (notify != nullptr)
        Inject(AgentFor(nullptr, notify), notify, notify->sendTransport);
}

void SIP::OnOutgoingNotify(SIPTransactionUser* notifier, SIPMessage* notify) {
    if (notify != nullptr)
        Inject(notifier, notify, notify->sendTransport);
}

// ---- The test-message file -----------------------------------------------------------------------

namespace {

// One number of an ADDR directive: up to three digits at offset of line,
// at most 255; -1 when there is none.
int DirectiveOctet(const std::string& line, size_t offset) {
    if (offset >= line.size() || !std::isdigit(static_cast<unsigned char>(line[offset])))
        return -1;
    int value = 0;
    for (size_t i = offset; i < line.size() && i < offset + 3 && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        value = value * 10 + (line[i] - '0');
    return value <= 255 ? value : -1;
}

}  // namespace

void SIP::InjectTestMessage() {
    if (testMessageFile.empty())
        return;
    if (!testFile_)
        testFile_ = std::make_unique<TestFile>();
    TestFile& f = *testFile_;
    if (f.finished)
        return;
    if (f.fd < 0) {
        // The file is checked as it is open, so that no other file can be
        // put in its place between the check and the read.
        int fd = ::open(testMessageFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            Trace(0, "SIP::_TimerCallback test-message file %s refused: not a file of this user that only it may "
                     "write\n", testMessageFile.c_str());
            ::close(fd);
            f.finished = true;
            return;
        }
        f.fd = fd;
        Trace(0, "SIP::_TimerCallback WARNING: injecting SIP test messages from %s\n", testMessageFile.c_str());
    }
    f.directive = false;
    for (;;) {
        if (f.fill < 0 || f.at >= f.fill) {
            ssize_t n = ::read(f.fd, f.piece, sizeof f.piece);
            if (n <= 0) {
                Trace(0, "SIP::_TimerCallback test-message file %s ended after %d messages\n",
                      testMessageFile.c_str(), f.injected);
                ::close(f.fd);
                f.fd = -1;
                f.finished = true;
                return;
            }
            f.fill = static_cast<int>(n);
            f.at = 0;
        }
        while (f.at < f.fill) {
            char c = f.piece[f.at++];
            if (f.directive) {
                if (c != '\n') {
                    if (f.directiveLine.size() < 256)
                        f.directiveLine += c;
                    continue;
                }
                f.directive = false;
                TestDirective(f.directiveLine);
                continue;
            }
            if (c == '#') {
                f.directive = true;
                f.directiveLine.clear();
                continue;
            }
            if (c == '!') {
                InjectGathered();
                timer->SetTimer(kTestMessageMs);
                return;
            }
            const char* add = c == '\n' ? "\r\n" : nullptr;
            size_t length = add != nullptr ? 2 : 1;
            if (f.message.size() + length > static_cast<size_t>(kTestMessageMax)) {
                f.tooLong = true;
                continue;
            }
            if (add != nullptr)
                f.message += add;
            else
                f.message += c;
        }
    }
}

void SIP::TestDirective(const std::string& line) {
    TestFile& f = *testFile_;
    std::string text = line;
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.compare(0, 4, "ADDR") == 0) {
        int octets[4];
        for (int i = 0; i < 4; ++i)
            octets[i] = DirectiveOctet(text, 5 + 4 * static_cast<size_t>(i));
        if (std::find(octets, octets + 4, -1) != octets + 4) {
            Trace(0, "SIP::_TimerCallback test-message ADDR line refused: %.64s\n", text.c_str());
            return;
        }
        f.source = (static_cast<unsigned long>(octets[0]) << 24) | (static_cast<unsigned long>(octets[1]) << 16) |
                   (static_cast<unsigned long>(octets[2]) << 8) | static_cast<unsigned long>(octets[3]);
        return;
    }
    if (text.compare(0, 4, "SENT") == 0) {
        std::string value = text.size() > 5 ? text.substr(5) : std::string();
        bool plain = !value.empty() && value.size() <= 64 &&
                     std::all_of(value.begin(), value.end(), [](char c) { return std::isgraph(static_cast<unsigned char>(c)); });
        if (!plain) {
            Trace(0, "SIP::_TimerCallback test-message SENT line refused: %.64s\n", text.c_str());
            return;
        }
        sentBy = SIPData(value.c_str());
        localAddrText = sentBy;
    }
}

void SIP::InjectGathered() {
    TestFile& f = *testFile_;
    std::string message;
    message.swap(f.message);
    if (f.tooLong) {
        f.tooLong = false;
        Trace(0, "SIP::_TimerCallback test message longer than %d bytes dropped\n", kTestMessageMax);
        return;
    }
    if (transport == nullptr || message.empty())
        return;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(static_cast<uint32_t>(f.source));
    source.sin_port = htons(f.sourcePort);
    ++f.injected;
    Trace(0, "SIP::_TimerCallback WARNING: injecting test message %d (%zu bytes) as from %s:%d\n", f.injected,
          message.size(), DottedText(f.source).c_str(), f.sourcePort);
    transport->DatagramReceived(reinterpret_cast<const unsigned char*>(message.data()), message.size(), source,
                                transport->Port());
}
