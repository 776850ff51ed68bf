/*
 * Runs the directory page between its view and the phone application: typing becomes a search or a
 * call, and the details forms read and write directory entries. Methods look the selected row up
 * afresh with phone_.Result and check for null, as the list may have changed. Opening a form
 * stores the entry's name in editUserDn_ or editContactDn_, and the matching Done method writes to
 * it; when it is empty, a user is not written and a contact is added as new. The choose panel
 * likewise keeps chosenName_ and chosenMail_ from DirOnChoose for DirOnChooseDone.
 */
#include "app/desktop/DirectoryPage.h"

#include "app/call/TranslateString.h"
#include "app/desktop/DirectoryPageView.h"
#include "app/desktop/UserDefaults.h"
#include "app/phone/DirEntry.h"
#include "common/UString.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

// Search scopes as LDAP numbers them: the named entry itself, or that entry with everything below
// it.
constexpr int kBase = 0;
constexpr int kSubtree = 2;

constexpr const char* kChangeFailed = "Failed to make changes - Insufficient Access";

// The order is that of the kinds array DirOnSearch passes to Search, so the two must change
// together.
const char* const kFilters[5] = {"FilterUsers", "FilterDepartments", "FilterContacts", "FilterCompanies",
                                 "FilterSpeedDials"};

// The user form's cells that the user may change and Save writes.
const int kUserWritten[] = {1, 3, 4, 5, 6, 7, 9};

// The cast is there for UString's conversion to a C string. A null result becomes "", since a
// std::string must not be built from a null pointer.
std::string Text(const UString& text) {
    const char* chars = const_cast<UString&>(text);
    return chars != nullptr ? chars : "";
}

// An empty text is no number, nor is one with any other sign: "+44" and "12 3" both give false, so
// DirOnDial takes them for a name or a pattern.
bool AllDigits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return !text.empty();
}

// LDAP attribute names do not depend on case, so "guid" from the directory has to match "GUID"
// here.
bool Is(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool CallsToVoicemail(const std::string& objectClass) { return objectClass == "User" || objectClass == "Department"; }

// The entry's name without its first part: "cn=Contacts,..." of
// "cn=Smith\, J,cn=Contacts,...". "" for a name of one part.
std::string ParentOf(const std::string& dn) {
    // A backslash also skips the character after it, so an escaped comma does not end the first
    // part. The hex form \2C passes too: the 2 is skipped and the C is no comma.
    for (size_t i = 0; i < dn.size(); ++i) {
        if (dn[i] == '\\')
            ++i;
        else if (dn[i] == ',')
            return dn.substr(i + 1);
    }
    return "";
}

}  // namespace

// Each tag equals its index here, and DirOnUserDetailsDone relies on it: it uses one number both
// to index this table and to ask the view for the cell.
const DirectoryPage::Cell DirectoryPage::kUserCells[10] = {
    {0, "cn"},
    {1, "description"},
    {2, "telephoneNumber"},
    {3, "mobileTelephoneNumber"},
    {4, "homeTelephoneNumber"},
    {5, "spare1TelephoneNumber"},
    {6, "spare2TelephoneNumber"},
    {7, "mail"},
    {8, "company"},
    {9, "URL"},
};

// The tags jump from 11 to 20, so a tag is not an index into this table; go through the cells and
// compare tags. OpenContact also uses tags 0, 2 and 30 directly.
const DirectoryPage::Cell DirectoryPage::kContactCells[23] = {
    {0, "cn"},
    {1, "description"},
    {2, "telephoneNumber"},
    {3, "mobileTelephoneNumber"},
    {4, "homeTelephoneNumber"},
    {5, "facsimileTelephoneNumber"},
    {6, "spare1TelephoneNumber"},
    {7, "spare2TelephoneNumber"},
    {8, "ambiguousTelephoneNumber"},
    {9, "theirAccount"},
    {10, "ourAccount"},
    {11, "URL"},
    {20, "title"},
    {21, "givenname"},
    {22, "sn"},
    {23, "o"},
    {24, "ou"},
    {25, "street"},
    {26, "l"},
    {27, "st"},
    {28, "postalCode"},
    {29, "c"},
    {30, "directRouteTo"},
};

DirectoryPage::DirectoryPage(DirectoryPageView& view, DirectoryPagePhone& phone, UserDefaults& prefs)
    : view_(view), phone_(phone), prefs_(prefs) {}

// ---- helpers ------------------------------------------------------------------------

