#pragma once
// DirectoryPagePhone: the phone application and the PBX directory as the
// directory page (DirectoryPage) sees them: the search and its results,
// dialling, the current call, the logged-in user's rights and names, and
// the directory reads and writes of the page's forms, each through a
// session of its own with the default server and account. The program's
// implementation (PhoneAppDirectoryPage) works on CPhoneApp and
// LDAPSession; tests give their own. Every operation runs on the interface
// thread.

#include <string>
#include <utility>
#include <vector>

class DirEntry;

// A directory entry as read: its attributes, in order, one pair per value.
using DirAttributes = std::vector<std::pair<std::string, std::string>>;

class DirectoryPagePhone {
public:
    // A write's result when no session could be opened.
    static constexpr int kNoSession = -1;

    virtual ~DirectoryPagePhone() = default;

    // ---- the search
    // The result at row of the search's list; null past its end.
    virtual const DirEntry* Result(int row) = 0;
    // Sets the search text and the kinds searched (groups, and the five the
    // filters switch: users, departments, contacts, companies, speed dials)
    // and starts the search.
    virtual void Search(const std::string& text, bool groups, const bool kinds[5]) = 0;
    // The search again with what it has.
    virtual void FillList() = 0;
    // The presence task polls this person next (a user or a department).
    virtual void SelectForPresence(const std::string& guid) = 0;
    virtual void SetRingbackNumber(const std::string& number) = 0;
    virtual void ShowDirectoryPage() = 0;

    // ---- calls
    virtual void Dial(const std::string& number, const std::string& remoteExtension) = 0;
    // The current call's state, -1 without one, and its number.
    virtual int CurrentCallState() = 0;
    virtual std::string CurrentCallNumber() = 0;
    virtual int NumberOfCalls() = 0;

    // ---- the user
    virtual int EditMode() = 0;
    virtual int ContactMode() = 0;
    virtual int SmsEnabled() = 0;
    virtual std::string UserName() = 0;
    virtual std::string UserGuid() = 0;
    virtual std::string HomeServer() = 0;
    // ",GUID=" and the company's GUID, or "".
    virtual std::string CompanySuffix() = 0;
    // A notice of code 100 for the user.
    virtual void Notice(const std::string& text) = 0;

    // ---- the directory, each through a session of its own
    // The first entry found (size limit 1); false when no session could be
    // opened. found tells whether an entry came back.
    virtual bool ReadEntry(const std::string& base, int scope, const std::string& filter,
                           const std::vector<std::string>& attributes, DirAttributes& entry, bool& found) = 0;
    // Every entry found with all its attributes, its name first (as "dn");
    // false when no session could be opened.
    virtual bool ReadEntries(const std::string& base, int scope, const std::string& filter,
                             std::vector<DirAttributes>& entries) = 0;
    // 0 on success, the directory's result code, or kNoSession. A modify
    // replaces each attribute given; an empty value removes it.
    virtual int ModifyEntry(const std::string& dn, const DirAttributes& replace) = 0;
    // Attributes with empty values are left out.
    virtual int AddEntry(const std::string& dn, const DirAttributes& attributes) = 0;
    virtual int RenameEntry(const std::string& dn, const std::string& newRdn) = 0;
    virtual int DeleteEntry(const std::string& dn) = 0;
};
