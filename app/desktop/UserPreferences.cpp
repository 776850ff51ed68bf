/*
 * Loads a user's record and its child entries from the directory, lets the view edit them in
 * memory, and writes the changes back when the sheet is accepted. OnUserPreferences fills fields_
 * and three item lists; the table methods change only those lists, and OnUserPreferencesDone sends
 * the result to the directory and empties everything. An item's guid tells whether it came from
 * the directory, modified whether it needs rewriting, and the uprefRm lists hold the entries to
 * delete. named_ remembers the name each item was read under, so that a changed name leads to a
 * rename.
 */
#include "app/desktop/UserPreferences.h"

#include "app/call/TranslateString.h"
#include "app/desktop/UserDirectory.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPTable.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

using Fields = UserPreferencesView::Fields;
using Values = UserDirectory::Values;

const char* Text(const UString& text) {
    const char* chars = text;
    return chars != nullptr ? chars : "";
}

std::string Value(const LDAPRow& row, const char* name) { return Text(row.Get(name)->value); }
int Decimal(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }
const char* Flag(bool on) { return on ? "1" : "0"; }

// Used as a sort key only. The cast to unsigned char is needed because tolower is undefined for
// most negative values, which a plain char may hold.
std::string Folded(const std::string& text) {
    std::string folded = text;
    for (char& c : folded)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// The attributes of the user's record that the combo box of forwarding
// targets offers.
bool IsOwnNumber(const char* name) {
    // LDAP attribute names ignore case, so the directory may spell them differently from this
    // list.
    for (const char* own : {"mobileTelephoneNumber", "homeTelephoneNumber", "spare1TelephoneNumber",
                            "spare2TelephoneNumber", "voicemailAssistantTelephoneNumber"})
        if (strcasecmp(own, name) == 0)
            return true;
    return false;
}

template <typename Item>
Item* At(const std::vector<std::unique_ptr<Item>>& list, int row) {
    return row >= 0 && row < static_cast<int>(list.size()) ? list[row].get() : nullptr;
}

}  // namespace

UserPreferences::UserPreferences(UserPreferencesView& view, CPhoneApp& app) : view_(view), app_(app) {}

// The tag is what the directory stores, while the type column works with the position in this
// list: "Number" has tag 3 and position 2. Changing a tag alters the meaning of entries already
// written.
const std::vector<UserPreferences::MenuItem>& UserPreferences::RingTypes() {
    static const std::vector<MenuItem> types = {
        {"Internal", 1}, {"External", 2}, {"Number", 3}, {"Group", 4}, {"Department", 5}};
    return types;
}

// Each tag equals its position, and the table methods rely on that: they pass the tune number to
// and from the view without a lookup like the one for types.
const std::vector<UserPreferences::MenuItem>& UserPreferences::RingTunes() {
    static const std::vector<MenuItem> tunes = {{"Tune 0", 0}, {"Tune 1", 1}, {"Tune 2", 2}, {"Tune 3", 3},
                                                {"Tune 4", 4}, {"Tune 5", 5}, {"Tune 6", 6}, {"Tune 7", 7}};
    return tunes;
}

void UserPreferences::Notice(const std::string& text) {
    if (notice) {
        notice(text);
        return;
    }
    UString shown(text.c_str());
    app_.PostDisplayMessage(100, shown);
}

// named_ holds bare addresses of the items, so it has to be emptied together with the lists. A
// later item could be given the address of a freed one and would then be taken for an entry with
// the old name.
void UserPreferences::Free() {
    uprefDNDExceptions.clear();
    uprefSpeedDials.clear();
    uprefRingTunes.clear();
    uprefRmDNDExceptions.clear();
    uprefRmSpeedDials.clear();
    uprefRmRingTunes.clear();
    named_.clear();
    fields_ = Fields();
}

// Compares addresses without following them. An item added in the sheet has no entry and gives the
// empty text, but the write methods ask only about items with a guid, which ReadChildren has
// recorded.
std::string UserPreferences::NamedAs(const void* item) const {
    for (const auto& [which, name] : named_)
        if (which == item)
            return name;
    return std::string();
}

// ---- opening ------------------------------------------------------------------------

