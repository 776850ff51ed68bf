// The call record's supplementary-service events, each handed to the
// record as the call client hands it a decoded invoke or answer, on the
// call-control thread of the test doubles: message waiting, remote hold and
// retrieve answers, transfer identify then initiate, park errors, the
// maker's services (recording, web pages, configuration changes, login,
// automatic answer, listen and conference, blanking) and their mends. What
// the records send goes to a call that logs it; what they tell the partner
// links and the phone application goes to the event log.

#include "app/call/CallRecord.h"

#include "app/call/PALock.h"
#include "h323/APDU.h"
#include "h323/CTInitiateArg.h"
#include "h323/ConfigurationChangesArg.h"
#include "h323/CpRequestArg.h"
#include "h323/ExtendedServiceArg.h"
#include "h323/H323CallInterface.h"
#include "h323/H450Service.h"
#include "h323/LoginArg.h"
#include "h323/MakerIdentity.h"
#include "h323/OutOfOfficeArg.h"
#include "h323/SService.h"
#include "h323/tables/H4507_module.h"
#include "h323/tables/ZV_module.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
constexpr const char* kGuid = "01234567-89ab-cdef-0123-456789abcdef";

// A call that logs what its record sends: "invoke 9 now", "result",
// "error 3", "connect".
class ServiceLog : public H323CallInterface {
public:
    void SendService(H450Service& pdu, bool queue) override {
        OSListIterator it(&pdu.apdus);
        for (OSListObj* o; (o = it.Next()) != nullptr;) {
            auto* apdu = static_cast<APDU*>(o);
            std::string code = apdu->Oid() != nullptr ? apdu->Oid() : std::to_string(apdu->code);
            if (apdu->type == APDU::invoke)
                sent.push_back("invoke " + code + (queue ? " next" : " now"));
            else if (apdu->type == APDU::returnResult)
                sent.push_back("result");
            else
                sent.push_back("error " + code);
        }
        pdu.Free();
    }
    void Connect(const wchar_t*, MSCaps*, const wchar_t*) override { sent.push_back("connect"); }
    Lines sent;
};

class CallRecordServicesTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        OnCallThread([&] {
            PALock lock("CallRecordServicesTest");
            app.partners.Append(&partner);
        });
        app.user_name = "Alice";
    }
    void TearDown() override {
        OnCallThread([&] {
            {
                PALock lock("CallRecordServicesTest");
                app.partners.Remove(&partner);
            }
            for (CallRecord* r : bound)
                if (!CallRecord::IsFreed(r))
                    r->Unbind();
            for (ServiceLog* c : calls)
                delete c;
        });
        IndirectPartner = false;
        CallThreadFixture::TearDown();
    }
    // A record with a logging call bound.
    CallRecord* WithCall(ServiceLog** made, bool incoming = true) {
        CallRecord* r = NewRecord(incoming);
        auto* call = new ServiceLog();
        OnCallThread([&] { r->Bind(call); });
        calls.push_back(call);
        bound.push_back(r);
        if (made != nullptr)
            *made = call;
        return r;
    }
    // The context of a received invoke of the operation, answering through r.
    std::unique_ptr<SService> Received(CallRecord* r, int code) {
        auto s = std::make_unique<SService>(11, code);
        s->client = r;
        return s;
    }
    std::unique_ptr<SService> Received(CallRecord* r, const char* oid) {
        auto s = std::make_unique<SService>(11, oid);
        s->client = r;
        return s;
    }
    Lines Partner() { return Events().Matching("SendMWI"); }
    std::string Mwi(CallRecord* r, const std::string& rest) { return "SendMWI desk " + Name(r) + " " + rest; }

    RecordingServerLink partner{"desk"};
    std::vector<ServiceLog*> calls;
    std::vector<CallRecord*> bound;
};

