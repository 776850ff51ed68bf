/*
 * Shared helpers for the message layer: trace output with credentials masked, Date texts, name
 * look-ups over static tables, and factories that assemble messages. Header names are found
 * through an index built on first use and only read afterwards. The factories take over the line
 * and headers handed to them and leave the caller's header list empty. A single atomic pointer
 * holds the installed stack object.
 */
#include "sip/sipdata/SIPStackServices.h"

#include "sip/sipdata/SIPMessage.h"
#include "sip/sipdata/SIPMsgHdr.h"
#include "sip/sipdata/SIPRequestLine.h"
#include "sip/sipdata/SIPStatusLine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <strings.h>

int SIPStackServices::trace = 1;
SIPData SIPStackServices::productVersion;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

const char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void SIPStackServices::Trace(int level, const char* format, ...) {
    if (trace < level || Console == nullptr)
        return;
    char text[4096];
    // The prefix goes in without a NUL; the formatted text follows directly and brings its own.
    std::memcpy(text, "SIP  ", 5);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + 5, sizeof text - 5, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text would have had, so 5000 characters give 5005
    // here and are cut to 4095.
    int length = 5 + n;
    if (length > static_cast<int>(sizeof text) - 1)
        length = static_cast<int>(sizeof text) - 1;
    // Masking comes before the cut into pieces, as a header name split over two pieces would not
    // be recognised.
    SIPData masked = MaskCredentials(SIPData(text, length));
    const int piece = 1000;
    for (int at = 0; at < masked.length(); at += piece) {
        SIPData part = masked.SubString(at, at + piece);
        // The text is passed as an argument, so a percent sign in a message is not read as a
        // format.
        Console->Print(" %s", part.c_str());
    }
}

SIPData SIPStackServices::MaskCredentials(const SIPData& text) {
    static const char word[] = "authorization";
    const int wordLength = static_cast<int>(sizeof word - 1);
    SIPData out(text);
    // Each character is masked by one asterisk, so the length stays the same and positions remain
    // valid for the next search.
    for (int at = out.Findi(word); at != SIPData::npos; at = out.Findi(word, 0, at + wordLength)) {
        // The "-" of Proxy-Authorization passes this test, while a letter or digit in front means
        // the word is the tail of a longer one.
        if (at > 0 && IsAlnum(out[at - 1]))
            continue;
        int colon = at + wordLength;
        while (colon < out.length() && (out[colon] == ' ' || out[colon] == '\t'))
            ++colon;
        if (colon >= out.length() || out[colon] != ':')
            continue;
        // The value runs to the end of the line and over every folded line after it.
        int i = colon + 1;
        // Blanks before the value stay, later ones are masked: "Authorization: Digest x" ends in
        // eight asterisks.
        while (i < out.length() && (out[i] == ' ' || out[i] == '\t'))
            ++i;
        for (; i < out.length(); ++i) {
            char c = out[i];
            if (c == '\r' || c == '\n') {
                int next = i + 1;
                if (c == '\r' && next < out.length() && out[next] == '\n')
                    ++next;
                if (next < out.length() && (out[next] == ' ' || out[next] == '\t')) {
                    // The blank that marks the folded line is stepped over and kept, so the masked
                    // text still reads as a continuation.
                    i = next;
                    continue;
                }
                break;
            }
            out.setchar(i, '*');
        }
    }
    return out;
}

SIPData SIPStackServices::DateText(const SYSTEMTIME& utc) {
    char text[128];
    // SYSTEMTIME counts weekdays from 0 for Sunday but months from 1. The modulo and the range
    // test keep bad values inside the tables; a month of 0 or 13 prints as Jan.
    std::snprintf(text, sizeof text, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[utc.wDayOfWeek % 7],
                  utc.wDay, kMonths[(utc.wMonth >= 1 && utc.wMonth <= 12) ? utc.wMonth - 1 : 0], utc.wYear,
                  utc.wHour, utc.wMinute, utc.wSecond);
    return SIPData(text);
}

const char* SIPStackServices::DateString() {
    // One text per thread: transactions, dialogs and messages are made on
    // several threads at once.
    thread_local char shared[64];
    SYSTEMTIME now;
    GetSystemTime(&now);
    // The text takes 35 characters and a NUL for a four-digit year, so it fits the buffer.
    DateText(now).GetSIPData(shared, sizeof shared);
    return shared;
}

