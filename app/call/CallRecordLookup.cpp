/*
 * Reads the directory details of a call's two parties, its notes and its history over LDAP and
 * puts them into the call record. The searches run without PALock: a look-up copies the record's
 * texts under the lock, changes only its copy while it searches, and takes the lock again to write
 * the changes back. Requests come as flags that the Needs methods set on the record before they
 * post a display update; ServeRequests later takes the flags, runs the matching look-ups and then
 * shows a URL if one is due. The record may end during a search, so its liveness is checked again
 * whenever the lock is retaken.
 */
#include "app/call/CallRecordLookup.h"

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/PhoneAppServices.h"
#include "common/GUID.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPClient.h"
#include "ldap/LDAPSession.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Texts = CallRecordLookup::Texts;

// These are LDAP's own scope numbers. One level reads the direct children of the base, as for the
// notes under a call or contact; subtree reads the base and everything below it.
constexpr int kScopeOneLevel = 1;
constexpr int kScopeSubtree = 2;

// The record's fields and their copies, written back one by one when the
// look-up changed them, so that what the call-control thread changed
// meanwhile is not overwritten with an old copy.
struct TextField {
    // A pair of member pointers lets Copy and WriteBack run the same loop over the table instead
    // of naming the fields one by one.
    UString CallRecord::*record;
    UString Texts::*copy;
};
struct NumberField {
    int CallRecord::*record;
    int Texts::*copy;
};

// The same name is used on both sides, so a field added to the tables needs a member of that name
// and type in CallRecord and in Texts.
#define TYX_FIELD(name) {&CallRecord::name, &Texts::name}
// Copy and WriteBack know only the fields in these two tables. A text that a look-up sets but that
// is not listed here would never reach the record.
const TextField kTextFields[] = {
    TYX_FIELD(cn),
    TYX_FIELD(telephoneNumber),
    TYX_FIELD(local_cn),
    TYX_FIELD(local_telephoneNumber),
    TYX_FIELD(remoteGUID),
    TYX_FIELD(remoteObjectClass),
    TYX_FIELD(remoteCompany),
    TYX_FIELD(remote_company),
    TYX_FIELD(remoteTelephone),
    TYX_FIELD(remoteHome),
    TYX_FIELD(remoteMobile),
    TYX_FIELD(remoteSpare1),
    TYX_FIELD(remoteSpare2),
    TYX_FIELD(remoteURL),
    TYX_FIELD(contactGUID),
    TYX_FIELD(contactNotes),
    TYX_FIELD(callerDetails),
    TYX_FIELD(localCompany),
    TYX_FIELD(local_company),
    TYX_FIELD(localObjectClass),
    TYX_FIELD(localURL),
    TYX_FIELD(calledDetails),
    TYX_FIELD(callNotes),
    TYX_FIELD(callHistory),
    TYX_FIELD(answeredBy),
};
const NumberField kNumberFields[] = {
    TYX_FIELD(remoteAutoURL),   TYX_FIELD(remoteDirAutoURL), TYX_FIELD(localAutoURL),
    TYX_FIELD(localDirAutoURL), TYX_FIELD(distributionMode), TYX_FIELD(wrapUpTime),
};
#undef TYX_FIELD

constexpr auto& kDetailLines = CallRecordLookup::kDetailLines;
constexpr int kDetailCount = CallRecordLookup::kDetailCount;
// Lookup puts the locally mapped name into the kept value at this index, so the cn line has to
// stay the first row of kDetailLines.
constexpr int kDetailCn = 0;

// The null entry ends the list, which carries no count; a new attribute goes before it.
const char* const kPartyAttributes[] = {
    "cn", "GUID", "objectclass", "description", "telephoneNumber", "homeTelephoneNumber", "facsimileTelephoneNumber",
    "mobileTelephoneNumber", "spare1TelephoneNumber", "spare2TelephoneNumber", "URL", "dirAutoURL", "autoURL",
    "wrapUpTime", "distributionMode", "company", "followmemberdn", nullptr};
const char* const kCallAttributes[] = {"sourceName", "sourceNumber", "targetName", "targetNumber", nullptr};