void UserPreferences::OnUserPreferences() {
    // Whatever an earlier opening left is dropped first. open_ stays false through each early
    // return below, so OnUserPreferencesDone then has nothing to write.
    Free();
    open_ = false;
    // Classes above 1 get no sheet; class 0 gets all six tabs and class 1 only speed dials and
    // ring tunes.
    if (app_.userClass > 1)
        return;
    try {
        std::unique_ptr<LDAPSession> session = UserDirectory::Open(app_);
        if (!session || session->client == nullptr)
            return;
        if (ReadUser(*session))
            ReadChildren(*session);
    } catch (const LDAPSessionError& error) {
        os_print("OnUserPreferences - %s", error.Text());
        return;
    }
    // Sorting moves the owning pointers and not the items, so the addresses in named_ stay right.
    // Case is ignored, which puts "bob" after "Alice", and names equal that way keep the
    // directory's order.
    std::stable_sort(uprefSpeedDials.begin(), uprefSpeedDials.end(),
                     [](const auto& a, const auto& b) { return Folded(a->name) < Folded(b->name); });
    std::vector<UserPreferencesView::Tab> tabs;
    if (app_.userClass == 0)
        tabs = {UserPreferencesView::kGeneral, UserPreferencesView::kNumbers, UserPreferencesView::kDND,
                UserPreferencesView::kForwarding, UserPreferencesView::kSpeedDials, UserPreferencesView::kRingTunes};
    else
        tabs = {UserPreferencesView::kSpeedDials, UserPreferencesView::kRingTunes};
    // Set before the view opens, so that an OnUserPreferencesDone called from within Open is not
    // ignored.
    open_ = true;
    view_.Open(fields_, tabs, app_.editMode == 0);
    for (Table table : {UserPreferencesView::kDNDExceptions, UserPreferencesView::kSpeedDialTable,
                        UserPreferencesView::kRingTuneTable})
        view_.Reload(table);
}

// Searches the whole tree from its root for the user's GUID and takes one entry. The values are
// copied into fields_, because rows, which owns the record, ends with this method.
bool UserPreferences::ReadUser(LDAPSession& session) {
    LDAPTable rows;
    if (!UserDirectory::Read(session, "", UserDirectory::kSubtree, UserDirectory::Filter("GUID", Text(app_.user_guid)),
                             1, rows))
        return false;
    const LDAPRow& user = rows[0];
    Fields& f = fields_;
    f.callWaiting = Decimal(Value(user, "callWaiting"));
    f.followMe = Decimal(Value(user, "followMe"));
    f.outOfOffice = Decimal(Value(user, "outOfOffice"));
    f.followMeTo = Value(user, "followMeTo");
    f.outOfOfficeMsg = Value(user, "outOfOfficeMsg");
    f.telephoneNumber = Value(user, "telephoneNumber");
    f.mobileTelephoneNumber = Value(user, "mobileTelephoneNumber");
    f.homeTelephoneNumber = Value(user, "homeTelephoneNumber");
    f.spare1TelephoneNumber = Value(user, "spare1TelephoneNumber");
    f.spare2TelephoneNumber = Value(user, "spare2TelephoneNumber");
    f.voicemailAssistantTelephoneNumber = Value(user, "voicemailAssistantTelephoneNumber");
    // Any non-zero number counts as on, and Flag writes it back as 1: a stored "2" is read as true
    // and returns as "1".
    f.forwardOnBusy = Decimal(Value(user, "forwardOnBusy")) != 0;
    f.forwardOnBusyTo = Value(user, "forwardOnBusyTo");
    f.forwardOnNoAnswer = Decimal(Value(user, "forwardOnNoAnswer")) != 0;
    f.forwardOnNoAnswerTo = Value(user, "forwardOnNoAnswerTo");
    f.doNotDisturb = Decimal(Value(user, "doNotDisturb")) != 0;
    // The forwarding targets in the order the directory gave the numbers.
    OSListIterator it(const_cast<OSIndirectList*>(&user.fields));
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        // telephoneNumber is not among the own numbers and so is not offered, empty numbers are
        // passed over, and a number held by two attributes appears twice.
        const auto* field = static_cast<const LDAPField*>(o);
        if (IsOwnNumber(Text(field->name)) && !field->value.IsEmpty())
            f.followMeNumbers.emplace_back(Text(field->value));
    }
    return true;
}

