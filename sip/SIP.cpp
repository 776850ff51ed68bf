/*
 * Holds the stack's shared object and its helpers for tracing, dates and looking up methods and
 * headers. A transaction is registered in a list, a pointer set and an index by branch, which have
 * to change together. Received messages are matched through the index, or, for requests without a
 * branch, by a scan of the list. Ending takes two stages: transactions move to a freed list and
 * users to a delete list, and the timer's housekeeping deletes them once their waiting time is
 * over.
 */
#include "sip/SIP.h"

#include "kernel/OSTrigger.h"
#include "sip/SIPMessage.h"
#include "sip/SIPMsgHdr.h"
#include "sip/SIPRequestLine.h"
#include "sip/SIPStatusLine.h"
#include "sip/SIPTransaction.h"
#include "sip/SIPTransactionUser.h"


#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <strings.h>

int SIP::trace = 1;
SIPData SIP::productVersion;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

const char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void SIP::Trace(int level, const char* format, ...) {
    if (trace < level || Console == nullptr)
        return;
    char text[4096];
    std::memcpy(text, "SIP  ", 5);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + 5, sizeof text - 5, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the full text would have had, so it is cut to the buffer: 5000
    // formatted characters are traced as 4095, prefix included.
    int length = 5 + n;
    if (length > static_cast<int>(sizeof text) - 1)
        length = static_cast<int>(sizeof text) - 1;
    // Masking comes before the split into pieces of 1000, because a header lying across two pieces
    // would not be recognised in either.
    SIPData masked = MaskCredentials(SIPData(text, length));
    const int piece = 1000;
    for (int at = 0; at < masked.length(); at += piece) {
        SIPData part = masked.SubString(at, at + piece);
        Console->Print(" %s", part.c_str());
    }
}

SIPData SIP::MaskCredentials(const SIPData& text) {
    static const char word[] = "authorization";
    const int wordLength = static_cast<int>(sizeof word - 1);
    SIPData out(text);
    for (int at = out.Findi(word); at != SIPData::npos; at = out.Findi(word, 0, at + wordLength)) {
        // A letter or digit in front means the word is the tail of a longer one; the "-" in
        // Proxy-Authorization lets that header through to be masked.
        if (at > 0 && IsAlnum(out[at - 1]))
            continue;
        int colon = at + wordLength;
        while (colon < out.length() && (out[colon] == ' ' || out[colon] == '\t'))
            ++colon;
        if (colon >= out.length() || out[colon] != ':')
            continue;
        // The value runs to the end of the line and over every folded line after it.
        int i = colon + 1;
        while (i < out.length() && (out[i] == ' ' || out[i] == '\t'))
            ++i;
        for (; i < out.length(); ++i) {
            char c = out[i];
            if (c == '\r' || c == '\n') {
                int next = i + 1;
                if (c == '\r' && next < out.length() && out[next] == '\n')
                    ++next;
                // A line break followed by a blank or tab is a folded line, so the value goes on;
                // any other line break ends it. The breaks themselves are kept.
                if (next < out.length() && (out[next] == ' ' || out[next] == '\t')) {
                    i = next;
                    continue;
                }
                break;
            }
            // Replacing character for character keeps the length, so the positions in use stay
            // valid.
            out.setchar(i, '*');
        }
    }
    return out;
}

SIPData SIP::DateText(const SYSTEMTIME& utc) {
    char text[128];
    std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[utc.wDayOfWeek % 7],
                  utc.wDay, kMonths[(utc.wMonth >= 1 && utc.wMonth <= 12) ? utc.wMonth - 1 : 0], utc.wYear,
                  utc.wHour, utc.wMinute, utc.wSecond);
    return SIPData(text);
}

// Each call overwrites the same buffer, so the text has to be used or copied before the next call.
const char* SIP::DateString() {
    static char shared[64];
    SYSTEMTIME now;
    GetSystemTime(&now);
    DateText(now).GetSIPData(shared, sizeof shared);
    return shared;
}