// The cast only fits the list to the parameter type of Search. The strings are literals, so
// nothing may write through the result.
char** Attributes(const char* const* list) { return const_cast<char**>(list); }

// Directory attribute names are compared without regard to case.
bool Is(const char* name, const char* wanted) { return strcasecmp(name, wanted) == 0; }

// A decimal attribute value; what does not read as an int gives 0.
int Decimal(const char* value) {
    // strtol sets errno only on failure, so an old ERANGE left here would turn a good value into
    // 0.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    // ERANGE catches overflow of long, and the INT limits catch values that fit a long wider than
    // int. Text after the digits is accepted: "12abc" gives 12, while "abc" and "99999999999" give
    // 0.
    if (end == value || errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return 0;
    return static_cast<int>(n);
}

// Entries are put in front as they are read, so the one the directory returns last stands at the
// top of the text.
void Prepend(UString& text, const UString& line) {
    UString joined = line;
    joined += text;
    text = std::move(joined);
}

// "a - b - c\n" for a note or history line.
UString Joined(const UString& a, const UString& b, const UString* c) {
    UString line = a;
    line += " - ";
    line += b;
    // History lines have only two parts and pass null here, which leaves out the second separator
    // as well.
    if (c != nullptr) {
        line += " - ";
        line += *c;
    }
    line += "\n";
    return line;
}

UString Filter(const char* attribute, const UString& value) {
    UString escaped;
    // A parenthesis, asterisk or backslash has a meaning of its own in LDAP filter text, so the
    // value goes through SlashHex before it is joined to the filter.
    escaped.SlashHex(value);
    UString filter = "(";
    filter += attribute;
    filter += "=";
    filter += escaped;
    filter += ")";
    return filter;
}

// True only when the search succeeded and stands on an entry, so a caller may read attributes at
// once. A null client counts as nothing found. A size limit of 1 asks for a single entry, and 0
// sets no limit.
bool Searched(LDAPClient* client, const char* base, int scope, const UString& filter, char** attributes,
              int sizeLimit) {
    if (client == nullptr)
        return false;
    return client->Search(base, scope, filter, attributes, 0, sizeLimit, CallRecordLookup::kSearchTimeLimit, 0) ==
               0 &&
           client->CurrentObject() != nullptr;
}

// The line of the current note entry: comment, originator and dateTime.
UString NoteLine(LDAPClient* client) {
    // Reads the entry the client stands on, without moving to another. An attribute the entry
    // lacks leaves its part empty but keeps the separators; one that comes more than once keeps
    // its last value.
    UString comment, originator, dateTime;
    char* name = nullptr;
    char* value = nullptr;
    for (int more = client->FirstAttribute(name, value); more != 0; more = client->NextAttribute(name, value)) {
        if (Is(name, "comment"))
            comment = value;
        else if (Is(name, "originator"))
            originator = value;
        else if (Is(name, "dateTime"))
            dateTime = value;
    }
    return Joined(comment, originator, &dateTime);
}

// Only a result of 1 means another entry is ready. The end of the list and a failure both end the
// caller's loop, and the lines read so far are kept.
bool NextEntry(LDAPClient* client) {
    int result = 0;
    return client->GetNextEntry(result, 0) == 1;
}

// The GUID of "prefix" GUID "suffix", rebuilt in its own text form.
bool RebuiltGUID(const char* text, const char* prefix, const char* suffix, UString& out) {
    // The text is parsed to bytes and written out again, so what goes into a filter or a search
    // base has the form GUIDToString gives and not that of the input. On false, out is left
    // untouched.
    if (text == nullptr)
        return false;
    const size_t length = std::strlen(text);
    const size_t head = std::strlen(prefix);
    const size_t tail = std::strlen(suffix);
    // The length test comes first because it keeps the subtractions below from wrapping and
    // refuses an empty GUID. For "(GUID=" and ")" the head is 6 and the tail 1, so at least 8
    // characters are needed. The prefix matches in either case, the suffix exactly.
    if (length <= head + tail || strncasecmp(text, prefix, head) != 0 ||
        std::strcmp(text + length - tail, suffix) != 0)
        return false;
    const std::string inner(text + head, length - head - tail);
    unsigned char guid[kGUIDSize];
    if (!GUIDFromString(guid, inner.c_str()))
        return false;
    char form[kGUIDTextSize];
    out = prefix;
    out += GUIDToString(guid, form);
    out += suffix;
    return true;
}

const char* KindName(CallRecordLookup::Kind kind) {
    switch (kind) {
    case CallRecordLookup::kLookup:
        return "Lookup";
    case CallRecordLookup::kLookupAll:
        return "LookupAll";
    case CallRecordLookup::kNotesAndHistory:
        return "LookupNotesAndHistory";
    case CallRecordLookup::kNote:
        return "LookupNote";
    }
    return "Lookup";
}

}  // namespace

