/*
 * Holds the default answers of the phone application's hooks (nothing mapped, nothing shown, the
 * private address given back unchanged) and the process-wide settings, among them theApp, which is
 * null until it is set.
 */
#include "app/call/CPhoneApp.h"

CPhoneApp::~CPhoneApp() = default;

bool CPhoneApp::MapLocalName(UString&, UString&) { return false; }

bool CPhoneApp::DisplayURL(int, int, UString&) { return false; }

void CPhoneApp::PostRxWrapUpDone(int, int) {}
void CPhoneApp::PostResetSpeakerState() {}

UString CPhoneApp::PublicIPAddress(const char* privateAddress) { return UString(privateAddress); }

bool CPhoneApp::FindHotDesk(UString&, UString&) { return false; }

CPhoneApp* theApp = nullptr;

bool IndirectPartner = false;
bool global_audioPartner = false;
bool global_securePartner = false;
int global_keepaliveTime = 60;
bool global_partnerClientCertificates = false;
const char* product_version = "SWMODULE: " TYXORA_VERSION;
