// The phone application's calls on the interface thread, against a stand-in
// call-control thread that makes the records and logs every call message
// instead of running it: the current call and its tone, the return to rest
// with its transfer and its overlap guard, call waiting, park and pickup,
// the page stack and the URL templates, the tone of every cut state, and a
// USB handset's hook switch and mute key.

#include "app/call/Blf.h"
#include "app/call/CallRecord.h"
#include "app/call/PALock.h"
#include "app/call/SpeedDialEntry.h"
#include "app/phone/CPhoneApp.h"
#include "hid/HID.h"
#include "hid/HIDEvent.h"
#include "kernel/OSClock.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/app/phone/FakeCallThread.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/FakeHidBackend.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// A window with a USB handset set in its preferences.
class HandsetController : public HeadlessController {
public:
    // Chosen by MakeController when usbHandset is set, so that the handset tests run with a window
    // that reports a USB headset.
    bool USBHeadset() override { return true; }
};

// A window that notes, at every call it gets, who holds PALock then.
class LockNotingController : public HeadlessController {
public:
    // Adds an entry only while PALock has a holder. The list therefore stays empty as long as
    // every noted call arrives with the lock free, and an entry such as "StopWav under test" names
    // both the call and the holder.
    void Note(const char* what) {
        const std::string holder = PALock::Holder();
        if (!holder.empty())
            held.push_back(std::string(what) + " under " + holder);
    }
    void PlayWav(const char* sound, bool repeat, bool ring) override {
        // Each override notes first and then passes the call to the base class, so the normal
        // event log of the headless window is kept as well.
        Note("PlayWav");
        HeadlessController::PlayWav(sound, repeat, ring);
    }
    void StopWav() override {
        Note("StopWav");
        HeadlessController::StopWav();
    }
    void StopFloating() override {
        Note("StopFloating");
        HeadlessController::StopFloating();
    }
    void ChangePage(int page, int oldPage) override {
        Note("ChangePage");
        HeadlessController::ChangePage(page, oldPage);
    }
    void SetSpeakerButton(signed char on) override {
        Note("SetSpeakerButton");
        HeadlessController::SetSpeakerButton(on);
    }
    void UpdateDisplay(void* call) override {
        Note("UpdateDisplay");
        HeadlessController::UpdateDisplay(call);
    }
    // Interface thread only.
    std::vector<std::string> held;
};

// Compares whole lines, so an expected message has to match in every argument and not only in its
// verb.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 can match only at the start of the line, which makes this a starts-with
// test. A prefix that names a record should end in a space: "Msg r1 " does not count the lines of
// r10.
int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Base of all the tests here. A test changes records on the call-control thread with Core, lets
// the interface thread handle the resulting reports with Settle, and then compares the
// application's fields, the window's event lines and the posted call messages. Work on the
// application goes through OnUiThread, which has finished its step when it returns, so the fields
// can be read straight afterwards.
class CPhoneAppCallsTest : public PhoneAppFixture {
protected:
    void SetUp() override {
        PhoneAppFixture::SetUp();
        calls = std::make_unique<FakeCallThread>();
        OnUiThread([this] { app->BindInterfaceThread(controller); });
        app->login_state = PhoneAppServices::LgLoggedIn;
        app->page_displayed = CPhoneApp::PgIdle;
        // Comes last, so that whatever the set-up logged does not count in a test's expectations.
        Events().Clear();
    }

    void TearDown() override {
        // The records go while the interface thread is held in this step,
        // so that no handler is following one of them meanwhile; their last
        // reports then find them gone.
        OnUiThread([this] {
            app->login_state = PhoneAppServices::LgLoggedOut;
            // The audio test points this at a link that lives on its own stack. Clearing it here
            // covers a test body that an ASSERT ended before its own clearing line.
            app->pots_partner = nullptr;
            calls.reset();
            blf.reset();
        });
        Settle();
        PhoneAppFixture::TearDown();
    }

    // The two flags are read here, so a derived fixture has to set its flag before it calls SetUp
    // of this class. If both were set, noteLocks would win.
    HeadlessController* MakeController() override {
        if (noteLocks)
            return new LockNotingController();
        return usbHandset ? new HandsetController() : new HeadlessController();
    }

    // A record in state s with cut state cut, in the call list; the fields
    // are set on the call-control thread without a report.
    CallRecord* Call(bool incoming, CallRecord::State s, CutState cut, const char* number = "201") {
        CallRecord* call = calls->NewRecord(incoming);
        calls->Run([=] {
            PALock lock("test");
            call->state = s;
            call->cutState = cut;
            // SetState is bypassed, so the flag that goes with a connected call has to be filled
            // in by hand to match the state.
            call->wasConnected = s == CallRecord::Connected;
            call->telephoneNumber = number;
            call->cn = "Ann";
        });
        // The record joins the list only after its fields are filled in, so no interface thread
        // step can find it there half made.
        OnUiThread([=] { app->GlobalCallAdd(call); });
        return call;
    }

    // Runs work on the call-control thread while the interface thread is
    // held, as a core step between two runs of the interface thread's queue:
    // the records change while no handler reads them.
    void Core(std::function<void()> work) {
        OnUiThread([&] { calls->Run(work); });
    }

    // Runs what the interface thread has queued, on the interface thread.
    void Settle() {
        // This is one call of ProcessMsgs. Work that a handler posts while it runs can need
        // another Settle, as in the call waiting test.
        OnUiThread([this] { app->ProcessMsgs(); });
    }

    // The call messages the interface thread posted so far.
    std::vector<std::string> Msgs(const std::string& prefix = "Msg ") {
        calls->Drain();
        return Events().Matching(prefix);
    }

    // Builds the exact log line of a message. For a first record, Line(call, "Park", "C1", "",
    // 103) gives "Msg r1 Park a=C1 b= c= n=103 other=-". The c field is fixed as empty, so a
    // message that carries a third string cannot be expected through this helper.
    std::string Line(CallRecord* call, const char* what, const std::string& a = "", const std::string& b = "",
                     int n = 0, CallRecord* other = nullptr) {
        return "Msg " + calls->Name(call) + " " + what + " a=" + a + " b=" + b + " c= n=" + std::to_string(n) +
               " other=" + calls->Name(other);
    }

