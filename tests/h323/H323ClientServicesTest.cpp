// The call client's supplementary services: invokes sent with their invoke
// ids and contexts, answers routed to the handlers of the operations that
// asked, received invokes handled one at a time in arrival order, with
// synchronous answers, second answers, unanswered invokes (the guard, driven
// through the clock seam) and a full queue. Every PDU passes through PER
// both ways, as it would on the wire.

#include "h323/H323Client.h"

#include "h323/APDU.h"
#include "h323/H323Init.h"
#include "h323/CTInitiateArg.h"
#include "h323/CallIdentityArg.h"
#include "h323/CallReroutingArg.h"
#include "h323/ConfigurationChangesArg.h"
#include "h323/CpNotifyArg.h"
#include "h323/CpRequestArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/GroupIndicationOnArg.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Message.h"
#include "h323/H450Service.h"
#include "h323/HoldMusicArg.h"
#include "h323/LoginArg.h"
#include "h323/MWIActivateArg.h"
#include "h323/MakerIdentity.h"
#include "h323/OutOfOfficeArg.h"
#include "h323/PickrequArg.h"
#include "h323/Q931Cause.h"
#include "h323/SService.h"
#include "h323/TransferStatusArg.h"
#include "h323/WrapUpDoneArg.h"
#include "h323/tables/H4502_module.h"
#include "h323/tables/H4503_module.h"
#include "h323/tables/H4505_module.h"
#include "h323/tables/H4507_module.h"
#include "kernel/OSBuf.h"
#include "kernel/OSClock.h"
#include "network/SockAddr.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The stack's locks, the invoke ids' among them, for the whole program.
class StackEnvironment : public testing::Environment {
public:
    // GoogleTest runs this once before the first test and TearDown once after the last, so the
    // stack is up for the whole run, however many tests the filter picks.
    void SetUp() override { H323Init("Zentravox Tyxora", "2.1", 0); }
    void TearDown() override { H323Cleanup(); }
};
// Registration happens while the globals are initialised, before main can start the tests.
// GoogleTest takes ownership of the environment and deletes it, so nothing here may do so; the
// variable exists to give the call an initialiser to run from.
testing::Environment* const stack = testing::AddGlobalTestEnvironment(new StackEnvironment);

// A null buffer gives "-" and a buffer of length 0 gives an empty string, so the two can be told
// apart in the expected texts. The buffer stays the caller's: this overload does not free it.
std::string Hex(OSBuf* buf) {
    if (buf == nullptr)
        return "-";
    std::string text;
    // Two hex digits and the terminating null need three chars, so four are enough for each byte.
    char byte[4];
    for (int i = 0; i < buf->length; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", buf->data[i]);
        text += byte;
    }
    return text;
}

// The bytes of an argument as it encodes.
std::string Hex(const ServiceArg& arg) {
    // The conversion encodes the argument into a buffer that belongs to whoever asked for it,
    // hence the Free below once the text is taken. The call to Hex picks the overload for OSBuf*,
    // so this does not recurse.
    OSBuf* buf = arg;
    std::string text = Hex(buf);
    if (buf != nullptr)
        buf->Free();
    return text;
}

// An operation's name on the wire: its local code, or ".2.n" for the maker's.
std::string OpOf(const APDU& apdu) {
    // A local operation carries no object identifier and is named by its number: HoldNotific gives
    // "101". The maker's operation 15 gives ".2.15". An identifier outside the maker's arc is
    // returned whole.
    if (apdu.Oid() == nullptr)
        return std::to_string(apdu.code);
    const char* after = MakerIdentity::AfterArc(apdu.Oid());
    return after != nullptr ? after : apdu.oid;
}

// A PDU as the far end reads it: encoded, then decoded into a new one.
H450Service* OverTheWire(H450Service& pdu) {
    // Encoding leaves the given PDU with the caller, and the decoded one is a second object that
    // the caller must free or pass on.
    unsigned char bytes[4096];
    int length = pdu.SysToNet(bytes, sizeof bytes);
    // The interpretation given here is only a starting value; decoding replaces it with the one
    // the PDU carried, which is why the tests can expect 0 from a PDU sent with
    // discardAnyUnrecognizedInvokePdu.
    H450Service* got = H450Service::Alloc(H450Service::rejectAnyUnrecognizedInvokePdu);
    // If the encoding failed, the decoding is skipped. ADD_FAILURE marks the test as failed
    // without leaving the function, so callers still get a PDU they can walk and free.
    if (length <= 0 || got->NetToSys(bytes, length) <= 0)
        ADD_FAILURE() << "the PDU does not pass PER";
    return got;
}

// A call that keeps, as text, every component its client sends.
class ServiceCall : public H323CallInterface {
public:
    // Takes over the PDU it is given: it is freed as soon as the wire copy exists, and the copy is
    // freed at the end. What is recorded is therefore what survived the encoding, one text for
    // each component.
    void SendService(H450Service& pdu, bool queue) override {
        H450Service* got = OverTheWire(pdu);
        pdu.Free();
        OSListIterator it(&got->apdus);
        for (OSListObj* obj; (obj = it.Next()) != nullptr;) {
            auto* apdu = static_cast<APDU*>(obj);
            std::string id = std::to_string(apdu->invokeId);
            switch (apdu->type) {
            case APDU::invoke:
                // The order is id, operation, sending mode, interpretation, argument. A RemoteHold
                // sent with the next message under id 65535 reads "invoke 65535 103 next
                // interpretation 0 -", where "-" stands for no argument.
                Record("invoke " + id + " " + OpOf(*apdu) + (queue ? " next" : " now") + " interpretation " +
                       std::to_string(got->interpretation) + " " + Hex(apdu->argument));
                break;
            case APDU::returnResult: Record("result " + id + " " + Hex(apdu->argument)); break;
            case APDU::returnError: Record("error " + id + " " + std::to_string(apdu->code)); break;
            case APDU::reject: Record("reject " + id + " " + std::to_string(apdu->problem)); break;
            }
        }
        got->Free();
    }
    void Disconnect(H323Reason reason) override { Record("disconnect " + std::to_string(reason.GetCause())); }

