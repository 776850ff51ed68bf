// The controller's speed-dial pages with their ringing and park lamps, the
// message indicator and the "tel:" and "h323:" links.

#include "app/call/BlfItem.h"
#include "app/call/CallMsg.h"
#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/PickupEntry.h"
#include "app/call/SpeedDialEntry.h"
#include "app/call/SpeedDialGroup.h"
#include "app/call/TranslateString.h"

#include <cstdlib>
#include <cstring>

namespace {

// The pages that show speed-dial keys.
constexpr int kSpeedDialPage = 3;
constexpr int kFavouritesPage = 9;

// Compares with case, so the key prefixes and link schemes tested with it must be written exactly
// as given.
bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The group number after the first ":" of a type prefix.
int GroupNumber(const UString& prefix) {
    // "GRP:12" gives 12. Without a colon, or without digits after it, the result is 0.
    const char* colon = std::strchr(static_cast<char*>(prefix), ':');
    return colon != nullptr ? std::atoi(colon + 1) : 0;
}

// The colon is part of the test, which keeps "GRPHDR:1" from passing as a group key.
bool IsGroupKey(const char* prefix) { return StartsWith(prefix, "GRP:") || StartsWith(prefix, "G:"); }
bool IsGroupHeader(const char* prefix) { return StartsWith(prefix, "GRPHDR:") || StartsWith(prefix, "GH:"); }

// The key of the back element, made on first use.
SpeedDialEntry& BackEntry() {
    // Made once and shared by the back keys of all pages. It is not in the phone application's
    // list, and callers of GetSpeedDial must not delete it.
    static SpeedDialEntry* back = [] {
        auto* entry = new SpeedDialEntry();
        entry->label = TranslateString("Back");
        entry->name = entry->label;
        entry->prefix = "BACK:";
        return entry;
    }();
    return *back;
}

// The park slot a "slot" n key answers, or -1 when the number is no park key.
int ParkSlotOf(const UString& number, int* n) {
    const char* text = number;
    if (!StartsWith(text, "slot"))
        return -1;
    // The end pointer rejects "slot" without digits and "slot5a" with trailing text; the upper
    // limit makes sure the value fits an int.
    char* end = nullptr;
    const long value = std::strtol(text + 4, &end, 10);
    if (end == text + 4 || *end != 0 || value < 0 || value > 0x7FFFFFFF)
        return -1;
    *n = static_cast<int>(value);
    // Numbers from parkSlotOffset upwards are shifted by parkSlotBase. With an offset of 10 and a
    // base of 700, "slot12" answers slot 712 and "slot5" slot 5, while n keeps 12 or 5 for the
    // label. The caller must have checked theApp.
    return *n >= theApp->parkSlotOffset ? *n + theApp->parkSlotBase : *n;
}

// The text after the ":" of a name that gives its own label, or null.
const char* OwnLabel(const UString& name) {
    // ":Lobby" gives "Lobby". The result points into name's own text, so it is good only while
    // name stays unchanged.
    const char* text = name;
    return text[0] == ':' ? text + 1 : nullptr;
}

bool OnSpeedDialPage() { return theApp->page_displayed == kSpeedDialPage || theApp->page_displayed == kFavouritesPage; }

// DTMF digits only: a link must not send anything a keypad could not.
bool IsToneDigit(char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D'); }

}  // namespace

// ---- speed-dial pages ----------------------------------------------------------------

SpeedDialGroup* Controller::FindSpeedDialGroup(int number) {
    OSListIterator it(&speedDialGroups);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* group = static_cast<SpeedDialGroup*>(o);
        if (group->group == number)
            return group;
    }
    return nullptr;
}

