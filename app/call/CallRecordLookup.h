#pragma once
// CallRecordLookup: one directory look-up of a call record: who the other
// party and this side are, the call's own directory record, its notes and
// history, or one note. Under PALock it finds the record live and copies
// what the look-up reads and may change; it then opens a directory session
// of its own and searches without the lock, every search bounded in time;
// last, under PALock again, it writes back the texts the directory changed,
// but only into the same record (still in the live list at that address,
// with the same handle).
//
// Runs on the interface thread, made for one look-up; it owns its copies
// and never follows the record's pointer outside PALock, so the record may
// end or go while the directory is searched.

#include "common/UString.h"

#include <cstdint>
#include <functional>

class CallRecord;
class LDAPClient;

class CallRecordLookup {
public:
    enum Kind { kLookup, kLookupAll, kNotesAndHistory, kNote };

    // The lines of a party's composed details, in their order: the
    // attribute whose value the line shows and the label in front of it
    // (the name's line has none).
    struct DetailLine {
        const char* attribute;
        const char* label;
    };
    static constexpr DetailLine kDetailLines[] = {
        {"cn", ""},
        {"o", "Company: "},
        {"ou", "Dept: "},
        {"description", ""},
        {"telephoneNumber", "Tel: "},
        {"mobileTelephoneNumber", "Mobile: "},
        {"homeTelephoneNumber", "Home: "},
        {"facsimileTelephoneNumber", "Fax: "},
        {"spare1TelephoneNumber", "Tel2: "},
        {"spare2TelephoneNumber", "Tel3: "},
        {"mail", "Email: "},
        {"URL", "Web: "},
        {"street", "Address: "},
        {"l", "Address: "},
        {"st", "Address: "},
        {"postalCode", "Address: "},
        {"c", "Address: "},
        {"theirAccount", "Account: "},
        {"ourAccount", "OurRef: "},
    };
    static constexpr int kDetailCount = sizeof kDetailLines / sizeof kDetailLines[0];

    // Seconds the directory may spend on one search.
    static constexpr int kSearchTimeLimit = 5;
    // Longest entry name kept as the base of the contact notes search;
    // notes under a longer one are not read.
    static constexpr int kMaxEntryName = 1023;

    // What a display update does for a record: serves its look-up requests
    // in their order, calling onNewNote after each look-up that leaves a
    // non-empty call notes text, then, for the current call with a page to
    // show, applies the other party's page rule, else this side's.
    static void ServeRequests(CallRecord* record, const std::function<void()>& onNewNote);
    // Runs one look-up; true when it left a non-empty call notes text. A
    // record that is no longer live is left alone (false).
    static bool Run(CallRecord* record, Kind kind, const UString& key = UString(), bool isCallNote = false);

    // "GUID=" and the GUID, rebuilt from the GUID that text carries after
    // its "GUID=", or false for any other text.
    static bool CallGUIDText(const char* text, UString& out);
    // "(GUID=" the GUID ")", rebuilt likewise from a note key.
    static bool NoteKeyFilter(const char* text, UString& out);

    // The record's texts the look-ups read and write, as copied.
    struct Texts {
        UString cn, telephoneNumber, local_cn, local_telephoneNumber;
        UString remoteGUID, remoteObjectClass, remoteCompany, remote_company;
        UString remoteTelephone, remoteHome, remoteMobile, remoteSpare1, remoteSpare2;
        UString remoteURL, contactGUID, contactNotes, callerDetails;
        UString localCompany, local_company, localObjectClass, localURL, calledDetails;
        UString callNotes, callHistory, answeredBy;
        int remoteAutoURL = 0, remoteDirAutoURL = 0, localAutoURL = 0, localDirAutoURL = 0;
        int distributionMode = 0, wrapUpTime = 0;
    };

private:
    explicit CallRecordLookup(CallRecord* record) : record_(record) {}

    // Under PALock: false when the record is not live.
    bool Copy();
    void Search(Kind kind, const UString& key, bool isCallNote);
    // Under PALock: the changed texts into the record if it is the same
    // live record; true when its call notes text is then non-empty.
    bool WriteBack();

    void RunLookup(LDAPClient* client);
    void RunLookupAll(LDAPClient* client);
    void RunNote(LDAPClient* client, const UString& filter, bool isCallNote);
    // One party's entry found by filter into the texts; details becomes
    // the composed details when the entry is found.
    bool Lookup(LDAPClient* client, const UString& filter, UString& details, bool otherParty, bool byName);
    void LookupNotesAndHistory2(LDAPClient* client);
    void ReadContactNotes(LDAPClient* client, const char* entryName);
    void Trace(const char* fmt, ...) OS_PRINTF(2, 3);

    CallRecord* record_;
    uint32_t localId_ = 0;
    bool incoming_ = false;
    UString guidText_;
    // The out-of-office notice with its line end; empty without one.
    UString notice_;
    Texts before_;
    Texts texts_;
    bool showURL_ = false;
    // The notice went in front of the call notes: shown once per record.
    bool noticeShown_ = false;
};