    // Returns a copy made under the lock, because the test reads it on its own thread while the
    // client may be sending on another.
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    void Record(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(text);
    }
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

// What a scripted handler does with the invoke it is handed.
enum class Act {
    take,             // true, no answer yet: the context is kept
    refuse,           // false
    answer,           // a return result at once, then true
    answerTwice,      // a result and an error at once, then true
    answerAndRefuse,  // an error at once, then false
};

// The name is turned into a string, so the recorded event and the key in acts are both the
// handler's name without OnSS_. The override keyword makes a signature that no longer matches the
// base class a compile error rather than a handler that is silently not called.
#define TAKES(Name) \
    bool OnSS_##Name(SService* s) override { return Handle(#Name, s, ""); }
// The argument arrives decoded and is encoded again for the record. A test that compares this with
// the bytes it sent therefore checks that each field survived the decoding.
#define TAKES_ARG(Name, Arg) \
    bool OnSS_##Name(SService* s, Arg& arg) override { return Handle(#Name, s, Hex(arg)); }

// A client whose handlers record what reaches them and act as scripted
// (by handler name; take by default). The message-waiting handlers are
// overridden in their flat forms only, so the base decoding runs.
class ServiceClient : public H323Client {
public:
    using H323Client::OnSS_CallTransferInitiate;
    using H323Client::OnSS_MWIActivate;
    using H323Client::OnSS_MWIDeactivate;

    // The using declarations above keep the base class's other overloads of those three names
    // visible; declaring one overload in this class would otherwise hide them.
    TAKES(HoldNotific)
    TAKES(RetrieveNotific)
    TAKES(RemoteHold)
    TAKES(RemoteHoldRes)
    TAKES(RemoteHoldErr)
    TAKES(RemoteRetrieve)
    TAKES(RemoteRetrieveRes)
    TAKES(RemoteRetrieveErr)
    TAKES_ARG(DivertingLegInformation2, DivertingLegInformation2Arg)
    TAKES(CallTransferIdentify)
    TAKES_ARG(CallTransferIdentifyRes, CTIdentifyRes)
    TAKES(CallTransferIdentifyErr)
    TAKES(CallTransferAbandon)
    TAKES_ARG(CallTransferInitiate, CTInitiateArg)
    TAKES(CallTransferInitiateRes)
    TAKES(CallTransferInitiateErr)
    TAKES_ARG(CallTransferSetup, CTSetupArg)
    TAKES(CallTransferSetupRes)
    TAKES(CallTransferSetupErr)
    TAKES_ARG(CallTransferActive, CTActiveArg)
    TAKES_ARG(CallTransferComplete, CTCompleteArg)
    TAKES_ARG(CallTransferUpdate, CTUpdateArg)
    TAKES_ARG(SubaddressTransfer, SubaddressTransferArg)
    TAKES_ARG(CpRequest, CpRequestArg)
    TAKES_ARG(CpRequestRes, CpRequestRes)
    TAKES(CpRequestErr)
    TAKES_ARG(CpSetup, CpSetupArg)
    TAKES_ARG(CpSetupRes, CpSetupRes)
    TAKES(CpSetupErr)
    TAKES_ARG(GroupIndicationOn, GroupIndicationOnArg)
    TAKES(GroupIndicationOnRes)
    TAKES(GroupIndicationOnErr)
    TAKES_ARG(GroupIndicationOff, GroupIndicationOffArg)
    TAKES(GroupIndicationOffRes)
    TAKES(GroupIndicationOffErr)
    TAKES_ARG(Pickrequ, PickrequArg)
    TAKES_ARG(PickrequRes, PickrequRes)
    TAKES(PickrequErr)
    TAKES_ARG(Pickup, PickupArg)
    TAKES(PickupRes)
    TAKES(PickupErr)
    TAKES_ARG(PickExe, PickExeArg)
    TAKES(PickExeRes)
    TAKES(PickExeErr)
    TAKES_ARG(CpNotify, CpNotifyArg)
    TAKES_ARG(CpickupNotify, CpickupNotifyArg)
    TAKES(MWIActivateRes)
    TAKES(MWIActivateErr)
    TAKES(MWIDeactivateRes)
    TAKES(MWIDeactivateErr)
    TAKES_ARG(MWIInterrogate, MWIInterrogateArg)
    TAKES_ARG(MWIInterrogateRes, MWIInterrogateRes)
    TAKES(MWIInterrogateErr)
    TAKES_ARG(OutOfOffice, OutOfOfficeArg)
    TAKES_ARG(AccountCoding, AccountCodingArg)
    TAKES(AutoConnectOnInbandSpeech)
    TAKES_ARG(RingTune, RingTuneArg)
    TAKES_ARG(PushURL, PushURLArg)
    TAKES_ARG(ConfigurationChanges, ConfigurationChangesArg)
    TAKES_ARG(Login, LoginArg)
    TAKES_ARG(AutoRecord, AutoRecordArg)
    TAKES(AutoConference)
    TAKES_ARG(WrapUpDone, WrapUpDoneArg)
    TAKES(AutoAnswer)
    TAKES_ARG(HoldMusic, HoldMusicArg)
    TAKES_ARG(MessageNotify, MessageNotifyArg)
    TAKES(DialRecall)
    TAKES_ARG(Mute, MuteArg)
    TAKES_ARG(CallIdentity, CallIdentityArg)
    TAKES_ARG(CallPriority, CallPriorityArg)
    TAKES(AutoListen)
    TAKES_ARG(CallClass, CallClassArg)
    TAKES(Conference)
    TAKES(CallTransparent)
    TAKES_ARG(TransferStatus, TransferStatusArg)
    TAKES(MCIDRequest)
    TAKES(ForceCallWaiting)
    TAKES_ARG(ExtendedService, ExtendedServiceArg)

