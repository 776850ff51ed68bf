// The call record with a call bound: the operations a user's messages run
// (dial, digits, answer, hold and retrieve, transfer, conference) and the
// reports of the call (set-up, progress, alerting, connect, release, the
// capability exchange and the logical channels), seen through a call that
// logs what the record asks of it and the doubles of the phone application
// and the partner links.

#include "app/call/CallRecord.h"

#include "app/call/PALock.h"
#include "h323/APDU.h"
#include "h323/BearerCapability.h"
#include "h323/H323CallInterface.h"
#include "h323/H323Message.h"
#include "h323/H323Reason.h"
#include "h323/H450Service.h"
#include "h323/MSA.h"
#include "h323/MSCap.h"
#include "h323/MSCaps.h"
#include "h323/MakerIdentity.h"
#include "h323/RasMessage.h"
#include "kernel/OSBuf.h"
#include "rtp/MediaStream.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/rtp/MediaTestSupport.h"
#include "tests/support/RecordingConsole.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Each wide character is cast to char, so ASCII text comes through unchanged and other characters
// are cut to their low bits. A null pointer gives an empty string, so an extension that was not
// given leaves nothing before " offer" in the Setup line.
std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

std::string Addr(SockAddr a) { return std::string(a.AddressStr()) + ":" + std::to_string(a.Port()); }

// Writes codec/frames pairs in the order of the set. A missing set gives "none" while a set
// without entries gives an empty string, so the log tells "no fast start" from "an empty one". In
// the expected lines below, 5 is G.722, 1 is A-law and 3 is mu-law.
std::string Caps(const MSCaps* caps) {
    if (caps == nullptr)
        return "none";
    std::string out;
    for (int i = 0; i < caps->Count(); ++i)
        out += (i ? "," : "") + std::to_string(caps->GetCap(i)->codec) + "/" + std::to_string(caps->GetCap(i)->frames);
    return out;
}

// A call that logs what its record asks of it, one line each.
class RecordingCall : public H323CallInterface {
public:
    // The cast drops the const of a string literal, so the caller may read the id but must not
    // write through the pointer.
    char* GetCallId() override { return const_cast<char*>("call-1"); }
    unsigned long GetLocalAddress() override { return 0x7F000002; }
    bool IsMaster() override { return master; }
    bool StartSession(SockAddr remote) override {
        Events().Add("StartSession " + Addr(remote));
        return true;
    }
    // The log line is one string that the tests compare in full, so a change of order or
    // punctuation here breaks the expectations that name the parties.
    void Setup(const wchar_t* callingName, const char* callingNumber, int presentation, const wchar_t* calledName,
               const char* calledNumber, MSCaps* offer, const wchar_t* remoteExtension) override {
        Events().Add("Setup " + Narrow(callingName) + "," + callingNumber + "," + std::to_string(presentation) + "," +
                     Narrow(calledName) + "," + calledNumber + "," + Narrow(remoteExtension) + " offer " + Caps(offer));
    }
    void Alerting(MSCaps* answer, int location, int description) override {
        Events().Add("Alerting " + Caps(answer) + " " + std::to_string(location) + " " + std::to_string(description));
    }
    void Connect(const wchar_t* name, MSCaps* answer, const wchar_t*) override {
        Events().Add("Connect " + Narrow(name) + " answer " + Caps(answer));
    }
    void Disconnect(H323Reason reason) override { Events().Add("Disconnect " + std::to_string(reason.GetReason())); }
    void Signal(const char* digits, int duration) override {
        Events().Add("Signal " + std::string(digits) + " " + std::to_string(duration));
    }
    void SetCaps(MSCaps* local) override { Events().Add("SetCaps " + Caps(local)); }
    void SetMSD(unsigned, unsigned) override { Events().Add("SetMSD"); }
    void OpenLogicalChannel(MSA* local) override {
        Events().Add("OpenLogicalChannel " + std::to_string(local->cap.codec) + " rtp " + Addr(local->rtp));
    }
    void OpenLogicalChannelAck(MSA* local) override {
        Events().Add("OpenLogicalChannelAck " + std::to_string(local->channel));
    }
    void OpenLogicalChannelReject(MSA* msa, int cause) override {
        Events().Add("OpenLogicalChannelReject " + std::to_string(msa->channel) + " " + std::to_string(cause));
    }
    void CloseLogicalChannel(MSA*) override { Events().Add("CloseLogicalChannel"); }
    // The log names the service by its first APDU: by object identifier when it has one, otherwise
    // by its numeric code, so hold shows as "103" and an account code as the maker's arc with
    // ".2.2". A service without an APDU is logged as "?". The last word tells an invoke sent at
    // once from one left for the next message.
    void SendService(H450Service& pdu, bool queue) override {
        auto* apdu = static_cast<APDU*>(pdu.apdus.FirstObject());
        std::string op = apdu == nullptr ? "?" : apdu->Oid() != nullptr ? apdu->Oid() : std::to_string(apdu->code);
        Events().Add(std::string("SendService ") + op + (queue ? " next" : " now"));
        // The call takes the service over and frees it, so its contents have to be in the log line
        // before this point.
        pdu.Free();
    }

    // Decides who wins a codec conflict in OnOpenLogicalChannel(). A test that needs the master
    // side sets it through CallOf() before it reports the channel.
    bool master = false;
};

MSCaps* Offer(std::vector<std::pair<int, int>> codecs, const char* forwardAddress = "127.0.0.9") {
    auto* caps = new MSCaps();
    MSCapsGroup* group = caps->AddGroup();
    for (auto& c : codecs)
        caps->Add(new MSCap(MSCap::kReceiveAndTransmitAudio, c.first, c.second), group);
    group->reverse = new MSA();
    group->reverse->rtp.Set("127.0.0.9", 7000);
    group->reverse->rtcp.Set("127.0.0.9", 7001);
    group->forward = new MSA();
    group->forward->rtp.Set(forwardAddress, 7002);
    group->forward->rtcp.Set("127.0.0.9", 7001);
    return caps;
}

// A Setup from "Alice" 201 to "Bob" 202.
H323Message* SetupFromAlice(H323Message::ConferenceGoal goal = H323Message::create) {
    // The caller's number sent here is "+441", which the incoming test expects back in
    // telephoneNumber. The message is on the heap and is given back with Free(), not with delete.
    auto* setup = new H323Message(H323Message::Setup);
    setup->BuildSetup(true, 1, BearerCapability::SpeechAlaw(), 0x7F000009, 1720, 0x7F000002, 1720, nullptr, goal,
                      nullptr, L"Alice", "+441", 0, L"Bob", "202", nullptr);
    return setup;
}

