/*
 * Turns the phone's speed dial entries into cells to draw, and turns clicks, menu choices and
 * dropped directory results into requests to the phone. The entry's index ties these together:
 * DrawGrid numbers the cells with it, and the click and menu methods use it to look the entry up
 * again, so they act on what the phone holds at that moment. InfoString writes the status text
 * both for the cells and for InfoFor. Parking with a label takes two steps: FavOnClick stores the
 * slot in parkLabelSlot_, and OnParkLabelDone parks there, so the click must come first.
 */
#include "app/desktop/FavouritesMatrix.h"

#include "app/call/PickupEntry.h"
#include "app/call/SpeedDialEntry.h"
#include "app/call/TranslateString.h"
#include "app/desktop/DirectoryPage.h"
#include "app/desktop/FavouritesPhone.h"
#include "app/desktop/UserDefaults.h"
#include "app/phone/InfoResult.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPRow.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The conversion to const char* is called on a non-const UString, hence the cast. A null pointer
// becomes "", because building a std::string from null is undefined.
std::string Text(const UString& text) {
    const char* chars = const_cast<UString&>(text);
    return chars != nullptr ? chars : "";
}

std::string Value(const LDAPRow& row, const char* name) { return Text(row[name].value); }

// Searching backwards from position 0 can match only at the start, so the rest of a long text is
// not scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsGroupHeader(const std::string& prefix) { return StartsWith(prefix, "GRPHDR:") || StartsWith(prefix, "GH:"); }

std::string Tr(const char* text) { return TranslateString(text); }

// "on" and "off" values of a setting other than none: non-empty and not "0".
bool Set(const std::string& value) { return !value.empty() && value != "0"; }

std::string Line(const std::string& first, const std::string& second) { return first + " " + second; }

// Both ends are found as positions of kept characters, hence the + 1: in "  a b\n" they are 2 and
// 4, which gives the three characters "a b". Text of blanks alone has no first position and gives
// "".
std::string Trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

constexpr const char* kChangeFailed = "Failed to make changes - Insufficient Access";

}  // namespace

FavouritesMatrix::FavouritesMatrix(FavouritesPhone& phone, UserDefaults& prefs) : phone_(phone), prefs_(prefs) {}

// Slot numbers below the offset pass unchanged and the others are moved up by the base. With an
// offset of 10 and a base of 700, slot 9 stays 9 and slot 10 becomes 710.
int FavouritesMatrix::PbxSlot(int n) { return n < phone_.ParkSlotOffset() ? n : n + phone_.ParkSlotBase(); }

// ---- drawing ------------------------------------------------------------------------

std::vector<FavCell> FavouritesMatrix::DrawGrid(int rows, int columns, bool hidden, int& counter) {
    std::vector<FavCell> cells;
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            // The counter belongs to the caller and moves on for empty places too, so a cell's
            // index is its position across all grids drawn with the same counter. After a full
            // grid of 2 rows by 3 columns that began at 0, the next grid begins at 6.
            const SpeedDialEntry* entry = phone_.SpeedDial(counter++);
            if (entry == nullptr) {
                FavCell none;
                none.transparent = true;
                none.title = "none";
                none.toolTip = Tr("Click to call");
                cells.push_back(none);
                continue;
            }
            // A hidden grid is not drawn.
            if (hidden)
                return cells;
            cells.push_back(DrawCell(entry));
        }
    }
    return cells;
}