// mwiActivate for speech sets the counts of the user or of the group
// mailbox it names, from the centre's text; another basic service is only
// acknowledged; deactivation tells the partners and keeps the counts.
TEST_F(CallRecordServicesTest, MessageWaitingSetsTheCountsOfTheMailboxItNames) {
    ServiceLog* call = nullptr;
    CallRecord* r = WithCall(&call);
    app.mailboxes[0].name = "Sales";
    app.mailboxes[0].guid = kGuid;
    app.mailboxes[1].name = "Sales";
    app.mailboxes[1].guid = "00000000-0000-0000-0000-000000000000";
    for (std::atomic<int>& count : app.mailboxes[1].messages)
        count = 9;
    struct Case {
        const wchar_t* served;
        int basicService;
        const wchar_t* counts;
        std::vector<int> user;
        std::vector<int> sales;
        bool told;
    };
    // The text gives all rows, new missed calls and new messages; the counts
    // stand as new messages, all rows, new missed calls.
    for (Case c : {Case{L"Alice", H4507::BasicService::speech, L"4,2,1", {1, 4, 2}, {0, 0, 0}, true},
                   Case{L"Sales", H4507::BasicService::speech, L"3,,x", {1, 4, 2}, {0, 3, 0}, true},
                   Case{L"Alice", H4507::BasicService::telephony, L"8,8,8", {1, 4, 2}, {0, 3, 0}, false}}) {
        Events().Clear();
        call->sent.clear();
        OnCallThread([&] {
            auto s = Received(r, APDU::MwiActivate);
            r->OnSS_MWIActivate(s.get(), c.served, "200", c.basicService, c.counts, nullptr, 7);
        });
        EXPECT_EQ(call->sent, Lines{"result"});
        EXPECT_EQ((std::vector<int>{app.messages[0], app.messages[1], app.messages[2]}), c.user);
        EXPECT_EQ((std::vector<int>{app.mailboxes[0].messages[0], app.mailboxes[0].messages[1],
                                    app.mailboxes[0].messages[2]}),
                  c.sales);
        EXPECT_EQ(app.mailboxes[1].messages[0], 9) << "a mailbox without GUID keeps its counts";
        EXPECT_EQ(Partner().size(), c.told ? 1u : 0u);
        EXPECT_EQ(Events().Count("PostUpdateMessages"), c.told ? 1 : 0);
    }
    Events().Clear();
    OnCallThread([&] {
        auto s = Received(r, APDU::MwiDeactivate);
        r->OnSS_MWIDeactivate(s.get(), L"Alice", "200", H4507::BasicService::speech, nullptr, nullptr);
    });
    EXPECT_EQ(Partner(), Lines{Mwi(r, "UPDATE USER MESSAGES,Alice,0,0,0,-")});
    EXPECT_EQ(app.messages[PhoneAppServices::kTotal], 4);
}

// The answers to the record's own hold and retrieve invokes reach it
// through the contexts it keeps; errors fall back.
TEST_F(CallRecordServicesTest, RemoteHoldAndRetrieveAnswers) {
    ServiceLog* call = nullptr;
    CallRecord* r = WithCall(&call);
    OnCallThread([&] {
        r->state = CallRecord::Connected;
        r->Hold();
        ASSERT_EQ(call->sent, Lines{"invoke 103 now"});
        auto* context = static_cast<SService*>(r->services.FirstObject());
        ASSERT_NE(context, nullptr);
        std::unique_ptr<APDU> answer(APDU::ReturnResult(context->invokeId));
        r->OnReturnResult(answer.get());
        EXPECT_EQ(r->holdState, 2);
        EXPECT_EQ(r->services.ListLength(), 0);
    });
    struct Case {
        bool hold;
        int from;
        int to;
    };
    for (Case c : {Case{true, 1, 0}, Case{true, 4, 0}, Case{false, 3, 2}, Case{false, 5, 2}, Case{false, 0, 0}}) {
        OnCallThread([&] {
            r->holdState = c.from;
            if (c.hold)
                r->OnSS_RemoteHoldErr(nullptr);
            else
                r->OnSS_RemoteRetrieveErr(nullptr);
            EXPECT_EQ(r->holdState, c.to) << c.from;
        });
    }
}

