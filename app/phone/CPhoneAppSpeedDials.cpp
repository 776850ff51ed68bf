// The user's speed dials from the directory, with their park keys and busy
// lamps; the name a number has among them; and the hand-over of the
// presence task's results.
//
// The new list is built whole outside every lock and then put in place of
// the old one under PAMsgLock in one step, so that the presence task, which
// copies the numbers under that lock, never sees a list half built; the
// busy-lamp store is changed before, never under it.

#include "app/call/Blf.h"
#include "app/call/Controller.h"
#include "app/call/PAMsgLock.h"
#include "app/call/SpeedDialEntry.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/InfoThread.h"
#include "ldap/LDAPSession.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr int kOneLevel = 1;
constexpr int kDefaultParkKeys = 4;

const char* Text(const UString& s) { return static_cast<const char*>(const_cast<UString&>(s)); }

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

int Decimal(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// The short code as stored and the priority it gives.
void ParseShortCode(const std::string& code, UString& stored, int& priority) {
    priority = SpeedDialEntry::kDefaultPriority;
    for (const char* group : {"GRP:", "G:", "GRPHDR:", "GH:"}) {
        if (!StartsWith(code, group))
            continue;
        const size_t comma = code.find(',');
        stored = code.substr(0, comma).c_str();
        if (comma != std::string::npos)
            priority = Decimal(code.c_str() + comma + 1);
        return;
    }
    stored = code.c_str();
    if (StartsWith(code, "PRI:"))
        priority = Decimal(code.c_str() + 4);
}

// One speed dial as the directory holds it: the last value of each field.
struct Stored {
    std::string number;
    std::string description;
    std::string shortCode;
    std::string guid;
};

Stored ReadEntry(LDAPSession& session) {
    Stored s;
    char* name = nullptr;
    char* value = nullptr;
    for (int more = session.FirstAttribute(name, value); more != 0; more = session.NextAttribute(name, value)) {
        const char* v = value != nullptr ? value : "";
        if (name == nullptr)
            continue;
        if (strcasecmp(name, "telephoneNumber") == 0)
            s.number = v;
        else if (strcasecmp(name, "description") == 0)
            s.description = v;
        else if (strcasecmp(name, "shortCode") == 0)
            s.shortCode = v;
        else if (strcasecmp(name, "GUID") == 0)
            s.guid = v;
    }
    return s;
}

using Keys = std::vector<std::unique_ptr<SpeedDialEntry>>;

// Before the first key of higher priority, or of the same priority whose
// name is not below the new one's (ignoring case).
void InsertOrdered(Keys& keys, std::unique_ptr<SpeedDialEntry> key) {
    auto at = keys.begin();
    for (; at != keys.end(); ++at) {
        const SpeedDialEntry& e = **at;
        if (key->priority < e.priority ||
            (key->priority == e.priority && strcasecmp(Text(e.name), Text(key->name)) >= 0))
            break;
    }
    keys.insert(at, std::move(key));
}

std::unique_ptr<SpeedDialEntry> DefaultParkKey(int n) {
    auto key = std::make_unique<SpeedDialEntry>();
    key->label.Format("Park %d", n);
    key->number.Format("slot%d", n);
    key->slot = n;
    key->lampState = 0;
    return key;
}

}  // namespace

bool CPhoneApp::DbFetchUserSpeedDials(LDAPSession* session) {
    if (session == nullptr)
        return false;
    LDAPSession child(session);
    if (child.client == nullptr || child.lastResult != 0)
        return false;
    Blf* blf = Blf::Store();
    if (blf != nullptr) {
        blf->RemoveItems("ps");
        blf->RemoveItems("bz");
    }
    Keys keys;
    std::vector<SpeedDialEntry*> parks;  // highest slot first
    bool slotSeen = false;
    if (!user_dn.IsEmpty() &&
        child.Search(Text(user_dn), kOneLevel, "(objectClass=SpeedDial)", nullptr, 0, 0, 0, 0) == 0 &&
        *child.CurrentObject() != 0) {
        int result = 0;
        do {
            Stored s = ReadEntry(child);
            auto key = std::make_unique<SpeedDialEntry>();
            if (StartsWith(s.number, "#")) {
                s.number.erase(0, 1);
                key->noPickup = true;
            }
            key->label = s.description.c_str();
            key->name = s.description.c_str();
            key->number = s.number.c_str();
            key->guid = s.guid.c_str();
            key->lampState = -1;
            ParseShortCode(s.shortCode, key->prefix, key->priority);
            if (StartsWith(s.number, "slot")) {
                slotSeen = true;
                const int n = Decimal(s.number.c_str() + 4);
                if (n == 0)
                    continue;
                key->lampState = 0;
                key->slot = n;
                if (StartsWith(s.description, ":"))
                    key->label = s.description.c_str() + 1;
                else
                    key->label.Format("Park %d", n);
                auto at = parks.begin();
                while (at != parks.end() && (*at)->slot >= n)
                    ++at;
                parks.insert(at, key.get());
            }
            if (blf != nullptr)
                key->lamp = blf->NewItem("bz", s.number.c_str());
            Trace("DbFetchUserSpeedDials - new SpeedDial tel=%s nopickup=%d", s.number.c_str(),
                  key->noPickup ? 1 : 0);
            InsertOrdered(keys, std::move(key));
        } while (child.GetNextEntry(result) != 0);
        child.Flush();
    }
    // The park keys lead, in ascending slot order.
    for (SpeedDialEntry* park : parks) {
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            if (it->get() != park)
                continue;
            std::unique_ptr<SpeedDialEntry> moved = std::move(*it);
            keys.erase(it);
            keys.insert(keys.begin(), std::move(moved));
            break;
        }
    }
    if (!slotSeen) {
        for (int n = kDefaultParkKeys; n >= 1; --n)
            keys.insert(keys.begin(), DefaultParkKey(n));
    }
    ReplaceSpeedDials(keys);
    if (Controller* c = GetController()) {
        c->BuildSpeedDialGroups();
        c->UpdateSpeedDials(false);
        c->UpdatePickups();
    }
    if (info_thread != nullptr)
        info_thread->SpeedDialsChanged(Text(company_suffix));
    return true;
}

void CPhoneApp::ReplaceSpeedDials(std::vector<std::unique_ptr<SpeedDialEntry>>& keys) {
    std::vector<std::unique_ptr<SpeedDialEntry>> old;
    {
        PAMsgLock lock("SpeedDial1");
        while (OSListObj* o = speed_dials[0]) {
            speed_dials.Remove(o);
            old.emplace_back(static_cast<SpeedDialEntry*>(o));
        }
        for (auto& key : keys)
            speed_dials.Append(key.release());
    }
    keys.clear();
}

bool CPhoneApp::MapLocalName(UString& name, UString& number) {
    if (number.IsEmpty())
        return false;
    OSListIterator it(&speed_dials);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        auto* key = static_cast<SpeedDialEntry*>(o);
        if (key->number == Text(number)) {
            name = key->name;
            return true;
        }
    }
    return false;
}

void CPhoneApp::OnInfoListDone() {
    if (info_thread == nullptr)
        return;
    info_thread->TakeResults();
    if (Controller* c = GetController())
        c->UpdateSpeedDials(false);
    info_thread->Arm(InfoThread::kPollMs);
}