SIPMethod SIP::ParseMethod(const SIPData& name) {
    // The position in SIPMethods is taken as the enum value, so the table and the enum have to
    // keep the same order.
    for (int i = 0; i < SIPMethodCount; ++i) {
        if (name == SIPMethods[i])
            return static_cast<SIPMethod>(i);
    }
    return SIP_NOMETHOD;
}

namespace {

// The header rows by the length and first letter of their names, so that a
// header line is compared with the one or two rows that can match it rather
// than with the whole table. One letter: the compact forms; longer: the full
// names. Rows keep their table order within a bucket.
class HeaderIndex {
public:
    static const HeaderIndex& Get() {
        static const HeaderIndex index;
        return index;
    }

    const SIPMsgHdrEntry* Find(const char* name, size_t length) const {
        if (length == 0 || length >= kLengths)
            return nullptr;
        const Bucket& bucket = buckets_[length][Slot(name[0])];
        for (int i = 0; i < bucket.count; ++i) {
            const SIPMsgHdrEntry* row = bucket.rows[i];
            const char* text = length == 1 ? row->compact : row->name;
            // The rows in a bucket have exactly the length asked for, so comparing that many
            // characters compares the whole name.
            if (strncasecmp(text, name, length) == 0)
                return row;
        }
        return nullptr;
    }

private:
    static constexpr size_t kLengths = 32;
    static constexpr int kPerBucket = 8;
    struct Bucket {
        const SIPMsgHdrEntry* rows[kPerBucket];
        int count = 0;
    };

    // Five bits of the lowered letter put "V" and "v" alike in slot 22. Other characters may share
    // a slot with a letter, which the comparison in Find sorts out.
    static int Slot(char c) { return static_cast<unsigned char>(Lower(c)) & 31; }

    HeaderIndex() {
        for (const SIPMsgHdrEntry& row : SIPMsgHdrTable) {
            Add(row, row.name);
            Add(row, row.compact);
        }
    }

    void Add(const SIPMsgHdrEntry& row, const char* text) {
        size_t length = std::strlen(text);
        // A full name of one letter would be taken for a compact form.
        if (length == 0 || length >= kLengths || (length == 1 && text != row.compact))
            return;
        Bucket& bucket = buckets_[length][Slot(text[0])];
        // A ninth row of the same length and first letter would not be indexed, so kPerBucket has
        // to keep pace with the table.
        if (bucket.count < kPerBucket)
            bucket.rows[bucket.count++] = &row;
    }

    Bucket buckets_[kLengths][32];
};

}  // namespace

const SIPMsgHdrEntry* SIP::FindMsgHdr(const SIPData& name) {
    return HeaderIndex::Get().Find(name.c_str(), static_cast<size_t>(name.length()));
}

SIPData SIP::GetUserAgent() {
    int digit = productVersion.Find_first_of(SIPData("0123456789"));
    return SIPData("Zentravox.") + productVersion.SubString(digit, SIPData::npos);
}

// ---- The stack object ----------------------------------------------------------------------------

SIP* SIP::sipd = nullptr;

namespace {

SIPData DottedText(unsigned long address) {
    char text[16];
    // The highest byte comes first. The longest text has 15 characters, which with the NUL fills
    // the buffer.
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return SIPData(text);
}

std::string Key(const SIPData& branch) { return std::string(branch.c_str(), static_cast<size_t>(branch.length())); }

}  // namespace

SIP::SIP(unsigned long address, unsigned short port) {
    sipd = this;
    localAddr = address;
    localPort = port;
    localPortText = SIPData(static_cast<int>(port));
    localAddrText = DottedText(address);
    Trace(0, "SIP::SIP Starting with IP Address = %s", localAddrText.c_str());
    sentBy = localAddrText + ":" + localPortText;
    timer = new OSTimerTrigger(kTickMs, 1);
    // The stack passes itself through the callback's OSObj pointer and OnTimer casts it back; the
    // pointer must not be used as an OSObj in between.
    timer->SetCallback(OnTimer, reinterpret_cast<OSObj*>(this), nullptr, 0);
    timer->SetTimer(kTickMs);
    statsTime = os_clock();
}

