// The busy-lamp store's reports as the interface thread takes them: park
// keys, speed-dial lamps, the list of ringing pickup groups and the desktop
// partners that asked for busy lamps. A report
// names an item that may have gone since it was posted: the handler follows
// it only while the store still holds it, and removes an item marked
// deleted once every list that points at it has let go of it.

#include "app/call/Blf.h"
#include "app/call/CallRecord.h"
#include "app/call/Controller.h"
#include "app/call/SpeedDialEntry.h"
#include "app/partner/PCPartner.h"
#include "app/phone/CPhoneApp.h"
#include "app/phone/PAMsg.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* Text(const UString& text) { return static_cast<const char*>(const_cast<UString&>(text)); }

bool InList(OSIndirectList& list, OSListObj* object) {
    OSListIterator it(&list);
    for (OSListObj* o; (o = it.Next()) != nullptr;)
        if (o == object)
            return true;
    return false;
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
    BlfLock lock(*blf);
    if (!blf->ItemOk(item))
        return;
    // The feed may report the item again from now on.
    item->shownCount = item->refreshCount;
    item->changed = false;
    Controller* c = GetController();
    const char* company = Text(user_company);
    const size_t companyLength = std::strlen(company);
    // Another company's park slot is neither shown nor sent on.
    bool hidden = false;
    if (item->type == "ps") {
        const char* id = Text(item->objectId);
        hidden = std::strncmp(id, company, companyLength) != 0 || std::strlen(id) <= companyLength;
        if (!hidden && c != nullptr)
            c->UpdatePark(std::atoi(id + companyLength + 1), item);
    } else if (item->type == "bz") {
        bool shown = false;
        OSListIterator it(&speed_dials);
        for (OSListObj* o; !shown && (o = it.Next()) != nullptr;)
            shown = static_cast<SpeedDialEntry*>(o)->number == item->number;
        if (shown && c != nullptr)
            c->UpdateSpeedDials(false);
    } else if (item->type == "rg") {
        const bool listed = InList(pickups, item);
        if (!item->deleted && !listed)
            pickups.Append(item);
        else if (item->deleted && listed)
            pickups.Remove(item);
        if (c != nullptr)
            c->UpdatePickups();
        // A key that rings for the group shows how many calls ring.
        OSListIterator it(&speed_dials);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* entry = static_cast<SpeedDialEntry*>(o);
            if (entry->ringing == item)
                entry->label.Format("(%d)%s", item->state, Text(entry->name));
        }
    }
    if (!hidden) {
        const std::string previous = Text(item->lastSent);
        CallRecord::TellPartners([item, &previous](PartnerServerLink& link) {
            if (auto* partner = dynamic_cast<PCPartner*>(&link))
                partner->SendBLFItem(item, previous.c_str());
        });
    }
    if (item->deleted)
        blf->RemoveItem(item);
}