// The same number has to come back as releaseReason, both for small causes such as 17 and for
// those above 1000 such as 1010. The caller gives the message back with Free().
H323Message* ReleaseWith(int reason) {
    auto* release = new H323Message(H323Message::ReleaseComp);
    release->BuildReleaseComp(true, 1, nullptr);
    release->AddReason(H323Reason(reason), nullptr);
    return release;
}

// Counts console writes that contain the text, not occurrences: a write holding it twice counts
// once. SetUp() clears the console once per test, so in a test with several steps the counts add
// up.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

class CallRecordCallTest : public CallThreadFixture {
protected:
    void SetUp() override {
        CallThreadFixture::SetUp();
        TestConsole().Clear();
        PALock lock("test");
        // The list holds a pointer to a member of the fixture, so TearDown() has to empty the list
        // before the fixture goes away.
        app.partners.Append(&partner);
    }
    // The order matters: records let go of their calls and are freed on the call-control thread,
    // then Stop() runs, and after that the partner list is emptied and the logging calls are
    // deleted. Deleting the calls earlier would leave bound records with dangling pointers.
    void TearDown() override {
        OnCallThread([&] {
            for (CallRecord* r : made) {
                // Many tests end with the record already freed, by a release or a refusal, and
                // such a record must not be freed a second time.
                if (CallRecord::IsLive(r)) {
                    r->Unbind();
                    r->Free();
                }
            }
        });
        Stop();
        {
            // The inner block gives the lock back before the base class tears down the rest.
            PALock lock("test");
            app.partners.Flush();
        }
        // Some tests set the user's name; it is cleared so that it does not show up in the Setup
        // or Connect line of a later test.
        app.user_name = "";
        for (RecordingCall* c : calls)
            delete c;
        CallThreadFixture::TearDown();
    }

    // A record with a logging call bound, made on the call-control thread.
    CallRecord* WithCall(bool incoming) {
        // The record and the call have separate owners: the call stays in calls until TearDown(),
        // even after the record has dropped it. That is why a test may still look at call->client
        // after a release.
        CallRecord* r = NewRecord(incoming);
        auto* c = new RecordingCall();
        calls.push_back(c);
        OnCallThread([&] { r->Bind(c); });
        made.push_back(r);
        return r;
    }
    // Takes the lock itself, so it can be used directly inside OnCallThread(). A call put in the
    // list counts towards the limit of two, so a test that adds one also takes it out again.
    void AddCall(CallRecord* r) {
        PALock lock("test");
        app.GlobalCallAdd(r);
    }
    // The cast holds because each call bound in these tests is a RecordingCall. After a release
    // the record's call is null, so a test that needs the call later has to fetch it before.
    RecordingCall* CallOf(CallRecord* r) { return static_cast<RecordingCall*>(r->call); }

    // Lines about r, with its address written as R; with only, just the
    // lines that begin with one of the prefixes.
    Lines About(CallRecord* r, std::vector<std::string> only = {}) {
        // Without prefixes each line of the log is returned, including those that do not name r,
        // such as "SetCaps ...", because the calls do not log their record. Tests therefore clear
        // the log first, so that lines of earlier records do not mix in.
        Lines out;
        std::string name = Name(r);
        for (std::string line : Events().Lines()) {
            size_t at = line.find(name);
            if (at != std::string::npos)
                line.replace(at, name.size(), "R");
            bool keep = only.empty();
            // A search from the end limited to position 0 is true just when the line begins with
            // the prefix. "OpenLogicalChannel" thus also lets "OpenLogicalChannelAck 2" through,
            // while "OpenLogicalChannel " with its space does not.
            for (auto& prefix : only)
                keep = keep || line.rfind(prefix, 0) == 0;
            if (keep)
                out.push_back(line);
        }
        return out;
    }

    // The name "p" is what the link writes in its lines, as in "SendOutSetup p R".
    RecordingServerLink partner{"p"};
    std::vector<RecordingCall*> calls;
    std::vector<CallRecord*> made;
};

// ---- outgoing calls ----------------------------------------------------------------

TEST_F(CallRecordCallTest, SetupOffersFastStartFromTheStreamAndTellsThePartners) {
    struct Case {
        bool offerG722;
        std::string offer;
    };
    // G.722 leads the offer when the station allows it and is left out otherwise; the two G.711
    // entries stay in both cases, A-law before mu-law.
    const Case cases[] = {
        {true, "5/3,1/30,3/30"},
        {false, "1/30,3/30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offerG722);
        app.user_name = "Alice";
        CallRecord* r = WithCall(false);
        Events().Clear();
        OnCallThread([&] {
            r->offerG722 = c.offerG722;
            r->local_telephoneNumber = "201";
            r->cn = "Bob";
            r->telephoneNumber = "202";
            r->OnSessionConnected();
        });
        // The order is part of the check: the state is posted first, then the Setup goes out with
        // the offer, and the partners are told last. The gap after "202," is the remote extension,
        // which is not set here.
        EXPECT_EQ(About(r, {"Setup", "SendOutSetup", "PostCallState"}),
                  (Lines{"PostCallState R 3", "Setup Alice,201,0,Bob,202, offer " + c.offer, "SendOutSetup p R"}));
        ASSERT_NE(r->txFastStart, nullptr);
        MSCapsGroup* group = r->txFastStart->GetGroup(0);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->forward->channel, 0xFFFF);
        // The address is the one RecordingCall::GetLocalAddress() gives, so the offer names the
        // interface the call runs on and not a wildcard.
        EXPECT_EQ(group->forward->rtp.Address(), 0x7F000002ul);
        EXPECT_EQ(group->forward->rtcp.Address(), 0x7F000002ul);
        EXPECT_EQ(group->reverse->channel, 1);
        EXPECT_EQ(group->reverse->rtcp.Port(), group->forward->rtcp.Port());
        EXPECT_NE(group->forward->rtp.Port(), 0);
        // The receive entry says where the far end sends to.
        EXPECT_EQ(group->reverse->rtp, group->forward->rtp);
    }
}

TEST_F(CallRecordCallTest, AdmissionStartsTheSessionToTheConfirmedAddressAfterTheCapabilities) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        r->telephoneNumber = "202";
        r->SendARQ(false);
    });
    EXPECT_EQ(r->state, CallRecord::OutgoingAdmission);
    // Drops the lines of the admission request, because the comparison below takes in the whole
    // log.
    Events().Clear();
    OnCallThread([&] {
        RasMessage acf;
        acf.BuildACF(1, SockAddr("127.0.0.3", 1720), 1280, 0);
        r->OnCallAllowed(acf);
    });
    EXPECT_EQ(About(r), (Lines{"SetCaps 5/3,1/30,3/30,-1/0,-1/0,-1/0", "SetMSD", "SendCallOk p R", "StartSession 127.0.0.3:1720"}));
}