// The identify result sends callTransferInitiate with its identity on the
// transfer target, at once; in the wrong state nothing is sent; an error
// ends the transfer.
TEST_F(CallRecordServicesTest, TransferIdentifyThenInitiate) {
    ServiceLog* targetCall = nullptr;
    CallRecord* target = WithCall(&targetCall, false);
    CallRecord* r = WithCall(nullptr, false);
    OnCallThread([&] {
        CTIdentifyRes result("42", nullptr, nullptr);
        r->trState = 0;
        r->transfer_to = target;
        r->OnSS_CallTransferIdentifyRes(nullptr, result);
        EXPECT_TRUE(targetCall->sent.empty()) << "not identifying";
        r->trState = 1;
        r->OnSS_CallTransferIdentifyRes(nullptr, result);
        EXPECT_EQ(targetCall->sent, Lines{"invoke 9 now"});
        EXPECT_EQ(r->trState, 2);
        r->OnSS_CallTransferIdentifyErr(nullptr);
        EXPECT_EQ(r->trState, 0);
        EXPECT_EQ(r->transfer_to, nullptr);
    });
}

// A refused park shows the call that was current before it again.
TEST_F(CallRecordServicesTest, AParkErrorMakesThePreviousCallCurrentAgain) {
    CallRecord* previous = NewRecord();
    CallRecord* r = WithCall(nullptr, false);
    OnCallThread([&] {
        app.previousCall = previous;
        r->cpState = 1;
        r->OnSS_CpRequestErr(nullptr);
        EXPECT_EQ(r->cpState, 0);
        EXPECT_EQ(app.previousCall, nullptr);
    });
    EXPECT_EQ(Events().Count("PostSetCurrent " + Name(previous) + " partner select"), 1);
}

// The automatic services answer an offered call (with the answer tone only
// for auto-answer) or mark the call to be answered as it arrives, but only
// on a call the registered gatekeeper admitted, and never as another
// station's partner.
TEST_F(CallRecordServicesTest, AutomaticAnswerServicesOnlyOnAdmittedCalls) {
    enum Service { answer, conference, listen };
    struct Case {
        Service service;
        bool admitted;
        bool partner;
        CallRecord::State state;
        bool connects;
        bool tone;
        bool marks;
    };
    for (Case c : {Case{answer, true, false, CallRecord::Presented, true, true, false},
                   Case{conference, true, false, CallRecord::Presented, true, false, false},
                   Case{listen, true, false, CallRecord::Presented, true, false, false},
                   Case{answer, true, false, CallRecord::IncomingAdmission, false, false, true},
                   Case{listen, true, false, CallRecord::IncomingAdmission, false, false, true},
                   Case{answer, false, false, CallRecord::Presented, false, false, false},
                   Case{conference, false, false, CallRecord::IncomingAdmission, false, false, false},
                   Case{listen, true, true, CallRecord::Presented, false, false, false}}) {
        SCOPED_TRACE(std::to_string(c.service) + (c.admitted ? " admitted" : "") + (c.partner ? " partner" : ""));
        ServiceLog* call = nullptr;
        CallRecord* r = WithCall(&call);
        OnCallThread([&] {
            IndirectPartner = c.partner;
            r->admitted = c.admitted;
            r->state = c.state;
            const char* oid = MakerIdentity::OperationOid(c.service == answer       ? APDU::zvAutoAnswer
                                                          : c.service == conference ? APDU::zvAutoConference
                                                                                    : APDU::zvAutoListen);
            auto s = Received(r, oid);
            if (c.service == answer)
                r->OnSS_AutoAnswer(s.get());
            else if (c.service == conference)
                r->OnSS_AutoConference(s.get());
            else
                r->OnSS_AutoListen(s.get());
            IndirectPartner = false;
            bool connected = std::find(call->sent.begin(), call->sent.end(), "connect") != call->sent.end();
            EXPECT_EQ(connected, c.connects);
            if (c.connects)
                EXPECT_EQ(r->toneBeforeSpeech, c.tone);
            EXPECT_EQ(r->autoanswer, c.marks);
            EXPECT_EQ(call->sent.front(), "result") << "acknowledged in every case";
        });
    }
}

