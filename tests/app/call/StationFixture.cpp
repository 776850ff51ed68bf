/*
 * Runs a station's signalling against a gatekeeper that lives on a thread of its own. An admission
 * request only leaves its sequence number and sender behind; Answer later builds the reply from
 * them, so the test decides when each request ends and how. The gatekeeper is made, answers and is
 * deleted on gkThread.
 */
#include "tests/app/call/StationFixture.h"

#include "app/call/CallListener.h"
#include "app/call/PALock.h"
#include "h323/RasClient.h"
#include "h323/RasMessage.h"
#include "h323/Registration.h"
#include "h323/tables/H225_module.h"
#include "tests/network/SocketTestSupport.h"
#include "tests/support/WaitFor.h"

AdmittingGatekeeper::AdmittingGatekeeper() : RasServer(L"gk", kLoopback, 0, 1720) {}

bool AdmittingGatekeeper::OnARQ(RasMessage& m, SockAddr& from) {
    seq = m.SequenceNumber();
    asker = from;
    answerCall = m.Body()[H225::AdmissionRequest::answerCall].Flag();
    // Raised last: Admit polls this atomic from another thread, so a new count means the fields
    // above are set.
    ++arqs;
    return true;
}

void AdmittingGatekeeper::Answer(bool admit, const SockAddr& destination) {
    RasMessage m;
    if (admit)
        m.BuildACF(seq, destination, 1280, H225::CallModel::gatekeeperRouted);
    else
        m.BuildARJ(seq, H225::AdmissionRejectReason::requestDenied);
    TxMsg(m, asker);
}

std::unique_ptr<CallSignalling> StationFixture::MakeSignalling() {
    auto made = std::make_unique<StationUnderTest>();
    // Borrowed: ownership goes to the caller with the return value.
    station = made.get();
    return made;
}

void StationFixture::SetUp() {
    CallThreadFixture::SetUp();
    gkThread.Run([&] { gk = new AdmittingGatekeeper(); });
}

void StationFixture::TearDown() {
    CallThreadFixture::TearDown();
    gkThread.Run([&] {
        delete gk;
        Registration::Flush();
    });
}

void StationFixture::Register() {
    OnCallThread([&] {
        SockAddr at(kLoopback, gk->LocalPort());
        ASSERT_NE(app.ras_client->Register(at, nullptr, L"station", "hw-1", 4000), nullptr);
    });
    ASSERT_TRUE(Events().WaitFor("PostRasRegistered"));
}

unsigned short StationFixture::Port() {
    unsigned short port = 0;
    OnCallThread([&] { port = station->Listener()->GetPort(); });
    return port;
}

CallRecord* StationFixture::Newest() {
    PALock lock("StationFixture");
    auto* live = static_cast<CallRecord*>(CallRecord::call_records.LastObject());
    // Falls back to the freed records, so a call that has already ended can still be examined.
    return live != nullptr ? live : static_cast<CallRecord*>(CallRecord::call_freed.LastObject());
}

void StationFixture::Admit(int asked, bool admit, const SockAddr& destination) {
    // asked is the count before the request: with 0, this waits for exactly 1.
    ASSERT_TRUE(WaitFor([&] { return gk->arqs.load() == asked + 1; }));
    gkThread.Run([&] { gk->Answer(admit, destination); });
}
