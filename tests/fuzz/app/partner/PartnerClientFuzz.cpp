// Feeds outside bytes to the partner client's receive path, as the station
// it is the partner of would send them: text lines, the switch to binary
// frames in the middle of a block, and every word the client knows, which
// make, change and end the call records that mirror the other station's
// calls. The first byte chooses the block size the bytes arrive in and
// whether the call's audio travels over the link. Whatever arrives, an
// ended record never stands in the call list again, no record stands there
// twice, and the keep-alive count stays within its bound. Each input runs
// on a link and records of its own, all deleted after it.

#include "app/partner/POTSPartner.h"

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "kernel/KernelCfg.h"
#include "kernel/OSBuf.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingPhoneApp.h"
#include "tests/fuzz/FuzzConsole.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

namespace {

void Check(bool condition) {
    if (!condition)
        std::abort();
}

bool InCallList(PhoneAppServices& app, CallRecord* record) {
    OSListIterator it(&app.call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        if (o == record)
            return true;
    }
    return false;
}

// The call list as the phone application keeps it: a record joins it once.
class FuzzPhoneApp : public RecordingPhoneApp {
public:
    void GlobalCallAdd(CallRecord* record) override {
        PALock lock("GlobalCallAdd");
        if (!InCallList(*this, record))
            RecordingPhoneApp::GlobalCallAdd(record);
    }
};

void CheckCallList(PhoneAppServices& app) {
    PALock lock("fuzz");
    std::set<OSListObj*> seen;
    OSListIterator it(&app.call_list);
    for (OSListObj* o; (o = it.Next()) != nullptr;) {
        Check(seen.insert(o).second);
        auto* record = dynamic_cast<CallRecord*>(o);
        Check(record != nullptr && !record->freed.load());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    os_startup(nullptr, 0, nullptr);
    OSTrigger::TLSInitialise();
    DiscardingConsole::Install();
    AsyncSocket::Init();
    IndirectPartner = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384)
        return 0;
    const size_t block = 1 + data[0] % 64;
    global_audioPartner = (data[0] & 0x80) != 0;

    // No partner address: the link never reaches the network.
    auto app = std::make_unique<FuzzPhoneApp>();
    theApp = app.get();
    CallRecord::Initialise();
    auto* link = new POTSPartner(app.get());
    app->pots_partner = link;

    for (size_t at = 1; at < size; at += block) {
        const size_t n = std::min(block, size - at);
        link->DataIndication(OSBuf::Alloc(data + at, static_cast<int>(n)));
        CheckCallList(*app);
        Check(link->KeepAliveTries() >= 0 && link->KeepAliveTries() < POTSPartner::kSilentIntervals);
    }
    // What the lines queued (answers, records' messages) runs here.
    OSTrigger::TLSPoll();
    CheckCallList(*app);

    {
        PALock lock("fuzz");
        while (app->call_list.FirstObject() != nullptr)
            app->call_list.Remove(app->call_list.FirstObject());
        app->current_call = nullptr;
    }
    CallRecord::Uninitialise();
    app->pots_partner = nullptr;
    delete link;
    OSTrigger::TLSPoll();
    theApp = nullptr;
    Events().Clear();
    return 0;
}
