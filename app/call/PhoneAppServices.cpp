/*
 * Holds the application pointer, the default partner settings and the fallbacks of the optional
 * operations, which do nothing, report nothing found or hand the input back. OnGlobalCallMsg maps
 * a message's kind to the matching virtual operation.
 */
#include "app/call/PhoneAppServices.h"

#include "app/call/GlobalCallMsg.h"

PhoneAppServices::~PhoneAppServices() = default;

void PhoneAppServices::OnGlobalCallMsg(GlobalCallMsg& msg) {
    switch (msg.id) {
    case GlobalCallMsg::Login:
        OnCallThreadLogin();
        break;
    case GlobalCallMsg::Logout:
        OnCallThreadLogout();
        break;
    case GlobalCallMsg::SendDiscover:
        OnCallThreadSendDiscover();
        break;
    // None, DropPartner and SIPContact end here; an application that posts the last two must
    // override this method to act on them.
    default:
        break;
    }
}

bool PhoneAppServices::MapLocalName(UString&, UString&) { return false; }

bool PhoneAppServices::DisplayURL(int, int, UString&) { return false; }

void PhoneAppServices::PostRxWrapUpDone(int, int) {}
void PhoneAppServices::PostResetSpeakerState() {}
void PhoneAppServices::PostUpdateBlf(BlfItem*) {}

UString PhoneAppServices::PublicIPAddress(const char* privateAddress) { return UString(privateAddress); }

bool PhoneAppServices::FindHotDesk(UString&, UString&) { return false; }

PhoneAppServices* theApp = nullptr;

std::atomic<bool> IndirectPartner{false};
std::atomic<bool> global_audioPartner{false};
std::atomic<bool> global_securePartner{false};
std::atomic<int> global_keepaliveTime{60};
std::atomic<bool> global_partnerClientCertificates{false};
const char* product_version = "SWMODULE: " TYXORA_VERSION;