// A pushed page is shown (its %-codes expanded, the home page standing in
// for an empty address) only when it is an http or https address.
TEST_F(CallRecordServicesTest, APushedPageOpensOnlyWithHttpOrHttps) {
    CallRecord* r = WithCall(nullptr);
    app.homePage = "https://pbx/home/%u";
    struct Case {
        const char* url;
        const char* shown;
    };
    for (Case c : {Case{"http://pbx/card?user=%u", "PostURL http://pbx/card?user=Alice show"},
                   Case{"", "PostURL https://pbx/home/Alice show"}, Case{"HTTPS://pbx/x", "PostURL HTTPS://pbx/x show"},
                   Case{"file:///etc/passwd", nullptr}, Case{"javascript:alert(1)", nullptr},
                   Case{"httpx://pbx", nullptr}}) {
        SCOPED_TRACE(c.url);
        Events().Clear();
        OnCallThread([&] {
            PushURLArg arg(c.url);
            r->OnSS_PushURL(nullptr, arg);
        });
        EXPECT_EQ(Events().Matching("PostURL"), c.shown != nullptr ? Lines{c.shown} : Lines{});
        EXPECT_EQ(Partner().size(), c.shown != nullptr ? 1u : 0u);
    }
}

// Configuration changes: the phone and user records are read again; a note
// asks for its look-up (a second one for all notes); UpdateInfo with the
// call's own conference id only asks for the look-up; a GUID that is not
// one never reaches a look-up.
TEST_F(CallRecordServicesTest, ConfigurationChangesAskForTheirLookUps) {
    CallRecord* r = WithCall(nullptr);
    auto change = [&](const char* object, const char* guid, const char* flags) {
        OnCallThread([&] {
            ConfigurationChangesArg arg(object, guid, "", flags);
            arg.AddRemoteName("Bob");
            arg.AddRemoteNumber("204");
            r->OnSS_ConfigurationChanges(nullptr, arg);
        });
    };
    change("Phone", "", "");
    change("User", "", "");
    EXPECT_EQ(Events().Count("PostUpdatePhone"), 1);
    EXPECT_EQ(Events().Count("PostUpdateUser"), 1);

    Events().Clear();
    change("Note", kGuid, "CallRecord");
    EXPECT_EQ(Partner(), Lines{Mwi(r, std::string("NOTE ADDED TO CALL,(GUID=") + kGuid + "),1,-")});
    OnCallThread([&] {
        EXPECT_TRUE(r->needsNote);
        EXPECT_STREQ(static_cast<const char*>(r->noteKey), (std::string("(GUID=") + kGuid + ")").c_str());
        EXPECT_TRUE(r->noteIsCallNote);
        EXPECT_FALSE(r->needsNotesAndHistory);
    });
    change("Note", kGuid, "Contact");
    OnCallThread([&] { EXPECT_TRUE(r->needsNotesAndHistory) << "a second note asks for all notes"; });

    Events().Clear();
    OnCallThread([&] {
        r->confId = kGuid;
        r->needsNotesAndHistory = false;
    });
    change("UpdateInfo", kGuid, "");
    EXPECT_EQ(Partner(), Lines{Mwi(r, std::string("NOTE AND HISTORY AVAILABLE,GUID=") + kGuid + ",,-")});
    OnCallThread([&] {
        EXPECT_TRUE(r->needsNotesAndHistory);
        EXPECT_FALSE(r->needsLookupAll);
        EXPECT_EQ(r->conference.ListLength(), 0) << "no recording started";
    });
    Events().Clear();
    change("UpdateInfo", "fedcba98-7654-3210-fedc-ba9876543210", "all");
    EXPECT_EQ(Partner(), Lines{Mwi(r, "UPDATE ALL INFO,GUID=fedcba98-7654-3210-fedc-ba9876543210,Bob,204")});
    OnCallThread([&] {
        EXPECT_STREQ(static_cast<const char*>(r->confId), "fedcba98-7654-3210-fedc-ba9876543210");
        EXPECT_TRUE(r->needsLookupAll);
    });

    // A filter or a search base made of what the PBX sent must be a GUID.
    CallRecord* other = WithCall(nullptr);
    for (const char* bad : {"*)(objectClass=*", "01234567-89ab-cdef-0123-456789abcdefXX", ""}) {
        SCOPED_TRACE(bad);
        Events().Clear();
        for (const char* object : {"Note", "UpdateInfo"}) {
            OnCallThread([&] {
                ConfigurationChangesArg arg(object, bad, "", "all");
                other->OnSS_ConfigurationChanges(nullptr, arg);
            });
        }
        EXPECT_TRUE(Partner().empty());
        OnCallThread([&] {
            EXPECT_FALSE(other->needsNote);
            EXPECT_FALSE(other->needsLookupAll);
            EXPECT_TRUE(other->guid.IsEmpty());
        });
    }
}