TEST_F(CallRecordCallTest, ASIPCallAllowedWithoutARegistrationIsReleasedWithAReason) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        r->isSIP = 1;
        r->telephoneNumber = "202";
        r->state = CallRecord::OutgoingAdmission;
        // A message that was never built stands for being allowed to go on without an answer from
        // a gatekeeper, so it names no address to call.
        RasMessage empty;
        r->OnCallAllowed(empty);
    });
    EXPECT_EQ(Events().Count("PostDisplayMessage 30 Destination Unreachable"), 1);
    EXPECT_TRUE(CallRecord::IsFreed(r));
    // cutState is read after the record was freed; these tests count on a freed record keeping its
    // fields readable.
    EXPECT_EQ(r->cutState, cutNU);
}

TEST_F(CallRecordCallTest, AnAdmissionRejectFreesTheRecord) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        RasMessage arj;
        arj.BuildARJ(1, 0);
        r->OnCallDenied(arj);
    });
    EXPECT_TRUE(CallRecord::IsFreed(r));
    // The record itself ends the call here, and its call is told so exactly once, with reason
    // 1011.
    EXPECT_EQ(Events().Count("Disconnect 1011"), 1);
}

TEST_F(CallRecordCallTest, DigitsDialledBeforeTheFarEndCanTakeThemAreSentExactlyOnce) {
    struct Case {
        const char* what;
        bool setupAck;
    };
    for (const Case& c : {Case{"at the setup acknowledge", true}, Case{"at the connect", false}}) {
        SCOPED_TRACE(c.what);
        CallRecord* r = WithCall(false);
        OnCallThread([&] {
            // In this state the digits cannot go out yet, so each DialDigits() appends to
            // pendingDigits: "12" and then "3" make "123".
            r->state = CallRecord::Dialling;
            UString digits("12");
            r->DialDigits(digits, nullptr);
            UString more("3");
            r->DialDigits(more, nullptr);
        });
        EXPECT_EQ(r->pendingDigits, UString("123"));
        OnCallThread([&] {
            H323Message ack(H323Message::SetupAck);
            H323Message connect(H323Message::Connect);
            if (c.setupAck)
                r->OnSetupAck(ack);
            r->OnConnect(connect, nullptr);
        });
        // In the first case both the acknowledge and the connect are reported. The acknowledge
        // sends "123" as one signal and empties the store, so the connect finds nothing left; a
        // store that was not emptied would give a count of 2.
        EXPECT_EQ(Events().Count("Signal 123 0"), 1);
        EXPECT_TRUE(r->pendingDigits.IsEmpty());
        // Count() looks at the whole log, so without this the second case would also count the
        // signal of the first.
        Events().Clear();
    }
}

TEST_F(CallRecordCallTest, DigitsOnAConnectedCallGoOnTheCallAndToTheOtherPartnersOnly) {
    RecordingServerLink other{"q"};
    {
        // The block releases the lock before OnCallThread() below, so the test does not hold it
        // while it waits for the call-control thread.
        PALock lock("test");
        app.partners.Append(&other);
    }
    CallRecord* r = WithCall(false);
    Events().Clear();
    OnCallThread([&] {
        r->state = CallRecord::Connected;
        UString digits("!5");
        // Passing the link as the source of the digits keeps them from going back to it: "q" hears
        // of them and "p" does not.
        r->DialDigits(digits, &partner);
    });
    EXPECT_EQ(About(r), (Lines{"PostCallDialled R !5", "SendOutDigits q R !5", "Signal !5 0"}));
    PALock lock("test");
    // The list must drop this link before the test returns, because it is a local object. The lock
    // is declared after it and so is released before the link is destroyed.
    app.partners.Remove(&other);
}

// ---- incoming calls ----------------------------------------------------------------

TEST_F(CallRecordCallTest, AnIncomingSetupChoosesItsCodecReadsThePartiesAndRings) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> offer;
        bool offerG722;
        int chosen;  // -1: no fast-start answer
    };
    // The station's preference decides, not the order of the offer: G.722 wins though A-law came
    // first, and A-law wins though mu-law came first. With offerG722 off, G.722 is passed over
    // even though the caller offers it. With G.729 alone there is no fast-start answer, but the
    // call still rings.
    const Case cases[] = {
        {"wide band first", {{MSCap::kG711Alaw64k, 30}, {MSCap::kG722_64k, 3}}, true, MSCap::kG722_64k},
        {"G.722 not offered by us", {{MSCap::kG722_64k, 3}, {MSCap::kG711Ulaw64k, 30}}, false, MSCap::kG711Ulaw64k},
        {"A-law before mu-law", {{MSCap::kG711Ulaw64k, 30}, {MSCap::kG711Alaw64k, 30}}, true, MSCap::kG711Alaw64k},
        {"only G.729", {{MSCap::kG729, 2}}, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRecord* r = WithCall(true);
        Events().Clear();
        OnCallThread([&] {
            r->offerG722 = c.offerG722;
            H323Message* setup = SetupFromAlice();
            MSCaps* offer = Offer(c.offer);
            r->OnSetup(*setup, offer);
            // The offer is deleted as soon as OnSetup() returns, while txFastStart and cutThruMSA
            // are read later, so the record must keep nothing that points into it.
            delete offer;
            setup->Free();
        });
        EXPECT_EQ(r->cn, UString("Alice"));
        EXPECT_EQ(r->telephoneNumber, UString("+441"));
        EXPECT_EQ(r->local_cn, UString("Bob"));
        EXPECT_EQ(r->local_telephoneNumber, UString("202"));
        EXPECT_EQ(r->state, CallRecord::Presented);
        EXPECT_EQ(r->cutState, cutPresenting);
        // The call is listed and shown to the partners before the caller hears Alerting. "none"
        // says that Alerting carries no fast-start answer; the answer is kept in txFastStart until
        // the Connect.
        EXPECT_EQ(About(r, {"GlobalCallAdd", "SendIn", "SendCallOk", "Alerting", "SendOutAlerting"}),
                  (Lines{"GlobalCallAdd R", "SendInSetup p R", "SendCallOk p R", "Alerting none 0 0",
                         "SendOutAlerting p R"}));
        if (c.chosen < 0) {
            EXPECT_EQ(r->txFastStart, nullptr);
            EXPECT_EQ(r->cutThruMSA, nullptr);
        } else {
            ASSERT_NE(r->txFastStart, nullptr);
            EXPECT_EQ(r->txFastStart->GetCap(0)->codec, c.chosen);
            ASSERT_NE(r->cutThruMSA, nullptr);
            // Port 7000 belongs to the reverse entry of the offer: for an incoming call that is
            // where the caller listens and where our audio goes.
            EXPECT_EQ(Addr(r->cutThruMSA->rtp), "127.0.0.9:7000");
            EXPECT_EQ(r->cutThruMSA->cap.codec, c.chosen);
        }
        // Each case adds a call to the list. Left there, the third case would meet the limit of
        // two and be released instead of ringing.
        OnCallThread([&] { app.GlobalCallRemove(r); });
    }
}