std::string DirectoryPage::DNValue(const std::string& name) { return Text(LDAPRow::EscapeDNValue(name.c_str())); }

// For values inside a search filter. LDAP escapes filters and entry names by different rules, so
// this and DNValue cannot stand in for each other.
std::string DirectoryPage::FilterValue(const std::string& value) {
    UString escaped;
    escaped.SlashHex(value.c_str());
    return Text(escaped);
}

std::string DirectoryPage::MessagePageURL(bool sms, const std::string& server, const std::string& user,
                                          const std::string& target, const std::string& userGuid,
                                          const std::string& name) {
    UString url("http://");
    url += server.c_str();
    url += sms ? "/sms/sms.php?u=" : "/email/email.php?u=";
    url.AppendSafe(user.c_str());
    url += "&t=";
    url.AppendSafe(target.c_str());
    url += "&ug=";
    url.AppendSafe(userGuid.c_str());
    url += "&name=";
    url.AppendSafe(name.c_str());
    url += "&a=send";
    return Text(url);
}

// Callers pass an entry's number without looking at it; one that is empty ends here and starts no
// call.
void DirectoryPage::Dial(const std::string& number, const std::string& remoteExtension) {
    if (!number.empty())
        phone_.Dial(number, remoteExtension);
}

// ---- typing and dialling ------------------------------------------------------------

void DirectoryPage::DirOnSearch(Field field, const std::string& text, bool editing) {
    // The stored value is inverted: an element is true when its preference holds 0. They are read
    // on each call, so a changed filter counts from the next search on.
    bool kinds[5];
    for (int i = 0; i < 5; ++i)
        kinds[i] = prefs_.Integer(kFilters[i]) == 0;
    switch (field) {
    case kCallField:
    case kWebField:
        os_print("%s: textDidChange: %s", field == kCallField ? "CallTypeAhead" : "WebTypeAhead", text.c_str());
        // Finishing with an empty field acts on the current call and leaves the shown page alone.
        if (!editing && text.empty()) {
            ReturnOnCall();
            return;
        }
        phone_.ShowDirectoryPage();
        // The text is copied to the directory page's own field, because DirOnDial reads it from
        // there. Unlike kDirField, finishing with a text here searches again and does not dial.
        view_.SetTypeAheadText(text);
        phone_.Search(text, false, kinds);
        view_.ShowHelpText(text.empty());
        return;
    case kForwardField:
        os_print("vmForwardTypeAhead: textDidChange: %s", text.c_str());
        // The forward field passes true as the second argument, changes no page, and treats
        // finishing like any other change.
        phone_.Search(text, true, kinds);
        return;
    case kDirField:
        os_print("DirTypeAhead: textDidChange: %s", text.c_str());
        // While typing, even an empty text is searched. Finishing dials a non-empty text, and an
        // empty one goes on to ReturnOnCall below.
        if (editing)
            phone_.Search(text, false, kinds);
        else if (!text.empty())
            DirOnDial();
        view_.ShowHelpText(text.empty());
        if (!editing && text.empty())
            ReturnOnCall();
        return;
    }
}

// State 9 runs onAnswer. States 5, 6 and 7 run onTransfer, but only with two calls or more: state
// 5 with a single call does nothing. Either callback may be unset.
void DirectoryPage::ReturnOnCall() {
    const int state = phone_.CurrentCallState();
    if (state == 9) {
        if (onAnswer)
            onAnswer();
    } else if ((state == 5 || state == 6 || state == 7) && phone_.NumberOfCalls() >= 2) {
        if (onTransfer)
            onTransfer();
    }
}

void DirectoryPage::DirOnDial() {
    const std::string text = view_.TypeAheadText();
    if (text.empty())
        return;
    // Digits are dialled as typed, even when a row is selected. With "smi" typed and a selected
    // entry whose number is 310, the call goes to 310; if that entry has no number nothing is
    // dialled, and the typed text is used only when no row is selected.
    if (AllDigits(text)) {
        Dial(text);
        return;
    }
    // A name or a pattern dials the entry it selected.
    if (const DirEntry* entry = phone_.Result(view_.SelectedRow()))
        Dial(Text(entry->telephoneNumber));
    else
        Dial(text);
}

void DirectoryPage::DirOnDoubleClick() {
    const int row = view_.SelectedRow();
    os_print("DirMultiClicked on entry %d", row);
    const DirEntry* entry = phone_.Result(row);
    if (entry == nullptr)
        return;
    // DirOnDial reads the field again, so the number must be in it first. A number such as "+4420"
    // is not all digits and is then taken from the selected row, which gives the same number.
    view_.SetTypeAheadText(Text(entry->telephoneNumber));
    DirOnDial();
}

