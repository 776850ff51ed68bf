// The phone application's message and call lists as far as the interface
// thread hands them over: the message counts and the redisplay. Reading the
// lists from the directory (the fetch thread) is not built yet; their
// hand-overs say so in the log and change nothing.

#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"

namespace {

constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";
constexpr int kPageMessages = 4;
constexpr int kPageRedial = 14;

}  // namespace

void CPhoneApp::OnUpdateMessages() {
    if (page_displayed == kPageRedial || page_displayed == kPageMessages) {
        OnUpdateAllMessages(true);
        return;
    }
    if (Controller* c = GetController())
        c->MsgsRedisplay();
}

void CPhoneApp::OnUpdateAllMessages(bool init) {
    Trace("OnUpdateAllMessages: init=%d - the message and call lists are not read from the directory", init ? 1 : 0);
}

void CPhoneApp::OnUpdateAllMessagesDone() { Trace("OnUpdateAllMessagesDone: no fetch to merge"); }

void CPhoneApp::OnSetLNR(UString& number, UString&, UString&, UString&, UString&, UString&, UString&, UString&,
                         UString&, bool connected) {
    Trace("OnSetLNR number=%s connected=%d - the call list is not kept", static_cast<const char*>(number),
          connected ? 1 : 0);
}

void CPhoneApp::CalcTotalMessages() {
    PALock lock("CalcTotalMessages");
    for (int k = 0; k < 3; ++k) {
        int sum = messages[k];
        for (const Mailbox& box : mailboxes) {
            if (!box.guid.IsEmpty() && !(box.guid == kNoGuid))
                sum += box.messages[k];
        }
        messageTotals[k] = sum;
    }
}