    bool OnSS_MWIActivate(SService* s, const wchar_t* servedName, const char* servedDigits, BasicService basicService,
                          const wchar_t* centreName, const char* centreDigits, int messages) override {
        // The detail lists served name, served digits, basic service, centre name, centre digits
        // and message count, with "null" for a missing string. Ann at 200 with box 999 and three
        // messages gives "Ann 200 1 Box 999 3".
        return Handle("MWIActivate", s,
                      Flat(servedName, servedDigits, basicService, centreName, centreDigits) + " " +
                          std::to_string(messages));
    }
    bool OnSS_MWIDeactivate(SService* s, const wchar_t* servedName, const char* servedDigits,
                            BasicService basicService, const wchar_t* centreName, const char* centreDigits) override {
        return Handle("MWIDeactivate", s, Flat(servedName, servedDigits, basicService, centreName, centreDigits));
    }

    // A copy under the lock, since WaitFor polls it from the test's thread while handlers add to
    // the list.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    // Looked up in Handle without the mutex, so a script has to be in place before the invoke it
    // is meant for is delivered. Handlers with no entry take the invoke.
    std::map<std::string, Act> acts;
    // The context of the last invoke a handler took without answering.
    SService* kept = nullptr;

private:
    static std::string Text(const char* text) { return text != nullptr ? text : "null"; }
    // Narrows by a plain cast, character by character, which keeps the text intact only for ASCII
    // names like the ones used in these tests.
    static std::string Text(const wchar_t* text) {
        if (text == nullptr)
            return "null";
        std::string narrow;
        for (; *text != 0; ++text)
            narrow += static_cast<char>(*text);
        return narrow;
    }
    static std::string Flat(const wchar_t* servedName, const char* servedDigits, int basicService,
                            const wchar_t* centreName, const char* centreDigits) {
        return Text(servedName) + " " + Text(servedDigits) + " " + std::to_string(basicService) + " " +
               Text(centreName) + " " + Text(centreDigits);
    }

    // The common end of the handlers: it records the event first, then acts as scripted. Its
    // return value goes back to the client as the handler's own, where false means the invoke was
    // not accepted.
    bool Handle(const std::string& name, SService* s, const std::string& detail) {
        {
            // The lock covers only the recording and is released before any answer goes out.
            // std::mutex is not recursive, so holding it while answering could block if the answer
            // led to another handler or to a reader of the events.
            std::lock_guard<std::mutex> lock(mutex_);
            // Without a detail no trailing space is written, so an operation with no argument
            // reads "RemoteHold 1".
            events_.push_back(name + " " + std::to_string(s->invokeId) + (detail.empty() ? "" : " " + detail));
        }
        auto it = acts.find(name);
        Act act = it != acts.end() ? it->second : Act::take;
        switch (act) {
        // Overwritten by each invoke that is taken, so a test that needs an earlier context must
        // copy the pointer before the next invoke starts.
        case Act::take: kept = s; return true;
        case Act::refuse: return false;
        case Act::answer: s->ReturnResult(); return true;
        case Act::answerTwice:
            s->ReturnResult();
            // The first answer has already settled the invoke, so this one is expected to put
            // nothing on the wire.
            s->ReturnError(APDU::notAvailable, nullptr);
            // The context is still there to look at after its answers.
            return s->invokeId >= 0;
        // The error is the answer; the false that follows must not add a reject for the same
        // invoke.
        case Act::answerAndRefuse: s->ReturnError(APDU::notAvailable, nullptr); return false;
        }
        return false;
    }

    std::mutex mutex_;
    std::vector<std::string> events_;
};

#undef TAKES
#undef TAKES_ARG

// The maker's operation n, also one past the numbers it has.
std::string Maker(int number) { return std::string(MakerIdentity::EnterpriseArc()) + ".2." + std::to_string(number); }

// One component of a scripted PDU: a local or a maker's operation.
APDU* InvokeOf(int id, int code, OSBuf* arg) { return APDU::Invoke(id, code, arg); }
// The temporary string from Maker lives until the end of the full expression, so its c_str() stays
// valid for the whole call to APDU::Invoke.
APDU* MakerInvoke(int id, int number, OSBuf* arg) { return APDU::Invoke(id, Maker(number).c_str(), arg); }

// Adds up the four buffer pools. Taken before and after a step that should hand back what it used,
// the two sums must be equal; a buffer that was not returned shows up as a difference.
int FreeBuffers() {
    int free = 0;
    for (int pool = 0; pool < 4; ++pool)
        free += OSBuf::PoolSize(pool);
    return free;
}

class H323ClientServicesTest : public testing::Test {
protected:
    void SetUp() override {
        // The client is created, used and deleted on this thread. The lambdas passed to Run
        // capture locals by reference and their results are read straight afterwards, so the tests
        // depend on Run returning only once the lambda has finished.
        thread.Run([&] {
            client = new ServiceClient();
            client->Bind(&call);
        });
    }
    void TearDown() override {
        // Deletes the client while the call it may still be bound to exists: members are destroyed
        // only after TearDown. The clock is put back afterwards, so time advanced by one test does
        // not leak into the next.
        thread.Run([&] { delete client; });
        OSClockSeam::Reset();
    }

    // Delivers the components in one PDU of the interpretation, inside a
    // Facility, on the client's thread; the components pass to the PDU.
    void Receive(std::vector<APDU*> apdus,
                 H450Service::InterpretationApdu interpretation = H450Service::rejectAnyUnrecognizedInvokePdu) {
        thread.Run([&] {
            // The scripted PDU is only the source. Its wire copy goes into the Facility, and
            // freeing the original also disposes of the components added to it, so a test must not
            // touch an APDU or its argument buffer after handing it to Receive.
            H450Service* pdu = H450Service::Alloc(interpretation);
            for (APDU* apdu : apdus)
                pdu->Add(apdu);
            H323Message facility(Q931Message::Facility);
            facility.BuildFacility(true, 3, nullptr, H323Message::transportedInformation);
            facility.AddH450(*OverTheWire(*pdu));
            pdu->Free();
            client->RxMsg(facility);
        });
    }
    // Waits until the client holds no received invoke and its finished ones
    // are gone.
    bool Settled(size_t events) {
        // Idle and an empty list also hold before anything has started, so the number of events
        // expected so far is part of the condition. The client's fields have no lock of their own
        // here and are therefore read on its thread. Passing 0 waits for idleness alone.
        return WaitFor([&] {
            bool idle = false;
            thread.Run([&] { idle = client->idle && client->invokes.count == 0; });
            return idle && client->Events().size() >= events;
        });
    }
    void SetNextInvokeId(int id) {
        // The counter is static and shared by all clients, so it is changed under the same
        // critical section that guards it elsewhere.
        CriticalSectionLock lock(H323Client::cs);
        H323Client::nextInvokeId = id;
    }