// Makes the root page in list order, with the keys of each group collected under one root element.
// Keys and headers may come in either order, since whichever is met first creates the group.
void Controller::BuildSpeedDialGroups() {
    // Done before the check of theApp, so without a phone application the pages end up empty.
    // Group pointers obtained earlier must not be used after this.
    speedDialGroups.Flush();
    if (theApp == nullptr)
        return;
    OSListIterator it(&theApp->speed_dials);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* entry = static_cast<SpeedDialEntry*>(o);
        const char* prefix = entry->prefix;
        if (IsGroupKey(prefix)) {
            const int n = GroupNumber(entry->prefix);
            SpeedDialGroup* group = FindSpeedDialGroup(n);
            if (group == nullptr) {
                group = new SpeedDialGroup(n, nullptr);
                speedDialGroups.Append(group);
                os_print("Append root add hdr sde pri=%d desc=%s", entry->priority, static_cast<char*>(entry->name));
            }
            group->keys.Append(new SpeedDialGroup(SpeedDialGroup::kNoGroup, entry));
        } else if (IsGroupHeader(prefix)) {
            const int n = GroupNumber(entry->prefix);
            SpeedDialGroup* group = FindSpeedDialGroup(n);
            // A group already made by its keys is moved to the end of the list, so it stands where
            // its header stands. For "GRP:1", a plain key and "GRPHDR:1" the root page shows the
            // plain key first, then the group.
            if (group != nullptr)
                speedDialGroups.Remove(group);
            else
                group = new SpeedDialGroup(n, nullptr);
            speedDialGroups.Append(group);
            group->entry = entry;
        } else {
            speedDialGroups.Append(new SpeedDialGroup(SpeedDialGroup::kNoGroup, entry));
        }
    }
    // Adds the back element, one with a null entry, to every root element. It waits until all
    // entries are sorted in, so that it comes after the last key of each group.
    OSListIterator root(&speedDialGroups);
    for (OSListObj* o; (o = root.Next()) != nullptr;)
        static_cast<SpeedDialGroup*>(o)->keys.Append(new SpeedDialGroup(SpeedDialGroup::kNoGroup, nullptr));
}

SpeedDialEntry* Controller::GetSpeedDial(int index) {
    OSIndirectList* list = &speedDialGroups;
    if (selectedGroup != 0) {
        SpeedDialGroup* group = FindSpeedDialGroup(selectedGroup);
        if (group == nullptr)
            return nullptr;
        // A group's keys are SpeedDialGroup elements as well, so the code below serves both kinds
        // of page.
        list = &group->keys;
    }
    if (index < 0 || index >= static_cast<int>(list->count))
        return nullptr;
    OSListIterator it(list);
    it.Goto(index);
    auto* element = static_cast<SpeedDialGroup*>(it.Current());
    if (element == nullptr)
        return nullptr;
    // A null entry marks the back element that BuildSpeedDialGroups appended.
    return element->entry != nullptr ? element->entry : &BackEntry();
}

int Controller::GetSpeedDialSize() {
    if (selectedGroup == 0)
        return static_cast<int>(speedDialGroups.count);
    SpeedDialGroup* group = FindSpeedDialGroup(selectedGroup);
    // The count includes the back element: a group of three keys reports 4.
    return group != nullptr ? static_cast<int>(group->keys.count) : 0;
}

// Looks through the phone application's whole list, not only the page shown, and stops at the
// first ringing entry. The flag is not used.
void Controller::UpdateSpeedDials(bool) {
    bool ringing = false;
    if (theApp != nullptr) {
        OSListIterator it(&theApp->speed_dials);
        for (OSListObj* o; !ringing && (o = it.Next()) != nullptr;)
            ringing = static_cast<SpeedDialEntry*>(o)->ringing != nullptr;
    }
    if (ringing)
        StartSpeedDialFlash();
    else
        StopSpeedDialFlash();
}

// ---- ringing and park lamps ----------------------------------------------------------

void Controller::UpdatePickups() {
    if (theApp == nullptr)
        return;
    // Starts with every speed dial. Each match is struck off, so the entries left at the end are
    // those that no longer ring.
    OSIndirectList unmatched;
    OSListIterator all(&theApp->speed_dials);
    for (OSListObj* o; (o = all.Next()) != nullptr;)
        unmatched.Append(o);
    bool changed = false;
    OSListIterator pickups(&theApp->pickups);
    for (OSListObj* p; (p = pickups.Next()) != nullptr;) {
        auto* item = static_cast<PickupEntry*>(p);
        OSListIterator it(&theApp->speed_dials);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* entry = static_cast<SpeedDialEntry*>(o);
            if (entry->number != item->number)
                continue;
            if (entry->ringing != item)
                os_print("Controller::UpdatePickups - SpeedDial %s %s to RINGING", static_cast<char*>(entry->name),
                         static_cast<char*>(entry->number));
            // Points at the item in theApp->pickups without owning it, so this method has to run
            // again whenever that list changes, before anyone follows an old pointer.
            entry->ringing = item;
            changed = true;
            unmatched.Remove(entry);
            // One pickup item lights only the first key with its number.
            break;
        }
    }
    OSListIterator rest(&unmatched);
    for (OSListObj* o; (o = rest.Next()) != nullptr;) {
        auto* entry = static_cast<SpeedDialEntry*>(o);
        if (entry->ringing == nullptr)
            continue;
        entry->ringing = nullptr;
        entry->label = entry->name;
        os_print("Controller::UpdatePickups - SpeedDial %s  %s to no longer RINGING", static_cast<char*>(entry->name),
                 static_cast<char*>(entry->number));
        changed = true;
    }
    // The page is redrawn even when nothing changed; the flashing is worked out again only after a
    // change.
    if (OnSpeedDialPage())
        UpdatePage();
    if (changed)
        UpdateSpeedDials(false);
}