// Numbers beginning with "$" are contact centre buttons and leave here before any directory
// lookup. The others get an image first, then a title and tool tip that depend on whether FindInfo
// knows the number.
FavCell FavouritesMatrix::DrawCell(const SpeedDialEntry* entry) {
    const std::string number = Text(entry->number);
    const std::string label = Text(entry->label);
    const std::string prefix = Text(entry->prefix);
    if (StartsWith(number, "$"))
        return ContactCentreCell(number, label);
    // Starts as null so that InfoString leaves out its call line unless FindInfo supplies a call.
    const LDAPRow* call = nullptr;
    const InfoResult* info = phone_.FindInfo(number, &call);
    const bool slot = StartsWith(number, "slot");

    FavCell cell;
    // The first test that holds picks the image, so the order is the priority: ringing hides a lit
    // lamp, and a lamp hides out of hours and do not disturb. A slot is settled by its lamp alone
    // and does not reach the tests on the person. The ringing image depends on the flash phase at
    // the time of drawing, so it flashes only if the cell is drawn repeatedly.
    if (entry->ringing != nullptr)
        cell.image = phone_.FlashPhase() ? "line busy" : "line ringing";
    else if (phone_.LampState(*entry) != 0 || entry->lampState >= 1)
        cell.image = slot ? "parked" : "line busy";
    else if (slot)
        cell.image = "un-parked";
    else if (info != nullptr && std::atoi(Value(info->row, "outOfHoursMode").c_str()) == 2)
        cell.image = "line hours";
    else if (info != nullptr && (!info->registered || Value(info->row, "doNotDisturb") == "1"))
        cell.image = "line dnd";
    else if (StartsWith(number, "http:"))
        cell.image = "play message";
    else if (IsGroupHeader(prefix))
        cell.image = "forward";
    else if (StartsWith(prefix, "BACK:"))
        cell.image = "back";
    else
        cell.image = "line ready";

    if (info == nullptr) {
        cell.title = label;
        cell.toolTip = Tr("Click to call");
        return cell;
    }
    cell.toolTip = InfoString(info, call);
    // With the detail setting on, the title already carries the whole status text, so the short
    // marks added below for messages, missed calls and diversions are left out.
    if (prefs_.Integer("SpeedDialDetail") != 0) {
        cell.title = label + "\n" + cell.toolTip;
        return cell;
    }
    cell.title = label;
    // One non-zero count is enough to show both, so the position tells them apart: no new messages
    // and two missed calls give " (0,2)".
    if (info->newMessages != 0 || info->missedCalls != 0) {
        char counts[64];
        std::snprintf(counts, sizeof counts, " (%u,%u)", info->newMessages, info->missedCalls);
        cell.title += counts;
    }
    if (Set(Value(info->row, "followMe")) || Set(Value(info->row, "outOfOffice")))
        cell.title += " *";
    return cell;
}

FavCell FavouritesMatrix::ContactCentreCell(const std::string& number, const std::string& label) {
    FavCell cell;
    cell.blueTitle = true;
    cell.keepToolTip = true;
    // The label stays as the title wherever there is no statistics row to read from.
    cell.title = label;
    const LDAPRow* stats = phone_.StatsRow();
    struct Statistic {
        const char* number;
        const char* title;
        const char* field;
    };
    const Statistic statistics[] = {{"$callrate", "Call Rate", "callrate"},
                                    {"$answered", "Answered", "answered"},
                                    {"$loggedinduration", "Logged In", "loggedinduration"}};
    // A matching statistic returns at once, without setting an image. An answered count of 12
    // gives the title "Answered 12".
    for (const Statistic& s : statistics) {
        if (number != s.number)
            continue;
        if (stats != nullptr)
            cell.title = Line(s.title, Value(*stats, s.field));
        return cell;
    }
    if (number == "$busynotavailable") {
        const bool available = phone_.UserDoNotDisturb() == 0;
        cell.title = Tr(available ? "Available" : "Available*");
        cell.image = available ? "line ready" : "line dnd";
    } else if (number == "$agentlogin") {
        if (stats != nullptr) {
            // The title names what can be done next, while the image shows the present state. An
            // empty or non-numeric field reads as 0 and so counts as logged out.
            const bool out = std::atoi(Value(*stats, "agentloggedin").c_str()) == 0;
            cell.title = Tr(out ? "Agent Login" : "Agent Logout");
            cell.image = out ? "line dnd" : "line ready";
        }
    } else if (number == "$logout") {
        cell.title = Tr("Logout");
        cell.image = "logout";
    } else {
        cell.title = "???";
    }
    return cell;
}