// The login service: the code given, or the digits between "*" and "#" of
// the number; the code never reaches the log, whatever is traced.
TEST_F(CallRecordServicesTest, TheLoginServiceKeepsItsCodeOutOfTheLog) {
    ServiceLog* call = nullptr;
    CallRecord* r = WithCall(&call);
    H450Service::msgTrace = 1;
    struct Case {
        const char* number;
        const char* code;
        const char* posted;
    };
    for (Case c : {Case{"*918273#", "", "PostPhoneLogin  918273 auto"},
                   Case{"205*918273#", "", "PostPhoneLogin 205 918273 auto"},
                   Case{"205*918273", "", "PostPhoneLogin 205 918273 auto"},
                   Case{"205", "918273", "PostPhoneLogin 205 918273 auto"}}) {
        SCOPED_TRACE(c.number);
        Events().Clear();
        TestConsole().Clear();
        OnCallThread([&] {
            LoginArg arg(c.number, c.code);
            r->QueueInvoke(APDU::Invoke(12, MakerIdentity::OperationOid(APDU::zvLogin), H450Service::EncodeArg(arg)));
        });
        EXPECT_EQ(Events().Matching("PostPhoneLogin"), Lines{c.posted});
        EXPECT_FALSE(TestConsole().Contains("918273"));
    }
    H450Service::msgTrace = 0;
}

// ExtendedService: relay and event are refused with notAvailable; blanking
// goes to the conference master and every other leg, and the partners hear
// of the master.
TEST_F(CallRecordServicesTest, BlankingReachesEveryOtherLegOfTheConference) {
    ServiceLog* masterCall = nullptr;
    ServiceLog* legCall = nullptr;
    ServiceLog* selfCall = nullptr;
    CallRecord* master = WithCall(&masterCall);
    CallRecord* leg = WithCall(&legCall);
    CallRecord* self = WithCall(&selfCall);
    const std::string oid = MakerIdentity::OperationOid(25);
    OnCallThread([&] {
        for (CallRecord* member : {leg, self}) {
            master->conference.Append(member);
            member->bonded = master;
            member->blanking = true;
        }
        master->blanking = true;
        auto s = Received(self, oid.c_str());
        ExtendedServiceArg relay(ZV::ExtendedServiceArg::relay, nullptr);
        self->OnSS_ExtendedService(s.get(), relay);
        EXPECT_EQ(selfCall->sent, Lines{"error 3"});
        EXPECT_TRUE(masterCall->sent.empty());

        selfCall->sent.clear();
        auto t = Received(self, oid.c_str());
        ExtendedServiceArg stop(ZV::ExtendedServiceArg::stopBlanking, nullptr);
        self->OnSS_ExtendedService(t.get(), stop);
        EXPECT_EQ(masterCall->sent, Lines{"invoke " + oid + " now"});
        EXPECT_EQ(legCall->sent, Lines{"invoke " + oid + " now"});
        EXPECT_EQ(selfCall->sent, Lines{"result"});
        EXPECT_FALSE(master->blanking);
        EXPECT_FALSE(leg->blanking);
        for (CallRecord* member : {leg, self}) {
            master->conference.Remove(member);
            member->bonded = nullptr;
        }
    });
    EXPECT_EQ(Events().Count("SendUnblank desk " + Name(master)), 1);
}

