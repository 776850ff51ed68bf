// Operations whose rules come with the login, call and audio handling.

#include "app/phone/CPhoneApp.h"

// Gives a set of CPhoneApp operations bodies that write one trace line with the operation's name
// and leave the phone's state alone; their parameters are unnamed because nothing reads them. Many
// are called from RunHandler, so a message for one of them is taken off the queue, traced and
// deleted with no further effect. The two call queries return fixed values and trace nothing.
#define PENDING(what) Trace("%s - not handled yet", what)

void CPhoneApp::SetCurrent(CallRecord*, bool, bool) { PENDING("SetCurrent"); }
void CPhoneApp::OnCallState(CallRecord*) { PENDING("OnCallState"); }
void CPhoneApp::OnCallAudioState(CallRecord*) { PENDING("OnCallAudioState"); }
void CPhoneApp::OnCallSignal(CallRecord*) { PENDING("OnCallSignal"); }
void CPhoneApp::OnCallDialled(CallRecord*, UString&) { PENDING("OnCallDialled"); }
void CPhoneApp::OnUpdateDisplay(CallRecord*) { PENDING("OnUpdateDisplay"); }
// RunHandler passes the address of a record that has already gone, hence const void*: it may be
// compared but never followed.
void CPhoneApp::ForgetRecord(const void*) { PENDING("ForgetRecord"); }
void CPhoneApp::OnPhoneIdle() { PENDING("OnPhoneIdle"); }
void CPhoneApp::PhoneIdle() { PENDING("PhoneIdle"); }
void CPhoneApp::WrapUpDone(int, int) { PENDING("WrapUpDone"); }
void CPhoneApp::RxWrapUpDone(int, int) { PENDING("RxWrapUpDone"); }
void CPhoneApp::Transfer(CallRecord*, CallRecord*) { PENDING("Transfer"); }
void CPhoneApp::OnActionSpeedDial(UString&) { PENDING("OnActionSpeedDial"); }
void CPhoneApp::GlobalCallAdd(CallRecord*) { PENDING("GlobalCallAdd"); }
void CPhoneApp::GlobalCallRemove(CallRecord*) { PENDING("GlobalCallRemove"); }
// Callers see 0 whatever calls exist, as GlobalCallAdd and GlobalCallRemove keep no count.
int CPhoneApp::GlobalGetNumCalls() { return 0; }
// Null stands for "no other call", which fits the count of 0 above.
CallRecord* CPhoneApp::GlobalOtherCall(CallRecord*) { return nullptr; }
void CPhoneApp::PhoneDial(UString&, UString&, UString&) { PENDING("PhoneDial"); }
void CPhoneApp::OnDialDigit(UString&, bool) { PENDING("OnDialDigit"); }
void CPhoneApp::PagePrevious() { PENDING("PagePrevious"); }
void CPhoneApp::ParseURL(UString&, UString&, bool) { PENDING("ParseURL"); }
void CPhoneApp::SetAudioState(CutState) { PENDING("SetAudioState"); }
void CPhoneApp::ResetSpeakerState() { PENDING("ResetSpeakerState"); }
void CPhoneApp::OnHookChange() { PENDING("OnHookChange"); }
void CPhoneApp::OnFlashHook() { PENDING("OnFlashHook"); }
void CPhoneApp::SetAudioChannel() { PENDING("SetAudioChannel"); }
void CPhoneApp::SetLEDState(int, int) { PENDING("SetLEDState"); }
void CPhoneApp::SetMuteButton() { PENDING("SetMuteButton"); }
void CPhoneApp::OnUpdateBlf(BlfItem*) { PENDING("OnUpdateBlf"); }
void CPhoneApp::SetAudioChannel(int) { PENDING("SetAudioChannel"); }
void CPhoneApp::SetSpeakerButton() { PENDING("SetSpeakerButton"); }
