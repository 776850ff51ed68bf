// Directed pickup as the user's Pickup message starts it: the pickup
// request on a call-independent record, the PBX's result, error and
// pickExe, the guard timer, and the mend that only a pickExe answering the
// station's own request makes the picked-up call answer by itself. The
// records run on the call-control thread of the test doubles; answers to
// received invokes are read from a call that logs what it is asked to send.

#include "app/call/SS_Pickup.h"

#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "h323/APDU.h"
#include "h323/H323CallInterface.h"
#include "h323/H450Service.h"
#include "h323/PickrequArg.h"
#include "kernel/OSClock.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kPickupId = "01234567-89ab-cdef-0123-456789abcdef";
constexpr const char* kOtherId = "fedcba98-7654-3210-fedc-ba9876543210";

// A call that logs each component it is asked to send: "invoke 110 next",
// "result 112", "error 2000".
class AnswerLog : public H323CallInterface {
public:
    void SendService(H450Service& pdu, bool queue) override {
        OSListIterator it(&pdu.apdus);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* apdu = static_cast<APDU*>(o);
            std::string code = apdu->Oid() != nullptr ? apdu->Oid() : std::to_string(apdu->code);
            switch (apdu->type) {
            case APDU::invoke: sent.push_back("invoke " + code + (queue ? " next" : " now")); break;
            case APDU::returnResult: sent.push_back("result"); break;
            case APDU::returnError: sent.push_back("error " + code); break;
            default: sent.push_back("reject"); break;
            }
        }
        pdu.Free();
    }
    std::vector<std::string> sent;
};

class DirectedPickupTest : public CallThreadFixture {
protected:
    void TearDown() override {
        OnCallThread([&] {
            for (CallRecord* r : bound)
                if (!CallRecord::IsFreed(r))
                    r->Unbind();
            for (AnswerLog* c : calls)
                delete c;
        });
        CallThreadFixture::TearDown();
    }
    // An incoming record with a logging call bound.
    CallRecord* Incoming(AnswerLog** made) {
        CallRecord* r = NewRecord(true);
        auto* call = new AnswerLog();
        OnCallThread([&] { r->Bind(call); });
        calls.push_back(call);
        bound.push_back(r);
        *made = call;
        return r;
    }
    SS_Pickup& Pickup() { return *CallRecord::ss_pickup; }
    // The call-independent record made last, or null.
    CallRecord* Channel() {
        PALock lock("DirectedPickupTest");
        return static_cast<CallRecord*>(CallRecord::call_independent.LastObject());
    }
    int Channels() {
        PALock lock("DirectedPickupTest");
        return CallRecord::call_independent.ListLength();
    }
    // Posts the user's Pickup message on a record of its own and waits.
    void PostPickup(CallRecord* r) {
        UString name("Bob");
        UString number("204");
        ASSERT_TRUE(r->PostCallMessage(CallMsg::Pickup, &name, &number, nullptr, nullptr, 3));
        Drain();
    }
    // The invoke id of the request awaiting its answer on the channel.
    int RequestId(CallRecord* cic) {
        int id = -1;
        OnCallThread([&] {
            auto* s = static_cast<SService*>(cic->services.FirstObject());
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(s->code, APDU::Pickrequ);
            id = s->invokeId;
        });
        return id;
    }
    void AnswerRequest(CallRecord* cic, const char* pickupId) {
        int id = RequestId(cic);
        OnCallThread([&] {
            PickrequRes result(pickupId);
            std::unique_ptr<APDU> answer(APDU::ReturnResult(id, APDU::Pickrequ, H450Service::EncodeArg(result)));
            cic->OnReturnResult(answer.get());
        });
    }
    // The PBX's pickExe for the identity, received on the record.
    void PickExe(CallRecord* r, const char* pickupId) {
        OnCallThread([&] {
            PickExeArg exe(pickupId, "200", L"Me", "204", L"Bob");
            r->QueueInvoke(APDU::Invoke(41, APDU::PickExe, H450Service::EncodeArg(exe)));
        });
    }

    std::vector<AnswerLog*> calls;
    std::vector<CallRecord*> bound;
};