void DirectoryPage::DirOnClick() { DirSetButtons(); }

void DirectoryPage::DirOnChooseVoicemail() {
    const DirEntry* entry = phone_.Result(view_.SelectedRow());
    if (entry != nullptr)
        Dial(Text(entry->telephoneNumber), "!LeaveVoicemail");
}

// ---- what the controller asks -------------------------------------------------------

void DirectoryPage::DirRedisplay() {
    // The table is reloaded first, so that the selection read next belongs to the new list. With
    // no entry selected the ring-back number is cleared and the item disabled, whereas
    // DirSetButtons leaves both as they were.
    view_.ReloadTable();
    const DirEntry* entry = phone_.Result(view_.SelectedRow());
    const bool busy = entry != nullptr && entry->state != DirEntry::kIdle;
    phone_.SetRingbackNumber(busy ? Text(entry->telephoneNumber) : "");
    view_.SetItemEnabled("RingBack", busy);
}

void DirectoryPage::DirSetButtons() {
    // The forward sheet's own click handling belongs to the voicemail page.
    const DirEntry* entry = phone_.Result(view_.SelectedRow());
    if (entry == nullptr)
        return;
    // Presence is selected by GUID and for users and departments only; another class leaves the
    // earlier choice standing.
    if (CallsToVoicemail(Text(entry->objectClass)))
        phone_.SelectForPresence(Text(entry->guid));
    const bool busy = entry->state != DirEntry::kIdle;
    phone_.SetRingbackNumber(busy ? Text(entry->telephoneNumber) : "");
    view_.SetItemEnabled("RingBack", busy);
}

void DirectoryPage::DirListDone() {
    // Selected before DirSetButtons, which works on the selected row. For an empty list that call
    // finds no entry and changes nothing, but onInfoChanged still runs.
    view_.SelectRow(0);
    os_print("DirListDone rows=%d selected=%d", Rows(), view_.SelectedRow());
    DirSetButtons();
    if (onInfoChanged)
        onInfoChanged();
}

void DirectoryPage::DirSetTypeAhead(const std::string& text) {
    view_.SetTypeAheadText(text);
    view_.ShowHelpText(text.empty());
}

// The count of entries when the forward table is shown, otherwise how many rows fit the table's
// height. A height of 410 with rows of 20.5 gives 410 / 20 = 20. A row height below 1 rounds down
// to 0 and returns early, before the division.
int DirectoryPage::DirNumberOfRows() {
    if (view_.ForwardTableShown())
        return view_.ForwardRows();
    const double rowHeight = std::floor(view_.RowHeight());
    if (rowHeight <= 0)
        return 0;
    return static_cast<int>(view_.TableHeight() / rowHeight);
}

// Counts by asking for row after row until the first null, so the results must have no gaps.
int DirectoryPage::Rows() {
    int rows = 0;
    while (phone_.Result(rows) != nullptr)
        ++rows;
    return rows;
}

std::string DirectoryPage::TableValue(const std::string& column, int row) {
    const DirEntry* entry = phone_.Result(row);
    if (entry == nullptr)
        return "";
    // This column is worked out from the entry's state and not from a text; a state other than
    // busy or do-not-disturb gives "", as a missing row or an unknown column does.
    if (column == "busy") {
        if (entry->state == DirEntry::kBusy)
            return "line busy";
        return entry->state == DirEntry::kDoNotDisturb ? "line dnd" : "";
    }
    if (column == "name")
        return Text(entry->displayName);
    if (column == "description")
        return Text(entry->description);
    if (column == "telephoneNumber")
        return Text(entry->telephoneNumber);
    if (column == "homeTelephoneNumber")
        return Text(entry->homeTelephoneNumber);
    if (column == "mobileTelephoneNumber")
        return Text(entry->mobileTelephoneNumber);
    if (column == "spare1TelephoneNumber")
        return Text(entry->spare1TelephoneNumber);
    if (column == "spare2TelephoneNumber")
        return Text(entry->spare2TelephoneNumber);
    if (column == "o")
        return Text(entry->organisation);
    return "";
}

// ---- the details forms --------------------------------------------------------------