    TriggerThread thread;
    ServiceCall call;
    ServiceClient* client = nullptr;
};

// ---- sending ------------------------------------------------------------------------------

TEST_F(H323ClientServicesTest, InvokeIdsWrapAndOnlyOperationsWithAnAnswerKeepAContext) {
    // Starting at 65534 makes the four invokes below cross the end of the 16-bit range: they get
    // 65534, 65535, 0 and 1.
    SetNextInvokeId(65534);
    std::string mute = Hex(MuteArg(true));
    thread.Run([&] {
        EXPECT_EQ(client->Invoke(H323Client::sendNow, APDU::HoldNotific, nullptr,
                                 H450Service::rejectAnyUnrecognizedInvokePdu),
                  65534);
        EXPECT_EQ(client->Invoke(H323Client::withNextMessage, APDU::RemoteHold, nullptr,
                                 H450Service::discardAnyUnrecognizedInvokePdu),
                  65535);
        EXPECT_EQ(client->Invoke(H323Client::sendNow, Maker(APDU::zvTransferStatus).c_str(), nullptr,
                                 H450Service::rejectAnyUnrecognizedInvokePdu),
                  0);
        EXPECT_EQ(client->Invoke(H323Client::sendNow, Maker(APDU::zvMute).c_str(), MuteArg(true),
                                 H450Service::rejectAnyUnrecognizedInvokePdu),
                  1);
        // HoldNotific and TransferStatus expect no answer, so nothing is kept to match one
        // against. RemoteHold under 65535 and Mute under 1 do, which leaves the two contexts
        // counted below.
        EXPECT_EQ(client->FindService(65534), nullptr);
        // An ASSERT inside a lambda leaves only the lambda. That is enough to keep the next line
        // from dereferencing null, but the test itself goes on to the checks after Run.
        ASSERT_NE(client->FindService(65535), nullptr);
        EXPECT_EQ(client->FindService(65535)->code, APDU::RemoteHold);
        EXPECT_EQ(client->FindService(0), nullptr);
        ASSERT_NE(client->FindService(1), nullptr);
        EXPECT_EQ(client->FindService(1)->oid, Maker(APDU::zvMute));
        EXPECT_EQ(client->services.count, 2u);
    });
    EXPECT_EQ(call.Sent(), (std::vector<std::string>{
                               "invoke 65534 101 now interpretation 2 -",
                               "invoke 65535 103 next interpretation 0 -",
                               "invoke 0 .2.22 now interpretation 2 -",
                               "invoke 1 .2.15 now interpretation 2 " + mute,
                           }));
}

TEST_F(H323ClientServicesTest, AnInvokeWithoutCallFreesItsArgumentAndSendsNothing) {
    // Counted before the arguments below are encoded, so the buffers they take must be back in the
    // pools by the final comparison.
    int before = FreeBuffers();
    thread.Run([&] {
        client->Unbind();
        // The argument becomes a buffer right in the call, and no pointer to it remains here. Only
        // Invoke can free it, also when it returns -1. That the argument belongs to another
        // operation does not matter, since nothing is sent.
        EXPECT_EQ(client->Invoke(H323Client::sendNow, APDU::CpRequest, CpNotifyArg("100", nullptr),
                                 H450Service::rejectAnyUnrecognizedInvokePdu),
                  -1);
        EXPECT_EQ(client->Invoke(H323Client::sendNow, Maker(APDU::zvMute).c_str(), MuteArg(false),
                                 H450Service::rejectAnyUnrecognizedInvokePdu),
                  -1);
        EXPECT_EQ(client->services.count, 0u);
    });
    EXPECT_TRUE(call.Sent().empty());
    EXPECT_EQ(FreeBuffers(), before);
}

// ---- answers to what this station sent -----------------------------------------------------

TEST_F(H323ClientServicesTest, AnswersReachTheHandlersOfTheirOperationAndEndTheContext) {
    struct Case {
        int code;
        std::function<OSBuf*()> result;  // null: an empty result
        const char* res;
        const char* err;
    };
    auto interrogation = [] {
        // Builds the result by hand: a list with a single element that holds only the basic
        // service, encoded into a buffer that passes to the answer.
        Asn res(H4507_module, H4507_MWIInterrogateRes);
        res.Append().Add(H4507::MWIInterrogateResElt::basicService, H4507::BasicService::speech);
        return H450Service::EncodeArg(res);
    };
    // Results are given as functions so that each buffer is made only when its case runs and then
    // belongs to one answer. Operations with a null function get a result that carries neither
    // operation nor argument, so the client must find the handler from its own context.
    const Case cases[] = {
        {APDU::CallTransferIdentify, [] { return static_cast<OSBuf*>(CTIdentifyRes("77", "200", L"Ann")); },
         "CallTransferIdentifyRes", "CallTransferIdentifyErr"},
        {APDU::CallTransferInitiate, nullptr, "CallTransferInitiateRes", "CallTransferInitiateErr"},
        {APDU::CallTransferSetup, nullptr, "CallTransferSetupRes", "CallTransferSetupErr"},
        {APDU::MwiActivate, nullptr, "MWIActivateRes", "MWIActivateErr"},
        {APDU::MwiDeactivate, nullptr, "MWIDeactivateRes", "MWIDeactivateErr"},
        {APDU::MwiInterrogate, interrogation, "MWIInterrogateRes", "MWIInterrogateErr"},
        {APDU::RemoteHold, nullptr, "RemoteHoldRes", "RemoteHoldErr"},
        {APDU::RemoteRetrieve, nullptr, "RemoteRetrieveRes", "RemoteRetrieveErr"},
        {APDU::CpRequest,
         [] { return static_cast<OSBuf*>(CpRequestRes("300", nullptr, H4505::ParkCondition::parkedToUserIdle, 2)); },
         "CpRequestRes", "CpRequestErr"},
        {APDU::CpSetup, [] { return static_cast<OSBuf*>(CpSetupRes("301", L"Bo", H4505::ParkCondition::parkedToUserBusy, -1)); },
         "CpSetupRes", "CpSetupErr"},
        {APDU::GroupIndicationOn, nullptr, "GroupIndicationOnRes", "GroupIndicationOnErr"},
        {APDU::GroupIndicationOff, nullptr, "GroupIndicationOffRes", "GroupIndicationOffErr"},
        {APDU::Pickrequ, [] { return static_cast<OSBuf*>(PickrequRes("0123456789ABCDEF0123456789ABCDEF")); }, "PickrequRes",
         "PickrequErr"},
        {APDU::Pickup, nullptr, "PickupRes", "PickupErr"},
        {APDU::PickExe, nullptr, "PickExeRes", "PickExeErr"},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.res);
        // Three invokes of the same operation, so that one can be answered by a result, one by an
        // error and one by a reject, all in a single PDU.
        int ids[3];
        thread.Run([&] {
            for (int& id : ids)
                id = client->Invoke(H323Client::sendNow, c.code, nullptr, H450Service::rejectAnyUnrecognizedInvokePdu);
        });
        OSBuf* result = c.result ? c.result() : nullptr;
        ASSERT_TRUE(c.result == nullptr || result != nullptr);
        // The text is taken before the buffer passes to the answer, which is gone by the time
        // Receive returns.
        std::string bytes = result != nullptr ? Hex(result) : "";
        APDU* answer = result != nullptr ? APDU::ReturnResult(ids[0], c.code, result) : APDU::ReturnResult(ids[0]);
        Receive({answer, APDU::ReturnError(ids[1], APDU::notAvailable, nullptr),
                 APDU::Reject(ids[2], APDU::mistypedArgument)});
        // A reject reaches the same handler as an error. For RemoteHold with ids 5, 6 and 7 the
        // three events are "RemoteHoldRes 5", "RemoteHoldErr 6" and "RemoteHoldErr 7".
        expected.push_back(std::string(c.res) + " " + std::to_string(ids[0]) + (bytes.empty() ? "" : " " + bytes));
        expected.push_back(std::string(c.err) + " " + std::to_string(ids[1]));
        expected.push_back(std::string(c.err) + " " + std::to_string(ids[2]));
        // Each of the three kinds of answer must have ended its context, otherwise contexts would
        // pile up from case to case.
        thread.Run([&] { EXPECT_EQ(client->services.count, 0u); });
    }
    EXPECT_EQ(client->Events(), expected);
}