// Reads three kinds of entries one level below the user. Read's result is not looked at, because a
// user without entries of a kind is ordinary and the loop over no rows does nothing.
void UserPreferences::ReadChildren(LDAPSession& session) {
    const std::string base = UserDirectory::Rdn("GUID", Text(app_.user_guid));
    // In an LDAP search a size limit of 0 asks for no limit.
    const int most = 0;
    LDAPTable dnd;
    UserDirectory::Read(session, base, UserDirectory::kOneLevel, "(ObjectClass=DNDException)", most, dnd);
    for (int i = 0; i < dnd.GetRowCount(); ++i) {
        auto item = std::make_unique<DNDItem>();
        item->setGUID("GUID=" + Value(dnd[i], "GUID"));
        item->setTelephoneNumber(Value(dnd[i], "telephoneNumber"));
        item->dn = Value(dnd[i], "dn");
        // Has to come before the move below, after which item is null. The number is the naming
        // value that WriteDND compares with the edited one.
        named_.emplace_back(item.get(), item->telephoneNumber);
        uprefDNDExceptions.push_back(std::move(item));
    }
    LDAPTable tunes;
    UserDirectory::Read(session, base, UserDirectory::kOneLevel, "(ObjectClass=RingTune)", most, tunes);
    for (int i = 0; i < tunes.GetRowCount(); ++i) {
        auto item = std::make_unique<ringTuneItem>();
        item->setGUID("GUID=" + Value(tunes[i], "GUID"));
        item->setType(Decimal(Value(tunes[i], "type")));
        item->setTune(Decimal(Value(tunes[i], "tune")));
        item->setTelephoneNumber(Value(tunes[i], "telephoneNumber"));
        item->dn = Value(tunes[i], "dn");
        // Ring tunes are named by their type, kept here as decimal text to match what
        // WriteRingTunes compares with.
        named_.emplace_back(item.get(), std::to_string(item->type));
        uprefRingTunes.push_back(std::move(item));
    }
    LDAPTable dials;
    UserDirectory::Read(session, base, UserDirectory::kOneLevel, "(ObjectClass=SpeedDial)", most, dials);
    for (int i = 0; i < dials.GetRowCount(); ++i) {
        auto item = std::make_unique<speedDialItem>();
        item->setGUID("GUID=" + Value(dials[i], "GUID"));
        item->setTelephoneNumber(Value(dials[i], "telephoneNumber"));
        item->setShortCode(Value(dials[i], "shortCode"));
        item->setDescription(Value(dials[i], "description"));
        item->dn = Value(dials[i], "dn");
        named_.emplace_back(item.get(), item->name);
        uprefSpeedDials.push_back(std::move(item));
    }
}

// ---- the tables ---------------------------------------------------------------------

int UserPreferences::NumberOfRows(Table table) const {
    switch (table) {
    case UserPreferencesView::kDNDExceptions:
        return static_cast<int>(uprefDNDExceptions.size());
    case UserPreferencesView::kSpeedDialTable:
        return static_cast<int>(uprefSpeedDials.size());
    case UserPreferencesView::kRingTuneTable:
        return static_cast<int>(uprefRingTunes.size());
    }
    return 0;
}

// A row out of range or an unknown column gives the empty text. For the type column the value is
// the position in the menu, so type 3 gives "2".
std::string UserPreferences::ObjectValue(Table table, const std::string& column, int row) const {
    if (table == UserPreferencesView::kDNDExceptions) {
        const DNDItem* item = At(uprefDNDExceptions, row);
        return item != nullptr && column == "telephoneNumber" ? item->telephoneNumber : std::string();
    }
    if (table == UserPreferencesView::kSpeedDialTable) {
        const speedDialItem* item = At(uprefSpeedDials, row);
        if (item == nullptr)
            return std::string();
        if (column == "name")
            return item->name;
        if (column == "shortCode")
            return item->shortCode;
        return column == "telephoneNumber" ? item->telephoneNumber : std::string();
    }
    const ringTuneItem* item = At(uprefRingTunes, row);
    if (item == nullptr)
        return std::string();
    if (column == "type") {
        const std::vector<MenuItem>& types = RingTypes();
        for (size_t i = 0; i < types.size(); ++i)
            if (types[i].tag == item->type)
                return std::to_string(i);
        // A type outside the list shows as position 1, "External"; the item itself keeps its
        // number.
        return "1";
    }
    if (column == "tune")
        return std::to_string(item->tune);
    return column == "telephoneNumber" ? item->telephoneNumber : std::string();
}