TEST_F(CallRecordCallTest, ACallerThatOnlySendsIsAnsweredOnItsChannelAndIsSentNothing) {
    CallRecord* r = WithCall(true);
    OnCallThread([&] {
        H323Message* setup = SetupFromAlice();
        MSCaps* offer = Offer({{MSCap::kG711Ulaw64k, 20}});
        MSCapsGroup* group = offer->GetGroup(0);
        // Takes away the entry that says where the caller listens. The pointer is cleared as well,
        // so that neither OnSetup() nor the deletion of the offer sees the deleted object.
        delete group->reverse;
        group->reverse = nullptr;
        group->forward->rtp.Set(0ul, 0);
        r->OnSetup(*setup, offer);
        delete offer;
        setup->Free();
    });
    EXPECT_EQ(r->state, CallRecord::Presented);
    ASSERT_NE(r->txFastStart, nullptr);
    EXPECT_EQ(r->txFastStart->GetCap(0)->codec, MSCap::kG711Ulaw64k);
    MSCapsGroup* answer = r->txFastStart->GetGroup(0);
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(answer->forward, nullptr) << "its channel, answered with our receive address";
    EXPECT_NE(answer->forward->rtp.Port(), 0);
    EXPECT_EQ(answer->reverse, nullptr) << "no channel of ours";
    ASSERT_NE(r->cutThruMSA, nullptr);
    EXPECT_EQ(r->cutThruMSA->rtp.Port(), 0) << "nothing is sent to the caller";
    // Although no audio goes out, the RTCP address is still kept; with the reverse entry gone, it
    // can come only from the forward entry.
    EXPECT_EQ(Addr(r->cutThruMSA->rtcp), "127.0.0.9:7001");
    EXPECT_EQ(r->cutThruMSA->cap.codec, MSCap::kG711Ulaw64k);
    OnCallThread([&] { app.GlobalCallRemove(r); });
}

TEST_F(CallRecordCallTest, AnsweringConnectsWithTheFastStartAnswerThroughTheMessageQueue) {
    app.user_name = "Bob";
    CallRecord* r = WithCall(true);
    OnCallThread([&] {
        H323Message* setup = SetupFromAlice();
        MSCaps* offer = Offer({{MSCap::kG711Alaw64k, 30}});
        r->OnSetup(*setup, offer);
        delete offer;
        setup->Free();
    });
    Events().Clear();
    // The answer goes through the queue, as a user's message does. Drain() lets the call-control
    // thread work it off before the log is read.
    ASSERT_TRUE(r->PostCallMessage(CallMsg::Answer, nullptr, nullptr, nullptr, nullptr, 0));
    Drain();
    // The audio is cut through before the Connect goes out, and state 7 is posted after the
    // partners have been told. "1/30" is the A-law answer chosen at the Setup, whose offer has
    // been deleted by now; the name in the Connect is app.user_name.
    EXPECT_EQ(About(r, {"Connect", "SendOutConnect", "PostCallState", "PostCallAudioState"}),
              (Lines{"PostCallAudioState R cutThru", "Connect Bob answer 1/30", "SendOutConnect p R",
                     "PostCallState R 7"}));
    OnCallThread([&] { app.GlobalCallRemove(r); });
}

TEST_F(CallRecordCallTest, AThirdIncomingCallIsReleasedAtOnceAndNoPartnerHearsOfIt) {
    // These two records have no call bound; they just fill the list up to its limit.
    CallRecord* first = NewRecord(true);
    CallRecord* second = NewRecord(true);
    made.push_back(first);
    made.push_back(second);
    OnCallThread([&] {
        AddCall(first);
        AddCall(second);
    });
    CallRecord* r = WithCall(true);
    Events().Clear();
    OnCallThread([&] {
        H323Message* setup = SetupFromAlice();
        r->OnSetup(*setup, nullptr);
        setup->Free();
    });
    EXPECT_EQ(Events().Count("Disconnect 1011"), 1);
    EXPECT_TRUE(CallRecord::IsFreed(r));
    // The call is refused before it is listed, so neither the partners nor the caller's ringing
    // see anything of it.
    EXPECT_EQ(About(r, {"SendInSetup", "GlobalCallAdd", "Alerting"}), Lines{});
    EXPECT_EQ(Traced("OnSetup too many calls > 2 sending immediate disconnect"), 1);

    // With one call there, a second one still rings.
    OnCallThread([&] { app.GlobalCallRemove(second); });
    CallRecord* next = WithCall(true);
    OnCallThread([&] {
        H323Message* setup = SetupFromAlice();
        next->OnSetup(*setup, nullptr);
        setup->Free();
    });
    EXPECT_EQ(next->state, CallRecord::Presented);
    OnCallThread([&] {
        app.GlobalCallRemove(first);
        app.GlobalCallRemove(next);
    });
}

TEST_F(CallRecordCallTest, APageConnectsWithoutRingingAndOnlyListens) {
    FrameSource microphone;
    FrameSink speaker;
    // Connected to nothing, it shows what Peer() gives for an unbound end. The microphone must
    // look the same, the speaker must not.
    FrameSource unbound;
    app.microphone = &microphone;
    app.speaker = &speaker;
    CallRecord* r = WithCall(true);
    app.current_call = r;
    OnCallThread([&] {
        H323Message* setup = SetupFromAlice();
        MSCaps* offer = Offer({{MSCap::kG711Alaw64k, 30}}, "239.1.2.3");
        r->OnSetup(*setup, offer);
        delete offer;
        setup->Free();
        r->CompleteCutThru();
    });
    EXPECT_TRUE(r->is_paging);
    EXPECT_EQ(r->state, CallRecord::Connected);
    EXPECT_EQ(Events().Count("Alerting none 0 0"), 0);
    EXPECT_EQ(microphone.Peer(), unbound.Peer());
    EXPECT_NE(speaker.Peer(), unbound.Peer());
    OnCallThread([&] {
        // The speaker is a local object while the record lives until TearDown(), so the stream has
        // to let go of it before the test returns.
        r->media->UnbindRx(true);
        app.GlobalCallRemove(r);
    });
    app.current_call = nullptr;
    app.microphone = nullptr;
    app.speaker = nullptr;
}