    // A slot counts as occupied when the lamps hold a "ps" item named company, dot, slot: {104}
    // makes "C1.104". The company is fixed here, so a test that uses this helper has to set
    // user_company to "C1" too.
    void MakeParkSlots(std::initializer_list<int> occupied) {
        blf = std::make_unique<Blf>();
        for (int slot : occupied) {
            std::string id = "C1." + std::to_string(slot);
            // An ASSERT in a helper leaves only the helper, so after a failure here the test body
            // still carries on.
            ASSERT_NE(blf->NewItem("ps", id.c_str()), nullptr);
        }
    }

    // Both flags have to be set before SetUp, because MakeController reads them to pick the
    // window.
    bool usbHandset = false;
    bool noteLocks = false;
    std::unique_ptr<FakeCallThread> calls;
    std::unique_ptr<Blf> blf;
};

// ---- a call that goes -----------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, AFarEndThatReleasesBeforeAnswerKeepsItsToneWhileOneTheUserClearsGoesQuiet) {
    struct Case {
        const char* name;
        bool clearedByUser;
        CutState expected;
    };
    for (const Case& c : {Case{"busy far end", false, cutBusy}, Case{"user hangs up", true, cutNone}}) {
        SCOPED_TRACE(c.name);
        Events().Clear();
        CallRecord* call = Call(false, CallRecord::Dialling, cutDial);
        OnUiThread([&] {
            app->SetCurrent(call, false, false);
            app->PageNext(CPhoneApp::PgOnCall);
        });
        // The page is read back after PageNext, so the later check compares with what was really
        // on show before the release.
        const int page = app->page_displayed;
        Core([&] {
            // All three changes fall into one held step. Whichever report the interface thread
            // handles first, it already finds the busy tone, the cleared flag and the released
            // state together.
            call->SetCutState(cutBusy);
            call->clearedLocally = c.clearedByUser;
            call->SetState(CallRecord::Released, true, false);
        });
        Settle();
        EXPECT_EQ(app->current_call, nullptr);
        EXPECT_EQ(app->GlobalGetNumCalls(), 0);
        EXPECT_EQ(app->audioState, c.expected);
        // The window's last word on tones: the busy tone goes on playing,
        // or every tone has been stopped. (The window may have shown the
        // busy state before the release arrived, or not.)
        std::vector<std::string> tones;
        // Only lines that start or stop a tone are kept, in their order. The last one then tells
        // what can still be heard, however many tones came before it.
        for (const std::string& line : Events().Lines())
            if (line.rfind("PlayWav", 0) == 0 || line == "StopWav")
                tones.push_back(line);
        // Has to be an ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(tones.empty());
        if (c.clearedByUser) {
            EXPECT_EQ(tones.back(), "StopWav") << "a call the user clears gets no tone after it";
            EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
        } else {
            EXPECT_EQ(tones.back(), "PlayWav Busy true false");
            EXPECT_EQ(app->page_displayed, page) << "the page stays while the tone plays";
        }
        // Also gives the second case a silent start, since the busy tone of the first case is
        // still playing at this point.
        OnUiThread([&] { app->PhoneIdle(); });
        EXPECT_EQ(app->audioState, cutNone) << "the return to rest ends a kept tone";
    }
}

TEST_F(CPhoneAppCallsTest, RecordsDeletedWhileTheirReportsWaitAreLetGoOfByAddressOnly) {
    CallRecord* current = Call(false, CallRecord::Connected, cutThru);
    CallRecord* waiting = Call(true, CallRecord::Presented, cutNone);
    OnUiThread([&] {
        app->SetCurrent(current, false, false);
        app->CallWaiting(waiting);
    });
    // Messages that the set-up posted are logged and then dropped. The check at the end, that no
    // message is posted at all, would otherwise count them.
    calls->Drain();
    Events().Clear();
    // Every kind of report about the records is queued, then the records go.
    Core([&] {
        app->PostCallAudioState(current);
        app->PostCallSignal(current);
        app->PostUpdateDisplay(current);
        app->PostSetCurrent(waiting, true, false);
        app->PostTransfer(current, waiting);
        current->SetState(CallRecord::Released, true, false);
        waiting->SetState(CallRecord::Released, true, false);
    });
    // The deletion has to come before Settle. The reports are still queued and carry the addresses
    // of freed records, so a handler may compare such an address with what it holds but must not
    // read through it.
    OnUiThread([&] {
        calls->Delete(current);
        calls->Delete(waiting);
    });
    Settle();
    EXPECT_EQ(app->current_call, nullptr);
    EXPECT_EQ(app->call_waiting.load(), nullptr);
    EXPECT_EQ(app->GlobalGetNumCalls(), 0);
    EXPECT_EQ(app->audioState, cutNone);
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
    EXPECT_TRUE(Msgs().empty()) << "nothing is posted to a record that has gone";
}

class CPhoneAppLockTest : public CPhoneAppCallsTest {
protected:
    void SetUp() override {
        // Set before the base SetUp, which creates the window; set later, it would leave a plain
        // window without the notes.
        noteLocks = true;
        CPhoneAppCallsTest::SetUp();
    }
};