namespace {

// Stores value into field, marking the item modified, when it differs.
template <typename Item, typename Field>
void Store(Item& item, Field& field, const Field& value) {
    // An unchanged cell must not set modified, or it would cause a needless write. The flag is not
    // taken back: changing a value and then restoring it still rewrites the entry.
    if (field == value)
        return;
    field = value;
    item.modified = true;
}

}  // namespace

void UserPreferences::SetObjectValue(Table table, const std::string& column, int row, const std::string& value) {
    if (table == UserPreferencesView::kDNDExceptions) {
        if (DNDItem* item = At(uprefDNDExceptions, row); item != nullptr && column == "telephoneNumber")
            Store(*item, item->telephoneNumber, value);
        return;
    }
    if (table == UserPreferencesView::kSpeedDialTable) {
        speedDialItem* item = At(uprefSpeedDials, row);
        if (item == nullptr)
            return;
        if (column == "name")
            Store(*item, item->name, value);
        else if (column == "shortCode")
            Store(*item, item->shortCode, value);
        else if (column == "telephoneNumber")
            Store(*item, item->telephoneNumber, value);
        return;
    }
    ringTuneItem* item = At(uprefRingTunes, row);
    if (item == nullptr)
        return;
    if (column == "type") {
        // The reverse of ObjectValue: "2" is looked up and stored as tag 3. A position outside the
        // list changes nothing, while text that is no number reads as 0 and picks "Internal".
        const int index = Decimal(value);
        const std::vector<MenuItem>& types = RingTypes();
        if (index >= 0 && index < static_cast<int>(types.size()))
            Store(*item, item->type, types[index].tag);
    } else if (column == "tune") {
        Store(*item, item->tune, Decimal(value));
    } else if (column == "telephoneNumber") {
        Store(*item, item->telephoneNumber, value);
    }
}

// The item gets no guid, so WriteDND adds it as a new entry whether or not it was edited; left
// alone, it is sent with the number "new".
void UserPreferences::UserPrefOnAddDND() {
    auto item = std::make_unique<DNDItem>();
    item->setTelephoneNumber("new");
    uprefDNDExceptions.push_back(std::move(item));
    view_.Reload(UserPreferencesView::kDNDExceptions);
    view_.SelectRow(UserPreferencesView::kDNDExceptions, NumberOfRows(UserPreferencesView::kDNDExceptions) - 1);
}

void UserPreferences::UserPrefOnAddSpeedDial() {
    auto item = std::make_unique<speedDialItem>();
    item->setDescription("new");
    uprefSpeedDials.push_back(std::move(item));
    view_.Reload(UserPreferencesView::kSpeedDialTable);
    view_.SelectRow(UserPreferencesView::kSpeedDialTable, NumberOfRows(UserPreferencesView::kSpeedDialTable) - 1);
}

void UserPreferences::UserPrefOnAddRingTune() {
    auto item = std::make_unique<ringTuneItem>();
    item->setType(3);
    item->setTune(0);
    uprefRingTunes.push_back(std::move(item));
    view_.Reload(UserPreferencesView::kRingTuneTable);
    view_.SelectRow(UserPreferencesView::kRingTuneTable, NumberOfRows(UserPreferencesView::kRingTuneTable) - 1);
}

namespace {

template <typename Item>
bool MoveToRemoved(std::vector<std::unique_ptr<Item>>& list, std::vector<std::unique_ptr<Item>>& removed, int row) {
    if (row < 0 || row >= static_cast<int>(list.size()))
        return false;
    // A new item was never in the directory: it only leaves the list.
    if (!list[row]->guid.empty())
        removed.push_back(std::move(list[row]));
    // The move above leaves a null pointer in the slot, so the slot must go as well: the write
    // methods follow each pointer in the list.
    list.erase(list.begin() + row);
    return true;
}

}  // namespace