TEST_F(H323ClientServicesTest, AnswersToNoContextAreRejectedAndAMakersAnswerOnlyEndsItsContext) {
    int id = -1;
    thread.Run([&] {
        id = client->Invoke(H323Client::sendNow, Maker(APDU::zvCallIdentity).c_str(), nullptr,
                            H450Service::rejectAnyUnrecognizedInvokePdu);
    });
    // Only the first component matches a context. The second repeats an id that has just been used
    // up, and 900 and 901 were not given out by this test.
    Receive({APDU::ReturnResult(id), APDU::ReturnResult(id), APDU::ReturnError(900, APDU::notAvailable, nullptr),
             APDU::Reject(901, APDU::unrecognizedOperation)});
    thread.Run([&] { EXPECT_EQ(client->services.count, 0u); });
    // The answer to the maker's operation ends its context without a handler being called, so no
    // event is recorded even for the one that matched.
    EXPECT_TRUE(client->Events().empty());
    // The second result finds its context gone; a reject is never answered.
    EXPECT_EQ(call.Sent(), (std::vector<std::string>{"invoke " + std::to_string(id) + " .2.16 now interpretation 2 -",
                                                     "reject " + std::to_string(id) + " 512", "reject 900 768"}));
}

// ---- received invokes --------------------------------------------------------------------