// Finds the first park key that answers the slot and sets its lamp and label. The slot must not be
// -1, the value ParkSlotOf returns for keys that are no park keys.
void Controller::UpdatePark(int slot, const BlfItem* item) {
    if (theApp == nullptr)
        return;
    SpeedDialEntry* key = nullptr;
    int n = 0;
    OSListIterator it(&theApp->speed_dials);
    // The loop stops at the first match, so n still holds that key's number when the label is
    // made.
    for (OSListObj* o; key == nullptr && (o = it.Next()) != nullptr;) {
        auto* entry = static_cast<SpeedDialEntry*>(o);
        if (ParkSlotOf(entry->number, &n) == slot)
            key = entry;
    }
    if (key != nullptr) {
        // A null item counts as state 0, the free slot.
        const int state = item != nullptr ? item->state : 0;
        const char* own = OwnLabel(key->name);
        key->lampState = state;
        // For an occupied slot the label is the item's name, else its number, else "Pickup" with
        // the key's own text or number. A key ":Lobby" with neither reads "Pickup Lobby", and
        // "slot12" without own text reads "Pickup 12".
        if (state != 0) {
            if (!item->name.IsEmpty())
                key->label = item->name;
            else if (!item->number.IsEmpty())
                key->label = item->number;
            else if (own != nullptr)
                key->label.Format("Pickup %s", own);
            else
                key->label.Format("Pickup %d", n);
        } else if (own != nullptr) {
            // A free slot goes back to the key's own text, "Lobby" for ":Lobby", or to a label
            // such as "Park 12".
            key->label = own;
        } else {
            key->label.Format("Park %d", n);
        }
        UpdateSpeedDials(false);
        os_print("Controller::UpdatePark - SpeedDial %s  %s to %d", static_cast<char*>(key->name),
                 static_cast<char*>(key->number), state);
    }
    if (OnSpeedDialPage())
        UpdatePage();
}

// ---- messages ----------------------------------------------------------------------

void Controller::UpdateMessages() {
    if (theApp == nullptr)
        return;
    // Must come first, because SetMessageLED reads the totals.
    theApp->CalcTotalMessages();
    // During a call the LED and its flashing are left as they are; the button is updated either
    // way.
    if (theApp->current_call == nullptr)
        SetMessageLED();
    SetMessageButton();
}

void Controller::SetMessageLED() {
    if (theApp == nullptr)
        return;
    // The first total takes precedence: the third one chooses the LED pattern only while the first
    // is zero. Flashing stops only when both are zero.
    if (theApp->messageTotals[0] != 0) {
        theApp->SetLEDState(500, 2000);
        StartFlash();
    } else if (theApp->messageTotals[2] != 0) {
        theApp->SetLEDState(250, 4000);
        StartFlash();
    } else {
        theApp->SetLEDState(0, 100);
        StopFlash();
    }
}

// ---- links -------------------------------------------------------------------------

void Controller::OpenURI(const char* uri) {
    if (uri == nullptr || theApp == nullptr)
        return;
    const char* rest = nullptr;
    if (StartsWith(uri, "h323:"))
        rest = uri + 5;
    else if (StartsWith(uri, "tel:"))
        rest = uri + 4;
    else
        return;
    if (StartsWith(rest, "tone")) {
        const char* digits = rest + 4;
        // All characters are checked before anything is sent, so a refused link sends no part of
        // its digits. "tel:tone12#" sends "12#", while "tel:tone1a" is refused for its small
        // letter.
        for (const char* p = digits; *p != 0; ++p) {
            if (!IsToneDigit(*p)) {
                os_print("Controller::OpenURI - tone link refused: only 0-9, *, # and A-D are sent");
                return;
            }
        }
        // Without a current call, or with no digits after "tone", the link does nothing.
        if (theApp->current_call != nullptr && *digits != 0) {
            UString text(digits);
            CallRecord::PostCallMessage(theApp->current_call, CallMsg::DialDigits, &text, nullptr, nullptr, nullptr,
                                        0);
        }
    } else if (StartsWith(rest, "idle")) {
        theApp->PhoneIdle();
    } else if (StartsWith(rest, "prev")) {
        theApp->PagePrevious();
    } else if (StartsWith(rest, "home")) {
        UString home(theApp->homePage);
        theApp->PostURL(home, false);
    } else {
        // Anything else after the scheme is dialled as it stands, "555" for "tel:555", with empty
        // name and destination.
        UString name;
        UString number(rest);
        UString destination;
        theApp->PhoneDial(name, number, destination);
    }
}