// The Pickup message hands the request to the pickup object, which sends
// pickrequ with the next message of a new call-independent record and asks
// admission for it; the record that carried the message frees itself.
TEST_F(DirectedPickupTest, ThePickupMessageAsksThePBXOnACallIndependentRecord) {
    CallRecord* r = NewRecord();
    PostPickup(r);
    EXPECT_TRUE(CallRecord::IsFreed(r));
    ASSERT_EQ(Channels(), 1);
    CallRecord* cic = Channel();
    OnCallThread([&] {
        EXPECT_EQ(Pickup().state, SS_Pickup::kRequested);
        EXPECT_TRUE(cic->callIndependent);
        ASSERT_NE(cic->call, nullptr);
        EXPECT_TRUE(cic->call->callIndependent);
        EXPECT_EQ(cic->state, CallRecord::OutgoingAdmission);
    });
    RequestId(cic);

    // A second pickup while this one is under way sends nothing.
    CallRecord* again = NewRecord();
    PostPickup(again);
    EXPECT_TRUE(CallRecord::IsFreed(again));
    EXPECT_EQ(Channels(), 1);

    // The result names the call; the channel has done its work.
    AnswerRequest(cic, kPickupId);
    OnCallThread([&] {
        EXPECT_EQ(Pickup().state, SS_Pickup::kIdReceived);
        EXPECT_TRUE(CallRecord::IsFreed(cic));
    });
    EXPECT_EQ(Channels(), 0);
}

// As another station's partner, the partner station does the pickup.
TEST_F(DirectedPickupTest, AsAPartnerThePartnerStationPicksUp) {
    Stop();
    Events().Clear();
    IndirectPartner = true;
    Start();
    CallRecord* r = NewRecord();
    PostPickup(r);
    EXPECT_TRUE(CallRecord::IsFreed(r));
    EXPECT_EQ(Events().Count("Pickup " + Name(r) + " Bob,204,3"), 1);
    EXPECT_EQ(Channels(), 0);
}

// Only a pickExe that answers the station's own request is accepted and
// makes the record's next Setup answer at once; a wrong identity is
// refused with callPickupIdInvalid, one that comes unasked is acknowledged
// and changes nothing.
TEST_F(DirectedPickupTest, OnlyThePickExeOfOurOwnRequestAnswersTheCall) {
    struct Case {
        const char* what;
        bool request;
        bool result;
        const char* exeId;
        const char* answer;
        int cpState;
    };
    for (Case c : {Case{"our pickup", true, true, kPickupId, "result", 2},
                   Case{"another identity", true, true, kOtherId, "error 2000", 0},
                   Case{"before the request's result", true, false, kOtherId, "result", 2},
                   Case{"unsolicited", false, false, kPickupId, "result", 0}}) {
        SCOPED_TRACE(c.what);
        if (c.request) {
            PostPickup(NewRecord());
            if (c.result)
                AnswerRequest(Channel(), kPickupId);
        }
        AnswerLog* call = nullptr;
        CallRecord* r = Incoming(&call);
        PickExe(r, c.exeId);
        OnCallThread([&] {
            EXPECT_EQ(call->sent, std::vector<std::string>{c.answer});
            EXPECT_EQ(r->cpState, c.cpState);
            EXPECT_EQ(r->pickedUp, c.cpState == 2);
            EXPECT_EQ(Pickup().state, SS_Pickup::kIdle);
        });
    }
}

// An error answer, and a request left unanswered for 10 s, return the
// phone to idle; a result left without its pickExe only ends the pickup.
TEST_F(DirectedPickupTest, AnErrorOrTheGuardTimeEndsThePickup) {
    OSClockSeam::Freeze();
    PostPickup(NewRecord());
    CallRecord* cic = Channel();
    int id = RequestId(cic);
    int idle = Events().Count("PostPhoneIdle");
    OnCallThread([&] {
        std::unique_ptr<APDU> answer(APDU::ReturnError(id, 2001, nullptr));
        cic->OnReturnError(answer.get());
    });
    OnCallThread([&] {
        EXPECT_EQ(Pickup().state, SS_Pickup::kIdle);
        EXPECT_TRUE(CallRecord::IsFreed(cic));
    });
    EXPECT_EQ(Events().Count("PostPhoneIdle"), idle + 1);

    PostPickup(NewRecord());
    OSClockSeam::Advance(SS_Pickup::kGuardMs - 1);
    OnCallThread([&] { EXPECT_EQ(Pickup().state, SS_Pickup::kRequested); });
    OSClockSeam::Advance(1);
    ASSERT_TRUE(Events().WaitFor("PostPhoneIdle", idle + 2));
    OnCallThread([&] { EXPECT_EQ(Pickup().state, SS_Pickup::kIdle); });

    PostPickup(NewRecord());
    AnswerRequest(Channel(), kPickupId);
    OSClockSeam::Advance(SS_Pickup::kGuardMs);
    ASSERT_TRUE(WaitFor([&] {
        int state = -1;
        OnCallThread([&] { state = Pickup().state; });
        return state == SS_Pickup::kIdle;
    }));
    EXPECT_EQ(Events().Count("PostPhoneIdle"), idle + 2);
}

}  // namespace