TEST_F(CPhoneAppLockTest, ALostCallTellsTheWindowWithoutHoldingTheCallListLock) {
    RecordingServerLink partner("desk 2");
    {
        // The partner list is changed under PALock, both here and at the removal below. The inner
        // block ends the hold before any call is lost, since the test's own lock would otherwise
        // show up in the notes.
        PALock lock("test");
        app->partners.Append(&partner);
    }
    CallRecord* first = Call(false, CallRecord::Connected, cutThru);
    CallRecord* second = Call(false, CallRecord::Connected, cutThru);
    OnUiThread([&] { app->SetCurrent(second, false, false); });
    // The current call goes (another is restored), then the last one.
    for (CallRecord* call : {second, first}) {
        Core([&] { call->SetState(CallRecord::Released, true, false); });
        Settle();
    }
    EXPECT_EQ(app->GlobalGetNumCalls(), 0);
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
    std::vector<std::string> held;
    // The notes belong to the interface thread, so they are copied in a step of that thread. The
    // cast holds because noteLocks made MakeController return this type.
    OnUiThread([&] { held = static_cast<LockNotingController*>(controller)->held; });
    // The streamed part is evaluated only when the check fails, so front() is not reached on an
    // empty list.
    EXPECT_TRUE(held.empty()) << held.front();
    {
        PALock lock("test");
        // The partner is a local object and has to leave the list before it is destroyed. The
        // checks above are EXPECTs, which do not end the test, so this line is reached even when
        // one of them fails.
        app->partners.Remove(&partner);
    }
}

// ---- the return to rest -----------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, TwoCallsLeftAtIdleAreTransferredToEachOtherAndAnyOtherPairIsDeleted) {
    struct Case {
        const char* name;
        CallRecord::State first;
        CallRecord::State second;
        bool joined;
    };
    for (const Case& c : {Case{"connected with alerting", CallRecord::Connected, CallRecord::Alerting, true},
                          Case{"proceeding with connected", CallRecord::Proceeding, CallRecord::Connected, true},
                          Case{"two alerting", CallRecord::Alerting, CallRecord::Alerting, false}}) {
        SCOPED_TRACE(c.name);
        Events().Clear();
        // The first call goes into the list ahead of the second, and the second is made current.
        // The two joined cases place the connected call once in each position, so the outcome
        // cannot depend on list order or on which call is current.
        CallRecord* a = Call(false, c.first, cutThru);
        CallRecord* b = Call(false, c.second, cutAlerting);
        OnUiThread([&] {
            app->SetCurrent(b, false, false);
            app->PhoneIdle();
        });
        EXPECT_EQ(app->GlobalGetNumCalls(), 0);
        std::vector<std::string> msgs = Msgs();
        if (c.joined) {
            // The transfer is posted on the call that is not yet connected and names the connected
            // one as the other. With a connected and b alerting, b gets "Transfer" with other=a;
            // with a proceeding and b connected, a gets it with other=b.
            const bool aConnected = c.first == CallRecord::Connected;
            EXPECT_TRUE(Has(msgs, aConnected ? Line(b, "Transfer", "", "", 0, a) : Line(a, "Transfer", "", "", 0, b)));
            EXPECT_EQ(CountPrefix(msgs, "Msg " + calls->Name(a) + " Delete"), 0);
        } else {
            EXPECT_EQ(CountPrefix(msgs, "Msg " + calls->Name(a) + " Transfer"), 0);
            EXPECT_TRUE(Has(msgs, Line(a, "Delete")));
            EXPECT_TRUE(Has(msgs, Line(b, "Delete")));
        }
        EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
    }
}

TEST_F(CPhoneAppCallsTest, AnIdlePassStopsAtACallMadeWithinFiveSecondsOfItsRequest) {
    for (uint32_t after : {4999u, 5000u}) {
        SCOPED_TRACE(after);
        Events().Clear();
        CallRecord* older = Call(false, CallRecord::Connected, cutThru);
        // Puts the older call ten seconds ahead of the request, so the five second guard does not
        // cover it.
        OSClockSeam::Advance(10000);
        app->PostPhoneIdle();
        // The newer call is made this long after the request. At 4999 it is still inside the five
        // seconds and stops the pass; at 5000 it is outside, and the pass deletes it and finishes.
        OSClockSeam::Advance(after);
        // Dialling matters here: a connected call beside a proceeding or alerting one would be
        // transferred, and no Delete would be posted to compare.
        CallRecord* newer = Call(false, CallRecord::Dialling, cutDial);
        OnUiThread([&] { app->PhoneIdle(); });
        std::vector<std::string> msgs = Msgs();
        EXPECT_TRUE(Has(msgs, Line(older, "Delete"))) << "calls before it in the list are already handled";
        const bool kept = after < 5000;
        EXPECT_EQ(Has(msgs, Line(newer, "Delete")), !kept);
        EXPECT_EQ(app->GlobalGetNumCalls(), kept ? 1 : 0);
        EXPECT_EQ(app->idleRequestTime.load() != 0, kept) << "only a finished pass clears the request";
        // A stopped pass leaves both the newer call and the request time behind. They are cleared
        // by hand, so that the next round starts with an empty list and no earlier request.
        if (kept)
            OnUiThread([&] {
                app->GlobalCallRemove(newer);
                app->idleRequestTime = 0;
            });
    }
}

TEST_F(CPhoneAppCallsTest, TheFirstIdlePassAfterStartKeepsEveryCall) {
    CallRecord* call = Call(false, CallRecord::Connected, cutThru);
    // A pass that finds a count above zero uses it up and deletes nothing. The first pass takes it
    // from 1 to 0, and the second then deletes the call.
    app->idleKeepCount = 1;
    OnUiThread([&] { app->PhoneIdle(); });
    EXPECT_EQ(app->GlobalGetNumCalls(), 1);
    EXPECT_EQ(app->idleKeepCount, 0);
    OnUiThread([&] { app->PhoneIdle(); });
    EXPECT_TRUE(Has(Msgs(), Line(call, "Delete")));
}

TEST_F(CPhoneAppCallsTest, WrapUpEndedByTheUserOnTheInformationPageShowsTheIdlePage) {
    CallRecord* call = Call(false, CallRecord::Connected, cutThru);
    // The wrap-up time belongs to the call. The return to rest takes it over into the
    // application's own wrapUpTime and shows the information page instead of the idle page.
    Core([&] { call->wrapUpTime = 30; });
    OnUiThread([&] {
        app->SetCurrent(call, false, false);
        app->PhoneIdle();
    });
    EXPECT_EQ(app->wrapUpTime, 30);
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgCallInfo);
    OnUiThread([&] { app->WrapUpDone(0, 0); });
    EXPECT_EQ(app->wrapUpTime, 0);
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
    std::vector<std::string> msgs = Msgs();
    EXPECT_TRUE(Has(msgs, Line(call, "Delete")));
    // The call is the test's first record, r1, so r2 is one made just for this report; r1 itself
    // has been sent its Delete.
    EXPECT_TRUE(Has(msgs, "Msg r2 WrapUpDone a=0 b=0 c= n=0 other=-")) << "the end is reported on a record of its own";
}