// The result serves as a search base as it stands, and as a filter once RunLookupAll has put
// parentheses round it.
bool CallRecordLookup::CallGUIDText(const char* text, UString& out) { return RebuiltGUID(text, "GUID=", "", out); }

// A note key arrives with its parentheses already on, so the rebuilt text can be used directly as
// the filter.
bool CallRecordLookup::NoteKeyFilter(const char* text, UString& out) {
    return RebuiltGUID(text, "(GUID=", ")", out);
}

// ---- serving a record's requests ------------------------------------------------

void CallRecordLookup::ServeRequests(CallRecord* record, const std::function<void()>& onNewNote) {
    // Run returns true when the record holds call notes after the write-back, even if they were
    // there before. The callback may be empty, and it is called with this function's lock
    // released.
    auto report = [&](bool notes) {
        if (notes && onNewNote)
            onNewNote();
    };
    bool first = false;
    Kind kind = kLookup;
    {
        PALock lock("CallRecordLookup::ServeRequests");
        if (!CallRecord::IsLive(record))
            return;
        if (record->needsLookupAll) {
            // A full look-up also reads both parties, the notes and the history, so it takes the
            // smaller requests with it. The flags are cleared before the search, not after: a
            // request made while it runs finds its flag clear, sets it and posts another display
            // update.
            record->needsLookupAll = record->needsLookup = record->needsNotesAndHistory = record->needsNote = false;
            first = true;
            kind = kLookupAll;
        } else if (record->needsLookup) {
            record->needsLookup = false;
            first = true;
        }
    }
    if (first)
        report(Run(record, kind));

    bool second = false;
    UString key;
    bool isCallNote = false;
    {
        // The flags are read afresh because the first look-up ran without the lock: requests may
        // have been added, and the record may have ended.
        PALock lock("CallRecordLookup::ServeRequests");
        if (!CallRecord::IsLive(record))
            return;
        if (record->needsNotesAndHistory) {
            // Both flags are set when a second note came before the first was read. Reading
            // everything answers the two together.
            record->needsNotesAndHistory = record->needsNote = false;
            second = true;
            kind = kNotesAndHistory;
        } else if (record->needsNote) {
            record->needsNote = false;
            second = true;
            kind = kNote;
            // The key has to be taken in the same locked step that clears the flag, since from
            // then on NeedsLookupNote may replace it.
            key = record->noteKey;
            isCallNote = record->noteIsCallNote;
        }
    }
    if (second)
        report(Run(record, kind, key, isCallNote));

    UString remoteURL, localURL;
    int remoteMode = 0, remoteDirection = 0, localMode = 0, localDirection = 0;
    {
        PALock lock("CallRecordLookup::ServeRequests");
        // The exchange stands last so that showURL is used up only when this record is the current
        // call. A record that is not current keeps the flag, and its URL can be shown by a later
        // call once it is.
        if (!CallRecord::IsLive(record) || theApp == nullptr || theApp->current_call != record ||
            !record->showURL.exchange(false))
            return;
        // Copied under the lock so that DisplayURL can run after it is released, on texts nobody
        // else changes.
        remoteURL = record->remoteURL;
        remoteMode = record->remoteAutoURL;
        remoteDirection = record->remoteDirAutoURL;
        localURL = record->localURL;
        localMode = record->localAutoURL;
        localDirection = record->localDirAutoURL;
    }
    // This side's URL is tried only when DisplayURL returns false for the other party's.
    if (!theApp->DisplayURL(remoteDirection, remoteMode, remoteURL))
        theApp->DisplayURL(localDirection, localMode, localURL);
}