void DirectoryPage::DirOnDetails() {
    // The notes panel opened from this form comes back to it.
    contactnotesback_ = true;
    // With no row selected the request turns into adding a contact, which DirOnAddContact allows
    // in contact mode 0 only.
    const DirEntry* entry = phone_.Result(view_.SelectedRow());
    if (entry == nullptr) {
        DirOnAddContact();
        return;
    }
    DirDetailsForm(Text(entry->cn), Text(entry->guid), Text(entry->objectClass), "", "");
}

void DirectoryPage::DirDetailsForm(const std::string& name, const std::string& guid, const std::string& objectClass,
                                   const std::string& number, const std::string& route) {
    std::string n = name;
    std::string g = guid;
    std::string c = objectClass;
    // Without a class the entry is searched by number over the whole tree. A failed read ends
    // here, no match opens a new contact with the number, and a match replaces name, GUID and
    // class. If an attribute comes more than once, its last value stays.
    if (c.empty()) {
        DirAttributes entry;
        bool found = false;
        if (!phone_.ReadEntry("", kSubtree, "(GlobalAmbiguousNumber=" + FilterValue(number) + ")",
                              {"objectclass", "cn", "GUID"}, entry, found))
            return;
        if (!found) {
            DirAddContact(number);
            return;
        }
        for (const auto& [attribute, value] : entry) {
            if (attribute == "objectclass")
                c = value;
            else if (attribute == "cn")
                n = value;
            else if (attribute == "GUID")
                g = value;
        }
    }
    if (c == "User") {
        OpenUser(n);
    } else if (c == "Contact") {
        OpenContact(n, g, number, route);
    } else {
        // The notice names the plural of the class.
        std::string text = TranslateString("Cannot edit %ss");
        // The class is put in by hand, so a translation without "%s" is shown as it is.
        // "Department" gives "Cannot edit Departments".
        const size_t at = text.find("%s");
        if (at != std::string::npos)
            text.replace(at, 2, c);
        phone_.Notice(text);
    }
}

void DirectoryPage::OpenUser(const std::string& name) {
    if (name.empty())
        return;
    // CompanySuffix is joined on directly, so a suffix that is not empty has to bring its own
    // leading comma.
    const std::string base = "cn=" + DNValue(name) + ",cn=Users" + phone_.CompanySuffix();
    std::vector<std::string> attributes = {"GUID"};
    for (const Cell& cell : kUserCells)
        attributes.push_back(cell.attribute);
    attributes.insert(attributes.end(), {"followmember", "viewMode"});
    DirAttributes entry;
    bool found = false;
    if (!phone_.ReadEntry(base, kBase, "(ObjectClass=*)", attributes, entry, found))
        return;
    if (!found) {
        phone_.Notice(TranslateString("Failed - Insufficient Access"));
        return;
    }
    // Cleared before the answer is read: if it holds no GUID, Save then writes nothing instead of
    // changing the user opened before.
    editUserDn_.clear();
    editUserName_.clear();
    std::map<int, std::string> cells;
    for (const auto& [attribute, value] : entry) {
        if (Is(attribute, "GUID")) {
            editUserDn_ = "GUID=" + DNValue(value);
            editUserName_ = name;
        }
        for (const Cell& cell : kUserCells)
            if (Is(attribute, cell.attribute))
                cells[cell.tag] = value;
    }
    view_.ShowUserForm(cells, phone_.EditMode() == 0);
}

void DirectoryPage::OpenContact(const std::string& name, const std::string& guid, const std::string& number,
                                const std::string& route) {
    if (name.empty())
        return;
    // A GUID is enough to name the entry; without one it is looked for by name directly under the
    // company's contacts.
    const std::string base = !guid.empty() ? "GUID=" + DNValue(guid)
                                           : "cn=" + DNValue(name) + ",cn=Contacts" + phone_.CompanySuffix();
    DirAttributes entry;
    bool found = false;
    if (!phone_.ReadEntry(base, kBase, "(ObjectClass=*)", {}, entry, found))
        return;
    std::map<int, std::string> cells;
    std::map<int, int> popups;
    // If no entry is found these stay empty, and that is what makes Save add a contact instead of
    // modifying one.
    editContactDn_.clear();
    editContactName_.clear();
    if (found) {
        std::string dn;
        for (const auto& [attribute, value] : entry) {
            if (Is(attribute, "dn")) {
                dn = value;
            } else if (Is(attribute, "GUID")) {
                editContactDn_ = "GUID=" + DNValue(value);
                editContactName_ = name;
            } else if (Is(attribute, "autoURL")) {
                popups[DirectoryPageView::kWebAction] = std::atoi(value.c_str());
            } else if (Is(attribute, "dirAutoURL")) {
                popups[DirectoryPageView::kWebDirection] = std::atoi(value.c_str());
            }
            for (const Cell& cell : kContactCells)
                if (Is(attribute, cell.attribute))
                    cells[cell.tag] = value;
        }
        // The entry as the directory names it; its GUID is the PBX's other
        // name of it.
        if (!dn.empty()) {
            // Set after the loop, so the dn wins over the GUID in whichever order they arrive.
            // Save needs it after a rename, as a bare "GUID=..." name has no parent to build the
            // new name from.
            editContactDn_ = dn;
            editContactName_ = name;
        }
    } else {
        cells[0] = name;
        cells[2] = number;
    }
    // The given route replaces the stored directRouteTo in the form only; the directory gets it
    // when the form is saved.
    if (!route.empty())
        cells[30] = route;
    ShowContact(cells, popups);
}