// Builds one line for each condition that applies, in a fixed order, with the call first and the
// counts last. A person with nothing to report gives "", as does a null info.
std::string FavouritesMatrix::InfoString(const InfoResult* info, const LDAPRow* call) {
    if (info == nullptr)
        return "";
    const LDAPRow& row = info->row;
    const std::string key = Text(info->key);
    const std::string cn = Value(row, "cn");
    std::string text;
    auto add = [&text](const std::string& line) { text += line + "\n"; };
    if (call != nullptr) {
        // The person is taken as the caller when either the number or the name matches the call's
        // source. The line must name the other party, so a caller is shown the connected side and
        // anyone else the source side.
        const bool calling = key == Value(*call, "sourceNumber") || cn == Value(*call, "sourceName");
        const char* name = calling ? "connectedToName" : "sourceName";
        const char* number = calling ? "connectedToNumber" : "sourceNumber";
        add(Tr("On Call To") + " " + Value(*call, name) + " (" + Value(*call, number) + ")");
    }
    if (!info->registered)
        add(Tr("Not Logged In"));
    if (Value(row, "doNotDisturb") == "1")
        add(Tr("Do Not Disturb"));
    const char* const away[] = {"In Meeting ", "At Lunch ", "On Holiday ", "Off Site "};
    const std::string outOfOffice = Value(row, "outOfOffice");
    const int reason = std::atoi(outOfOffice.c_str());
    // The range check guards the index into away: reason 2 reads away[1], "At Lunch ", while 0, 5
    // or text that is not a number adds no line.
    if (!outOfOffice.empty() && reason >= 1 && reason <= 4)
        add(Tr(away[reason - 1]) + " - " + Value(row, "outOfOfficeMsg"));
    const char* const forwarding[] = {"Personal Forwarding", "Dual Personal Forwarding", "All Forwarding",
                                      "Dual All Forwarding"};
    const std::string followMe = Value(row, "followMe");
    // Exactly one digit from 1 to 4 is accepted, which keeps the index inside the table. "3" reads
    // forwarding[2], "All Forwarding"; "0", "12" and an empty value add nothing.
    if (followMe.size() == 1 && followMe[0] >= '1' && followMe[0] <= '4')
        add(Tr(forwarding[followMe[0] - '1']) + " (" + Value(row, "followMeTo") + ")");
    if (info->newMessages != 0)
        add(Tr("New Messages") + " " + std::to_string(info->newMessages));
    if (info->missedCalls != 0)
        add(Tr("Missed Calls") + " " + std::to_string(info->missedCalls));
    // Every line was added with a newline, so the last one has to be cut off before the text is
    // used as a tool tip or title.
    return Trimmed(text);
}

std::string FavouritesMatrix::InfoFor(const std::string& number) {
    const LDAPRow* call = nullptr;
    // An empty number is not looked up; the null info then makes InfoString return "".
    const InfoResult* info = number.empty() ? nullptr : phone_.FindInfo(number, &call);
    return InfoString(info, call);
}

// ---- clicks -------------------------------------------------------------------------

void FavouritesMatrix::FavOnClick(int index) {
    os_print("OnDoFavourites from %d", index);
    const SpeedDialEntry* entry = phone_.SpeedDial(index);
    if (entry == nullptr) {
        phone_.SelectGroup(0);
        return;
    }
    const std::string number = Text(entry->number);
    const std::string prefix = Text(entry->prefix);
    if (IsGroupHeader(prefix)) {
        // The group number starts just after the colon, whichever of the two header spellings is
        // used: "GRPHDR:12" and "GH:12" both select group 12.
        phone_.SelectGroup(std::atoi(prefix.c_str() + prefix.find(':') + 1));
        return;
    }
    // Tested before the number, so a click on a ringing entry answers its call instead of dialling
    // it. With noPickup set the click is used up and nothing happens.
    if (entry->ringing != nullptr) {
        if (!entry->noPickup)
            phone_.PickupCall(Text(entry->ringing->name), Text(entry->ringing->number));
        return;
    }
    if (StartsWith(number, "slot")) {
        // The digits follow the four letters of "slot", so "slot12" gives 12 and a bare "slot"
        // gives 0.
        const int n = std::atoi(number.c_str() + 4);
        if (n < 0)
            return;
        os_print("FavOnClick Park Slot %s %s %d", Text(entry->name).c_str(), number.c_str(), entry->lampState);
        const int slot = PbxSlot(n);
        // A lit lamp means that a call is parked in the slot, so the click fetches it; otherwise
        // the click parks the current call there.
        if (entry->lampState != 0) {
            phone_.PickupSlot(slot);
        } else if (prefs_.Integer("SpeedDialParkLabel") != 0) {
            // The slot is kept here because the label arrives later, through OnParkLabelDone,
            // which is given only the text.
            parkLabelSlot_ = slot;
            std::string name;
            std::string party;
            phone_.CurrentParty(name, party);
            if (openParkLabel)
                openParkLabel(name, party);
        } else {
            phone_.Park(slot, "");
        }
        return;
    }
    if (number == "mct") {
        phone_.TraceCurrentCall();
    } else if (StartsWith(number, "http:")) {
        // A link button does nothing.
    } else if (number.empty()) {
        phone_.SelectGroup(0);
    } else if (!StartsWith(number, "$")) {
        phone_.Dial(number);
    } else if (number == "$busynotavailable") {
        std::string why;
        // Writes the opposite of the present state: any non-zero value becomes "0", and 0 becomes
        // "1". A failure is shown only when the phone gave a reason.
        if (!phone_.WriteOwnDoNotDisturb(phone_.UserDoNotDisturb() != 0 ? "0" : "1", why) && !why.empty())
            phone_.Notice(why);
    } else if (number == "$logout") {
        phone_.Logout();
    } else if (number != "$agentlogin") {
        os_print("OnFavoriteClick ignored %s", number.c_str());
    }
}