TEST_F(CallRecordCallTest, ACallIndependentSetupIsAnsweredAtOnceAndNotShown) {
    // WithCall() does not fit here: the record needs its second flag, and the call has to be
    // marked call-independent before it is bound.
    CallRecord* r = NewRecord(true, true);
    made.push_back(r);
    auto* c = new RecordingCall();
    c->callIndependent = true;
    calls.push_back(c);
    OnCallThread([&] {
        r->Bind(c);
        H323Message* setup = SetupFromAlice(H323Message::callIndependentSupplementaryService);
        r->OnSetup(*setup, nullptr);
        setup->Free();
    });
    EXPECT_EQ(r->state, CallRecord::Connected);
    EXPECT_EQ(Events().Count("GlobalCallAdd " + Name(r)), 0);
    EXPECT_EQ(Events().Count("Alerting none 0 0"), 0);
    EXPECT_EQ(Events().Count("SendInSetup p " + Name(r)), 0);
}

// ---- progress and release ----------------------------------------------------------

TEST_F(CallRecordCallTest, ProgressWithEarlyAudioTellsThePartnersTheIndicatorOfTwoOctetsOnly) {
    struct Case {
        const char* what;
        std::vector<unsigned char> indicator;
        bool audio;
        Lines told;
    };
    // In the first case 0x82 and 0x88 without their top bits are 2 and 8, reported as description
    // 8 and location 2. An indicator of another length, or one whose first octet lacks the top
    // bit, is reported as zeros rather than dropped. Without early audio the partners hear
    // nothing, however good the indicator is.
    const Case cases[] = {
        {"location and description", {0x82, 0x88}, true, {"SendInProgress p R 0 8 2"}},
        {"three octets", {0x82, 0x88, 0x80}, true, {"SendInProgress p R 0 0 0"}},
        {"no extension bit", {0x02, 0x88}, true, {"SendInProgress p R 0 0 0"}},
        {"no early audio", {0x82, 0x88}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRecord* r = WithCall(false);
        Events().Clear();
        OnCallThread([&] {
            H323Message progress(H323Message::Progress);
            progress.Add(Q931Message::ProgressIndicatorIE, c.indicator.data(), static_cast<int>(c.indicator.size()));
            MSCaps* answer = c.audio ? Offer({{MSCap::kG711Alaw64k, 30}}) : nullptr;
            r->OnProgress(progress, answer);
            delete answer;
        });
        EXPECT_EQ(About(r, {"SendInProgress"}), c.told);
        EXPECT_EQ(r->cutState, c.audio ? cutThru : cutDial);
    }
}

TEST_F(CallRecordCallTest, AlertingWithoutEarlyAudioPlaysTheRingBackButNeverCutsDown) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        H323Message alerting(H323Message::Alerting);
        r->OnAlerting(alerting, nullptr);
    });
    EXPECT_EQ(r->state, CallRecord::Alerting);
    EXPECT_EQ(r->cutState, cutAlerting);
    EXPECT_TRUE(r->needsLookupAll);
    OnCallThread([&] {
        // Audio already flows when the second Alerting comes. Falling back to cutAlerting would
        // replace the far end's audio with the ring-back tone.
        r->SetCutState(cutThru);
        H323Message alerting(H323Message::Alerting);
        r->OnAlerting(alerting, nullptr);
    });
    EXPECT_EQ(r->cutState, cutThru);
}

