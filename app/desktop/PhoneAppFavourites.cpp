/*
 * Supplies the favourites buttons with what they show and carries out their clicks, using the
 * controller, the lamp store, the info thread and the phone application. Lookups tolerate an
 * absent controller, lamp store or info thread by returning null, 0 or false. Directory changes
 * open a session for one request: the user's own entry and speed dials use the logged-in account,
 * another person's entry uses the manager account. These writes return a bool and give the text
 * for a refused change or a thrown session error through why. Reads of the current call's fields
 * happen under PALock after a liveness check.
 */
#include "app/desktop/PhoneAppFavourites.h"

#include "app/call/Blf.h"
#include "app/call/CallMsg.h"
#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/call/PickupEntry.h"
#include "app/call/SpeedDialEntry.h"
#include "app/desktop/SecretStore.h"
#include "app/desktop/UserDefaults.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"
#include "app/phone/InfoResult.h"
#include "app/phone/InfoThread.h"
#include "kernel/OSConsole.h"
#include "ldap/LDAPMod.h"
#include "ldap/LDAPRow.h"
#include "ldap/LDAPSession.h"
#include "ldap/LDAPSettings.h"

#include <memory>

namespace {

// Copies the text; null becomes "", since a std::string may not be built from a null pointer.
std::string Text(const UString& text) {
    const char* chars = const_cast<UString&>(text);
    return chars != nullptr ? chars : "";
}

// For values placed inside an entry's name. A comma in a plain value, as in "Sales, North", would
// otherwise be taken as the end of that name component.
std::string Escaped(const std::string& value) { return Text(LDAPRow::EscapeDNValue(value.c_str())); }

constexpr const char* kChangeFailed = "Failed to make changes - Insufficient Access";

// Replaces one attribute of the entry on the session; false, with why.
bool Replace(LDAPSession& session, const std::string& dn, const std::string& attribute, const std::string& value,
             std::string& why) {
    // The second record stays empty and ends the list; with a single element the directory call
    // would read past the array.
    LDAPMod mods[2];
    mods[0].Set(attribute.c_str(), value.c_str());
    mods[0].operation = LDAPMod::Replace;
    if (session.Modify(dn.c_str(), mods) == 0)
        return true;
    // Each nonzero result gives this same text, so the caller cannot tell a missing entry from a
    // lack of rights.
    why = kChangeFailed;
    return false;
}

}  // namespace

namespace {

// A session of the logged-in account, under the name its bind sends.
std::unique_ptr<LDAPSession> DefaultSession(CPhoneApp& app) {
    // Local copies keep the strings alive while the constructor runs. The constructor may throw
    // LDAPSessionError, so callers create the session inside their try block, and they must still
    // check client and lastResult afterwards.
    const std::string user = Text(app.ldap_user);
    const std::string server = Text(app.ldap_server);
    const std::string name = app.BindName(user.c_str());
    const std::string password = Text(app.ldap_password);
    return std::make_unique<LDAPSession>(nullptr, server.empty() ? nullptr : server.c_str(),
                                         user.empty() ? nullptr : name.c_str(),
                                         user.empty() ? nullptr : password.c_str());
}

}  // namespace

PhoneAppFavourites::PhoneAppFavourites(CPhoneApp& app, UserDefaults& prefs) : app_(app), prefs_(prefs) {
    // The store is read when a password is needed, not at construction. The member is public, so
    // an owner can put another source in its place.
    managerPassword = [] { return SecretStore::Read(SecretStore::kManagerPassword); };
}

// May be null, so each user of it tests the result; it is fetched anew on each call and not
// cached.
Controller* PhoneAppFavourites::Pages() { return app_.GetController(); }

// ---- what the buttons show ----------------------------------------------------------

SpeedDialEntry* PhoneAppFavourites::SpeedDial(int index) {
    Controller* c = Pages();
    return c != nullptr ? c->GetSpeedDial(index) : nullptr;
}

int PhoneAppFavourites::LampState(const SpeedDialEntry& entry) {
    Blf* blf = Blf::Store();
    // No store or no lamp on the entry gives 0, the same value as a lamp the store does not
    // accept.
    if (blf == nullptr || entry.lamp == nullptr)
        return 0;
    BlfLock lock(*blf);
    // The entry holds a plain pointer to the lamp, so its state is read only after ItemOk accepts
    // it, under the same lock.
    return blf->ItemOk(entry.lamp) ? entry.lamp->state : 0;
}