SIP::~SIP() {
    // The timer goes first, so that no new tick starts housekeeping on lists that are being
    // emptied.
    delete timer;
    timer = nullptr;
    // Users first: their destructors end the transactions that name them.
    while (auto* user = static_cast<SIPTransactionUser*>(deleteList.FirstObject())) {
        deleteList.Remove(user);
        delete user;
    }
    // This loop and the next take the first object until the list is empty, so each relies on its
    // call taking that object off. Freed transactions are put on the freed list by
    // TransactionFreed, which is why that list is emptied last.
    while (auto* t = static_cast<SIPTransaction*>(transactions.FirstObject()))
        SIPTransaction::Free(t);
    while (auto* t = static_cast<SIPTransaction*>(freedTransactions.FirstObject()))
        delete t;
    if (sipd == this)
        sipd = nullptr;
}

void SIP::TransactionAllocated(SIPTransaction* t) {
    // The sequence number tells apart transactions that share a branch, such as an INVITE and its
    // CANCEL, and lets one be taken out of its bucket directly.
    t->sequence = nextSequence_++;
    transactions.Append(t);
    allocated_.insert(t);
    ++createdTrans;
    byBranch_[Key(t->branch)].emplace(t->sequence, t);
}

// To be called once t->branch has its new value, with the old value to find the entry by. A
// transaction that is not allocated is not in the index and is ignored.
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

// Moves t from the allocated to the freed list, where Statistics deletes it later. A second call
// does nothing, since the pointer has left the set. The branch must still be the one t is indexed
// under, or its entry would stay behind.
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
    // The ACK to a failed INVITE belongs to the INVITE's transaction, which is stored under the
    // method INVITE.
    SIPData method = message->methodText == "ACK" ? SIPData("INVITE") : message->methodText;
    bool request = message->GetMsgType() == SIP_REQUEST;
    for (auto& entry : bucket->second) {
        SIPTransaction* t = entry.second;
        // A request's branch was chosen by its sender, and two senders could choose the same one,
        // so sent-by has to agree as well. A response brings back a branch from this side, so
        // branch and method are enough.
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
    // Compared without the method, because an ACK has to match the request line of its INVITE. The
    // CSeq is compared by number alone for the same reason.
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
        // The ACK carries the To tag given in the response, which the INVITE itself did not have
        // yet, so it is compared with tuToTag and not with toTag.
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
    if (user != nullptr) {
        OSIndirectList cts(0);
        user->GetCTS(&cts);
        OSListIterator it(&cts);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* t = static_cast<SIPTransaction*>(o);
            if (t->methodText != name)
                continue;
            // The first older transaction of the same method gives way to the new one. The user
            // lets go of it before it is ended, so that neither the current pointer nor the list
            // goes on naming it.
            if (user->GetCurrCT() == t)
                user->SetCurrCT(nullptr);
            user->CTSRemove(t);
            TransactionTerminated(t);
            break;
        }
        cts.Flush();
    }
    SIPTransaction* t =
        SIPTransaction::Alloc(SIPTransaction::Client, this, request->sendTransport, user, request);
    if (user != nullptr)
        user->CTSAppend(t);
    t->sentBy = sentBy;
    t->SetBranch(request->branch);
    t->methodText = name;
    t->SetTimer(SIPTransaction::C, SIPTransaction::kTimerC);
    Trace(2, "SIP::OnOutgoingRequest METHOD %s ReceiveFromTU msg %p\n", name.c_str(), static_cast<void*>(request));
    // Handed over last: branch and method have to be in place by then, because MatchTransaction
    // finds the transaction for a response by them.
    t->ReceiveFromTU(request);
    return t;
}