TEST_F(CallRecordCallTest, AFailedOutgoingCallShowsTheTextOfItsReason) {
    struct Case {
        int reason;
        const char* display;  // null: none
        CutState cut;
        bool redial;
    };
    // Reasons 16 and 31 show nothing and leave the audio state alone. The rows that arm a redial
    // (17, 1010 and 1001) are also those shown with code 31; the others with a text use 30. A
    // reason outside the small range can share a text with one inside it, as 1010 does with 17.
    const Case cases[] = {
        {16, nullptr, cutDial, false},
        {31, nullptr, cutDial, false},
        {17, "PostDisplayMessage 31 Destination Busy", cutBusy, true},
        {1010, "PostDisplayMessage 31 Destination Busy", cutBusy, true},
        {3, "PostDisplayMessage 30 Destination Unreachable", cutNU, false},
        {1002, "PostDisplayMessage 30 Destination Unreachable", cutNU, false},
        {1005, "PostDisplayMessage 30 No Permission", cutNU, false},
        {88, "PostDisplayMessage 30 Incompatible Destination", cutNU, false},
        {1001, "PostDisplayMessage 31 Destination is unable\nto take your call", cutNU, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // The redial fields belong to the application, not to the record, so each case has to
        // start them afresh or it would see what the previous one left.
        app.redialArmed = true;
        app.redialPending = false;
        app.redialNumber = "";
        CallRecord* r = WithCall(false);
        RecordingCall* call = CallOf(r);
        Events().Clear();
        OnCallThread([&] {
            r->telephoneNumber = "202";
            H323Message* release = ReleaseWith(c.reason);
            r->OnRelease(*release);
            release->Free();
        });
        EXPECT_EQ(r->releaseReason, c.reason);
        Lines expected{"SendInRelease p R " + std::to_string(c.reason)};
        if (c.display != nullptr)
            expected.push_back(c.display);
        EXPECT_EQ(About(r, {"PostDisplayMessage", "SendInRelease"}), expected);
        EXPECT_EQ(r->cutState, c.cut);
        EXPECT_EQ(app.redialPending, c.redial);
        // The number is stored whenever a text is shown, even if no redial is pending: reason 3
        // gives "202" with redialPending false, while reason 16 leaves it empty.
        EXPECT_EQ(app.redialNumber, UString(c.display != nullptr ? "202" : ""));
        EXPECT_EQ(r->state, CallRecord::Released);
        // The record let go of its call: a second report of the release
        // finds no client.
        EXPECT_EQ(r->call, nullptr);
        EXPECT_EQ(call->client, nullptr);
        // The far end has released the call already, so the record must not send a disconnect of
        // its own.
        EXPECT_EQ(Events().Count("Disconnect 1011"), 0);
    }
}

TEST_F(CallRecordCallTest, AReleaseOfAnIncomingOrConnectedCallShowsNoText) {
    for (bool incoming : {true, false}) {
        CallRecord* r = WithCall(incoming);
        Events().Clear();
        OnCallThread([&] {
            // Reason 17 would show "Destination Busy" on an outgoing call that was not answered.
            // One round uses an incoming call, the other an outgoing call that had been connected;
            // either is enough to keep the text away.
            r->wasConnected = !incoming;
            H323Message* release = ReleaseWith(17);
            r->OnRelease(*release);
            release->Free();
        });
        EXPECT_EQ(About(r, {"PostDisplayMessage"}), Lines{});
    }
}

// ---- media control -------------------------------------------------------------------

TEST_F(CallRecordCallTest, AnIncomingChannelIsAcknowledgedUnlessItsCodecCannotBeTaken) {
    struct Case {
        const char* what;
        int ours;  // -1: no channel of ours yet
        int theirs;
        bool master;
        std::string answer;
    };
    // With A-law on our channel and mu-law on theirs, the master refuses with cause 10 and the
    // slave gives way and accepts. Before our own channel exists there is nothing to conflict
    // with, so even the master accepts. A codec of -1 is refused with cause 2 whatever the roles.
    const Case cases[] = {
        {"same codec", MSCap::kG711Alaw64k, MSCap::kG711Alaw64k, true, "OpenLogicalChannelAck 2"},
        {"conflict, master", MSCap::kG711Alaw64k, MSCap::kG711Ulaw64k, true, "OpenLogicalChannelReject 2 10"},
        {"conflict, slave", MSCap::kG711Alaw64k, MSCap::kG711Ulaw64k, false, "OpenLogicalChannelAck 2"},
        {"before our own channel", -1, MSCap::kG711Ulaw64k, true, "OpenLogicalChannelAck 2"},
        {"unknown codec", MSCap::kG711Alaw64k, -1, true, "OpenLogicalChannelReject 2 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRecord* r = WithCall(false);
        CallOf(r)->master = c.master;
        Events().Clear();
        OnCallThread([&] {
            r->txCodec = c.ours;
            // The MSA is handed over to the record; the test does not delete it.
            auto* msa = new MSA();
            msa->channel = 2;
            msa->cap.codec = c.theirs;
            r->OnOpenLogicalChannel(msa);
        });
        EXPECT_EQ(About(r), Lines{c.answer});
    }
}

TEST_F(CallRecordCallTest, ChannelsOpenWithTheChosenCodecAndCutTheAudio) {
    CallRecord* r = WithCall(false);
    Events().Clear();
    OnCallThread([&] {
        // G.729 is the one codec offered and the record cannot use it, so starting the channels
        // leaves a trace and opens nothing. The second OnCaps() below replaces this set.
        r->OnCaps(Offer({{MSCap::kG729, 2}}));
        r->OnStartChannels();
    });
    EXPECT_EQ(Traced("OnStartChannels - no compatible capability found!"), 1);
    EXPECT_EQ(About(r, {"OpenLogicalChannel"}), Lines{});
    OnCallThread([&] {
        r->OnCaps(Offer({{MSCap::kG711Ulaw64k, 30}}));
        r->OnStartChannels();
    });
    EXPECT_EQ(About(r, {"OpenLogicalChannel"}), Lines{"OpenLogicalChannel 3 rtp 0.0.0.0:0"});
    EXPECT_EQ(r->txCodec, MSCap::kG711Ulaw64k);

    // Our channel was refused: it opens again with the far end's codec.
    Events().Clear();
    // This call is the slave, so it accepts the far end's A-law channel although it asked for
    // mu-law itself. When its own channel is then refused with cause 10, it opens again with codec
    // 1 instead of 3.
    OnCallThread([&] {
        auto* theirs = new MSA();
        theirs->channel = 2;
        theirs->cap.codec = MSCap::kG711Alaw64k;
        r->OnOpenLogicalChannel(theirs);
        r->OnOpenLogicalChannelReject(new MSA(), 10);
    });
    EXPECT_EQ(About(r, {"OpenLogicalChannel "}), Lines{"OpenLogicalChannel 1 rtp 0.0.0.0:0"});

    // Both rounds acknowledge on the same record: the first ends in cutThru, the second moves it
    // to cutTone because a tone is due before speech.
    for (bool tone : {false, true}) {
        OnCallThread([&] {
            r->toneBeforeSpeech = tone;
            auto* ack = new MSA();
            ack->channel = 1;
            r->OnOpenLogicalChannelAck(ack);
        });
        EXPECT_EQ(r->cutState, tone ? cutTone : cutThru);
        ASSERT_NE(r->cutThruMSA, nullptr);
    }
    OnCallThread([&] {
        auto* closed = new MSA();
        closed->channel = 1;
        r->OnCloseLogicalChannel(closed);
    });
    EXPECT_EQ(r->cutState, cutHold);

    // An empty capability set: the far end holds the call.
    Events().Clear();
    OnCallThread([&] { r->OnCaps(nullptr); });
    EXPECT_EQ(About(r, {"CloseLogicalChannel"}), Lines{"CloseLogicalChannel"});
    EXPECT_EQ(r->cutState, cutNone);
    EXPECT_EQ(r->remote_caps, nullptr);
}

TEST_F(CallRecordCallTest, AFastStartAnswerMakesTheChannelsAlreadyAgreed) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        r->OnSessionConnected();
        H323Message connect(H323Message::Connect);
        MSCaps* answer = Offer({{MSCap::kG711Alaw64k, 30}});
        r->OnConnect(connect, answer);
        delete answer;
        r->OnCaps(Offer({{MSCap::kG711Alaw64k, 30}}));
        Events().Clear();
        r->OnStartChannels();
    });
    EXPECT_EQ(About(r, {"OpenLogicalChannel"}), Lines{});
    EXPECT_EQ(r->txFastStart, nullptr);
    EXPECT_EQ(r->state, CallRecord::Connected);
    EXPECT_EQ(r->cutState, cutThru);
    ASSERT_NE(r->cutThruMSA, nullptr);
    // Port 7002 is the forward entry. For an outgoing call the answer names there where the far
    // end listens, whereas an incoming offer names it in the reverse entry, port 7000.
    EXPECT_EQ(Addr(r->cutThruMSA->rtp), "127.0.0.9:7002");
}

// ---- features --------------------------------------------------------------------------