void FavouritesMatrix::PickupOnClick(int index) {
    os_print("OnDoPickup from %d", index);
    if (const PickupEntry* pickup = phone_.Pickup(index))
        phone_.PickupCall(Text(pickup->name), Text(pickup->number));
}

// The label is sent with a leading colon, so "Bob" becomes ":Bob". A park without the label step
// passes an empty text instead.
void FavouritesMatrix::OnParkLabelDone(const std::string& label) { phone_.Park(parkLabelSlot_, ":" + label); }

// ---- the context menu ---------------------------------------------------------------

std::vector<FavMenuItem> FavouritesMatrix::ContextMenu(int index) {
    std::vector<FavMenuItem> menu;
    const SpeedDialEntry* entry = phone_.SpeedDial(index);
    if (entry == nullptr)
        return menu;
    const LDAPRow* call = nullptr;
    const InfoResult* info = phone_.FindInfo(Text(entry->number), &call);
    if (info == nullptr)
        return menu;
    const LDAPRow& row = info->row;
    // The forwarding and do not disturb items change another person's settings, so they need a
    // User entry and a managerUser in the preferences. The SMS and e-mail items below do not
    // depend on either.
    if (Value(row, "objectclass") == "User" && !prefs_.String("managerUser").empty()) {
        // The person's name serves as a heading: its action is empty, and OnMenuItem does nothing
        // for an empty action.
        menu.push_back({Value(row, "cn"), "", false, {}});
        menu.push_back({Tr("Set forwarding number"), "ChangeForwardingNumber", false, {}});
        const std::string followMe = Value(row, "followMe");
        FavMenuItem forwarding{Tr("Change forwarding"), "", false, {}};
        const struct {
            const char* title;
            const char* action;
            const char* value;
        } choices[] = {{"Dual All", "ChangeForwardingDualAll", "4"},
                       {"Dual Personal", "ChangeForwardingDualPersonal", "2"},
                       {"All", "ChangeForwardingAll", "3"},
                       {"Personal", "ChangeForwardingPersonal", "1"},
                       {"None", "ChangeForwardingNone", "0"}};
        // The tick goes to the choice equal to the stored value. An empty followMe equals none of
        // them, so not even "None" is ticked.
        for (const auto& c : choices)
            forwarding.children.push_back({Tr(c.title), c.action, followMe == c.value, {}});
        menu.push_back(forwarding);
        const std::string dnd = Value(row, "doNotDisturb");
        menu.push_back({Tr("Do Not Disturb"),
                        "",
                        false,
                        {{Tr("Set Do Not Disturb Off"), "ChangeDNDOff", dnd == "0", {}},
                         {Tr("Set Do Not Disturb On"), "ChangeDNDOn", dnd == "1", {}}}});
    }
    if (!Value(row, "mobileTelephoneNumber").empty())
        menu.push_back({Tr("Send SMS"), "SendSMS", false, {}});
    if (!Value(row, "mail").empty())
        menu.push_back({Tr("Send email"), "SendEmail", false, {}});
    return menu;
}