// Returns false if the record was not live at the start or had ended by the write-back. Between
// Copy and WriteBack the record pointer is printed in traces but not followed, which is why the
// search may outlast the record.
bool CallRecordLookup::Run(CallRecord* record, Kind kind, const UString& key, bool isCallNote) {
    CallRecordLookup lookup(record);
    if (!lookup.Copy())
        return false;
    lookup.Search(kind, key, isCallNote);
    return lookup.WriteBack();
}

// ---- copying in and writing back ------------------------------------------------

bool CallRecordLookup::Copy() {
    PALock lock("CallRecordLookup::Copy");
    if (!CallRecord::IsLive(record_))
        return false;
    // Kept so that WriteBack can tell this record from a later one made at the same address.
    localId_ = record_->localId;
    incoming_ = record_->incoming;
    guidText_ = record_->guid;
    for (const TextField& f : kTextFields)
        texts_.*f.copy = record_->*f.record;
    for (const NumberField& f : kNumberFields)
        texts_.*f.copy = record_->*f.record;
    if (record_->oooCode != 0) {
        // FormatOOO reads the record's own fields, so the notice is made here under the lock. Its
        // line end lets it stand as a line of its own above the call notes.
        record_->FormatOOO(notice_);
        if (!notice_.IsEmpty())
            notice_ += "\n";
    }
    // The unchanged snapshot that WriteBack compares with. It has to be taken after the fields are
    // copied and before a search touches them.
    before_ = texts_;
    return true;
}

bool CallRecordLookup::WriteBack() {
    bool showNotice = false;
    bool notes = false;
    {
        PALock lock("CallRecordLookup::WriteBack");
        // IsLive looks only at the address, which a new record may have taken over since. The
        // local id shows whether it is still the record that was copied.
        if (!CallRecord::IsLive(record_) || record_->localId != localId_)
            return false;
        for (const TextField& f : kTextFields) {
            // If the number was copied as "20", the search left it alone and the call-control
            // thread has made it "201" meanwhile, copy and snapshot are both "20" and the record
            // keeps "201". Where the search did change a field, its value wins.
            if (texts_.*f.copy != before_.*f.copy)
                record_->*f.record = texts_.*f.copy;
        }
        for (const NumberField& f : kNumberFields) {
            if (texts_.*f.copy != before_.*f.copy)
                record_->*f.record = texts_.*f.copy;
        }
        if (showURL_)
            record_->showURL = true;
        // Read after the fields are written, so it counts the notes the record now holds, whoever
        // added them.
        notes = !record_->callNotes.IsEmpty();
        // The exchange runs only when this look-up put the notice into the notes, and it lets just
        // one thread find the flag still false. The notice is therefore posted once for a record,
        // however often its notes are read again.
        showNotice = noticeShown_ && !record_->oooShown.exchange(true);
    }
    if (showNotice && theApp != nullptr)
        theApp->PostDisplayMessage(50, notice_);
    return notes;
}

// ---- the look-ups ------------------------------------------------------------------

void CallRecordLookup::Search(Kind kind, const UString& key, bool isCallNote) {
    // Checks that need no directory come first, so an empty or malformed note key ends here
    // without opening a session.
    UString noteFilter;
    if (kind == kNote) {
        Trace("LookupNote guid=%s,isCallNote=%d", static_cast<const char*>(key), isCallNote ? 1 : 0);
        if (key.IsEmpty())
            return;
        if (!NoteKeyFilter(key, noteFilter)) {
            Trace("LookupNote - ignored a note key that is not a GUID");
            return;
        }
    }
    // Only the yes or no is used here; LookupNotesAndHistory2 builds its search base again. The
    // call with null still empties the old notes and history and puts the out-of-office notice in.
    if (kind == kNotesAndHistory && !CallGUIDText(guidText_, noteFilter)) {
        // Without a GUID there is nothing to search under: no session.
        LookupNotesAndHistory2(nullptr);
        return;
    }
    try {
        // The session lives until the end of this block, so its client must not be kept beyond it.
        // When connecting fails, the copied texts are still equal to the snapshot and WriteBack
        // changes none of them.
        LDAPSession session(nullptr);
        switch (kind) {
        case kLookup:
            RunLookup(session.client);
            break;
        case kLookupAll:
            RunLookupAll(session.client);
            break;
        case kNotesAndHistory:
            LookupNotesAndHistory2(session.client);
            break;
        case kNote:
            RunNote(session.client, noteFilter, isCallNote);
            break;
        }
    } catch (const LDAPSessionError&) {
        Trace("%s - LDAP Failed to connect", KindName(kind));
    }
}