bool PhoneAppFavourites::FlashPhase() {
    Controller* c = Pages();
    return c != nullptr && c->speedDialFlashPhase;
}

// Finds the first result whose key equals number and, when call is given, the first call row that
// involves that party. *call is written only on a match, so the caller should set it to null
// beforehand. Both pointers lead into the info thread's own data; the caller must not delete them.
const InfoResult* PhoneAppFavourites::FindInfo(const std::string& number, const LDAPRow** call) {
    if (app_.info_thread == nullptr)
        return nullptr;
    const InfoResult* found = nullptr;
    OSListIterator it(&app_.info_thread->results);
    // The found test comes first, so the walk stops at the first match without fetching another
    // item.
    for (OSListObj* o; found == nullptr && (o = it.Next()) != nullptr;)
        if (static_cast<InfoResult*>(o)->key == number.c_str())
            found = static_cast<InfoResult*>(o);
    if (found == nullptr || call == nullptr)
        return found;
    const LDAPTable* calls = app_.info_thread->calls;
    const std::string cn = Text(found->row["cn"].value);
    for (int i = 0; calls != nullptr && i < calls->GetRowCount(); ++i) {
        const LDAPRow& row = (*calls)[i];
        // The party may be on either side of the call and be known by number or by name. Example:
        // for number "201", a row with sourceNumber "305" and connectedToNumber "201" matches on
        // the second test.
        if (Text(row["sourceNumber"].value) == number || Text(row["connectedToNumber"].value) == number ||
            Text(row["connectedToName"].value) == cn || Text(row["sourceName"].value) == cn) {
            *call = &row;
            break;
        }
    }
    return found;
}

const LDAPRow* PhoneAppFavourites::StatsRow() {
    return app_.info_thread != nullptr ? app_.info_thread->statsRow : nullptr;
}

int PhoneAppFavourites::UserDoNotDisturb() { return app_.doNotDisturb; }
int PhoneAppFavourites::ParkSlotOffset() { return app_.parkSlotOffset; }
int PhoneAppFavourites::ParkSlotBase() { return app_.parkSlotBase; }

const PickupEntry* PhoneAppFavourites::Pickup(int index) {
    // An index beyond the end needs no check of its own: the walk runs out and null is returned.
    if (index < 0)
        return nullptr;
    OSListIterator it(&app_.pickups);
    int n = 0;
    for (OSListObj* o; (o = it.Next()) != nullptr; ++n)
        if (n == index)
            return static_cast<PickupEntry*>(o);
    return nullptr;
}

// ---- what the buttons do ------------------------------------------------------------

void PhoneAppFavourites::SelectGroup(int group) {
    if (Controller* c = Pages()) {
        // Set before the update, so the buttons are rebuilt for the new group.
        c->selectedGroup = group;
        c->UpdateSpeedDials(false);
    }
}

void PhoneAppFavourites::Redraw() {
    if (Controller* c = Pages())
        c->UpdateSpeedDials(false);
}

void PhoneAppFavourites::Dial(const std::string& number) {
    // Name and extension are passed empty; only the number is known here.
    UString name;
    UString dialled(number.c_str());
    UString extension;
    app_.PhoneDial(name, dialled, extension);
}

void PhoneAppFavourites::PickupCall(const std::string& name, const std::string& number) {
    UString who(name.c_str());
    UString where(number.c_str());
    app_.PhonePickup(who, where);
}

void PhoneAppFavourites::PickupSlot(int slot) { app_.PhonePickup(slot); }

void PhoneAppFavourites::Park(int slot, const std::string& label) {
    // An empty label is passed as null, so PhonePark sees no label instead of a blank one.
    app_.PhonePark(slot, label.empty() ? nullptr : label.c_str());
}

bool PhoneAppFavourites::TraceCurrentCall() {
    return CallRecord::PostCallMessage(app_.current_call, CallMsg::MCIDRequest, nullptr, nullptr, nullptr, nullptr,
                                       0);
}

bool PhoneAppFavourites::HasCurrentCall() {
    // The answer holds only while the lock does: the call may end right after the return, so
    // CurrentParty repeats the check.
    PALock lock("PhoneAppFavourites::HasCurrentCall");
    return app_.current_call != nullptr && CallRecord::IsLive(app_.current_call);
}