void DirectoryPage::ShowContact(const std::map<int, std::string>& cells, const std::map<int, int>& popups) {
    std::map<DirectoryPageView::Popup, int> shown;
    for (const auto& [popup, tag] : popups)
        shown[static_cast<DirectoryPageView::Popup>(popup)] = tag;
    // Mode 0 sets both flags, mode 1 only the first, and 2 or above neither.
    // DirOnContactDetailsDone goes by the same steps: it saves in modes 0 and 1 and deletes in
    // mode 0.
    const int mode = phone_.ContactMode();
    contactFormShown_ = true;
    view_.ShowContactForm(cells, shown, mode < 2, mode == 0);
}

void DirectoryPage::DirOnAddContact() {
    if (phone_.ContactMode() != 0)
        return;
    // A call state below 0 opens the form with no number; otherwise the current call's number is
    // filled in.
    DirAddContact(phone_.CurrentCallState() >= 0 ? phone_.CurrentCallNumber() : "");
}

void DirectoryPage::DirAddContact(const std::string& number) {
    // Without this, Save would write the new contact over the one opened last.
    editContactDn_.clear();
    editContactName_.clear();
    ShowContact({{2, number}}, {});
}

void DirectoryPage::DirOnUserDetailsDone(int tag) {
    // The form is hidden before its cells are read, so the view must keep their text while hidden.
    // The contact form and the choose panel need the same.
    view_.HideUserForm();
    if (tag == kUserCancel)
        return;
    DirAttributes replace;
    // Tags 0, 2 and 8 (cn, telephoneNumber and company) are shown but not written back. An emptied
    // cell is passed on as an empty value.
    for (int cell : kUserWritten)
        replace.emplace_back(kUserCells[cell].attribute, view_.UserCell(cell));
    if (editUserDn_.empty())
        return;
    const int result = phone_.ModifyEntry(editUserDn_, replace);
    // Tested ahead of the other results, so a missing session neither shows the notice nor fills
    // the list again.
    if (result == DirectoryPagePhone::kNoSession)
        return;
    if (result != 0)
        phone_.Notice(TranslateString(kChangeFailed));
    else
        phone_.FillList();
}