SIPMethod SIPStackServices::ParseMethod(const SIPData& name) {
    for (int i = 0; i < SIPMethodCount; ++i) {
        // The row number is returned as the enum value, so SIPMethods must keep the order of
        // SIPMethod.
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
        // The language makes this initialisation happen once even with several threads, and the
        // index is constant afterwards, so look-ups take no lock.
        static const HeaderIndex index;
        return index;
    }

    const SIPMsgHdrEntry* Find(const char* name, size_t length) const {
        // This also guards the array index below and the read of name[0].
        if (length == 0 || length >= kLengths)
            return nullptr;
        const Bucket& bucket = buckets_[length][Slot(name[0])];
        for (int i = 0; i < bucket.count; ++i) {
            const SIPMsgHdrEntry* row = bucket.rows[i];
            const char* text = length == 1 ? row->compact : row->name;
            // Rows in a bucket have exactly this length, so comparing length characters compares
            // the whole name.
            if (strncasecmp(text, name, length) == 0)
                return row;
        }
        return nullptr;
    }

private:
    static constexpr size_t kLengths = 32;
    // Add enters no row beyond this number, so at most eight names may share a length and a slot.
    static constexpr int kPerBucket = 8;
    struct Bucket {
        // Only the first count entries are set.
        const SIPMsgHdrEntry* rows[kPerBucket];
        int count = 0;
    };

    // "V" and "v" both give 118 & 31 = 22. Other characters can share a slot, "-" and "m" both
    // giving 13, so Find still compares the names.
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
        if (bucket.count < kPerBucket)
            bucket.rows[bucket.count++] = &row;
    }

    Bucket buckets_[kLengths][32];
};

}  // namespace

const SIPMsgHdrEntry* SIPStackServices::FindMsgHdr(const SIPData& name) {
    return HeaderIndex::Get().Find(name.c_str(), static_cast<size_t>(name.length()));
}

SIPData SIPStackServices::GetUserAgent() {
    int digit = productVersion.Find_first_of(SIPData("0123456789"));
    return SIPData("Zentravox.") + productVersion.SubString(digit, SIPData::npos);
}

SIPMessage* SIPStackServices::FormRequestMessage(SIPRequestLine* line, OSIndirectList* headers) {
    auto* message = new SIPMessage(SIP_REQUEST);
    message->requestLine.reset(line);
    if (line != nullptr) {
        // Copied as it stands: a line made from raw text must be parsed beforehand, or its
        // methodText is still empty.
        message->methodText = line->methodText;
    }
    TakeHeaders(message, headers);
    return message;
}

SIPMessage* SIPStackServices::FormResponseMessage(SIPResponseCode code, const SIPData& text, OSIndirectList* headers) {
    auto* message = new SIPMessage(SIP_RESPONSE);
    message->statusLine.reset(new SIPStatusLine(code));
    if (!text.empty()) {
        message->statusLine->text += ": ";
        message->statusLine->text += text;
        message->statusLine->reason += ": ";
        message->statusLine->reason += text;
    }
    TakeHeaders(message, headers);
    return message;
}

void SIPStackServices::TakeHeaders(SIPMessage* message, OSIndirectList* headers) {
    if (headers == nullptr)
        return;
    while (auto* h = static_cast<SIPMsgHdr*>(headers->FirstObject())) {
        // The header leaves the caller's list before the message takes it; taking the first one
        // each time keeps the order.
        headers->Remove(h);
        message->AddMsgHdr(h);
        // The five mandatory headers are found through their pointers.
        SIPMsgHdr** slot = h->kind == HDR_Via       ? &message->topVia
                           : h->kind == HDR_To      ? &message->to
                           : h->kind == HDR_From    ? &message->from
                           : h->kind == HDR_Call_ID ? &message->callIdHdr
                           : h->kind == HDR_CSeq    ? &message->cseq
                                                    : nullptr;
        // A pointer already set is kept, so of several Via headers the first in the list becomes
        // topVia.
        if (slot != nullptr && *slot == nullptr)
            *slot = h;
    }
}
// ---- The installed stack object ----------------------------------------------------------------

namespace {
std::atomic<SIPStackServices*> installed{nullptr};
}

SIPStackServices::~SIPStackServices() {
    // A failed exchange writes the current pointer into its first argument, hence the local copy.
    // If another object has been installed since, it stays installed.
    SIPStackServices* self = this;
    installed.compare_exchange_strong(self, nullptr);
}

SIPStackServices* SIPStackServices::Installed() { return installed.load(); }

// The object installed before is not deleted; null uninstalls.
void SIPStackServices::Install(SIPStackServices* services) { installed.store(services); }