void FavouritesMatrix::OnMenuItem(const std::string& action, int index) {
    // These action names must match the ones ContextMenu puts in its items, and the values must
    // match its ticks. A name that differs would fall through the loop and write nothing.
    const struct {
        const char* action;
        const char* attribute;
        const char* value;
    } writes[] = {{"ChangeDNDOn", "doNotDisturb", "1"},        {"ChangeDNDOff", "doNotDisturb", "0"},
                  {"ChangeForwardingNone", "followMe", "0"},   {"ChangeForwardingPersonal", "followMe", "1"},
                  {"ChangeForwardingDualPersonal", "followMe", "2"}, {"ChangeForwardingAll", "followMe", "3"},
                  {"ChangeForwardingDualAll", "followMe", "4"}};
    for (const auto& w : writes)
        if (action == w.action) {
            Change(index, w.attribute, w.value);
            return;
        }
    if (action == "SendSMS" || action == "SendEmail") {
        SendMessagePage(index, action == "SendSMS");
    } else if (action == "ChangeForwardingNumber") {
        const SpeedDialEntry* entry = phone_.SpeedDial(index);
        const LDAPRow* call = nullptr;
        const InfoResult* info = entry != nullptr ? phone_.FindInfo(Text(entry->number), &call) : nullptr;
        // Only opens the question, with the present number filled in. The write comes when
        // OnSetForwardingNumber is called with the same index.
        if (info != nullptr && openForwardingNumber)
            openForwardingNumber(index, Value(info->row, "followMeTo"));
    }
}

void FavouritesMatrix::OnSetForwardingNumber(int index, const std::string& number) {
    // An index of -1 stands for no entry and writes nothing. An empty number is passed on as it
    // is.
    if (index != -1)
        Change(index, "followMeTo", number.c_str());
}

// Finds the person again from the entry's index and writes one attribute under their GUID. If the
// entry or its person is gone by now, nothing is written and no notice appears.
void FavouritesMatrix::Change(int index, const char* attribute, const char* value) {
    const SpeedDialEntry* entry = phone_.SpeedDial(index);
    if (entry == nullptr)
        return;
    const LDAPRow* call = nullptr;
    const InfoResult* info = phone_.FindInfo(Text(entry->number), &call);
    if (info == nullptr)
        return;
    std::string why;
    if (!phone_.ChangePerson(Value(info->row, "GUID"), attribute, value, why) && !why.empty())
        phone_.Notice(why);
}

void FavouritesMatrix::SendMessagePage(int index, bool sms) {
    const SpeedDialEntry* entry = phone_.SpeedDial(index);
    if (entry == nullptr)
        return;
    const LDAPRow* call = nullptr;
    const InfoResult* info = phone_.FindInfo(Text(entry->number), &call);
    if (info == nullptr)
        return;
    const std::string target = Value(info->row, sms ? "mobileTelephoneNumber" : "mail");
    const std::string name = Value(info->row, "cn");
    char text[512];
    // Both formats take the address or number first and the name second, so one argument list
    // serves both. Text too long for the buffer is cut short by snprintf, while the page's URL is
    // built from the full values.
    std::snprintf(text, sizeof text, sms ? "\nSend SMS To: %s (%s)" : "\nSend Email To: %s (%s)", target.c_str(),
                  name.c_str());
    if (showMessagePage)
        showMessagePage(text, DirectoryPage::MessagePageURL(sms, phone_.HomeServer(), phone_.UserName(), target,
                                                            phone_.UserGuid(), name));
}

// ---- a drop of directory entries ----------------------------------------------------

bool FavouritesMatrix::Drop(const std::vector<int>& results) {
    // False is returned only for an empty drop. Otherwise the result is true, even when no entry
    // could be added.
    if (results.empty())
        return false;
    for (int index : results) {
        std::string name;
        std::string number;
        // A result that cannot be read, or that the phone refuses below, does not stop the
        // remaining ones from being added.
        if (!phone_.DirResult(index, name, number))
            continue;
        os_print("DirectoryEntry dropped on Speed Dial name=%s number=%s", name.c_str(), number.c_str());
        std::string why;
        if (!phone_.AddSpeedDial(name, number, why))
            os_print("DirectoryEntry dropped on Speed Dial - not added: %s", why.c_str());
    }
    // Drawn once after the whole drop, not after each added entry.
    phone_.Redraw();
    return true;
}
