#pragma once
// UserPreferences: the user preferences sheet, in which the logged-in user
// edits his own directory record (call waiting, forwarding, do not disturb,
// out of office, his numbers) and its child entries (do-not-disturb
// exceptions, speed dials, ring tunes). Opening reads everything; the
// edits stay in memory until OK writes them back in one pass; Cancel
// discards them.
//
// Child entries are written under the names they were read by; a change of
// the attribute that names one (an exception's number, a speed dial's
// name, a ring tune's type) renames the entry first (ModRDN, keeping the
// old value, which the modification that follows replaces), since a
// directory refuses a modification that removes an entry's naming value.
//
// Interface thread; owned by the window controller; it does not own the
// view or the phone application. The directory operations block the thread
// while they run.

#include "app/desktop/DNDItem.h"
#include "app/desktop/UserPreferencesView.h"
#include "app/desktop/ringTuneItem.h"
#include "app/desktop/speedDialItem.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class CPhoneApp;
class LDAPSession;

class UserPreferences {
public:
    using Table = UserPreferencesView::Table;
    // A menu item of the ring-tune table's pop-ups: its title and tag.
    struct MenuItem {
        const char* title;
        int tag;
    };

    UserPreferences(UserPreferencesView& view, CPhoneApp& app);

    // Reads the user's record and child entries and opens the sheet; no
    // sheet for a user of class above 1 or without a directory.
    void OnUserPreferences();
    // ok: writes everything back; otherwise writes nothing. Then closes.
    void OnUserPreferencesDone(bool ok);

    // The tables' data source, by column identifier.
    int NumberOfRows(Table table) const;
    std::string ObjectValue(Table table, const std::string& column, int row) const;
    void SetObjectValue(Table table, const std::string& column, int row, const std::string& value);

    void UserPrefOnAddDND();
    void UserPrefOnAddSpeedDial();
    void UserPrefOnAddRingTune();
    void UserPrefOnRemove(Table table);

    // The menus of the ring-tune table's "type" and "tune" columns.
    static const std::vector<MenuItem>& RingTypes();
    static const std::vector<MenuItem>& RingTunes();

    bool IsOpen() const { return open_; }

    // Shows a notice to the user; the phone application's display message
    // (code 100) unless a test sets it.
    std::function<void(const std::string&)> notice;

    // The lists while the sheet is open.
    std::vector<std::unique_ptr<DNDItem>> uprefDNDExceptions;
    std::vector<std::unique_ptr<speedDialItem>> uprefSpeedDials;
    std::vector<std::unique_ptr<ringTuneItem>> uprefRingTunes;
    std::vector<std::unique_ptr<DNDItem>> uprefRmDNDExceptions;
    std::vector<std::unique_ptr<speedDialItem>> uprefRmSpeedDials;
    std::vector<std::unique_ptr<ringTuneItem>> uprefRmRingTunes;

private:
    void Free();
    bool ReadUser(LDAPSession& session);
    void ReadChildren(LDAPSession& session);
    // The write-back; false when it stopped.
    bool WriteUser(LDAPSession& session);
    // Each kind: the last operation's result (0 for none or success); any
    // failure is counted in failures.
    int WriteDND(LDAPSession& session, int& failures);
    int WriteSpeedDials(LDAPSession& session, int& failures);
    int WriteRingTunes(LDAPSession& session, int& failures);
    // Renames a child entry when its naming value changed, then replaces
    // values; the last result.
    int WriteChild(LDAPSession& session, std::string& dn, const std::string& namingAttribute,
                   const std::string& oldName, const std::string& newName, const std::vector<std::pair<std::string, std::string>>& values);
    void Notice(const std::string& text);

    UserPreferencesView& view_;
    CPhoneApp& app_;
    bool open_ = false;
    UserPreferencesView::Fields fields_;
    // The naming value each item was read with, by item.
    std::vector<std::pair<const void*, std::string>> named_;
    std::string NamedAs(const void* item) const;
};