TEST_F(H323ClientServicesTest, EveryHandledOperationReachesItsHandlerWithItsArgument) {
    struct Case {
        int code;    // a local code, or 0 for the maker's operation below
        int number;  // the maker's operation
        OSBuf* arg;
        const char* handler;
        std::string detail;  // empty: the argument as it encodes
    };
    // The flat handlers receive separate fields instead of the argument object, so these three
    // cases state their expected text instead of comparing bytes.
    MWIActivateArg activate(H4507::BasicService::speech, L"Ann", "200");
    activate.SetMessageCentreId(L"Box", "999");
    activate.SetNumMessages(3);
    // The centre is identified by a single string here and by a number in the deactivation below.
    // Neither form reaches the flat handler as a name or digits, so both show "null null"; the
    // message count that was not set arrives as 0.
    MWIActivateArg bareActivate(H4507::BasicService::allServices, nullptr, "201");
    bareActivate.SetMessageCentreId("998");
    MWIDeactivateArg deactivate(H4507::BasicService::telephony, L"Bo", nullptr);
    deactivate.SetMessageCentreId(7);
    // The argument buffers are encoded while the table is built, and each one passes to the invoke
    // of its case, so an entry can be sent only once.
    std::vector<Case> cases = {
        {APDU::CallTransferIdentify, 0, nullptr, "CallTransferIdentify", ""},
        {APDU::CallTransferAbandon, 0, nullptr, "CallTransferAbandon", ""},
        {APDU::CallTransferInitiate, 0, CTInitiateArg("5", "300", L"Cy"), "CallTransferInitiate", ""},
        {APDU::CallTransferSetup, 0, CTSetupArg("6", "301", nullptr), "CallTransferSetup", ""},
        {APDU::CallTransferActive, 0, CTActiveArg("302", L"Di", nullptr), "CallTransferActive", ""},
        {APDU::CallTransferComplete, 0,
         CTCompleteArg(H4502::EndDesignation::primaryEnd, "303", nullptr, nullptr, H4502::CallStatus::answered),
         "CallTransferComplete", ""},
        {APDU::CallTransferUpdate, 0, CTUpdateArg("304", L"Ed", L"info"), "CallTransferUpdate", ""},
        {APDU::SubaddressTransfer, 0, SubaddressTransferArg(reinterpret_cast<const unsigned char*>("\x01\x02"), 2),
         "SubaddressTransfer", ""},
        {APDU::DivertingLegInformation2, 0,
         DivertingLegInformation2Arg(1, H4503::DiversionReason::cfu, "305", nullptr), "DivertingLegInformation2",
         ""},
        {APDU::MwiActivate, 0, activate, "MWIActivate", "Ann 200 1 Box 999 3"},
        {APDU::MwiActivate, 0, bareActivate, "MWIActivate", "null 201 0 null null 0"},
        {APDU::MwiDeactivate, 0, deactivate, "MWIDeactivate", "Bo null 4 null null"},
        {APDU::MwiInterrogate, 0, MWIInterrogateArg(H4507::BasicService::speech, nullptr, "202"), "MWIInterrogate",
         ""},
        {APDU::HoldNotific, 0, nullptr, "HoldNotific", ""},
        {APDU::RetrieveNotific, 0, nullptr, "RetrieveNotific", ""},
        {APDU::RemoteHold, 0, nullptr, "RemoteHold", ""},
        {APDU::RemoteRetrieve, 0, nullptr, "RemoteRetrieve", ""},
        {APDU::CpRequest, 0, CpRequestArg("306", nullptr, "307", nullptr, "308", nullptr, 1), "CpRequest", ""},
        {APDU::CpSetup, 0, CpSetupArg("309", L"Fa", "310", nullptr, "311", nullptr, -1), "CpSetup", ""},
        {APDU::GroupIndicationOn, 0,
         GroupIndicationOnArg("0123456789ABCDEF0123456789ABCDEF", "312", nullptr, H4505::CallType::parkedCall, "313",
                              nullptr, "314", nullptr, 2),
         "GroupIndicationOn", ""},
        {APDU::GroupIndicationOff, 0, GroupIndicationOffArg(nullptr, "315", nullptr), "GroupIndicationOff", ""},
        {APDU::Pickrequ, 0, PickrequArg("316", nullptr, "317", nullptr, 3), "Pickrequ", ""},
        {APDU::Pickup, 0, PickupArg(nullptr, "318", L"Gu"), "Pickup", ""},
        {APDU::PickExe, 0, PickExeArg(nullptr, "319", nullptr, "320", nullptr), "PickExe", ""},
        {APDU::CpNotify, 0, CpNotifyArg("321", nullptr), "CpNotify", ""},
        {APDU::CpickupNotify, 0, CpickupNotifyArg(nullptr, L"Hal"), "CpickupNotify", ""},
        {0, APDU::zvOutOfOffice, OutOfOfficeArg("away", "back at 3"), "OutOfOffice", ""},
        {0, APDU::zvAccountCoding, AccountCodingArg("4711"), "AccountCoding", ""},
        {0, APDU::zvAutoConnectOnInbandSpeech, nullptr, "AutoConnectOnInbandSpeech", ""},
        {0, APDU::zvRingTune, RingTuneArg("bells"), "RingTune", ""},
        {0, APDU::zvPushURL, PushURLArg("http://127.0.0.1/x"), "PushURL", ""},
        {0, APDU::zvConfigurationChanges, ConfigurationChangesArg("user", nullptr, nullptr, "1"),
         "ConfigurationChanges", ""},
        {0, APDU::zvLogin, LoginArg("200", "1234"), "Login", ""},
        {0, APDU::zvAutoRecord, AutoRecordArg("rec", "322", "1"), "AutoRecord", ""},
        {0, APDU::zvAutoConference, nullptr, "AutoConference", ""},
        {0, APDU::zvWrapUpDone, WrapUpDoneArg(3, 10), "WrapUpDone", ""},
        {0, APDU::zvHoldMusic, HoldMusicArg("tune", "co", nullptr), "HoldMusic", ""},
        {0, APDU::zvMessageNotify, MessageNotifyArg("box", nullptr, nullptr), "MessageNotify", ""},
        {0, APDU::zvAutoAnswer, nullptr, "AutoAnswer", ""},
        {0, APDU::zvDialRecall, nullptr, "DialRecall", ""},
        {0, APDU::zvMute, MuteArg(true), "Mute", ""},
        {0, APDU::zvCallIdentity, CallIdentityArg(""), "CallIdentity", ""},
        {0, APDU::zvCallPriority, CallPriorityArg(2), "CallPriority", ""},
        {0, APDU::zvAutoListen, nullptr, "AutoListen", ""},
        {0, APDU::zvCallClass, CallClassArg(1), "CallClass", ""},
        {0, APDU::zvConference, nullptr, "Conference", ""},
        {0, APDU::zvCallTransparent, nullptr, "CallTransparent", ""},
        {0, APDU::zvTransferStatus,
         TransferStatusArg(1, nullptr, nullptr, nullptr, nullptr, true, "t", "n", "1", "r", "d"), "TransferStatus",
         ""},
        {0, APDU::zvMCIDRequest, nullptr, "MCIDRequest", ""},
        {0, APDU::zvForceCallWaiting, nullptr, "ForceCallWaiting", ""},
        {0, APDU::zvExtendedService, ExtendedServiceArg(1, nullptr), "ExtendedService", ""},
    };
    // Each answered at once, so that the next may start.
    for (const Case& c : cases)
        client->acts[c.handler] = Act::answer;
    std::vector<std::string> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.handler);
        // The id follows from the position in the table, 100 for the first case and 101 for the
        // second, so an event shows which case it came from even where two cases share a handler.
        int id = static_cast<int>(100 + i);
        // Must come before Receive, which gives the buffer away. Operations without an argument
        // expect no detail at all.
        std::string detail = c.detail.empty() ? (c.arg != nullptr ? Hex(c.arg) : "") : c.detail;
        expected.push_back(std::string(c.handler) + " " + std::to_string(id) + (detail.empty() ? "" : " " + detail));
        Receive({c.code != 0 ? InvokeOf(id, c.code, c.arg) : MakerInvoke(id, c.number, c.arg)});
        // Waiting for this case to finish before sending the next keeps a failure tied to the case
        // named in the trace.
        ASSERT_TRUE(Settled(i + 1));
    }
    EXPECT_EQ(client->Events(), expected);
}