void CallRecordLookup::RunLookup(LDAPClient* client) {
    Texts& t = texts_;
    UString filter;
    bool byName = false;
    // The number is preferred as the key. One that contains an asterisk is passed over and the
    // name is used, if there is one. With neither, the caller's details end up empty.
    if (!t.telephoneNumber.IsEmpty() && std::strchr(t.telephoneNumber, '*') == nullptr) {
        filter = Filter("GlobalAmbiguousNumber", t.telephoneNumber);
    } else if (!t.cn.IsEmpty()) {
        filter = Filter("GlobalName", t.cn);
        byName = true;
    }
    t.callerDetails = "";
    if (!filter.IsEmpty()) {
        UString details;
        // The search comes before the heading is put together, because it may replace the name
        // and, when searching by name, the number. Name "Reception" and number "201" give
        // "Reception 201" as the first line, followed by the details.
        Lookup(client, filter, details, true, byName);
        if (!t.cn.IsEmpty()) {
            t.callerDetails = t.cn;
            t.callerDetails += " ";
        }
        t.callerDetails += t.telephoneNumber;
        if (!t.callerDetails.IsEmpty())
            t.callerDetails += "\n";
        t.callerDetails += details;
    }

    filter = "";
    if (!t.local_telephoneNumber.IsEmpty())
        filter = Filter("GlobalTelephoneNumber", t.local_telephoneNumber);
    else if (!t.local_cn.IsEmpty())
        filter = Filter("GlobalName", t.local_cn);
    // The heading is made before the search and handed in as the details text. Lookup empties that
    // text once it finds an entry, so name and number stay here only when none is found.
    t.calledDetails = "";
    if (!t.local_cn.IsEmpty()) {
        t.calledDetails = t.local_cn;
        t.calledDetails += " ";
    }
    t.calledDetails += t.local_telephoneNumber;
    if (!filter.IsEmpty())
        Lookup(client, filter, t.calledDetails, false, false);
}

// The steps depend on their order: the call's own entry supplies the names and numbers from which
// RunLookup then builds its filters, and the notes come last.
void CallRecordLookup::RunLookupAll(LDAPClient* client) {
    Texts& t = texts_;
    UString guidText;
    if (!guidText_.IsEmpty() && !CallGUIDText(guidText_, guidText))
        Trace("LookupAll - ignored a call GUID text that is not a GUID");
    if (!guidText.IsEmpty()) {
        UString filter = "(";
        filter += guidText;
        filter += ")";
        if (Searched(client, "", kScopeSubtree, filter, Attributes(kCallAttributes), 1)) {
            UString sourceName, sourceNumber, targetName, targetNumber;
            char* name = nullptr;
            char* value = nullptr;
            for (int more = client->FirstAttribute(name, value); more != 0; more = client->NextAttribute(name, value)) {
                if (Is(name, "sourceName"))
                    sourceName = value;
                else if (Is(name, "sourceNumber"))
                    sourceNumber = value;
                else if (Is(name, "targetName"))
                    targetName = value;
                else if (Is(name, "targetNumber"))
                    targetNumber = value;
            }
            // Source and target are seen from the call, local and other from this station. For a
            // call from 201 to 305, an incoming record gets 201 as the other number and 305 as its
            // own; an outgoing record gets them the other way round.
            const UString& localName = incoming_ ? targetName : sourceName;
            const UString& localNumber = incoming_ ? targetNumber : sourceNumber;
            const UString& otherName = incoming_ ? sourceName : targetName;
            const UString& otherNumber = incoming_ ? sourceNumber : targetNumber;
            // A party the call record does not name keeps the texts it had.
            if (!localName.IsEmpty())
                t.local_cn = localName;
            if (!localNumber.IsEmpty())
                t.local_telephoneNumber = localNumber;
            if (!otherName.IsEmpty())
                t.cn = otherName;
            if (!otherNumber.IsEmpty())
                t.telephoneNumber = otherNumber;
            // MapLocalName may replace the name it is given, so the old one is kept for the trace.
            UString was = t.cn;
            if (theApp != nullptr && theApp->MapLocalName(t.cn, t.telephoneNumber))
                os_print("CallRecord::LookupApp - cn was %s now %s", static_cast<const char*>(was),
                         static_cast<const char*>(t.cn));
        }
        if (client != nullptr)
            client->Flush();
    }
    RunLookup(client);
    LookupNotesAndHistory2(client);
}