void DirectoryPage::DirOnContactDetailsDone(int tag) {
    view_.HideContactForm();
    // The mode is read anew, so the one in force now decides, not the one the form was opened
    // with. Save in mode 2 matches no branch and does nothing.
    const int mode = phone_.ContactMode();
    if (tag == kContactSave && (mode == 0 || mode == 1)) {
        const std::string name = view_.ContactCell(0);
        DirAttributes attributes;
        // The cn is left out because LDAP does not let a modify take away the value that names the
        // entry. A new entry gets it added below, and a changed name goes through RenameEntry.
        for (const Cell& cell : kContactCells)
            if (cell.tag != 0)
                attributes.emplace_back(cell.attribute, view_.ContactCell(cell.tag));
        attributes.emplace_back("autoURL", std::to_string(view_.PopupTag(DirectoryPageView::kWebAction)));
        attributes.emplace_back("dirAutoURL", std::to_string(view_.PopupTag(DirectoryPageView::kWebDirection)));
        int result = 0;
        if (editContactDn_.empty()) {
            // With no name nothing is sent and result stays 0, so the list is filled again without
            // a notice.
            if (!name.empty()) {
                // The name is the entry's own value too: the directory
                // wants the value of the entry's name among its attributes.
                attributes.emplace_back("cn", name);
                attributes.emplace_back("objectclass", "Contact");
                result = phone_.AddEntry("cn=" + DNValue(name) + ",cn=Contacts" + phone_.CompanySuffix(), attributes);
            }
        } else {
            result = phone_.ModifyEntry(editContactDn_, attributes);
            // The rename follows a successful modify, which still needs the old name. If the
            // rename then fails, the other values have already changed.
            if (result == 0 && name != editContactName_) {
                const std::string rdn = "cn=" + DNValue(name);
                result = phone_.RenameEntry(editContactDn_, rdn);
                // The old name is no value of the entry any more.
                const std::string parent = ParentOf(editContactDn_);
                // Renaming "cn=Smith,cn=Contacts,o=X" to Jones makes this modify go to
                // "cn=Jones,cn=Contacts,o=X". The prefix test keeps out an entry known by its GUID
                // only.
                if (result == 0 && !parent.empty() && editContactDn_.rfind("cn=", 0) == 0)
                    result = phone_.ModifyEntry(rdn + "," + parent, {{"cn", name}});
            }
        }
        if (result == DirectoryPagePhone::kNoSession)
            return;
        if (result != 0)
            phone_.Notice(TranslateString(kChangeFailed));
        else
            phone_.FillList();
    } else if (tag == kContactDelete && mode == 0) {
        // A contact that was never saved has no name in the directory, so there is nothing to
        // delete.
        if (editContactDn_.empty())
            return;
        const int result = phone_.DeleteEntry(editContactDn_);
        if (result == DirectoryPagePhone::kNoSession)
            return;
        if (result != 0)
            phone_.Notice(TranslateString("Failed to delete - Insufficient Access"));
        else
            phone_.FillList();
    } else if (tag == kContactNotes) {
        // Notes open in any contact mode; the panel is told separately whether they can be edited.
        DirGetContactNotes();
        view_.ShowNotesPanel(NotesEditable());
    }
}

// ---- the choose panel ---------------------------------------------------------------

void DirectoryPage::DirOnChoose() {
    const DirEntry* entry = phone_.Result(view_.SelectedRow());
    if (entry == nullptr)
        return;
    // The telephone number fills two cells, 0 and kChooseTyped, so each of them can be dialled
    // under its own tag.
    const std::map<int, std::string> numbers = {
        {kChooseTyped, Text(entry->telephoneNumber)},   {0, Text(entry->telephoneNumber)},
        {1, Text(entry->mobileTelephoneNumber)},        {2, Text(entry->homeTelephoneNumber)},
        {3, Text(entry->spare1TelephoneNumber)},        {4, Text(entry->spare2TelephoneNumber)},
    };
    // Kept from now, since the selection may move while the panel is open and DirOnChooseDone does
    // not look at the entry again.
    chosenName_ = Text(entry->cn);
    chosenMail_ = Text(entry->mail);
    view_.ShowChoosePanel(numbers, CallsToVoicemail(Text(entry->objectClass)), !chosenMail_.empty(),
                          phone_.SmsEnabled() != 0);
}

void DirectoryPage::DirOnChooseDone(int tag) {
    // The numbers come back from the panel's cells. Tags 6 to 10 send an SMS to cell tag - 6, so 8
    // goes to cell 2, the home number. The kChooseTyped tags are tested last and must therefore
    // lie outside 0 to 11.
    view_.HideChoosePanel();
    if (tag >= 0 && tag <= 4)
        Dial(view_.ChooseNumber(tag));
    else if (tag == 5)
        Dial(view_.ChooseNumber(0), "!LeaveVoicemail");
    else if (tag >= 6 && tag <= 10)
        SendMessagePage(true, view_.ChooseNumber(tag - 6));
    else if (tag == 11)
        SendMessagePage(false, chosenMail_);
    else if (tag == kChooseTyped)
        Dial(view_.ChooseNumber(kChooseTyped));
    else if (tag == kChooseTypedSms)
        SendMessagePage(true, view_.ChooseNumber(kChooseTyped));
}

void DirectoryPage::SendMessagePage(bool sms, const std::string& target) {
    // An entry without that number or mail address opens no message page.
    if (target.empty())
        return;
    // A longer text is cut to fit the buffer. This touches the shown line only, as the address
    // below is built from the full target and name.
    char info[512];
    std::snprintf(info, sizeof info, sms ? "\nSend SMS To: %s (%s)" : "\nSend Email To: %s (%s)", target.c_str(),
                  chosenName_.c_str());
    view_.ShowMessagePage(info, MessagePageURL(sms, phone_.HomeServer(), phone_.UserName(), target,
                                               phone_.UserGuid(), chosenName_));
}