void PhoneAppFavourites::CurrentParty(std::string& name, std::string& number) {
    PALock lock("PhoneAppFavourites::CurrentParty");
    CallRecord* call = app_.current_call;
    // Without a live call, name and number keep whatever the caller put there.
    if (call == nullptr || !CallRecord::IsLive(call))
        return;
    name = Text(call->cn);
    number = Text(call->telephoneNumber);
}

bool PhoneAppFavourites::WriteOwnDoNotDisturb(const std::string& value, std::string& why) {
    if (LDAPSettings::DefaultServer().empty()) {
        os_print("NO LDAP SESSION!!!");
        return false;
    }
    try {
        std::unique_ptr<LDAPSession> session = DefaultSession(app_);
        if (session->client == nullptr || session->lastResult != 0)
            return false;
        // The entry is addressed by its GUID alone, so a change of the user's name does not affect
        // the write.
        return Replace(*session, "GUID=" + Escaped(Text(app_.user_guid)), "doNotDisturb", value, why);
    } catch (const LDAPSessionError& error) {
        why = error.Text();
        return false;
    }
}

void PhoneAppFavourites::Logout() {
    // Logging out is posted as a login with an empty user and password.
    UString user;
    UString password;
    app_.PostPhoneLogin(user, password, true);
}

bool PhoneAppFavourites::ChangePerson(const std::string& guid, const std::string& attribute,
                                      const std::string& value, std::string& why) {
    const std::string manager = prefs_.String("managerUser");
    // Both are required: without a guid there is no entry to name, and without "managerUser" there
    // is no account to bind with. Neither case opens a session or sets why.
    if (guid.empty() || manager.empty())
        return false;
    const std::string password = managerPassword ? managerPassword() : "";
    try {
        // The temporary server string lives until the constructor has returned, so its pointer is
        // valid for the call.
        LDAPSession session(nullptr, Text(app_.ldap_server).c_str(), manager.c_str(), password.c_str());
        if (session.client == nullptr || session.lastResult != 0)
            return false;
        return Replace(session, "GUID=" + Escaped(guid), attribute, value, why);
    } catch (const LDAPSessionError& error) {
        why = error.Text();
        return false;
    }
}

bool PhoneAppFavourites::DirResult(int index, std::string& name, std::string& number) {
    // A negative index does not reach the application. The outputs are written only when an entry
    // is found.
    const DirEntry* entry = index >= 0 ? app_.DirResult(index) : nullptr;
    if (entry == nullptr)
        return false;
    name = Text(entry->cn);
    number = Text(entry->telephoneNumber);
    return true;
}

bool PhoneAppFavourites::AddSpeedDial(const std::string& name, const std::string& number, std::string& why) {
    if (LDAPSettings::DefaultServer().empty()) {
        os_print("NO LDAP SESSION!!!");
        why = "no directory server";
        return false;
    }
    // Three records are filled and the fourth stays empty to end the list. A further attribute
    // needs a larger array as well as a higher bound in the loop below.
    LDAPMod attributes[4];
    attributes[0].Set("telephoneNumber", number.c_str());
    attributes[1].Set("objectclass", "SpeedDial");
    // The entry's name is its description.
    attributes[2].Set("description", name.c_str());
    for (int i = 0; i < 3; ++i)
        attributes[i].operation = LDAPMod::Add;
    try {
        std::unique_ptr<LDAPSession> session = DefaultSession(app_);
        if (session->client == nullptr || session->lastResult != 0) {
            why = "no directory session";
            return false;
        }
        // The speed dial's name is the first component, below the user's entry. A second speed
        // dial with the same name would have the same full name, which a directory refuses; the
        // result number then appears in why.
        const std::string dn = "description=" + Escaped(name) + ",GUID=" + Escaped(Text(app_.user_guid));
        const int result = session->Add(dn.c_str(), attributes);
        if (result == 0)
            return true;
        why = "the directory refused the entry (result " + std::to_string(result) + ")";
    } catch (const LDAPSessionError& error) {
        why = error.Text();
    }
    return false;
}

void PhoneAppFavourites::Notice(const std::string& text) {
    UString notice(text.c_str());
    app_.PostDisplayMessage(100, notice);
}

std::string PhoneAppFavourites::HomeServer() { return Text(app_.home_server); }
std::string PhoneAppFavourites::UserName() { return Text(app_.user_name); }
std::string PhoneAppFavourites::UserGuid() { return Text(app_.user_guid); }