// ---- call waiting -----------------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, ASecondOfferedCallWaitsWithItsToneAndAThirdIsIgnored) {
    // Mode 3 silences the waiting tone only. The notice has to appear in both modes.
    for (int mode : {0, 3}) {
        SCOPED_TRACE(mode);
        Events().Clear();
        app->callWaitingMode = mode;
        CallRecord* talking = Call(false, CallRecord::Connected, cutThru);
        OnUiThread([&] { app->SetCurrent(talking, false, false); });
        CallRecord* second = Call(true, CallRecord::New, cutNone, "202");
        CallRecord* third = Call(true, CallRecord::New, cutNone, "203");
        // Both calls are offered in one step, with the second reported first. It takes the waiting
        // place, and the third arrives while that place is taken.
        Core([&] {
            second->SetState(CallRecord::Presented, false, false);
            third->SetState(CallRecord::Presented, false, false);
        });
        Settle();
        Settle();  // the notice the handler posted
        EXPECT_EQ(app->current_call, talking);
        EXPECT_EQ(app->call_waiting.load(), second);
        std::vector<std::string> lines = Events().Lines();
        EXPECT_EQ(CountPrefix(lines, "StartAlert 1000 Call Waiting from Ann on 202"), 1);
        // The line before checks the text of the notice. This one counts notices of whatever text,
        // so a notice for the third call would make it 2.
        EXPECT_EQ(CountPrefix(lines, "StartAlert 1000"), 1);
        EXPECT_EQ(Has(lines, "PlayWav CallWaiting true false"), mode != 3);
        // The waiting call is answered elsewhere than through the application: the record simply
        // becomes connected. That alone has to free the waiting place and bring the audio back to
        // the connected state.
        Core([&] { second->SetState(CallRecord::Connected, false, false); });
        Settle();
        EXPECT_EQ(app->call_waiting.load(), nullptr);
        EXPECT_EQ(app->audioState, cutThru);
        // The records live on until TearDown, but they have to leave the list and the current
        // place here, or the next round would start with calls in it.
        OnUiThread([&] {
            for (CallRecord* c : {talking, second, third})
                app->GlobalCallRemove(c);
            app->SetCurrent(nullptr, false, false);
        });
    }
}

// ---- dialling, park and pickup -------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, DiallingBesideTwoCallsHoldsAConnectedCurrentCallAndReplacesOneStillDialling) {
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected);
        Events().Clear();
        CallRecord* held = Call(false, CallRecord::Connected, cutThru);
        CallRecord* current = Call(false, connected ? CallRecord::Connected : CallRecord::Alerting, cutAlerting);
        OnUiThread([&] {
            app->SetCurrent(current, false, false);
            UString name("Bob");
            UString number("204");
            UString none;
            app->PhoneDial(name, number, none);
        });
        std::vector<std::string> msgs = Msgs();
        // The hold is posted in both rounds, even when the call is then deleted because it was
        // still alerting. The list ends with three calls (held, current, new) in the first round
        // and with two (held, new) in the second.
        EXPECT_TRUE(Has(msgs, Line(current, "Hold")));
        EXPECT_EQ(Has(msgs, Line(current, "Delete")), !connected);
        EXPECT_EQ(app->GlobalGetNumCalls(), connected ? 3 : 2);
        // Has to be an ASSERT, because the lines after it read through the pointer.
        ASSERT_NE(app->current_call, nullptr);
        EXPECT_TRUE(Has(msgs, "Msg " + calls->Name(app->current_call) + " Dial a=Bob b=204 c= n=0 other=-"));
        EXPECT_EQ(app->current_call->cutState, cutNone) << "a number dialled at once plays no dial tone";
        OnUiThread([&] {
            for (CallRecord* c : {held, current, app->current_call})
                app->GlobalCallRemove(c);
            app->SetCurrent(nullptr, false, false);
        });
    }
}

TEST_F(CPhoneAppCallsTest, APickupParksTheConnectedCallOnTheFirstFreeSlotFirst) {
    struct Case {
        int offset;
        int base;
        std::vector<int> occupied;
        int slot;
    };
    app->user_company = "C1";
    // Slots are tried from 1 upwards, and the base is added from the offset on. With offset 3 and
    // base 100 the order is 1, 2, 103, 104: {1, 2} occupied gives 103, while {1, 103} occupied
    // gives 2. With offset 0 the base applies from the start, so the order is 101, 102 and {101}
    // occupied gives 102.
    for (const Case& c : {Case{0, 0, {}, 1}, Case{3, 100, {1, 2}, 103}, Case{0, 100, {101}, 102},
                          Case{3, 100, {1, 103}, 2}}) {
        SCOPED_TRACE(c.slot);
        Events().Clear();
        app->parkSlotOffset = c.offset;
        app->parkSlotBase = c.base;
        blf = std::make_unique<Blf>();
        for (int slot : c.occupied)
            ASSERT_NE(blf->NewItem("ps", ("C1." + std::to_string(slot)).c_str()), nullptr);
        CallRecord* talking = Call(false, CallRecord::Connected, cutThru);
        OnUiThread([&] {
            app->SetCurrent(talking, false, false);
            UString name("Bob");
            UString number("204");
            app->PhonePickup(name, number);
        });
        std::vector<std::string> msgs = Msgs();
        EXPECT_TRUE(Has(msgs, Line(talking, "Park", "C1", "", c.slot)));
        EXPECT_EQ(CountPrefix(msgs, "Msg " + calls->Name(talking) + " Park"), 1);
        // The new record's name is not known here, so the line is searched for its tail and then
        // checked not to belong to the parked call.
        const auto pickups = std::count_if(msgs.begin(), msgs.end(), [&](const std::string& l) {
            return l.find(" Pickup a=Bob b=204 c= n=0 other=-") != std::string::npos &&
                   l.rfind("Msg " + calls->Name(talking) + " ", 0) != 0;
        });
        EXPECT_EQ(pickups, 1) << "the pickup goes out on a new record";
        EXPECT_EQ(app->current_call, nullptr) << "the picked-up call is made current by the core";
        OnUiThread([&] { app->GlobalCallRemove(talking); });
        // The old lamps go before the next round makes its own. An assignment alone would build
        // the new object while the old one still existed.
        blf.reset();
    }
}