TEST_F(H323ClientServicesTest, ThreeInvokesInOneMessageAnsweredAtOnceGoInOrder) {
    client->acts["CpRequest"] = Act::answer;     // expects an answer
    client->acts["HoldNotific"] = Act::answer;   // expects none, answered all the same
    client->acts["RemoteHold"] = Act::answerTwice;
    client->acts["Pickup"] = Act::answerAndRefuse;
    // Taken before anything arrives, so that coming back to this number shows that the six
    // contexts created below were released.
    int contexts = SService::serviceCount.load();
    Receive({InvokeOf(1, APDU::CpRequest, CpRequestArg("1", nullptr, "2", nullptr, "3", nullptr, -1)),
             InvokeOf(2, APDU::HoldNotific, nullptr), MakerInvoke(3, 26, nullptr)});
    Receive({InvokeOf(4, APDU::RemoteHold, nullptr), InvokeOf(5, APDU::Pickup, PickupArg(nullptr, "9", nullptr)),
             InvokeOf(6, APDU::RetrieveNotific, nullptr)});
    // Six invokes arrive but only five reach a handler: the maker's operation 26 has none.
    ASSERT_TRUE(Settled(5));
    // Every context went with its invoke.
    ASSERT_TRUE(WaitFor([&] { return SService::serviceCount.load() == contexts; }));
    std::vector<std::string> events = client->Events();
    ASSERT_EQ(events.size(), 5u);
    // rfind with position 0 tests for a prefix. The encoded argument after the id is left out of
    // the comparison here.
    EXPECT_EQ(events[0].rfind("CpRequest 1 ", 0), 0u);
    EXPECT_EQ(events[1], "HoldNotific 2");
    EXPECT_EQ(events[2], "RemoteHold 4");
    EXPECT_EQ(events[3].rfind("Pickup 5 ", 0), 0u);
    EXPECT_EQ(events[4], "RetrieveNotific 6");
    // The unknown maker operation (.2.26) is rejected; a second answer and
    // an answered refusal send nothing more.
    EXPECT_EQ(call.Sent(), (std::vector<std::string>{"result 1 -", "result 2 -", "reject 3 257", "result 4 -",
                                                     "error 5 3"}));
}

TEST_F(H323ClientServicesTest, AnInvokeWaitsUntilTheOneBeforeItIsAnswered) {
    // No script is set, so the first invoke is taken and stays unanswered. It holds back its
    // neighbour in the same message as well as the one in the next message.
    Receive({InvokeOf(1, APDU::RemoteHold, nullptr), InvokeOf(2, APDU::RemoteRetrieve, nullptr)});
    Receive({MakerInvoke(3, APDU::zvTransferStatus, TransferStatusArg(0, nullptr, nullptr, nullptr, nullptr, false,
                                                                      nullptr, nullptr, nullptr, nullptr, nullptr))});
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"RemoteHold 1"}));
    thread.Run([&] {
        // The invoke in hand stays in the list until it is answered, so it counts along with the
        // two that wait.
        EXPECT_EQ(client->invokes.count, 3u);
        client->kept->ReturnResult();
    });
    // The next invoke need not have started by the time ReturnResult returns, so its event is
    // waited for. After that, kept points to the context of invoke 2.
    ASSERT_TRUE(WaitFor([&] { return client->Events().size() == 2; }));
    EXPECT_EQ(client->Events().back(), "RemoteRetrieve 2");
    thread.Run([&] { client->kept->ReturnError(APDU::notAvailable, nullptr); });
    // TransferStatus expects no answer: taken, it is done at once.
    ASSERT_TRUE(Settled(3));
    EXPECT_EQ(client->Events().back().rfind("TransferStatus 3 ", 0), 0u);
    EXPECT_EQ(call.Sent(), (std::vector<std::string>{"result 1 -", "error 2 3"}));
}