TEST_F(CallRecordCallTest, HoldAndRetrieveQueueBehindTheirResults) {
    struct Case {
        const char* what;
        std::vector<std::string> steps;
        int holdState;
        Lines invokes;
    };
    // At most one invoke is outstanding. 103 is hold and 104 is retrieve; holdState is 0 when not
    // held, 1 while a hold awaits its result, 2 when held, 3 while a retrieve awaits its result
    // and 4 when a retrieve is queued behind a hold. "Hold, Retrieve, HoldDone" goes 1, 4, 3 and
    // sends 104 only at the last step. "Hold, Retrieve, Hold" goes 1, 4, 1 with a single 103,
    // since the second hold merely cancels what was queued.
    const Case cases[] = {
        {"hold", {"Hold"}, 1, {"SendService 103 now"}},
        {"hold done", {"Hold", "HoldDone"}, 2, {"SendService 103 now"}},
        {"retrieve before the hold result", {"Hold", "Retrieve"}, 4, {"SendService 103 now"}},
        {"then the result", {"Hold", "Retrieve", "HoldDone"}, 3, {"SendService 103 now", "SendService 104 now"}},
        {"hold again drops the queued retrieve", {"Hold", "Retrieve", "Hold"}, 1, {"SendService 103 now"}},
        {"hold before the retrieve result",
         {"Hold", "HoldDone", "Retrieve", "Hold", "RetrieveDone"},
         1,
         {"SendService 103 now", "SendService 104 now", "SendService 103 now"}},
        {"retrieve drops the queued hold", {"Hold", "HoldDone", "Retrieve", "Hold", "Retrieve"}, 3,
         {"SendService 103 now", "SendService 104 now"}},
        {"retrieve when not held", {"Retrieve"}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRecord* r = WithCall(false);
        Events().Clear();
        OnCallThread([&] {
            r->state = CallRecord::Connected;
            // Names are matched one by one and the last branch takes whatever is left, so a
            // misspelt step would run as the retrieve result.
            for (const std::string& step : c.steps) {
                if (step == "Hold")
                    r->Hold();
                else if (step == "Retrieve")
                    r->Retrieve();
                else if (step == "HoldDone")
                    r->OnRemHoldDone();
                else
                    r->OnRemRetrieveDone();
            }
        });
        EXPECT_EQ(r->holdState, c.holdState);
        EXPECT_EQ(About(r, {"SendService"}), c.invokes);
    }
}

TEST_F(CallRecordCallTest, HoldOutsideAConnectedCallDoesNothing) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        r->state = CallRecord::Alerting;
        r->Hold();
    });
    EXPECT_EQ(r->holdState, 0);
    EXPECT_EQ(About(r, {"SendService"}), Lines{});
}

TEST_F(CallRecordCallTest, ConferenceJoinsTwoCallsSeparatesThemAndOnlyTracesWithoutASecondCall) {
    CallRecord* a = WithCall(false);
    OnCallThread([&] {
        a->state = CallRecord::Connected;
        AddCall(a);
        a->Conference();
    });
    EXPECT_EQ(Traced("Conference - no other call"), 1);
    EXPECT_EQ(a->conference.ListLength(), 0);

    CallRecord* b = WithCall(false);
    Events().Clear();
    OnCallThread([&] {
        b->state = CallRecord::Connected;
        // The second call is held, so that joining it also has to retrieve it.
        b->holdState = 2;
        AddCall(b);
        // The call that asks is bonded to the other one, and the other one, b, keeps the list of
        // members and becomes the current call.
        a->Conference();
    });
    EXPECT_EQ(a->bonded, b);
    EXPECT_EQ(b->conference.ListLength(), 1);
    EXPECT_EQ(Events().Count("SendConfUpdate p " + Name(a)), 1);
    EXPECT_EQ(Events().Count("PostSetCurrent " + Name(b)), 1);
    EXPECT_EQ(b->holdState, 3);  // the held call is retrieved into the conference

    Events().Clear();
    OnCallThread([&] {
        // Stands for the result of the retrieve, which no far end sends here. Conference() on the
        // call that has members then separates them, and a, the member that leaves, is put on
        // hold.
        b->holdState = 0;
        b->Conference();
    });
    EXPECT_EQ(a->bonded, nullptr);
    EXPECT_EQ(b->conference.ListLength(), 0);
    EXPECT_EQ(a->holdState, 1);
    EXPECT_EQ(About(a, {"SendConfUpdate", "SendService"}), (Lines{"SendConfUpdate p R", "SendService 103 now"}));
    OnCallThread([&] {
        app.GlobalCallRemove(a);
        app.GlobalCallRemove(b);
    });
}

TEST_F(CallRecordCallTest, TransferLeavesTheCallListAndNeedsATarget) {
    CallRecord* a = WithCall(false);
    CallRecord* b = WithCall(false);
    OnCallThread([&] {
        AddCall(a);
        AddCall(b);
        // Without a target the transfer is only traced, yet the call has left the list by then: of
        // the two calls added, one remains.
        a->Transfer(nullptr);
    });
    EXPECT_EQ(Traced("Transfer - missing info"), 1);
    EXPECT_EQ(app.GlobalGetNumCalls(), 1);
    Events().Clear();
    ASSERT_TRUE(b->PostCallMessage(CallMsg::Transfer, nullptr, nullptr, nullptr, a, 0));
    Drain();
    EXPECT_EQ(b->transfer_to, a);
    EXPECT_EQ(b->trState, 1);
    // Operation 7 goes out first and the phone becomes idle at once. Operation 9 waits for
    // OnTransferIdDone(), as the last check shows, because it needs the result of the first.
    EXPECT_EQ(About(b, {"SendService", "PostPhoneIdle"}), (Lines{"SendService 7 now", "PostPhoneIdle"}));
    Events().Clear();
    OnCallThread([&] { b->OnTransferIdDone(); });
    EXPECT_EQ(About(b, {"SendService"}), Lines{"SendService 9 now"});
}

TEST_F(CallRecordCallTest, RecordingTwiceStartsALegThatDialsTheServiceAndThenFreesIt) {
    CallRecord* r = WithCall(false);
    app.user_name = "Alice";
    OnCallThread([&] {
        r->cn = "Bob";
        r->telephoneNumber = "202";
        UString name("Rec");
        UString number("5000");
        r->StartRecording(name, number);
    });
    // The recording leg is a call record of its own, kept as a member of the recorded call's
    // conference and bonded to it. Its local name joins both parties: "Bob" from cn and "Alice"
    // from app.user_name give "Bob(Alice)".
    ASSERT_EQ(r->conference.ListLength(), 1);
    auto* leg = static_cast<CallRecord*>(r->conference.FirstObject());
    EXPECT_TRUE(leg->recordingLeg);
    EXPECT_EQ(leg->bonded, r);
    EXPECT_EQ(leg->local_cn, UString("Bob(Alice)"));
    EXPECT_EQ(leg->destination, UString("!LeaveRecording"));
    EXPECT_EQ(leg->telephoneNumber, UString("5000"));
    EXPECT_TRUE(r->IsRecording());
    // The same request works as a switch: with a leg already there it frees the leg and takes it
    // out of the conference, and starts no second one.
    OnCallThread([&] {
        UString name("Rec");
        UString number("5000");
        r->StartRecording(name, number);
    });
    EXPECT_TRUE(CallRecord::IsFreed(leg));
    EXPECT_EQ(r->conference.ListLength(), 0);
}