TEST_F(CPhoneAppCallsTest, APickupWithEverySlotFullOrACallNotConnectedOnlyShowsTheNotice) {
    app->user_company = "C1";
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        Events().Clear();
        blf = std::make_unique<Blf>();
        // When full is false the condition fails at once and no slot is occupied, so it is the
        // alerting state of the call that prevents the park. When full is true the items C1.1 to
        // C1.4 leave no slot to park on.
        for (int slot = 1; full && slot <= 4; ++slot)
            ASSERT_NE(blf->NewItem("ps", ("C1." + std::to_string(slot)).c_str()), nullptr);
        CallRecord* talking = Call(false, full ? CallRecord::Connected : CallRecord::Alerting, cutThru);
        OnUiThread([&] {
            app->SetCurrent(talking, false, false);
            app->PhonePickup(2);
        });
        Settle();
        EXPECT_TRUE(Has(Events().Lines(), "StartAlert 100 No free park slots"));
        std::vector<std::string> msgs = Msgs();
        // Subtracts the Retrieve messages of the call itself from all messages to records. A
        // result of 0 means that nothing else went out, neither a park nor a pickup on a new
        // record, while a Retrieve is allowed.
        EXPECT_EQ(CountPrefix(msgs, "Msg r") - CountPrefix(msgs, "Msg " + calls->Name(talking) + " Retrieve"), 0);
        EXPECT_EQ(app->current_call, talking) << "the call goes on";
        OnUiThread([&] {
            app->GlobalCallRemove(talking);
            app->SetCurrent(nullptr, false, false);
        });
        blf.reset();
    }
}

TEST_F(CPhoneAppCallsTest, AParkButtonParksOnAFreeSlotAndPicksUpFromAnOccupiedOne) {
    app->user_company = "C1";
    app->parkSlotOffset = 3;
    app->parkSlotBase = 100;
    MakeParkSlots({104});
    CallRecord* talking = Call(false, CallRecord::Connected, cutThru);
    OnUiThread([&] {
        app->SetCurrent(talking, false, false);
        // With offset 3 and base 100, button 3 stands for slot 103. That slot has no item, so the
        // button parks; button 4 below stands for 104, which is occupied, so the same method picks
        // up.
        app->PhoneParkPickup(3);
    });
    std::vector<std::string> msgs = Msgs();
    EXPECT_TRUE(Has(msgs, Line(talking, "Park", "C1", "", 103)));
    EXPECT_EQ(app->parking_call, talking);
    EXPECT_EQ(app->GlobalGetNumCalls(), 0);
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
    OnUiThread([&] { app->PhoneParkPickup(4); });
    msgs = Msgs();
    // The log has not been cleared since the park, so the count covers both buttons. r2 is the
    // test's second record, made for the pickup.
    ASSERT_EQ(CountPrefix(msgs, "Msg r2 Pickup"), 1);
    EXPECT_TRUE(Has(msgs, "Msg r2 Pickup a=C1 b= c= n=104 other=-"));
    // The only call was parked above, so there is no current call and the park ends in the notice.
    OnUiThread([&] { app->PhonePark(1, nullptr); });
    Settle();
    EXPECT_TRUE(Has(Events().Lines(), "StartAlert 100 Nothing to park"));
}

TEST_F(CPhoneAppCallsTest, ASlotIdentifierHoldsTheWholeCompanyHoweverLong) {
    // With ".104" the identifier comes to 254 characters, and the comparison is made over its full
    // length.
    const std::string company(250, 'c');
    app->user_company = company.c_str();
    app->parkSlotOffset = 3;
    app->parkSlotBase = 100;
    EXPECT_EQ(app->ParkSlotId(app->PbxParkSlot(4)), company + ".104");
    EXPECT_EQ(app->ParkSlotId(app->PbxParkSlot(1)), company + ".1");
}

// ---- pages and templates ------------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, TheFullPageStackGivesUpItsOldestPage) {
    std::vector<int> shown;
    OnUiThread([&] {
        for (int i = 0; i < 40; ++i) {
            const int page = i % 2 == 0 ? CPhoneApp::PgDirectory : CPhoneApp::PgMessages;
            // Notes the page that is about to be covered, which is the one PageNext pushes.
            // Alternating between two pages makes each of the 40 steps a real change of page.
            shown.push_back(app->page_displayed);
            app->PageNext(page);
        }
    });
    EXPECT_EQ(app->page_depth, CPhoneApp::kPageStack);
    std::vector<int> back;
    OnUiThread([&] {
        // Goes one step further than the stack is deep, to see what an empty stack gives.
        for (int i = 0; i < CPhoneApp::kPageStack + 1; ++i) {
            app->PagePrevious();
            back.push_back(app->page_displayed);
        }
    });
    // Going back returns the newest pushes first: back[0] is shown[39], back[1] is shown[38].
    // Older entries beyond the depth of the stack do not come back.
    for (int i = 0; i < CPhoneApp::kPageStack; ++i)
        EXPECT_EQ(back[i], shown[shown.size() - 1 - i]) << i;
    EXPECT_EQ(back.back(), CPhoneApp::PgIdle) << "an empty stack goes back to the idle page";
    Events().Clear();
    OnUiThread([&] {
        app->PageNext(CPhoneApp::PgIdle);
        app->PageSelect(CPhoneApp::PgIdle, 0, 0);
    });
    // The idle page is already on show, and the two calls together reach the window just once.
    EXPECT_EQ(Events().Lines(), std::vector<std::string>{"ChangePage 0 1"});
}

