// The busy-lamp store's reports as the interface thread takes them: park
// keys, speed-dial lamps, the directory results' busy states, the list of
// ringing pickup groups and the desktop partners that asked for busy lamps.
// A report names an item that may have gone since it was posted: the
// handler follows it only while the store still holds it.
//
// The store's lock is held only to copy the item and, afterwards, to put
// back the line the partners were sent and to remove an item marked
// deleted; the window and the partner links are called between the two
// with the copy, so that nothing outside the store runs under its lock.

#include "app/call/Blf.h"
#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/PickupEntry.h"
#include "app/call/SpeedDialEntry.h"
#include "app/partner/PCPartner.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/DirEntry.h"
#include "app/phone/PAMsg.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* Text(const UString& text) { return static_cast<const char*>(const_cast<UString&>(text)); }

// The copy still names the item the store holds at that address: a removed
// item's place may hold a new one by now.
bool SameItem(Blf& blf, BlfItem* item, const BlfItem& copy) {
    return blf.ItemOk(item) && item->type == Text(copy.type) && item->objectId == Text(copy.objectId);
}

}  // namespace

void CPhoneApp::PostUpdateBlf(BlfItem* item) {
    PAMsg* msg = new PAMsg(PAMsg::UpdateBlf);
    msg->arg0 = reinterpret_cast<intptr_t>(item);
    PostPAMsg(msg);
}

void CPhoneApp::OnUpdateBlf(BlfItem* item) {
    Blf* blf = Blf::Store();
    if (blf == nullptr || item == nullptr)
        return;
    BlfItem copy;
    {
        BlfLock lock(*blf);
        if (!blf->ItemOk(item))
            return;
        // The feed may report the item again from now on.
        item->shownCount = item->refreshCount;
        item->changed = false;
        copy = *item;
    }
    Controller* c = GetController();
    // Another company's park slot is neither shown nor sent on.
    bool hidden = false;
    if (copy.type == "ps") {
        const char* company = Text(user_company);
        const size_t companyLength = std::strlen(company);
        const char* id = Text(copy.objectId);
        hidden = std::strncmp(id, company, companyLength) != 0 || std::strlen(id) <= companyLength;
        if (!hidden && c != nullptr)
            c->UpdatePark(std::atoi(id + companyLength + 1), &copy);
    } else if (copy.type == "bz") {
        OnBusyLamp(copy);
    } else if (copy.type == "rg") {
        OnRingingGroup(item, copy);
    }
    std::string sent;
    if (!hidden) {
        const std::string previous = Text(copy.lastSent);
        CallRecord::TellPartners([&copy, &previous, &sent](PartnerServerLink& link) {
            if (auto* partner = dynamic_cast<PCPartner*>(&link)) {
                std::string line = partner->SendBLFItem(copy, previous.c_str());
                if (!line.empty())
                    sent = std::move(line);
            }
        });
    }
    if (sent.empty() && !copy.deleted)
        return;
    BlfLock lock(*blf);
    if (!SameItem(*blf, item, copy))
        return;
    if (!sent.empty())
        item->lastSent = sent.c_str();
    if (copy.deleted)
        blf->RemoveItem(item);
}

void CPhoneApp::OnBusyLamp(const BlfItem& copy) {
    Controller* c = GetController();
    bool shown = false;
    OSListIterator keys(&speed_dials);
    for (OSListObj* o; !shown && (o = keys.Next()) != nullptr;)
        shown = static_cast<SpeedDialEntry*>(o)->number == Text(copy.number);
    if (shown && c != nullptr)
        c->UpdateSpeedDials(false);
    // A directory result of that name shows the lamp, unless it shows its
    // person's do-not-disturb.
    bool changed = false;
    OSListIterator results(&dir_results);
    for (OSListObj* o; (o = results.Next()) != nullptr;) {
        auto* entry = static_cast<DirEntry*>(o);
        const auto state = static_cast<uint32_t>(copy.state);
        if (entry->cn == Text(copy.name) && entry->state != DirEntry::kDoNotDisturb && entry->state != state) {
            entry->state = state;
            changed = true;
        }
    }
    if (changed && c != nullptr)
        c->DirRedisplay();
}

void CPhoneApp::OnRingingGroup(const BlfItem* item, const BlfItem& copy) {
    PickupEntry* pickup = nullptr;
    OSListIterator it(&pickups);
    for (OSListObj* o; pickup == nullptr && (o = it.Next()) != nullptr;)
        if (static_cast<PickupEntry*>(o)->item == item)
            pickup = static_cast<PickupEntry*>(o);
    if (!copy.deleted) {
        if (pickup == nullptr) {
            pickup = new PickupEntry();
            pickup->item = item;
            pickups.Append(pickup);
        }
        pickup->name = copy.name;
        pickup->number = copy.number;
        pickup->state = copy.state;
    } else if (pickup != nullptr) {
        pickups.Remove(pickup);
    }
    Controller* c = GetController();
    if (c != nullptr)
        c->UpdatePickups();
    OSListIterator keys(&speed_dials);
    for (OSListObj* o; (o = keys.Next()) != nullptr;) {
        auto* entry = static_cast<SpeedDialEntry*>(o);
        if (pickup == nullptr || entry->ringing != pickup)
            continue;
        if (copy.deleted) {
            // No key keeps an entry that goes.
            entry->ringing = nullptr;
            entry->label = entry->name;
        } else {
            // A key that rings for the group shows how many calls ring.
            entry->label.Format("(%d)%s", copy.state, Text(entry->name));
        }
    }
    if (copy.deleted)
        delete pickup;
}