// The maker's texts: out of office, ring tune, account coding and the
// automatic recording of a connected call.
TEST_F(CallRecordServicesTest, TheMakersTextServicesSetTheRecord) {
    CallRecord* r = WithCall(nullptr);
    OnCallThread([&] {
        OutOfOfficeArg ooo("3", "Back on Monday");
        r->OnSS_OutOfOffice(nullptr, ooo);
        EXPECT_EQ(r->oooCode, 3);
        EXPECT_STREQ(static_cast<const char*>(r->oooText), "Back on Monday");
        RingTuneArg tune("4");
        r->OnSS_RingTune(nullptr, tune);
        EXPECT_EQ(r->ringTune, 4);
        AccountCodingArg coding("77");
        r->OnSS_AccountCoding(nullptr, coding);
        r->state = CallRecord::Connected;
        AutoRecordArg none("Rec", "700", "5");
        r->OnSS_AutoRecord(nullptr, none);
        EXPECT_EQ(r->conference.ListLength(), 0) << "mode 5: the PBX records, no leg of our own";
        AutoRecordArg record("Rec", "700", "1");
        r->OnSS_AutoRecord(nullptr, record);
        EXPECT_EQ(r->conference.ListLength(), 1) << "a recording leg";
        EXPECT_EQ(r->autoRecordMode, 1);
    });
    EXPECT_EQ(Partner(), (Lines{Mwi(r, "OUT OF OFFICE,3,Back on Monday,-"), Mwi(r, "RING TUNE,4,,-"),
                                Mwi(r, "ACCOUNT CODING,77,,-"), Mwi(r, "AUTO RECORD,700,5,-"),
                                Mwi(r, "AUTO RECORD,700,1,-")}));
    EXPECT_EQ(Events().Count("PostRequireAccountCoding required"), 1);
}

// An automatic conference or listen joins the other call's conference (its
// master's when it is a member itself); a record already conferenced stays
// where it is.
TEST_F(CallRecordServicesTest, AutoBondingJoinsTheConferenceMaster) {
    CallRecord* master = WithCall(nullptr);
    CallRecord* member = WithCall(nullptr);
    CallRecord* joining = WithCall(nullptr);
    OnCallThread([&] {
        member->AutoBondConf(master);
        EXPECT_EQ(member->bonded, master);
        joining->autoListen = true;
        joining->AutoBondConf(member);
        EXPECT_EQ(joining->bonded, master) << "the member's master";
        EXPECT_EQ(master->conference.ListLength(), 2);
        joining->AutoBondConf(nullptr);
        EXPECT_EQ(joining->bonded, master);
        for (CallRecord* r : {member, joining}) {
            master->conference.Remove(r);
            r->bonded = nullptr;
        }
        // A call that connects bonds every automatic conference with the
        // current call.
        app.current_call = master;
        joining->autoListen = false;
        joining->autoConference = true;
        member->SetState(CallRecord::Connected, false, true);
        EXPECT_EQ(joining->bonded, master);
        EXPECT_EQ(member->bonded, nullptr) << "no automatic service of its own";
        app.current_call = nullptr;
        for (CallRecord* r : {joining}) {
            master->conference.Remove(r);
            r->bonded = nullptr;
        }
    });
    EXPECT_EQ(Events().Count("SendConfUpdate desk " + Name(member)), 1);
    EXPECT_EQ(Events().Count("SendConfUpdate desk " + Name(joining)), 2);
}

}  // namespace