// The voicemail page's calls to the PBX's services are released when the
// page is left for another than the keypad or the forward sheet; every
// other call stays.
TEST_F(CPhoneAppCallsTest, LeavingTheVoicemailPageReleasesOnlyTheServiceCalls) {
    CallRecord* collect = Call(false, CallRecord::Connected, cutNone, "");
    CallRecord* memo = Call(false, CallRecord::Connected, cutNone, "");
    CallRecord* greeting = Call(false, CallRecord::Connected, cutNone, "");
    CallRecord* ordinary = Call(true, CallRecord::Connected, cutNone, "2002");
    Core([&] {
        PALock lock("test");
        // The service calls are told apart by their destination, since they have no number here.
        // This one carries a suffix after the name, so an exact comparison with a fixed name would
        // miss it.
        collect->destination = "!CollectMsg-17";
        memo->destination = "!LeaveMemo";
        greeting->destination = "!Greeting";
        ordinary->destination = "2002";
    });
    struct Step {
        int page;
        int released;  // Delete messages posted so far
    };
    const Step steps[] = {{CPhoneApp::PgVoicemail, 0}, {CPhoneApp::PgTones, 0}, {CPhoneApp::PgVoicemail, 0},
                          {CPhoneApp::PgVoicemailForward, 0}, {CPhoneApp::PgVoicemail, 0},
                          {CPhoneApp::PgIdle, 3}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.page);
        OnUiThread([&] {
            // Set again before each step, so that every page change starts from an open web page.
            // The last step then has to reset it, which the VmNone check shows.
            app->vmMode = CPhoneApp::VmWebPage;
            app->PageNext(step.page);
        });
        // The log is not cleared between steps, so the numbers are running totals. They count
        // messages of every kind, so a 0 also rules out anything other than a Delete.
        EXPECT_EQ(static_cast<int>(Msgs("Msg ").size()), step.released);
    }
    const std::vector<std::string> released = Msgs("Msg ");
    for (CallRecord* call : {collect, memo, greeting})
        EXPECT_TRUE(Has(released, Line(call, "Delete"))) << calls->Name(call);
    EXPECT_FALSE(Has(released, Line(ordinary, "Delete")));
    EXPECT_EQ(app->vmMode, CPhoneApp::VmNone);
    OnUiThread([&] {
        for (CallRecord* call : {collect, memo, greeting, ordinary})
            app->GlobalCallRemove(call);
    });
}

// Back from the forward sheet the message view is drawn again: its header,
// and its web page over the detail text.
TEST_F(CPhoneAppCallsTest, LeavingTheForwardSheetRedrawsTheMessageView) {
    OnUiThread([&] {
        app->vmMode = CPhoneApp::VmWebPage;
        app->vm_name = "Bob";
        app->vm_number = "0123";
        app->vm_url = "http://pbx/m?id=7";
        app->PageNext(CPhoneApp::PgVoicemail);
        app->PageNext(CPhoneApp::PgVoicemailForward);
    });
    // Drops what opening the pages logged, so that only lines from the way back can satisfy the
    // checks.
    Events().Clear();
    OnUiThread([&] { app->PagePrevious(); });
    const std::vector<std::string> lines = Events().Lines();
    // No time stamp: its fields are all 0.
    EXPECT_TRUE(Has(lines, "VmInfo false Bob\n0123\n00:00 0/0/   0")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "VmSetURL false http://pbx/m?id=7"));
    EXPECT_TRUE(Has(lines, "VmDetail true "));
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgVoicemail);
}

TEST_F(CPhoneAppCallsTest, LeavingTheDialPageHandsFreeStopsTheDialTone) {
    CallRecord* call = Call(false, CallRecord::Dialling, cutDial);
    OnUiThread([&] {
        app->SetCurrent(call, false, false);
        app->PageNext(CPhoneApp::PgDial);
    });
    EXPECT_EQ(app->audioState, cutDial);
    // Channel 0 is the hands-free one, and the stop of the tone is tested for that channel.
    EXPECT_EQ(app->audioChannel, 0);
    OnUiThread([&] { app->PagePrevious(); });
    EXPECT_EQ(app->audioState, cutNone);
}