TEST_F(H323ClientServicesTest, AnUnhandledInvokeIsAnsweredAsItsPduAsks) {
    struct Case {
        H450Service::InterpretationApdu interpretation;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {H450Service::rejectAnyUnrecognizedInvokePdu, {"reject 1 257", "reject 2 257", "reject 3 257"}},
        {H450Service::discardAnyUnrecognizedInvokePdu, {}},
        {H450Service::clearCallIfAnyInvokePduNotRecognized,
         {"disconnect " + std::to_string(Q931Cause::FacilityRejected),
          "disconnect " + std::to_string(Q931Cause::FacilityRejected),
          "disconnect " + std::to_string(Q931Cause::FacilityRejected)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interpretation);
        // A fresh call for each case, so that what it sent can be compared without the texts of
        // the cases before it. The ids 1 to 3 can be used again because the previous case has
        // settled.
        ServiceCall other;
        thread.Run([&] { client->Bind(&other); });
        client->acts["CallTransferSetup"] = Act::refuse;
        // Refused by its handler, an operation of no handler, an unknown
        // operation of the maker's.
        Receive({InvokeOf(1, APDU::CallTransferSetup, CTSetupArg("1", "2", nullptr)),
                 InvokeOf(2, APDU::CallRerouting, CallReroutingArg(H4503::DiversionReason::cfb, 1)),
                 MakerInvoke(3, 26, nullptr)},
                c.interpretation);
        // The events grow by one with each case, for the refused setup, so their number is no use
        // here; idleness with an empty list is what shows that the three invokes are done.
        ASSERT_TRUE(Settled(0));
        EXPECT_EQ(other.Sent(), c.sent);
        // The call is a local of the loop body and is destroyed at the end of this round, so the
        // client must let go of it first.
        thread.Run([&] { client->Unbind(); });
    }
}

TEST_F(H323ClientServicesTest, AnInvokeLeftUnansweredIsRejectedByTheGuardAndTheNextStarts) {
    Receive({InvokeOf(1, APDU::RemoteHold, nullptr), InvokeOf(2, APDU::RemoteRetrieve, nullptr)});
    // Saved now because kept will point to the second invoke's context once the guard has let that
    // one start.
    SService* first = nullptr;
    thread.Run([&] { first = client->kept; });
    EXPECT_EQ(client->Events().size(), 1u);
    // One millisecond past the guard time, moved on the clock seam, so the test does not have to
    // sit through the real delay. The guard then rejects invoke 1 with problem 259 and invoke 2
    // takes its place.
    OSClockSeam::Advance(H323Client::kInvokeGuardMs + 1);
    ASSERT_TRUE(WaitFor([&] { return client->Events().size() == 2; }));
    EXPECT_EQ(client->Events().back(), "RemoteRetrieve 2");
    // The late answer of the first sends nothing and leaves the second in hand.
    thread.Run([&] {
        // The context of the rejected invoke can still be called. It reports false because its
        // answer was not sent, and the checks below show that the invoke now in hand was not ended
        // by mistake.
        EXPECT_FALSE(first->ReturnResult());
        EXPECT_FALSE(client->idle);
        EXPECT_EQ(client->invokes.count, 1u);
        client->kept->ReturnResult();
    });
    ASSERT_TRUE(Settled(2));
    EXPECT_EQ(call.Sent(), (std::vector<std::string>{"reject 1 259", "result 2 -"}));
}

TEST_F(H323ClientServicesTest, PastTheCapReceivedInvokesAreRejectedWithResourceLimitation) {
    // Taken from the client's own constant, so the test follows if the cap is changed. Two invokes
    // more than that are sent in one message.
    const int held = static_cast<int>(H323Client::kMaxInvokes);
    std::vector<APDU*> apdus;
    for (int id = 1; id <= held + 2; ++id)
        apdus.push_back(InvokeOf(id, APDU::RemoteHold, nullptr));
    client->acts["RemoteHold"] = Act::take;
    Receive(apdus);
    // Only the surplus is answered at this point. With a cap of n, ids n+1 and n+2 are rejected at
    // once, ahead of the answers to the n that were accepted.
    EXPECT_EQ(call.Sent(), (std::vector<std::string>{"reject " + std::to_string(held + 1) + " 259",
                                                     "reject " + std::to_string(held + 2) + " 259"}));
    // Those held are each handled in turn as the one before is answered.
    for (int id = 1; id <= held; ++id) {
        // Ids start at 1 and run in order, so the event count equals the id of the invoke now
        // being handled, and kept is the context to answer.
        ASSERT_TRUE(WaitFor([&] { return client->Events().size() == static_cast<size_t>(id); }));
        thread.Run([&] { client->kept->ReturnResult(); });
    }
    ASSERT_TRUE(Settled(held));
    EXPECT_EQ(client->Events().back(), "RemoteHold " + std::to_string(held));
    // One result for each invoke held, plus the two rejects sent at the start.
    EXPECT_EQ(call.Sent().size(), static_cast<size_t>(held + 2));
}

TEST_F(H323ClientServicesTest, AReleasedClientSetsItsInvokesAsideAndALateAnswerIsHarmless) {
    Receive({InvokeOf(1, APDU::RemoteHold, nullptr), InvokeOf(2, APDU::RemoteRetrieve, nullptr)});
    // Taken with both invokes already received, so it includes their two contexts. The same number
    // at the end shows that they still exist and that invoke 3 added none.
    int contexts = SService::serviceCount.load();
    thread.Run([&] {
        // Free does not delete the object here: the client is used further and TearDown deletes
        // it. Both the invoke in hand and the waiting one move to setAside, which keeps the
        // context that the handler still points to alive.
        client->Free();
        EXPECT_EQ(client->invokes.count, 0u);
        EXPECT_EQ(client->setAside.count, 2u);
        // Its handler answers after the release: nothing goes anywhere.
        EXPECT_FALSE(client->kept->ReturnResult());
        // Having a call again does not undo the release: invoke 3 reaches no handler and gets no
        // answer, and the late answer has not turned up on the call either.
        client->Bind(&call);
    });
    Receive({InvokeOf(3, APDU::RemoteHold, nullptr)});
    EXPECT_EQ(client->Events(), (std::vector<std::string>{"RemoteHold 1"}));
    EXPECT_TRUE(call.Sent().empty());
    EXPECT_EQ(SService::serviceCount.load(), contexts);
}

// ---- invoke ids across threads --------------------------------------------------------------

TEST(H323ClientInvokeIdTest, ClientsOnTwoThreadsNeverShareAnInvokeId) {
    // Both threads together draw 600 ids, far fewer than the 65536 there are, so a repeated id
    // cannot be explained by the counter wrapping round.
    constexpr int kInvokes = 300;
    TriggerThread threads[2];
    ServiceCall calls[2];
    H323Client* clients[2] = {};
    std::vector<int> ids[2];
    for (int t = 0; t < 2; ++t) {
        threads[t].Run([&, t] {
            clients[t] = new H323Client();
            clients[t]->Bind(&calls[t]);
        });
    }
    for (int t = 0; t < 2; ++t) {
        // Post does not wait, unlike Run, so both loops can draw ids from the shared counter at
        // the same time. Each thread adds only to its own list, so the lists need no lock.
        threads[t].Post([&, t] {
            for (int i = 0; i < kInvokes; ++i)
                ids[t].push_back(clients[t]->Invoke(H323Client::sendNow, APDU::HoldNotific, nullptr,
                                                    H450Service::rejectAnyUnrecognizedInvokePdu));
        });
    }
    // Runs after the loop posted to the same thread, so once it returns the ids of that thread are
    // complete and can be read here.
    for (int t = 0; t < 2; ++t)
        threads[t].Run([&, t] { delete clients[t]; });
    std::vector<bool> seen(65536, false);
    for (auto& list : ids) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kInvokes));
        for (int id : list) {
            // The range is asserted before the id is used as an index. This also catches the -1
            // that Invoke returns when it has no call.
            ASSERT_GE(id, 0);
            ASSERT_LE(id, 65535);
            EXPECT_FALSE(seen[id]) << id;
            seen[id] = true;
        }
    }
}

}  // namespace
