// The message counts of the user's and the department mailboxes, added up
// for the lamp and the messages button.

#include "app/call/Controller.h"
#include "app/call/PALock.h"
#include "app/phone/CPhoneApp.h"

namespace {

constexpr char kNoGuid[] = "00000000-0000-0000-0000-000000000000";

}  // namespace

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