TEST_F(CPhoneAppCallsTest, TemplatesReplaceTheirCodesWithEncodedValuesAndGiveAddressesCurlAccepts) {
    app->extension = "2001";
    app->user_name = "Zoë Grey";
    app->phone_dn = "cn=1,GUID=ab cd";
    app->message_name = "Mia";
    app->message_number = "#77";
    CallRecord* call = Call(true, CallRecord::Presented, cutPresenting, "+44 20 7946");
    Core([&] {
        PALock lock("test");
        call->cn = "Ann & Co/Sales";
        call->local_cn = "Support?";
        call->local_telephoneNumber = "300";
        // The "%G" code gives only the part after "GUID=", here 1234-5678.
        call->remoteGUID = "GUID=1234-5678";
    });
    struct Case {
        const char* tmpl;
        bool fromMessage;
        bool withCall;
        const char* expected;
    };
    // The flag decides where name and number come from: the call when false, the voicemail message
    // when true. Values are encoded byte by byte, so "ë" becomes %C3%AB. The last row covers the
    // edges: "%%" gives one "%", an unknown code and a name without a call give nothing, and a
    // lone "%" at the end is dropped.
    const Case cases[] = {
        {"http://pbx/c?name=%C&num=%n", false, true, "http://pbx/c?name=Ann%20%26%20Co%2FSales&num=%2B44%2020%207946"},
        {"http://pbx/m?name=%c&num=%N", true, true, "http://pbx/m?name=Mia&num=%2377"},
        {"http://pbx/d?%D/%E/%G/%T", false, true, "http://pbx/d?300/2001/1234-5678/Support%3F"},
        {"http://pbx/p?dn=%P&u=%U", false, false, "http://pbx/p?dn=cn%3D1%2CGUID%3Dab%20cd&u=Zo%C3%AB%20Grey"},
        {"http://pbx/x?a=100%%&b=%Q&c=%c&d=%", false, false, "http://pbx/x?a=100%&b=&c=&d="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::string out;
        OnUiThread([&] {
            app->current_call = c.withCall ? call : nullptr;
            UString result;
            UString tmpl(c.tmpl);
            app->ParseURL(result, tmpl, c.fromMessage);
            // Copied into a std::string, because the UString ends with this step.
            out = static_cast<const char*>(result);
            app->current_call = nullptr;
        });
        EXPECT_EQ(out, c.expected);
        if (out.find("100%&") != std::string::npos)
            continue;  // a literal "%" in the template is the template's own
        CURLU* url = curl_url();
        EXPECT_EQ(curl_url_set(url, CURLUPART_URL, out.c_str(), 0), CURLUE_OK);
        char* query = nullptr;
        // Fails when the address has no query, so it also shows that the "?" of the template is
        // still a separator after the replacement. The pointer starts as null, which curl_free
        // accepts if nothing was returned.
        EXPECT_EQ(curl_url_get(url, CURLUPART_QUERY, &query, 0), CURLUE_OK);
        curl_free(query);
        curl_url_cleanup(url);
    }
}

TEST_F(CPhoneAppCallsTest, AnOnRingRuleOverTheFavouritesPagePushesTheCallPageThenTheInformationPage) {
    CallRecord* call = Call(true, CallRecord::Presented, cutPresenting);
    OnUiThread([&] {
        // Gives the stack a page of its own beneath the call, so that the two steps back at the
        // end can show the order in which the pages were pushed.
        app->PageNext(CPhoneApp::PgFavourites);
        app->SetCurrent(call, false, true);
        UString rule("http://pbx/ring?n=%N");
        EXPECT_TRUE(app->DisplayURL(1, 1, rule));
        EXPECT_FALSE(app->DisplayURL(2, 1, rule)) << "an outgoing-only rule";
        EXPECT_FALSE(app->DisplayURL(0, 2, rule)) << "not connected yet";
    });
    Settle();
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgCallInfo);
    EXPECT_TRUE(Has(Events().Lines(), "SetInfoURL http://pbx/ring?n=201"));
    OnUiThread([&] { app->PagePrevious(); });
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgOnCall);
    OnUiThread([&] { app->PagePrevious(); });
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgFavourites);
    OnUiThread([&] {
        app->GlobalCallRemove(call);
        app->SetCurrent(nullptr, false, true);
    });
}

// ---- busy lamps ---------------------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, ARingingGroupIsPickableUntilGivenUpAndAReportOfAGoneItemFindsNothing) {
    blf = std::make_unique<Blf>();
    BlfItem* group = blf->NewItem("rg", "g1");
    ASSERT_NE(group, nullptr);
    group->number = "201";
    group->state = 1;
    SpeedDialEntry key;
    key.name = "Ann";
    key.label = "Ann";
    key.number = "201";
    // The list holds the address of a local key, so the key has to be taken out again before the
    // test ends.
    OnUiThread([&] { app->speed_dials.Append(&key); });
    app->PostUpdateBlf(group);
    Settle();
    EXPECT_EQ(key.ringing, group);
    EXPECT_EQ(key.label, "(1)Ann") << "the key shows how many calls ring";
    // Compares addresses only and does not read the item, so it can still be asked after the item
    // has been freed.
    auto listed = [&] {
        bool found = false;
        OnUiThread([&] {
            OSListIterator it(&app->pickups);
            for (OSListObj* o; (o = it.Next()) != nullptr;)
                found = found || o == group;
        });
        return found;
    };
    EXPECT_TRUE(listed());
    {
        // The two fields change together under the lamps' lock, and the block ends the hold before
        // the reports are posted.
        BlfLock lock(*blf);
        group->deleted = true;
        group->state = 0;
    }
    app->PostUpdateBlf(group);
    app->PostUpdateBlf(group);  // a second report of the item, handled after it went
    Settle();
    EXPECT_FALSE(listed());
    EXPECT_EQ(blf->Count(), 0);
    EXPECT_EQ(key.ringing, nullptr) << "the key lets go of the item before it goes";
    EXPECT_EQ(key.label, "Ann");
    OnUiThread([&] { app->speed_dials.Remove(&key); });
}

// ---- audio ---------------------------------------------------------------------------------

TEST_F(CPhoneAppCallsTest, EveryCutStatePlaysItsToneAndADeskPartnerWithoutAudioKeepsOnlyTheFarEndTones) {
    struct Row {
        CutState state;
        const char* alone;    // tone of a station of its own
        const char* partner;  // as a desk phone's partner without its audio
    };
    const Row rows[] = {
        {cutNone, nullptr, nullptr},
        {cutDial, "Dial", nullptr},
        {cutAlerting, "Ringing", nullptr},
        {cutThru, nullptr, nullptr},
        {cutBusy, "Busy", "Busy"},
        {cutPresenting, "Ring Tune 4", "Ring Tune 4"},
        {cutHold, "Hold", nullptr},
        {cutCallWaiting, "CallWaiting", "CallWaiting"},
        {cutTone, "Tone", nullptr},
        {cutNU, "Unobtainable", "Unobtainable"},
    };
    CallRecord* call = Call(true, CallRecord::Connected, cutThru);
    // The tune number becomes part of the sound's name: 4 gives "Ring Tune 4" in the presenting
    // row.
    Core([&] { call->ringTune = 4; });
    OnUiThread([&] { app->SetCurrent(call, false, true); });
    RecordingClientLink desk;
    for (bool partner : {false, true}) {
        app->pots_partner = partner ? &desk : nullptr;
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(cutStateStr[row.state]) + (partner ? " partner" : ""));
            // Moves to a silent state that differs from the row's own, because setting the state
            // already in force plays nothing. The cutNone row starts from cutThru, the others from
            // cutNone.
            OnUiThread([&] { app->SetAudioState(row.state == cutNone ? cutThru : cutNone); });
            Events().Clear();
            OnUiThread([&] {
                app->SetAudioState(row.state);
                app->SetAudioState(row.state);
            });
            const std::vector<std::string> played = Events().Matching("PlayWav");
            const char* tone = partner ? row.partner : row.alone;
            if (tone == nullptr) {
                EXPECT_TRUE(played.empty());
            } else {
                ASSERT_EQ(played.size(), 1u) << "a second setting of the same state plays nothing";
                // The tones repeat, and only the presenting state is played as a ring.
                EXPECT_EQ(played[0], std::string("PlayWav ") + tone + " true " +
                                         (row.state == cutPresenting ? "true" : "false"));
            }
            EXPECT_EQ(CountPrefix(Events().Lines(), "StopWav"), 0) << "nothing stops on the second setting";
            if (row.state == cutTone) {
                EXPECT_EQ(Has(Msgs(), Line(call, "ToneComplete")), partner) << "a partner's tone completes at once";
            }
        }
    }
    // The link is a local object, so the application has to let go of its address before the test
    // ends.
    app->pots_partner = nullptr;
    OnUiThread([&] {
        app->SetAudioState(cutNone);
        // Do not disturb changes the sound of the dial tone from "Dial" to "SpecialProceed". The
        // state goes to cutNone first, so that cutDial is a change.
        app->doNotDisturb = 1;
        app->SetAudioState(cutDial);
    });
    EXPECT_TRUE(Has(Events().Lines(), "PlayWav SpecialProceed true false"));
    OnUiThread([&] {
        app->GlobalCallRemove(call);
        app->SetCurrent(nullptr, false, true);
    });
}