// Fills the texts of one party from the first entry that matches. Without a match it returns false
// and leaves details and the party's texts as they were.
bool CallRecordLookup::Lookup(LDAPClient* client, const UString& filter, UString& details, bool otherParty,
                              bool byName) {
    Texts& t = texts_;
    if (!Searched(client, "", kScopeSubtree, filter, Attributes(kPartyAttributes), 1)) {
        if (client != nullptr)
            client->Flush();
        return false;
    }
    details = "";
    if (otherParty) {
        // Cleared only after an entry is found, so that a URL from an earlier entry does not stay
        // beside one that has none.
        t.remoteURL = "";
        t.remoteAutoURL = 0;
        t.remoteDirAutoURL = 0;
    }
    const char* dn = client->CurrentObject();
    UString entryName;
    // The name is copied because it is needed as a search base after the client has been flushed.
    // Past the limit it stays empty, which skips the contact notes but not the other details.
    if (dn != nullptr && std::strlen(dn) <= static_cast<size_t>(kMaxEntryName))
        entryName = dn;
    else if (dn != nullptr)
        Trace("Lookup - entry name too long, its notes are not read");

    // Values are collected here first, so the lines come out in the order of kDetailLines whatever
    // order the directory sends the attributes in.
    UString kept[kDetailCount];
    UString entryGUID;
    char* name = nullptr;
    char* value = nullptr;
    for (int more = client->FirstAttribute(name, value); more != 0; more = client->NextAttribute(name, value)) {
        for (int i = 0; i < kDetailCount; ++i) {
            if (Is(name, kDetailLines[i].attribute))
                kept[i] = value;
        }
        if (otherParty) {
            if (Is(name, "URL")) {
                t.remoteURL = value;
                showURL_ = true;
            } else if (Is(name, "GUID")) {
                t.remoteGUID = value;
                entryGUID = value;
            } else if (Is(name, "autoURL")) {
                t.remoteAutoURL = Decimal(value);
                showURL_ = true;
            } else if (Is(name, "dirAutoURL")) {
                t.remoteDirAutoURL = Decimal(value);
                showURL_ = true;
            } else if (Is(name, "objectclass")) {
                t.remoteObjectClass = value;
            } else if (Is(name, "cn")) {
                t.cn = value;
                // A mapped name also replaces the directory's name in the details, so that both
                // places show the same one.
                if (theApp != nullptr && theApp->MapLocalName(t.cn, t.telephoneNumber))
                    kept[kDetailCn] = t.cn;
            } else if (Is(name, "company")) {
                t.remoteCompany = value;
            } else if (Is(name, "_company")) {
                t.remote_company = value;
            } else if (Is(name, "telephoneNumber")) {
                t.remoteTelephone = value;
                // The call's number is taken from the entry only when the search went by name. A
                // call looked up by 4410 whose entry has 201 as its telephone number keeps 4410,
                // and 201 goes to remoteTelephone alone.
                if (byName)
                    t.telephoneNumber = value;
            } else if (Is(name, "homeTelephoneNumber")) {
                t.remoteHome = value;
            } else if (Is(name, "mobileTelephoneNumber")) {
                t.remoteMobile = value;
            } else if (Is(name, "spare1TelephoneNumber")) {
                t.remoteSpare1 = value;
            } else if (Is(name, "spare2TelephoneNumber")) {
                t.remoteSpare2 = value;
            }
            // Ends the other party's turn, so that its attributes do not run on into the local
            // fields below.
            continue;
        }
        if (Is(name, "cn")) {
            t.local_cn = value;
            if (theApp != nullptr && theApp->MapLocalName(t.local_cn, t.local_telephoneNumber))
                kept[kDetailCn] = t.local_cn;
        } else if (Is(name, "company")) {
            t.localCompany = value;
        } else if (Is(name, "objectclass")) {
            t.localObjectClass = value;
        } else if (Is(name, "_company")) {
            t.local_company = value;
        } else if (Is(name, "telephoneNumber")) {
            // This side takes the entry's number even when the search went by number, unlike the
            // other party.
            t.local_telephoneNumber = value;
        } else if (Is(name, "autoURL")) {
            t.localAutoURL = Decimal(value);
            showURL_ = true;
        } else if (Is(name, "dirAutoURL")) {
            t.localDirAutoURL = Decimal(value);
            showURL_ = true;
        } else if (Is(name, "distributionMode")) {
            t.distributionMode = Decimal(value);
        } else if (Is(name, "URL")) {
            t.localURL = value;
            showURL_ = true;
        } else if (Is(name, "wrapUpTime")) {
            t.wrapUpTime = Decimal(value);
        }
    }
    // An attribute that is missing or empty gives no line, so no label stands without a value.
    for (int i = 0; i < kDetailCount; ++i) {
        if (kept[i].IsEmpty())
            continue;
        details += kDetailLines[i].label;
        details += kept[i];
        details += "\n";
    }
    // The result is flushed before ReadContactNotes searches on the same client. The other
    // searches here keep to this too, including those that found nothing.
    client->Flush();

    if (otherParty && !entryName.IsEmpty()) {
        // Only an entry of class Contact sets contactGUID; for other classes the record keeps the
        // one it had. The notes below are read for either.
        if (Is(t.remoteObjectClass, "Contact"))
            t.contactGUID = entryGUID;
        ReadContactNotes(client, entryName);
    }
    return true;
}

