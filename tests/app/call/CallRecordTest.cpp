// The call record: its state and cut-state changes with what they tell the
// phone application, the call and the partner links; its end (Free) and
// deletion through the clock seam; its handles, offer and predicates; and
// the login idle, wrap-up, spare-record and per-call timers.

#include "app/call/CallRecord.h"

#include "app/call/PALock.h"
#include "h323/H323CallInterface.h"
#include "h323/MSCap.h"
#include "h323/Asn.h"
#include "h323/MSCaps.h"
#include "h323/RasClient.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "rtp/MediaInterface.h"
#include "rtp/MediaStream.h"
#include "rtp/RTPEndPoint.h"
#include "tests/app/call/CallThreadFixture.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TimerPass.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// The real clock runs on beside the seam while a test looks; a timer is
// taken for not yet due this far before its time.
constexpr unsigned long kMargin = 1000;

// A call that logs what its record asks of it.
class RecordingCall : public H323CallInterface {
public:
    // The line carries the reason's number but no record name, so tests look for it apart from the
    // lines about a record.
    void Disconnect(H323Reason reason) override {
        Events().Add("Disconnect " + std::to_string(reason.GetReason()));
    }
    char* GetCallId() override { return const_cast<char*>("call-1"); }
};

// A record whose signalling handlers move it on as a far end's reports
// would, so that the per-call timer's walk can be followed.
class WalkingRecord : public CallRecord {
public:
    WalkingRecord() : CallRecord(false, false, nullptr, false) {}
    // This handler and OnSessionConnected hand Step the current state, so they log the call
    // without moving the record on. The three between them name the state that follows.
    bool OnCallAllowed(RasMessage&) override { return Step("OnCallAllowed", state); }
    bool OnProceeding(H323Message&, MSCaps*) override { return Step("OnProceeding", Proceeding); }
    bool OnAlerting(H323Message&, MSCaps*) override { return Step("OnAlerting", Alerting); }
    bool OnConnect(H323Message&, MSCaps*) override { return Step("OnConnect", Connected); }
    bool OnSessionConnected() override { return Step("OnSessionConnected", state); }

private:
    // Logs the handler, then changes the state quietly, so that no state posts from the walk reach
    // the event log.
    bool Step(const char* what, State next) {
        Events().Add(what);
        SetState(next, false, true);
        return true;
    }
};

// Counts console writes that contain the text. A write counts once however often the text occurs
// in it.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

class CallRecordTest : public CallThreadFixture {
protected:
    // The base SetUp starts the thread here, so the logs are cleared after it and a test sees only
    // what it causes itself.
    void SetUp() override {
        CallThreadFixture::SetUp();
        TestConsole().Clear();
        Events().Clear();
    }
    // The order matters: the thread stops first, so it can no longer use the links, and then the
    // list lets go of them, because they are members of this fixture and die with it. The lock is
    // given up before the base TearDown runs.
    void TearDown() override {
        Stop();
        PALock lock("test");
        app.partners.Flush();
        lock.Leave();
        CallThreadFixture::TearDown();
    }

    // Two stations follow this one, and it is the partner of a third.
    void AddPartners() {
        PALock lock("test");
        app.partners.Append(&a);
        app.partners.Append(&b);
        // The application gets plain pointers to the fixture's own links. TearDown empties only
        // the partner list, so a test that calls this must also call RemovePartnerClient.
        app.pots_partner = &client;
    }
    void RemovePartnerClient() { app.pots_partner = nullptr; }

    // Lines about r, with its address written as R.
    Lines About(CallRecord* r) {
        // Lines that do not name the record are left out, and the first mention of its address
        // becomes R, so expected lists can be written without knowing the address.
        Lines out;
        std::string name = Name(r);
        for (std::string line : Events().Lines()) {
            size_t at = line.find(name);
            if (at == std::string::npos)
                continue;
            line.replace(at, name.size(), "R");
            out.push_back(line);
        }
        return out;
    }

    RecordingServerLink a{"a"};
    RecordingServerLink b{"b"};
    RecordingClientLink client;
};

// ---- states ---------------------------------------------------------------------