TEST_F(CPhoneAppCallsTest, ADialToneOnHookWithTheSpeakerOffSwitchesTheSpeakerOnToTheHeadset) {
    for (bool headset : {false, true}) {
        SCOPED_TRACE(headset);
        OnUiThread([&] {
            app->headsetState = headset;
            app->speakerState = false;
            // The first round leaves the dial tone on, so the state is reset to make cutDial a
            // change again.
            app->SetAudioState(cutNone);
            app->SetAudioState(cutDial);
        });
        EXPECT_TRUE(app->speakerState.load());
        EXPECT_EQ(app->audioChannel, headset ? 2 : 0);
    }
}

TEST_F(CPhoneAppCallsTest, PagingCallsPlayAtTheHighestLevelWhateverTheChannelsVolume) {
    CallRecord* call = Call(true, CallRecord::Connected, cutThru);
    OnUiThread([&] {
        app->SetCurrent(call, false, true);
        app->SetVolume(5);
    });
    EXPECT_EQ(app->volume_applied, 5);
    Core([&] { call->is_paging = true; });
    // Without an argument the method works out the level again: the 5 set before gives way to 20
    // once the call is a paging call.
    OnUiThread([&] { app->SetVolume(); });
    EXPECT_EQ(app->volume_applied, 20);
    OnUiThread([&] {
        app->GlobalCallRemove(call);
        app->SetCurrent(nullptr, false, true);
    });
}

class CPhoneAppHandsetTest : public CPhoneAppCallsTest {
protected:
    void SetUp() override {
        usbHandset = true;
        CPhoneAppCallsTest::SetUp();
        // Made after the base SetUp, which provides the application, and on the interface thread,
        // where TearDown also deletes it.
        OnUiThread([this] { app->hid_device = new HID(); });
    }
    void TearDown() override {
        // The device goes before the base class takes the application down, and the pointer is
        // cleared in the same step, so no later step finds it dangling.
        OnUiThread([this] {
            delete app->hid_device;
            app->hid_device = nullptr;
        });
        CPhoneAppCallsTest::TearDown();
    }
    // As a member it exists before SetUp makes the device and lasts until after TearDown has
    // deleted it.
    FakeHidBackend backend;
};

TEST_F(CPhoneAppHandsetTest, AHandsetEventScriptDrivesMuteAndTheHookThroughTheSpeakerKey) {
    struct Step {
        uint32_t page;
        uint32_t usage;
        uint32_t value;
        bool muted;
        bool speaker;
        bool current;
        const char* message;  // the call message the step posts, if any
    };
    // Mute is a key: each press with value 1 toggles it, and the release with value 0 does
    // nothing. The hook is a switch: 1 turns the speaker on and starts a call, 0 turns it off and
    // ends the call, and a repeated value has no effect.
    const Step script[] = {
        {0x0B, 0x2F, 1, true, false, false, nullptr},   // mute pressed
        {0x0B, 0x2F, 0, true, false, false, nullptr},   // released: nothing
        {0x0B, 0x2F, 1, false, false, false, nullptr},  // pressed again: unmuted
        {0x0B, 0x20, 1, false, true, true, "Dial"},     // off-hook: speaker on, a call is started
        {0x0B, 0x20, 1, false, true, true, nullptr},    // the same value again changes nothing
        {0x08, 0x20, 0, false, true, true, nullptr},    // not the telephony page
        {0x0B, 0x21, 0, false, true, true, nullptr},    // another usage
        {0x0B, 0x20, 0, false, false, false, "Delete"}, // on-hook: back to rest
    };
    int step = 0;
    for (const Step& s : script) {
        SCOPED_TRACE(step++);
        // The log runs on through the whole script, so a step without a message is checked by
        // comparing the count before and after it. r1 is the one record of the script, made by the
        // off-hook step.
        const int before = CountPrefix(Msgs(), "Msg r1 ");
        OnUiThread([&] {
            HIDEvent event(s.page, s.usage, s.value);
            app->HidCallback(&event);
        });
        EXPECT_EQ(app->muteState, s.muted);
        EXPECT_EQ(app->speakerState.load(), s.speaker);
        EXPECT_EQ(app->current_call != nullptr, s.current);
        std::vector<std::string> msgs = Msgs();
        if (s.message != nullptr)
            EXPECT_EQ(CountPrefix(msgs, std::string("Msg r1 ") + s.message), 1);
        else
            EXPECT_EQ(CountPrefix(msgs, "Msg r1 "), before);
    }
    EXPECT_EQ(app->offHookLamp, 0u);
    EXPECT_EQ(app->page_displayed, CPhoneApp::PgIdle);
}

}  // namespace