void CallRecordLookup::ReadContactNotes(LDAPClient* client, const char* entryName) {
    Texts& t = texts_;
    // Emptied before the search, so a contact without notes, or a failed search, does not leave
    // another contact's notes in place.
    t.contactNotes = "";
    if (Searched(client, entryName, kScopeOneLevel, "(ObjectClass=Note)", nullptr, 0)) {
        do {
            Prepend(t.contactNotes, NoteLine(client));
        } while (NextEntry(client));
    }
    client->Flush();
}

// Accepts a null client and then only clears the texts and adds the notice. A call whose GUID text
// is empty or unusable gets the same treatment.
void CallRecordLookup::LookupNotesAndHistory2(LDAPClient* client) {
    Texts& t = texts_;
    UString base;
    if (!guidText_.IsEmpty() && !CallGUIDText(guidText_, base))
        Trace("LookupNotesAndHistory - ignored a call GUID text that is not a GUID");

    // The notes are rebuilt from nothing, so reading them again does not double the lines.
    t.callNotes = "";
    if (!base.IsEmpty() && Searched(client, base, kScopeOneLevel, "(ObjectClass=Note)", nullptr, 0)) {
        do {
            Prepend(t.callNotes, NoteLine(client));
        } while (NextEntry(client));
    }
    if (client != nullptr)
        client->Flush();

    t.callHistory = "";
    UString lastAnsweredBy;
    if (!base.IsEmpty() && Searched(client, base, kScopeOneLevel, "(ObjectClass=CallHistory)", nullptr, 0)) {
        do {
            UString answeredBy, dateTime;
            char* name = nullptr;
            char* value = nullptr;
            for (int more = client->FirstAttribute(name, value); more != 0; more = client->NextAttribute(name, value)) {
                if (Is(name, "answeredBy"))
                    answeredBy = value;
                else if (Is(name, "dateTime"))
                    dateTime = value;
            }
            Prepend(t.callHistory, Joined(answeredBy, dateTime, nullptr));
            // Overwritten on every pass, so after the loop it belongs to the last entry read, the
            // one at the top of callHistory.
            lastAnsweredBy = answeredBy;
        } while (NextEntry(client));
        // Only a value marked with "!" sets answeredBy, without the mark: "!Desk 4" gives "Desk
        // 4". Otherwise the earlier text stays.
        if (lastAnsweredBy[0] == '!')
            t.answeredBy = lastAnsweredBy.Mid(1);
    }
    if (client != nullptr)
        client->Flush();

    // Added after the notes are rebuilt, so it stands above them and appears once. The flag tells
    // WriteBack that the notice may be posted to the display.
    if (!notice_.IsEmpty()) {
        Prepend(t.callNotes, notice_);
        noticeShown_ = true;
    }
}