// Nothing is deleted from the directory here; that waits until the sheet is accepted. A row
// outside the list means no change and no reload.
void UserPreferences::UserPrefOnRemove(Table table) {
    const int row = view_.SelectedRow(table);
    bool removed = false;
    if (table == UserPreferencesView::kDNDExceptions)
        removed = MoveToRemoved(uprefDNDExceptions, uprefRmDNDExceptions, row);
    else if (table == UserPreferencesView::kSpeedDialTable)
        removed = MoveToRemoved(uprefSpeedDials, uprefRmSpeedDials, row);
    else
        removed = MoveToRemoved(uprefRingTunes, uprefRmRingTunes, row);
    if (removed)
        view_.Reload(table);
}

// ---- writing back -------------------------------------------------------------------

void UserPreferences::OnUserPreferencesDone(bool ok) {
    if (ok && open_) {
        view_.Collect(fields_);
        try {
            std::unique_ptr<LDAPSession> session = UserDirectory::Open(app_);
            // WriteUser shows its own notice when refused, so the children are skipped without a
            // second one.
            if (session && session->client != nullptr && WriteUser(*session)) {
                int failures = 0;
                // A kind whose last operation failed keeps the later kinds
                // from being written.
                if (WriteDND(*session, failures) == 0 && WriteSpeedDials(*session, failures) == 0)
                    WriteRingTunes(*session, failures);
                if (failures != 0)
                    Notice(TranslateString(UserDirectory::kRefused));
            }
        } catch (const LDAPSessionError& error) {
            os_print("OnUserPreferencesDone - %s; nothing written", error.Text());
        }
    }
    // Reached for a cancelled sheet and after a session error too. The lists are emptied before
    // the view closes, so a table that asks again finds no rows.
    Free();
    open_ = false;
    view_.Close();
}

bool UserPreferences::WriteUser(LDAPSession& session) {
    const Fields& f = fields_;
    Values values;
    // In other edit modes these numbers are left out of the modification altogether; sending them
    // empty would remove them from the record.
    if (app_.editMode == 0)
        values = {{"mobileTelephoneNumber", f.mobileTelephoneNumber},
                  {"homeTelephoneNumber", f.homeTelephoneNumber},
                  {"spare1TelephoneNumber", f.spare1TelephoneNumber},
                  {"spare2TelephoneNumber", f.spare2TelephoneNumber}};
    // All values go into one modification, which LDAP applies as a whole or not at all. A text the
    // user cleared removes its attribute.
    const Values always = {{"voicemailAssistantTelephoneNumber", f.voicemailAssistantTelephoneNumber},
                           {"followMeTo", f.followMeTo},
                           {"forwardOnBusyTo", f.forwardOnBusyTo},
                           {"forwardOnNoAnswerTo", f.forwardOnNoAnswerTo},
                           {"outOfOfficeMsg", f.outOfOfficeMsg},
                           {"forwardOnBusy", Flag(f.forwardOnBusy)},
                           {"forwardOnNoAnswer", Flag(f.forwardOnNoAnswer)},
                           {"doNotDisturb", Flag(f.doNotDisturb)},
                           {"outOfOffice", std::to_string(f.outOfOffice)},
                           {"followMe", std::to_string(f.followMe)},
                           {"callWaiting", std::to_string(f.callWaiting)}};
    values.insert(values.end(), always.begin(), always.end());
    if (UserDirectory::Replace(session, UserDirectory::Rdn("GUID", Text(app_.user_guid)), values) == 0)
        return true;
    Notice(TranslateString(UserDirectory::kRefused));
    return false;
}