// Ends the user's current and client transactions and queues the user for SweepDeleteList, which
// deletes it after kDeleteListMs. A nonzero terminatedAt marks a user already queued, so a second
// call does nothing.
void SIP::UserTerminated(SIPTransactionUser* user) {
    if (user == nullptr || user->terminatedAt != 0)
        return;
    user->terminatedAt = os_clock();
    // Zero means not terminated, so a clock that reads 0 at this moment is stored as 1.
    if (user->terminatedAt == 0)
        user->terminatedAt = 1;
    user->msgQTrigger->Cancel();
    if (SIPTransaction* st = user->GetCurrST()) {
        // The link is cut before the transaction is ended, here and below, so that it is not left
        // pointing at a user due for deletion.
        st->tu = nullptr;
        TransactionTerminated(st);
    }
    if (SIPTransaction* ct = user->GetCurrCT()) {
        // Taken out of the user's list so that the walk below does not end it a second time.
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

void SIP::UserDeleted(SIPTransactionUser* user) {
    OSListIterator it(&transactions);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        if (t->tu == user)
            t->tu = nullptr;
    }
}

// The message takes ownership of line, which may be null, and headers is left empty because its
// entries move into the message.
SIPMessage* SIP::FormRequestMessage(SIPRequestLine* line, OSIndirectList* headers) {
    auto* message = new SIPMessage(SIP_REQUEST);
    message->requestLine.reset(line);
    if (line != nullptr) {
        message->methodText = line->methodText;
    }
    TakeHeaders(message, headers);
    return message;
}

SIPMessage* SIP::FormResponseMessage(SIPResponseCode code, const SIPData& text, OSIndirectList* headers) {
    auto* message = new SIPMessage(SIP_RESPONSE);
    message->statusLine.reset(new SIPStatusLine(code));
    if (!text.empty()) {
        // The full text and the reason are extended alike so that they agree: with text "busy"
        // both gain ": busy".
        message->statusLine->text += ": ";
        message->statusLine->text += text;
        message->statusLine->reason += ": ";
        message->statusLine->reason += text;
    }
    TakeHeaders(message, headers);
    return message;
}

void SIP::TakeHeaders(SIPMessage* message, OSIndirectList* headers) {
    if (headers == nullptr)
        return;
    while (auto* h = static_cast<SIPMsgHdr*>(headers->FirstObject())) {
        headers->Remove(h);
        message->AddMsgHdr(h);
        // The five mandatory headers are found through their pointers.
        SIPMsgHdr** slot = h->kind == HDR_Via       ? &message->topVia
                           : h->kind == HDR_To      ? &message->to
                           : h->kind == HDR_From    ? &message->from
                           : h->kind == HDR_Call_ID ? &message->callIdHdr
                           : h->kind == HDR_CSeq    ? &message->cseq
                                                    : nullptr;
        // The first header of a kind wins, so with several Via headers topVia is the topmost.
        if (slot != nullptr && *slot == nullptr)
            *slot = h;
    }
}

void SIP::OnTimer(OSObj* self, void*, unsigned long) { reinterpret_cast<SIP*>(self)->Housekeeping(); }

void SIP::Housekeeping() {
    ++ticks;
    if (os_expired(statsTime, kStatisticsMs)) {
        statsTime = os_clock();
        Statistics();
    }
    SweepDeleteList();
    // Set again only after the work is done, so the next tick is not requested while this one is
    // still sweeping.
    timer->SetTimer(kTickMs);
}

void SIP::Statistics() {
    ++statisticsPasses;
    std::vector<SIPTransaction*> due;
    OSListIterator freed(&freedTransactions);
    for (OSListObj* o; (o = freed.Next()) != nullptr;) {
        auto* t = static_cast<SIPTransaction*>(o);
        if (os_expired(t->freedAt, kFreedTransactionMs))
            due.push_back(t);
    }
    // Deleted in a second pass, because deleting an object under the iterator would break the
    // walk.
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
        // Ending a transaction takes it off the list being walked, so those that still name the
        // user are gathered first.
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
        // Taken off before the deletion, so that the list does not hold a pointer to a deleted
        // user.
        deleteList.Remove(user);
        delete user;
    }
}