void CallRecordLookup::RunNote(LDAPClient* client, const UString& filter, bool isCallNote) {
    if (!Searched(client, "", kScopeSubtree, filter, nullptr, 1)) {
        if (client != nullptr)
            client->Flush();
        return;
    }
    // The line has to be read before the flush, while the client still stands on the note. It is
    // then added to the notes copied from the record, which are not cleared here.
    UString line = NoteLine(client);
    client->Flush();
    Prepend(isCallNote ? texts_.callNotes : texts_.contactNotes, line);
}

void CallRecordLookup::Trace(const char* fmt, ...) {
    char text[512] = "CallRecord::";
    constexpr size_t kPrefix = sizeof "CallRecord::" - 1;
    // The prefix takes 12 of the 512 bytes, which leaves 500 for the message and its end.
    // vsnprintf cuts a longer one, such as an overlong key, and still ends the text.
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text + kPrefix, sizeof text - kPrefix, fmt, args);
    va_end(args);
    // The record may be gone by now, so its address is printed without following it, and the id is
    // the copy taken earlier.
    os_print("%-90s | CR=%p,localId=%08X", text, static_cast<void*>(record_), static_cast<unsigned>(localId_));
}

// ---- the record's side: requests on the call-control thread, look-ups on the
// interface thread

void CallRecord::NeedsLookup() {
    {
        PALock lock("CallRecord::NeedsLookup");
        // A flag still set means a display update has been posted and not yet served, so another
        // is not needed.
        if (needsLookup)
            return;
        needsLookup = true;
    }
    theApp->PostUpdateDisplay(this);
}

void CallRecord::NeedsLookupAll() {
    {
        PALock lock("CallRecord::NeedsLookupAll");
        // A destination that begins with "!" is a PBX service and gets no full look-up.
        if (needsLookupAll || destination[0] == '!')
            return;
        needsLookupAll = true;
    }
    theApp->PostUpdateDisplay(this);
}

void CallRecord::NeedsLookupNotesAndHistory() {
    {
        PALock lock("CallRecord::NeedsLookupNotesAndHistory");
        if (needsNotesAndHistory)
            return;
        needsNotesAndHistory = true;
    }
    theApp->PostUpdateDisplay(this);
}

void CallRecord::NeedsLookupNote(UString& key, bool isCallNote) {
    {
        PALock lock("CallRecord::NeedsLookupNote");
        // With notes A, B and C asked for before any is read, A stores its key, B turns the
        // request into a full read, and C returns without posting.
        if (needsNote) {
            // A second note before the first was read: read them all.
            if (needsNotesAndHistory)
                return;
            needsNotesAndHistory = true;
        } else {
            needsNote = true;
            noteKey = key;
            noteIsCallNote = isCallNote;
        }
    }
    theApp->PostUpdateDisplay(this);
}

// This and the three below search at once on the calling thread. They leave the request flags as
// they are and drop the result that tells whether there are notes.
void CallRecord::Lookup() { CallRecordLookup::Run(this, CallRecordLookup::kLookup); }

void CallRecord::LookupAll() { CallRecordLookup::Run(this, CallRecordLookup::kLookupAll); }

void CallRecord::LookupNotesAndHistory() { CallRecordLookup::Run(this, CallRecordLookup::kNotesAndHistory); }

void CallRecord::LookupNote(UString& key, bool isCallNote) {
    CallRecordLookup::Run(this, CallRecordLookup::kNote, key, isCallNote);
}