// dn is updated in place, because after a rename the entry has to be addressed by its new name. A
// refused rename returns its code at once and the values are not sent.
int UserPreferences::WriteChild(LDAPSession& session, std::string& dn, const std::string& namingAttribute,
                                const std::string& oldName, const std::string& newName, const Values& values) {
    if (newName != oldName) {
        const std::string rdn = UserDirectory::Rdn(namingAttribute, newName);
        const int renamed = UserDirectory::Rename(session, dn, rdn);
        if (renamed != 0)
            return renamed;
        // With dn "telephoneNumber=100,GUID=7" and the new name 200 this gives
        // "telephoneNumber=200,GUID=7".
        dn = rdn + "," + UserDirectory::Parent(dn);
    }
    return UserDirectory::Replace(session, dn, values);
}

namespace {

// Counts a failure and gives the result on.
int Counted(int result, int& failures) {
    if (result != 0)
        ++failures;
    return result;
}

}  // namespace

// Returns the result of the last operation alone, 0 when there was none, while failures counts
// them all. If one add is refused and the next accepted, the result is 0 and failures is 1: the
// next kind is still written and the notice is still shown.
int UserPreferences::WriteDND(LDAPSession& session, int& failures) {
    const std::string user = UserDirectory::Rdn("GUID", Text(app_.user_guid));
    int last = 0;
    for (auto& item : uprefDNDExceptions) {
        if (item->guid.empty())
            last = Counted(UserDirectory::AddEntry(session, UserDirectory::Rdn("telephoneNumber", item->telephoneNumber) +
                                                                "," + user,
                                                   {{"objectclass", "DNDException"},
                                                    {"telephoneNumber", item->telephoneNumber}}),
                           failures);
        else if (item->modified)
            last = Counted(WriteChild(session, item->dn, "telephoneNumber", NamedAs(item.get()), item->telephoneNumber,
                                      {{"telephoneNumber", item->telephoneNumber}}),
                           failures);
    }
    for (auto& item : uprefRmDNDExceptions)
        last = Counted(UserDirectory::Remove(session, item->dn), failures);
    return last;
}

// Works as WriteDND does, with the description as the naming value. Two new dials with the same
// name would share one dn, and the directory refuses the second.
int UserPreferences::WriteSpeedDials(LDAPSession& session, int& failures) {
    const std::string user = UserDirectory::Rdn("GUID", Text(app_.user_guid));
    int last = 0;
    for (auto& item : uprefSpeedDials) {
        if (item->guid.empty())
            last = Counted(UserDirectory::AddEntry(session, UserDirectory::Rdn("description", item->name) + "," + user,
                                                   {{"telephoneNumber", item->telephoneNumber},
                                                    {"shortCode", item->shortCode},
                                                    {"objectclass", "SpeedDial"},
                                                    {"description", item->name}}),
                           failures);
        else if (item->modified)
            last = Counted(WriteChild(session, item->dn, "description", NamedAs(item.get()), item->name,
                                      {{"telephoneNumber", item->telephoneNumber},
                                       {"shortCode", item->shortCode},
                                       {"description", item->name}}),
                           failures);
    }
    for (auto& item : uprefRmSpeedDials)
        last = Counted(UserDirectory::Remove(session, item->dn), failures);
    return last;
}

int UserPreferences::WriteRingTunes(LDAPSession& session, int& failures) {
    const std::string user = UserDirectory::Rdn("GUID", Text(app_.user_guid));
    int last = 0;
    for (auto& item : uprefRingTunes) {
        // The type is both the entry's name and an attribute, so changing it renames the entry,
        // while a new tune or number only replaces values.
        const std::string type = std::to_string(item->type);
        if (item->guid.empty())
            last = Counted(UserDirectory::AddEntry(session, UserDirectory::Rdn("type", type) + "," + user,
                                                   {{"tune", std::to_string(item->tune)},
                                                    {"telephoneNumber", item->telephoneNumber},
                                                    {"objectclass", "RingTune"},
                                                    {"type", type}}),
                           failures);
        else if (item->modified)
            last = Counted(WriteChild(session, item->dn, "type", NamedAs(item.get()), type,
                                      {{"type", type},
                                       {"tune", std::to_string(item->tune)},
                                       {"telephoneNumber", item->telephoneNumber}}),
                           failures);
    }
    for (auto& item : uprefRmRingTunes)
        last = Counted(UserDirectory::Remove(session, item->dn), failures);
    // The caller ignores this result, as no kind follows; failures carries the outcome.
    return last;
}