TEST_F(CallRecordCallTest, ThePBXServicesAreInvokedOnTheCallAtOnce) {
    const std::string maker = MakerIdentity::EnterpriseArc();
    struct Case {
        const char* what;
        CallMsg::MsgId id;
        const char* a;
        const char* b;
        int n;
        std::string invoke;
    };
    // Park and voicemail go by a numeric code, while the account code and the malicious-call
    // request use identifiers built on the maker's arc; the logging call prints whichever the APDU
    // has.
    const Case cases[] = {
        {"park", CallMsg::Park, "Park 1", "Bob", 2, "SendService 106 now"},
        {"voicemail", CallMsg::SendToVoicemail, "", "", 0, "SendService 80 now"},
        {"account code", CallMsg::AccountCode, "4711", "", 0, "SendService " + maker + ".2.2 now"},
        {"malicious call", CallMsg::MCIDRequest, "", "", 0, "SendService " + maker + ".2.23 now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CallRecord* r = WithCall(false);
        // Park is ignored outside a connected call, so the state is set before the message is
        // posted.
        OnCallThread([&] { r->state = CallRecord::Connected; });
        Events().Clear();
        UString a(c.a);
        UString b(c.b);
        ASSERT_TRUE(r->PostCallMessage(c.id, &a, &b, nullptr, nullptr, c.n));
        Drain();
        EXPECT_EQ(About(r, {"SendService"}), Lines{c.invoke});
    }
}

TEST_F(CallRecordCallTest, AParkIsAskedOnceAndOnlyOnAConnectedCall) {
    CallRecord* r = WithCall(false);
    OnCallThread([&] {
        r->state = CallRecord::Alerting;
        r->Park(const_cast<wchar_t*>(L"Park 1"), const_cast<char*>("Bob"), 1);
        r->state = CallRecord::Connected;
        r->Park(const_cast<wchar_t*>(L"Park 1"), const_cast<char*>("Bob"), 1);
        // The first request on the connected call has set cpState to 1, and while it stands
        // another one sends nothing. The request made while alerting left no such mark, or the
        // first connected one would have been ignored too.
        r->Park(const_cast<wchar_t*>(L"Park 1"), const_cast<char*>("Bob"), 1);
    });
    EXPECT_EQ(r->cpState, 1);
    EXPECT_EQ(About(r, {"SendService"}), Lines{"SendService 106 now"});
}

TEST_F(CallRecordCallTest, BlankingTogglesOnARecordedCallAndItsMembersOnly) {
    const std::string extended = "SendService " + std::string(MakerIdentity::EnterpriseArc()) + ".2.25 now";
    CallRecord* r = WithCall(false);
    Events().Clear();
    OnCallThread([&] { r->StartBlanking(); });
    EXPECT_EQ(About(r, {"SendService", "SendBlank"}), Lines{});
    EXPECT_FALSE(r->blanking);

    CallRecord* member = WithCall(false);
    Events().Clear();
    OnCallThread([&] {
        r->autoRecordMode = 5;  // the PBX records the call
        r->conference.Append(member);
        member->bonded = r;
        r->StartBlanking();
    });
    EXPECT_TRUE(r->blanking);
    EXPECT_TRUE(member->blanking);
    // One invoke goes out on the call of r and one on that of its member, but the partners are
    // told once, for r alone.
    EXPECT_EQ(Events().Count(extended), 2);
    EXPECT_EQ(Events().Count("SendBlank p " + Name(r)), 1);
    OnCallThread([&] { r->StartBlanking(); });
    EXPECT_FALSE(r->blanking);
    EXPECT_FALSE(member->blanking);
    EXPECT_EQ(Events().Count("SendUnblank p " + Name(r)), 1);
    OnCallThread([&] {
        // The two records are separated by hand before TearDown() frees them one after the other,
        // so neither is left pointing at the other.
        r->conference.Remove(member);
        member->bonded = nullptr;
    });
}

TEST_F(CallRecordCallTest, AsThePartnerOfAnotherStationTheOperationsGoOverTheLink) {
    RecordingClientLink link;
    app.pots_partner = &link;
    CallRecord* r = WithCall(false);
    Events().Clear();
    OnCallThread([&] {
        UString name("Bob");
        UString number("2-02");
        UString destination("");
        r->Dial(name, number, destination);
        r->state = CallRecord::Connected;
        r->Hold();
        r->Conference();
        r->MCIDRequest();
        r->Park(const_cast<wchar_t*>(L"Park 1"), const_cast<char*>("Bob"), 3);
        r->SendToVoicemail();
        UString code("4711");
        r->AccountCode(code);
        r->StartBlanking();
    });
    // "SendService" is in the filter to show that none is sent on the call while the partner link
    // is set. The dialled "2-02" reaches the link as "202", and blanking is passed on although
    // this record is not being recorded.
    EXPECT_EQ(About(r, {"Dial", "SendConference", "MCIDRequest", "SendService", "Park", "SendToVoicemail",
                        "SendAccountCode", "SendBlank"}),
              (Lines{"Dial R Bob,202,", "SendConference R", "MCIDRequest R", "Park R Park 1,Bob,3",
                     "SendToVoicemail R", "SendAccountCode R 4711", "SendBlank R"}));
    EXPECT_EQ(r->holdState, 1);
    // The link is a local object, so the pointer has to be cleared before TearDown() frees the
    // record.
    app.pots_partner = nullptr;
}

TEST_F(CallRecordCallTest, IdleLinesAndServiceCalls) {
    struct Idle {
        CallRecord::State state;
        const char* number;
        bool idle;
    };
    // A new record is idle even with a number. While dialling or waiting for authorisation, the
    // line counts as idle as long as no number has been entered; once connected or authorised, an
    // empty number no longer makes it so.
    const Idle idle[] = {
        {CallRecord::New, "202", true},       {CallRecord::Dialling, "", true},
        {CallRecord::Dialling, "202", false}, {CallRecord::AuthorisationWait, "", true},
        {CallRecord::Connected, "", false},   {CallRecord::AuthorisationGranted, "", false},
    };
    struct Service {
        const char* destination;
        bool any;
        bool vm;
    };
    // "!LeaveVoicemail" is asked with any set and "!Voicemail" without it. "!LeaveVoicemailBox"
    // shows that a name which merely starts like a service is not taken for it.
    const Service services[] = {
        {"", true, false},
        {"!Voicemail", false, true},
        {"!LeaveVoicemail", true, true},
        {"!LeaveVoicemailBox", false, false},
        {"202", true, false},
    };
    CallRecord* r = NewRecord();
    made.push_back(r);
    OnCallThread([&] {
        for (const Idle& c : idle) {
            r->state = c.state;
            r->telephoneNumber = c.number;
            EXPECT_EQ(r->IsCallIdle(), c.idle) << c.state << " " << c.number;
        }
        for (const Service& c : services) {
            r->destination = c.destination;
            EXPECT_EQ(r->IsCallVM(c.any), c.vm) << c.destination << " " << c.any;
        }
        // The loop ends in AuthorisationGranted; the record is put in New so that TearDown() does
        // not free it from that state.
        r->state = CallRecord::New;
    });
}

}  // namespace