TEST_F(CallRecordTest, StateChangesPostTheStateAndTheFirstDialledDigitStopsTheDialTone) {
    struct Case {
        const char* what;
        bool incoming;
        const char* number;
        const char* destination;
        CallRecord::State to;
        bool quiet;
        Lines posts;
    };
    // A change to Dialling, OutgoingAdmission or AuthorisationWait with a number or service set
    // moves an outgoing record from cutDial to cutNone, and the audio line comes before the state
    // line. With nothing dialled the dial tone stays. The incoming record is already at cutNone,
    // so it posts its state only. New to New is no change and posts nothing.
    const Case cases[] = {
        {"dialling a number", false, "201", "", CallRecord::Dialling, false,
         {"PostCallAudioState R cutNone", "PostCallState R 3"}},
        {"admission for a service", false, "", "!Voicemail", CallRecord::OutgoingAdmission, false,
         {"PostCallAudioState R cutNone", "PostCallState R 1"}},
        {"authorisation with a number", false, "201", "", CallRecord::AuthorisationWait, false,
         {"PostCallAudioState R cutNone", "PostCallState R 12"}},
        {"off-hook, nothing dialled", false, "", "", CallRecord::Dialling, false, {"PostCallState R 3"}},
        {"proceeding keeps the cut state", false, "201", "", CallRecord::Proceeding, false, {"PostCallState R 5"}},
        {"a quiet change", false, "201", "", CallRecord::Proceeding, true, {}},
        {"an incoming call presented", true, "201", "", CallRecord::Presented, false, {"PostCallState R 9"}},
        {"no change", false, "", "", CallRecord::New, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events().Clear();
        // A fresh record for each row, so that each change starts from New with the cut state of
        // its direction.
        CallRecord* r = NewRecord(c.incoming);
        OnCallThread([&] {
            r->telephoneNumber = c.number;
            r->destination = c.destination;
            r->SetState(c.to, false, c.quiet);
        });
        EXPECT_EQ(About(r), c.posts);
    }
}

TEST_F(CallRecordTest, ConnectingTwicePostsTheStateOnceAndTheRecordStaysConnectedWhenReleased) {
    CallRecord* r = NewRecord();
    OnCallThread([&] {
        r->SetState(CallRecord::Connected, false, false);
        // The second change finds the record already Connected and posts nothing, which the count
        // of one below relies on.
        r->SetState(CallRecord::Connected, false, false);
        EXPECT_TRUE(r->wasConnected);
        r->SetState(CallRecord::Released, false, false);
        // The mark outlives the Connected state, so a released record can still be told from one
        // that was never answered.
        EXPECT_TRUE(r->wasConnected);
    });
    EXPECT_EQ(Events().Count("PostCallState " + Name(r) + " 7"), 1);
}

TEST_F(CallRecordTest, ReleasingAddsAHistoryRowOnlyForOutgoingCallsToAParty) {
    struct Case {
        const char* what;
        bool incoming;
        bool callIndependent;
        bool recordingLeg;
        const char* destination;
        bool connect;
        const char* row;   // null: no row
    };
    // A row needs an outgoing call with a party behind it. One trait is enough to rule it out: an
    // incoming call, call-independent signalling, a recording leg or a service such as
    // "!LeaveVoicemail". Whether the call was answered changes only the last word of the row.
    const Case cases[] = {
        {"connected outgoing call", false, false, false, "", true,
         "PostSetLNR 201,Ann,7000,7001,7002,7003,7004,Person,GUID=9,connected"},
        {"unanswered outgoing call", false, false, false, "", false,
         "PostSetLNR 201,Ann,7000,7001,7002,7003,7004,Person,GUID=9,not connected"},
        {"a PBX service", false, false, false, "!LeaveVoicemail", true, nullptr},
        {"an incoming call", true, false, false, "", true, nullptr},
        {"call-independent signalling", false, true, false, "", false, nullptr},
        {"a recording leg", false, false, true, "", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events().Clear();
        CallRecord* r = NewRecord(c.incoming, c.callIndependent);
        OnCallThread([&] {
            r->recordingLeg = c.recordingLeg;
            r->destination = c.destination;
            // The values all differ, so two fields swapped in the row would show.
            r->telephoneNumber = "201";
            r->cn = "Ann";
            r->remoteTelephone = "7000";
            r->remoteMobile = "7001";
            r->remoteHome = "7002";
            r->remoteSpare1 = "7003";
            r->remoteSpare2 = "7004";
            r->remoteObjectClass = "Person";
            r->remoteGUID = "GUID=9";
            if (c.connect)
                r->SetState(CallRecord::Connected, false, true);
            r->SetState(CallRecord::Released, false, false);
            // A second release is no new end of the call.
            r->SetState(CallRecord::Released, false, false);
        });
        // The exact list also proves that the second release added no second row.
        EXPECT_EQ(Events().Matching("PostSetLNR"), c.row != nullptr ? Lines{c.row} : Lines{});
        // A call-independent record does not count as a live call, so the test frees it itself
        // instead of leaving it to the end of the thread.
        if (c.callIndependent)
            OnCallThread([&] { r->Free(); });
    }
}

TEST_F(CallRecordTest, ReleaseTellsTheCallAndEveryPartnerLinkAndUnbindsTheCall) {
    AddPartners();
    CallRecord* r = NewRecord();
    // The call lives on the test's stack. The release must unbind it in both directions, or the
    // record would keep a pointer to it after the test returns.
    RecordingCall call;
    OnCallThread([&] {
        r->Bind(&call);
        r->SetState(CallRecord::Released, false, false);
        EXPECT_EQ(r->call, nullptr);
    });
    EXPECT_EQ(call.client, nullptr);
    // The stations that follow are told in the order they were appended, then the partner client,
    // and the phone application last. They get the same reason number as the call's Disconnect.
    EXPECT_EQ(About(r), (Lines{"NewCall R", "SendOutRelease a R 1011", "SendOutRelease b R 1011", "Release R 1011",
                               "PostCallState R 8"}));
    EXPECT_EQ(Events().Count("Disconnect 1011"), 1);
    RemovePartnerClient();
}

TEST_F(CallRecordTest, TheEndOfACallLogsItsRtpStatisticsOnlyWhenItHadMedia) {
    for (bool media : {true, false}) {
        SCOPED_TRACE(media);
        TestConsole().Clear();
        CallRecord* r = NewRecord();
        RecordingCall call;
        OnCallThread([&] {
            if (media) {
                // Asking for a stream with true makes one, which is what gives the record media.
                // In the other round the same release must log no statistics. A failed ASSERT
                // leaves only the lambda, not the test.
                ASSERT_NE(r->media->GetMSA(true), nullptr);
            }
            r->Bind(&call);
            r->SetState(CallRecord::Released, false, false);
        });
        EXPECT_EQ(Traced("CallRecord::CallFinished - RTP Stats: dropped pkt 0, jitter changed 0, seq err 0, "
                         "missed cb 0, dsp rx full 0, dsp tx full 0"),
                  media ? 1 : 0);
    }
}

TEST_F(CallRecordTest, ReleaseWithFreeTellsThePartnerLinksTwiceAndPostsTheStateOnce) {
    AddPartners();
    CallRecord* r = NewRecord();
    // Cleared after the record is made, so that the list below begins with the release.
    Events().Clear();
    // The second argument asks for Free as part of the change. Free runs inside SetState, before
    // the state is posted, which is why DelCall comes ahead of PostCallState in the list.
    OnCallThread([&] { r->SetState(CallRecord::Released, true, false); });
    // Free releases again: the partner links hear of the release twice.
    EXPECT_EQ(About(r), (Lines{"SendOutRelease a R 1011", "SendOutRelease b R 1011", "Release R 1011",
                               "SendOutRelease a R 1011", "SendOutRelease b R 1011", "Release R 1011", "DelCall R",
                               "PostCallState R 8"}));
    EXPECT_EQ(Events().Matching("PostSetLNR").size(), 1u) << "one history row";
    // The record is freed but not yet deleted, so its address still names it in the checks above.
    EXPECT_TRUE(CallRecord::IsFreed(r));
    RemovePartnerClient();
}

TEST_F(CallRecordTest, CutStateChangesPostTheAudioStateExceptCutNoneInAConference) {
    enum Member { None, Party, RecordingLeg, AutoListen };
    struct Case {
        const char* what;
        Member member;
        CutState to;
        bool posted;
    };
    // The cut state starts at cutDial, so the first row is no change. Only cutNone is held back,
    // and only while an ordinary party is conferenced in: a recording leg or an automatic listener
    // does not count, and cutHold is posted even with a party present.
    const Case cases[] = {
        {"the same cut state", None, cutDial, false},
        {"cut through", None, cutThru, true},
        {"cut none alone", None, cutNone, true},
        {"cut none with a party conferenced in", Party, cutNone, false},
        {"cut none with only a recording leg", RecordingLeg, cutNone, true},
        {"cut none with only an automatic listener", AutoListen, cutNone, true},
        {"hold with a party conferenced in", Party, cutHold, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Events().Clear();
        TestConsole().Clear();
        CallRecord* r = NewRecord();
        CallRecord* m = NewRecord();
        OSClockSeam::Set(123456);  // far from the clock of the record's making
        OnCallThread([&] {
            if (c.member != None) {
                m->recordingLeg = c.member == RecordingLeg;
                m->autoListen = c.member == AutoListen;
                r->conference.Append(m);
                m->bonded = r;
            }
            // The real clock runs on, so the stamp is held between two readings and not compared
            // with one value. A stamp left over from the making of the record would fall outside
            // them, as the clock has jumped since.
            uint32_t before = os_clock();
            r->SetCutState(c.to);
            uint32_t after = os_clock();
            EXPECT_EQ(r->cutState, c.to);
            if (c.to == cutThru) {
                EXPECT_GE(r->cutThruTime, before);
                EXPECT_LE(r->cutThruTime, after);
            }
        });
        EXPECT_EQ(Events().Count("PostCallAudioState " + Name(r) + " " + cutStateStr[c.to]), c.posted ? 1 : 0);
        std::string trace = std::string("CallRecord::SetCutState - cutDial --> ") + cutStateStr[c.to];
        // The trace is written in every row, also for cutDial to cutDial, where nothing is posted.
        // The added space matches the padding after the name.
        EXPECT_EQ(Traced(trace + " "), 1) << "one padded trace line";
        OnCallThread([&] { r->Free(); });
    }
}

TEST_F(CallRecordTest, ConferencePredicates) {
    CallRecord* r = NewRecord();
    CallRecord* m = NewRecord();
    struct Case {
        const char* what;
        bool recordingLeg, autoConference, autoListen, blanking;
        int autoRecordMode;
        bool conferenced, conferencedSpecial, recording, blankingExpected;
    };
    // Without the special members, only an ordinary party makes a conference; with them, any
    // member does. Recording follows from a recording leg among the members or from the record's
    // own mode, as in the last row, where no leg is present.
    const Case cases[] = {
        {"a party", false, false, false, false, 0, true, true, false, false},
        {"a recording leg", true, false, false, false, 0, false, true, true, false},
        {"an automatic conference", false, true, false, false, 0, false, true, false, false},
        {"an automatic listener", false, false, true, false, 0, false, true, false, false},
        {"a blanked party", false, false, false, true, 0, true, true, false, true},
        {"recorded by the PBX", false, false, false, false, 5, true, true, true, false},
    };
    OnCallThread([&] {
        EXPECT_FALSE(r->IsConferenced(true));
        r->conference.Append(m);
        m->bonded = r;
        // The member's own list is empty; being bonded to a host is enough.
        EXPECT_TRUE(m->IsConferenced(false)) << "a bonded record is conferenced";
        // One pair of records serves all the rows, so each round sets all five inputs again and
        // nothing carries over from the row before.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            m->recordingLeg = c.recordingLeg;
            m->autoConference = c.autoConference;
            m->autoListen = c.autoListen;
            m->blanking = c.blanking;
            r->autoRecordMode = c.autoRecordMode;
            EXPECT_EQ(r->IsConferenced(false), c.conferenced);
            EXPECT_EQ(r->IsConferenced(true), c.conferencedSpecial);
            EXPECT_EQ(r->IsRecording(), c.recording);
            EXPECT_EQ(r->IsBlanking(), c.blankingExpected);
        }
        m->recordingLeg = false;
    });
}

// ---- end and deletion --------------------------------------------------------------

TEST_F(CallRecordTest, FreeUntiesTheConferenceAndFreesItsRecordingLeg) {
    CallRecord* r = NewRecord();
    CallRecord* party = NewRecord();
    CallRecord* leg = NewRecord();
    CallRecord* host = NewRecord();
    OnCallThread([&] {
        leg->recordingLeg = true;
        // A conference is tied from both ends: the host lists the member and the member points
        // back by bonded. Tests that build one by hand must set both.
        for (CallRecord* m : {party, leg}) {
            r->conference.Append(m);
            m->bonded = r;
        }
        host->conference.Append(r);
        r->bonded = host;
        // The record is a host to two members and itself a member of another conference, so Free
        // has to undo both roles: let go of its members and leave its host's list.
        r->Free();
        EXPECT_EQ(r->conference.ListLength(), 0);
        EXPECT_EQ(party->bonded, nullptr);
        EXPECT_EQ(r->bonded, nullptr);
        EXPECT_EQ(host->conference.ListLength(), 0);
    });
    // Only the recording leg goes with the record. The other party and the host have calls of
    // their own and stay live.
    EXPECT_TRUE(CallRecord::IsFreed(leg));
    EXPECT_TRUE(CallRecord::IsLive(party));
    EXPECT_TRUE(CallRecord::IsLive(host));
}

TEST_F(CallRecordTest, FreeTakesTheStreamsOutOfTheConferenceMixBothWays) {
    CallRecord* host = NewRecord();
    CallRecord* r = NewRecord();
    CallRecord* member = NewRecord();
    // Counts the mixes that a record's stream is part of. It reads through media, so it can be
    // asked only of a record that has not been freed.
    auto inMix = [](CallRecord* c) { return c->media->EndPoint()->Media().Memberships(); };
    OnCallThread([&] {
        // The streams must exist before ConferenceAdd, since it is they that enter the mix.
        for (CallRecord* c : {host, r, member})
            ASSERT_NE(c->media->GetMSA(true), nullptr);
        host->conference.Append(r);
        r->bonded = host;
        host->media->ConferenceAdd(r->media);
        r->conference.Append(member);
        member->bonded = r;
        r->media->ConferenceAdd(member->media);
        // Checked before Free, so that the zeros afterwards mean the streams were taken out and
        // not that they never went in.
        ASSERT_EQ(inMix(r), 1);
        ASSERT_EQ(inMix(member), 1);
        // Free deletes r's stream: what it mixed and where it was mixed
        // must let go of it first.
        r->Free();
        // After Free the record has no media left to ask, so its own place in the mix is checked
        // from the host's side, by the number of members there.
        EXPECT_EQ(inMix(member), 0);
        EXPECT_EQ(host->media->EndPoint()->Media().MemberCount(), 0);
    });
}

TEST_F(CallRecordTest, FreeShowsTheOutOfOfficeNoticeOnceForACallThatNeverConnected) {
    CallRecord* unanswered = NewRecord();
    CallRecord* answered = NewRecord();
    OnCallThread([&] {
        // Both records carry the same notice, so the connection alone decides which of them shows
        // it.
        for (CallRecord* r : {unanswered, answered}) {
            r->oooCode = 2;
            r->oooText = "back at two";
        }
        answered->SetState(CallRecord::Connected, false, true);
        unanswered->Free();
        answered->Free();
    });
    // Two calls to Free give one line, that of the unanswered call. Its text is the notice for
    // code 2, "At Lunch", followed by the record's own text.
    EXPECT_EQ(Events().Matching("PostDisplayMessage"), Lines{"PostDisplayMessage 50 At Lunch back at two"});
}

TEST_F(CallRecordTest, FreeHandsTheCurrentConnectedCallsWrapUpTimeToThePhoneWhenItHasAPage) {
    struct Case {
        bool current, connected;
        const char* url;
        int wrapUp;
    };
    // Only the first row meets all three conditions: current call, once connected, and a page.
    // Each later row lacks one of them and must leave the application's time at 0.
    for (const Case& c : {Case{true, true, "http://pbx/agent", 45}, Case{true, true, "", 0},
                          Case{false, true, "http://pbx/agent", 0}, Case{true, false, "http://pbx/agent", 0}}) {
        CallRecord* r = NewRecord();
        OnCallThread([&] {
            // Reset in each round; otherwise the 45 from the first row would still be there in the
            // later ones.
            app.wrapUpTime = 0;
            app.current_call = c.current ? r : nullptr;
            r->wrapUpTime = 45;
            r->localURL = c.url;
            if (c.connected)
                r->SetState(CallRecord::Connected, false, true);
            r->Free();
            EXPECT_EQ(app.wrapUpTime, c.wrapUp);
            // The record has just been freed, so the application must not go on pointing at it.
            app.current_call = nullptr;
        });
    }
}

TEST_F(CallRecordTest, AFreedRecordIsDeletedSixtySecondsLaterThroughTheClock) {
    constexpr uint32_t kSixtySeconds = 60000;
    CallRecord* r = NewRecord();
    // With the clock frozen, only the steps taken here move time, so the millisecond before the
    // limit can be told from the limit itself.
    OSClockSeam::Freeze();
    OnCallThread([&] {
        r->Free();
        // The media and the offer go at once; only the record itself waits out the sixty seconds.
        EXPECT_EQ(r->media, nullptr);
        EXPECT_EQ(r->caps, nullptr);
    });
    EXPECT_TRUE(CallRecord::IsFreed(r));
    // 59.999 s: every timer of the call thread due by then has run.
    ASSERT_TRUE(PassTimers([&](const std::function<void()>& f) { OnCallThread(f); }, kSixtySeconds - 2));
    EXPECT_TRUE(CallRecord::IsFreed(r)) << "deleted before its 60 s";
    EXPECT_EQ(Traced("CallRecord::~CallRecord "), 0);
    // The last millisecond brings the clock to sixty seconds. The deletion runs on the call
    // thread, so the test waits for it.
    OSClockSeam::Advance(1);
    ASSERT_TRUE(WaitFor([&] { return !CallRecord::IsFreed(r); }));
    EXPECT_EQ(Traced("CallRecord::~CallRecord "), 1);
    EXPECT_EQ(CallRecord::LiveRecords(), 0);
}

using CallRecordDeathTest = CallRecordTest;

TEST_F(CallRecordDeathTest, ASecondFreeAndADeletionBeforeItIsAllowedAreFatal) {
    CallRecord* r = NewRecord();
    OnCallThread([&] { r->Free(); });
    // A death test runs its statement in a child process, so the record in this process remains
    // freed once, and the live one below is not deleted.
    EXPECT_DEATH(OnCallThread([&] { r->Free(); }), "CallRecord::Free twice");
    // Deletion is refused for a record that has not been through Free; the timer after Free is the
    // way it goes.
    CallRecord* live = NewRecord();
    EXPECT_DEATH(OnCallThread([&] { delete live; }), "CallRecord::~CallRecord - not allowed to delete at this time");
}

// ---- identity and texts -------------------------------------------------------------

TEST_F(CallRecordTest, HandlesCountUpAndSkipZeroWhenTheCounterWraps) {
    CallRecord* first = NewRecord();
    CallRecord* second = NewRecord();
    EXPECT_EQ(second->localId, first->localId + 1);
    // Sets the counter to its last value. The next record takes 0xFFFFFFFF, the counter wraps to
    // 0, that value is passed over, and the record after it gets 1. So 0 is not handed out as a
    // handle.
    OnCallThread([] { CallRecord::next_localid = 0xFFFFFFFFu; });
    CallRecord* last = NewRecord();
    CallRecord* wrapped = NewRecord();
    EXPECT_EQ(last->localId, 0xFFFFFFFFu);
    EXPECT_EQ(wrapped->localId, 1u);
}

TEST_F(CallRecordTest, ANewRecordTakesTheUsersTextsAndOffersWideBandFirst) {
    // Set before the records are made, because a record takes these texts when it is constructed.
    app.user_name = "Bea";
    app.extension = "305";
    CallRecord* out = NewRecord(false);
    CallRecord* in = NewRecord(true);
    // The direction decides the first cut state: an outgoing record starts with the dial tone, an
    // incoming one without.
    EXPECT_EQ(out->cutState, cutDial);
    EXPECT_EQ(in->cutState, cutNone);
    EXPECT_STREQ(out->local_cn, "Bea");
    EXPECT_STREQ(out->local_telephoneNumber, "305");
    EXPECT_NE(out->media, nullptr);
    ASSERT_NE(out->caps, nullptr);
    MSCaps& caps = *out->caps;
    ASSERT_EQ(caps.GroupCount(), 4);
    struct Cap {
        int kind, codec, frames;
    };
    // The order is part of the check: G.722 comes first, then the two G.711 forms, all three in
    // the first group.
    const Cap expected[] = {
        {MSCap::kReceiveAndTransmitAudio, MSCap::kG722_64k, 3},
        {MSCap::kReceiveAndTransmitAudio, MSCap::kG711Alaw64k, 30},
        {MSCap::kReceiveAndTransmitAudio, MSCap::kG711Ulaw64k, 30},
    };
    // An ASSERT, so that the loop below does not ask for a capability that is not there.
    ASSERT_EQ(caps.GetGroup(0)->Count(), 3);
    for (int i = 0; i < 3; ++i) {
        MSCap* cap = caps.GetGroup(0)->GetCap(i);
        EXPECT_EQ(cap->kind, expected[i].kind);
        EXPECT_EQ(cap->codec, expected[i].codec);
        EXPECT_EQ(cap->frames, expected[i].frames);
    }
    EXPECT_EQ(caps.GetGroup(1)->GetCap(0)->kind, MSCap::kReceiveUserInput);
    EXPECT_EQ(caps.GetGroup(2)->GetCap(0)->kind, MSCap::kReceiveUserInput);
    MSCap* events = caps.GetGroup(3)->GetCap(0);
    EXPECT_EQ(events->kind, MSCap::kTelephoneEvent);
    // Only the telephone event capability is checked for a value; it must be there before the two
    // fields are read through it.
    ASSERT_NE(events->value, nullptr);
    using E = H245::AudioTelephonyEventCapability;
    EXPECT_EQ((*events->value)[E::dynamicRTPPayloadType].Number(), 101);
    EXPECT_STREQ((*events->value)[E::audioTelephoneEvent].Text(), "0-15");
    EXPECT_TRUE(out->offerG722);
}

TEST_F(CallRecordTest, ACallIndependentRecordHasNoMediaAndIsNoLiveCall) {
    // The second argument asks for call-independent signalling. Such a record still has to be
    // freed and goes through the freed list, although it never counted as live.
    CallRecord* r = NewRecord(false, true);
    EXPECT_EQ(r->media, nullptr);
    EXPECT_FALSE(CallRecord::IsLive(r));
    OnCallThread([&] { r->Free(); });
    EXPECT_TRUE(CallRecord::IsFreed(r));
}

TEST(CallRecordTexts, AddToTelephoneNumberKeepsDialableCharactersAndTurnsPlusIntoZeros) {
    struct Case {
        const char* number;
        const char* digits;
        const char* result;
    };
    // Digits, star and hash are appended to what is already there; spaces, brackets, hyphens and
    // letters fall away. In the first row the plus becomes 00, then 44, 0, 20, 7946 and 0000
    // follow, which gives 004402079460000.
    for (const Case& c : {Case{"", "+44 (0)20-7946 0000", "004402079460000"}, Case{"9", "*21#", "9*21#"},
                          Case{"1", "abc", "1"}, Case{"", "", ""}}) {
        UString number(c.number), digits(c.digits);
        AddToTelephoneNumber(number, digits);
        EXPECT_STREQ(number, c.result) << c.digits;
    }
}

TEST_F(CallRecordTest, FormatOOOPutsTheNoticeOfTheCodeBeforeTheText) {
    struct Case {
        int code;
        const char* result;
    };
    CallRecord* r = NewRecord();
    // Code 0 means no notice and leaves the output alone, which the preset "unchanged" makes
    // visible. Codes 1 to 4 put their notice and a space before the text. A code without a notice,
    // such as 7, gives the text alone.
    for (const Case& c : {Case{0, "unchanged"}, Case{1, "In Meeting till 3"}, Case{2, "At Lunch till 3"},
                          Case{3, "On Holiday till 3"}, Case{4, "Off Site till 3"}, Case{7, "till 3"}}) {
        UString out("unchanged");
        OnCallThread([&] {
            r->oooCode = c.code;
            r->oooText = "till 3";
            r->FormatOOO(out);
        });
        EXPECT_STREQ(out, c.result) << c.code;
    }
}

// ---- timers ----------------------------------------------------------------------

TEST_F(CallRecordTest, TheWrapUpTimerEndsASecondEarlyAndPostsTheTimeout) {
    struct Case {
        int seconds;
        unsigned long period;   // 0: not armed
    };
    // From two seconds up, the period is one second less than the time: 30 gives 29000 ms and 2
    // gives 1000 ms. One second would leave nothing, so it gives 500 ms instead, and 0 does not
    // arm the timer.
    for (const Case& c : {Case{0, 0}, Case{1, 500}, Case{2, 1000}, Case{30, 29000}}) {
        SCOPED_TRACE(c.seconds);
        Events().Clear();
        app.wrapUpTime = c.seconds;
        // The phone application arms it from the interface thread.
        CallRecord::StartWrapUpTimer();
        if (c.period == 0) {
            EXPECT_NE(CallRecord::wrapup_timer->State(), OSTrigger::kWait);
            continue;
        }
        EXPECT_EQ(CallRecord::wrapup_timer->Period(), c.period);
        // For 29000 ms the first step is 28000. The 500 and 1000 ms periods are not longer than
        // the margin, so their first step is 0 and the check below looks straight after arming.
        unsigned long early = c.period > kMargin ? c.period - kMargin : 0;
        OSClockSeam::Advance(early);
        // The empty call gives the call thread a turn, so that a timer due too soon would have run
        // before the count is taken.
        OnCallThread([] {});
        EXPECT_EQ(Events().Count("PostWrapUpTimeout"), 0);
        OSClockSeam::Advance(c.period - early);
        EXPECT_TRUE(Events().WaitFor("PostWrapUpTimeout"));
        EXPECT_EQ(Traced("CallRecord::OnWrapUpTimeout"), 1);
        // Cleared at the end of a round, so that the next one counts its own timeout trace.
        TestConsole().Clear();
    }
}

TEST_F(CallRecordTest, StoppingTheWrapUpTimerCancelsIt) {
    app.wrapUpTime = 10;
    CallRecord::StartWrapUpTimer();
    CallRecord::StopWrapUpTimer();
    // The second stop finds no running timer and must leave no trace.
    CallRecord::StopWrapUpTimer();
    EXPECT_NE(CallRecord::wrapup_timer->State(), OSTrigger::kWait);
    EXPECT_EQ(Traced("CallRecord::StopWrapUpTimer"), 1) << "only a running timer is stopped";
    // Ten seconds is past the 9000 ms period, so a timer that was still armed would have fired.
    OSClockSeam::Advance(10000);
    OnCallThread([] {});
    EXPECT_EQ(Events().Count("PostWrapUpTimeout"), 0);
}

class CallRecordIdleTest : public CallRecordTest {
protected:
    void SetUp() override {
        CallRecordTest::SetUp();
        app.loginIdleTime = 30;
        OnCallThread([&] {
            app.ras_client->gatekeeperAddress.Set("127.0.0.1", 9);
            // The station must be registered before the test begins, or unregistering on the idle
            // timeout would not show as a change.
            app.ras_client->SetState(RasClient::Registered);
        });
    }
    // The client's state is read on the call thread, which works with it. The -1 is none of the
    // client's answers; it remains only if the lambda did not run.
    int GatekeeperState() {
        int s = -1;
        OnCallThread([&] { s = app.ras_client->GetState(); });
        return s;
    }
};

TEST_F(CallRecordIdleTest, AnIdleStationUnregistersWhenTheIdleTimeRunsOut) {
    CallRecord::StartIdleTimer();
    // The idle time is set in seconds and runs in milliseconds, with nothing taken off, unlike the
    // wrap-up time.
    EXPECT_EQ(CallRecord::login_idle_timer->Period(), 30000u);
    OSClockSeam::Advance(30000);
    ASSERT_TRUE(WaitFor([&] { return GatekeeperState() == RasClient::Unregistered; }));
    EXPECT_EQ(Traced("CallRecord::_OnIdleTimeout"), 1);
}

TEST_F(CallRecordIdleTest, AConnectedCallKeepsTheStationRegisteredAndRestartsTheIdleTime) {
    CallRecord* r = NewRecord();
    OnCallThread([&] { r->SetState(CallRecord::Connected, false, true); });
    CallRecord::StartIdleTimer();
    OSClockSeam::Advance(30000);
    ASSERT_TRUE(WaitFor([] { return Traced("CallRecord::_OnIdleTimeout") == 1; }));
    // The trace may be written before the timeout handler is done. A turn through the call thread
    // lets the handler finish before its results are checked.
    OnCallThread([] {});
    EXPECT_EQ(GatekeeperState(), RasClient::Registered);
    // The connected call makes the handler arm the timer again for the full 30 seconds and leave
    // the registration as it is.
    EXPECT_EQ(CallRecord::login_idle_timer->State(), OSTrigger::kWait);
    EXPECT_EQ(Traced("CallRecord::ResetIdleTimer 30"), 1);
}

TEST_F(CallRecordIdleTest, TheIdleTimeRestartsOnlyWhileItRunsUnlessForced) {
    // Without force, a timer that is not running is left alone; with force it is armed. That lets
    // activity extend a running idle time without starting one.
    CallRecord::ResetIdleTimer(false);
    EXPECT_NE(CallRecord::login_idle_timer->State(), OSTrigger::kWait);
    CallRecord::ResetIdleTimer(true);
    EXPECT_EQ(CallRecord::login_idle_timer->State(), OSTrigger::kWait);
    CallRecord::StopIdleTimer();
    EXPECT_NE(CallRecord::login_idle_timer->State(), OSTrigger::kWait);
    // An idle time of 0 turns the feature off: the start neither arms the timer nor leaves a
    // trace.
    app.loginIdleTime = 0;
    CallRecord::StartIdleTimer();
    EXPECT_NE(CallRecord::login_idle_timer->State(), OSTrigger::kWait);
    EXPECT_EQ(Traced("CallRecord::StartIdleTimer"), 0);
}

TEST_F(CallRecordTest, TheSpareRecordTimerPreparesOneOutgoingRecord) {
    OnCallThread([] { CallRecord::allocate_call_timer->SetTimer(100); });
    OSClockSeam::Advance(100);
    ASSERT_TRUE(WaitFor([] { return CallRecord::LiveRecords() == 1; }));
    // The checks run on the call thread, so the timer's handler has ended by then. The spare is
    // outgoing and at cutDial, ready for the user to go off-hook.
    OnCallThread([&] {
        ASSERT_NE(app.allocated_call.load(), nullptr);
        EXPECT_FALSE(app.allocated_call.load()->incoming);
        EXPECT_EQ(app.allocated_call.load()->cutState, cutDial);
        EXPECT_NE(CallRecord::allocate_call_timer->State(), OSTrigger::kWait);
    });
    // The timer fired once and was not armed again, so the same time over must not bring a second
    // record.
    OSClockSeam::Advance(100);
    OnCallThread([] {});
    EXPECT_EQ(CallRecord::LiveRecords(), 1);
}

TEST_F(CallRecordTest, ACallLessRecordWalksItselfThroughProceedingAlertingAndConnect) {
    WalkingRecord* r = nullptr;
    OnCallThread([&] {
        r = new WalkingRecord();
        // The record has no call bound to it, which is the condition for the walk. Dialling is the
        // state from which it sets out.
        r->SetState(CallRecord::Dialling, false, true);
        r->timer->SetTimer(5);
    });
    OSClockSeam::Advance(5);
    ASSERT_TRUE(Events().WaitFor("OnProceeding"));
    // The handler logs before the timer is armed again. Reading the period on the call thread
    // waits for that, so the next step of the clock finds the timer armed.
    OnCallThread([&] { EXPECT_EQ(r->timer->Period(), CallRecord::kWalkAlertingMs); });
    OSClockSeam::Advance(CallRecord::kWalkAlertingMs);
    ASSERT_TRUE(Events().WaitFor("OnAlerting"));
    OSClockSeam::Advance(CallRecord::kWalkConnectMs);
    ASSERT_TRUE(Events().WaitFor("OnConnect"));
    // Three lines in this order prove that no step was repeated or skipped.
    EXPECT_EQ(Events().Matching("On"), (Lines{"OnProceeding", "OnAlerting", "OnConnect"}));
    OnCallThread([&] { EXPECT_EQ(r->state, CallRecord::Connected); });
}

TEST_F(CallRecordTest, ARecordWithACallNeverSimulatesTheFarEnd) {
    RecordingCall call;
    WalkingRecord* r = nullptr;
    // The three states are those from which a record without a call would go on by itself. One
    // record goes through them in turn, with its call bound in the first round.
    for (CallRecord::State s : {CallRecord::Dialling, CallRecord::Proceeding, CallRecord::Alerting}) {
        SCOPED_TRACE(s);
        TestConsole().Clear();
        OnCallThread([&] {
            if (r == nullptr) {
                r = new WalkingRecord();
                r->Bind(&call);
            }
            r->SetState(s, false, true);
            r->timer->SetTimer(5);
        });
        OSClockSeam::Advance(5);
        // Waiting for this trace proves that the timer did fire, so the missing handler lines mean
        // that it held back and not that it was late.
        ASSERT_TRUE(WaitFor([] { return Traced("TimerCallback - the call reports its own progress") == 1; }));
        OnCallThread([&] { EXPECT_NE(r->timer->State(), OSTrigger::kWait) << "not re-armed"; });
    }
    EXPECT_EQ(Events().Matching("On"), Lines{});
    // The call is a local of this test, while the record lives until the thread stops in TearDown,
    // so the tie must be cut here.
    OnCallThread([&] { r->Unbind(); });
}

TEST_F(CallRecordTest, ThePerCallTimerAdmitsASIPCallAndWarnsOfASlowAuthorisation) {
    WalkingRecord* r = nullptr;
    struct Case {
        CallRecord::State state;
        const char* event;   // null: a warning instead
    };
    // Both admission states lead to the same handler, since no gatekeeper answers here.
    // AuthorisationWait waits for the user, so the timer only warns and calls no handler.
    for (const Case& c : {Case{CallRecord::OutgoingAdmission, "OnCallAllowed"},
                          Case{CallRecord::IncomingAdmission, "OnCallAllowed"},
                          Case{CallRecord::SIPSession, "OnSessionConnected"},
                          Case{CallRecord::AuthorisationWait, nullptr}}) {
        SCOPED_TRACE(c.state);
        Events().Clear();
        TestConsole().Clear();
        // One record without a call serves the four rows. The handlers reached here leave its
        // state as it is, so each round sets the next one itself.
        OnCallThread([&] {
            if (r == nullptr)
                r = new WalkingRecord();
            r->SetState(c.state, false, true);
            r->timer->SetTimer(5);
        });
        OSClockSeam::Advance(5);
        if (c.event != nullptr)
            EXPECT_TRUE(Events().WaitFor(c.event));
        else
            EXPECT_TRUE(WaitFor([] {
                return Traced("TimerCallback - warning - user authorisation taking too long") == 1;
            }));
    }
}

}  // namespace
