// The phone application's directory search and presence results as far as
// the interface thread hands them over, and the message counts added up.
// The searches and the presence poll are not built yet; their hand-overs
// say so in the log and change nothing.

#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"

namespace {

constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";

}  // namespace

void CPhoneApp::OnDirListDone() { Trace("OnDirListDone: no search results to take"); }

void CPhoneApp::OnInfoListDone() { Trace("OnInfoListDone: no presence results to take"); }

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
