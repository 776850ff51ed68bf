// The controller's timers on its interface thread, run through the clock
// seam: login retries, key tones, automatic redial, alerts and floating
// messages, the flashing lamps, tones, the message refresh and the trigger
// of the phone application's message queue.

#include "app/call/Controller.h"

#include "app/call/PhoneAppServices.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "tests/app/call/ControllerFixture.h"
#include "tests/app/call/RecordingPartnerLinks.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Counts matching writes since the console was last cleared. An expected count of 1 therefore also
// proves that the trace was not written a second time.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

// A message of the phone application's queue.
class Message : public OSLinkListObj {};

class ControllerTest : public ControllerFixture {};

// The delay depends on loginPending: the first StartLogin(true) finds it false and arms the short
// delay, the second finds it true and arms the long one. StartLogin(false) takes the long delay
// even when no login is pending.
TEST_F(ControllerTest, StartLoginArmsHalfASecondFirstThenTenSecondsWhileALoginIsPending) {
    OnUiThread([&] { controller->StartLogin(true); });
    EXPECT_EQ(Armed(&Controller::loginTimer), Controller::kLoginFirstMs);
    EXPECT_TRUE(Controller::loginPending);
    OnUiThread([&] { controller->StartLogin(true); });
    EXPECT_EQ(Armed(&Controller::loginTimer), Controller::kLoginRetryMs);
    EXPECT_EQ(Traced("Controller::StartLogin 500"), 1);
    EXPECT_EQ(Traced("Controller::StartLogin 10000"), 1);

    OnUiThread([&] { controller->StopLogin(); });
    EXPECT_EQ(Armed(&Controller::loginTimer), 0u);
    EXPECT_FALSE(Controller::loginPending);
    // ResetLoginTimer re-arms a retry under way but must not start one, or a station that has
    // stopped logging in would begin again.
    OnUiThread([&] { controller->ResetLoginTimer(); });
    EXPECT_EQ(Armed(&Controller::loginTimer), 0u) << "no login pending: nothing to retry";

    OnUiThread([&] { controller->StartLogin(false); });
    EXPECT_EQ(Armed(&Controller::loginTimer), Controller::kLoginRetryMs);
}

TEST_F(ControllerTest, TheLoginTimerLogsInTheWayTheStationWorksAndRetriesTenSecondsLater) {
    RecordingClientLink link;
    RasClient* gatekeeper = nullptr;
    // The gatekeeper pointer is kept because the rows below replace it with null; it goes back in
    // place at the end, before the fixture is torn down.
    OnCallThread([&] { gatekeeper = app.ras_client; });
    ASSERT_NE(gatekeeper, nullptr);
    struct Case {
        bool withGatekeeper;
        bool audioPartner;
        bool withLink;
        const char* event;   // null: the trace below instead
    };
    // At most one way to log in is open per row. The gatekeeper and the audio partner both lead to
    // PhoneLogin, the partner link gets a Login of its own, and with none of them there is just a
    // trace.
    for (const Case& c : {Case{true, false, false, "PhoneLogin , auto"}, Case{false, true, false, "PhoneLogin , auto"},
                          Case{false, false, true, "Login ,"}, Case{false, false, false, nullptr}}) {
        SCOPED_TRACE(testing::Message() << c.withGatekeeper << c.audioPartner << c.withLink);
        Events().Clear();
        TestConsole().Clear();
        OnCallThread([&] {
            app.ras_client = c.withGatekeeper ? gatekeeper : nullptr;
            app.pots_partner = c.withLink ? &link : nullptr;
            global_audioPartner = c.audioPartner;
        });
        OnUiThread([&] { controller->StartLogin(true); });
        OSClockSeam::Advance(Controller::kLoginFirstMs);
        if (c.event != nullptr)
            ASSERT_TRUE(Events().WaitFor(c.event));
        else
            ASSERT_TRUE(WaitFor([] { return Traced("Controller::OnLoginTimer no ras or partner") == 1; }));
        // The retry is armed in all four rows, also when there was nowhere to log in, so a way
        // that opens later is found by the next expiry.
        EXPECT_TRUE(WaitFor([] { return Traced("Controller::StartLogin 10000") == 1; }));
        EXPECT_EQ(Armed(&Controller::loginTimer), Controller::kLoginRetryMs);
        // Clears the pending flag, so the next row starts with the half-second delay again rather
        // than the ten-second one.
        OnUiThread([&] { controller->StopLogin(); });
    }
    // Undone on the call thread, where the values were set. The link is a local of this test, so
    // the application must let go of it before the test returns.
    OnCallThread([&] {
        app.ras_client = gatekeeper;
        app.pots_partner = nullptr;
        global_audioPartner = false;
    });
}

TEST_F(ControllerTest, KeyTonesOfOneAndHashSoundATenthOfASecondEachWithATwentyMillisecondGap) {
    OnUiThread([&] {
        // The string is the queue of keys still to sound; the timer takes one key from its front
        // per tone.
        app.dtmfFeedback = "1#";
        controller->StartDTMFTimer();
    });
    EXPECT_EQ(Armed(&Controller::dtmfTimer), Controller::kKeyToneStartMs);
    // One timer serves three delays in turn: the start delay, the length of a tone and the gap.
    // What is armed after each step tells which phase comes next.
    AdvanceUntil(Controller::kKeyToneStartMs, "PlayWav dtmf_1 false false");
    EXPECT_EQ(Armed(&Controller::dtmfTimer), Controller::kKeyToneMs);
    // A key pressed during a tone calls this again. Restarting the timer would stretch the
    // sounding tone.
    OnUiThread([&] { controller->StartDTMFTimer(); });
    EXPECT_EQ(Armed(&Controller::dtmfTimer), Controller::kKeyToneMs) << "a running timer is left alone";

    AdvanceUntil(Controller::kKeyToneMs, "StopWav");
    EXPECT_EQ(Armed(&Controller::dtmfTimer), Controller::kKeyToneGapMs);
    AdvanceUntil(Controller::kKeyToneGapMs, "PlayWav dtmf_hash false false");
    EXPECT_EQ(Armed(&Controller::dtmfTimer), Controller::kKeyToneMs);
    // The queue is empty: the last tone ends without a gap behind it.
    AdvanceUntil(Controller::kKeyToneMs, "StopWav", 2);
    EXPECT_EQ(Armed(&Controller::dtmfTimer), 0u);
    // The audio channel is set anew before each tone, not once for the whole queue.
    EXPECT_EQ(Events().Lines(), (Lines{"SetAudioChannel", "PlayWav dtmf_1 false false", "StopWav", "SetAudioChannel",
                                       "PlayWav dtmf_hash false false", "StopWav"}));
}

TEST_F(ControllerTest, KeyTonesWaitWhileTheCallsAudioIsBusyAndNameStarAsStar) {
    OnUiThread([&] {
        // A nonzero audio state other than kAudioThrough holds the tones back. The timer then
        // polls at kKeyToneWaitMs and the key stays queued, so "*" still sounds once the state
        // allows it.
        app.audioState = 1;
        app.dtmfFeedback = "*";
        controller->StartDTMFTimer();
    });
    OSClockSeam::Advance(Controller::kKeyToneStartMs);
    ASSERT_TRUE(WaitFor([&] { return Armed(&Controller::dtmfTimer) == Controller::kKeyToneWaitMs; }));
    EXPECT_EQ(Events().Count("PlayWav dtmf_star false false"), 0);
    OnUiThread([&] { app.audioState = Controller::kAudioThrough; });
    OSClockSeam::Advance(Controller::kKeyToneWaitMs);
    EXPECT_TRUE(Events().WaitFor("PlayWav dtmf_star false false"));
    // Set back so that the busy state does not outlast the test.
    OnUiThread([&] { app.audioState = 0; });
}

// The phone application stops the key tones once the call they were
// dialled on rings or connects: a tone still sounding then stops with them
// (its sound device stayed open beside the call's otherwise), and stopping
// them in the gap between two tones, or before the first, stops no sound.
TEST_F(ControllerTest, KeyTonesStoppedByTheCallsProgressEndTheToneThatSounds) {
    struct Case {
        const char* when;
        unsigned long advanceMs;  // after the first tone began
        int stops;                // StopWav from the stop itself
    };
    // With no further advance the first tone still sounds, so the stop has to end it: one StopWav.
    // After kKeyToneMs the tone has ended by itself, and a second StopWav would be one too many.
    for (const Case& c : {Case{"sounding", 0, 1}, Case{"in the gap", Controller::kKeyToneMs, 0}}) {
        SCOPED_TRACE(c.when);
        Events().Clear();
        OnUiThread([&] {
            // Three keys, so that after the first tone others are waiting and the timer is armed
            // for a gap.
            app.dtmfFeedback = "202";
            controller->StartDTMFTimer();
        });
        AdvanceUntil(Controller::kKeyToneStartMs, "PlayWav dtmf_2 false false");
        if (c.advanceMs != 0)
            AdvanceUntil(c.advanceMs, "StopWav");
        // In the gap row the tone's own end has already logged a StopWav; subtracting the earlier
        // count leaves those caused by the stop.
        const int before = Events().Count("StopWav");
        OnUiThread([&] {
            controller->StopDTMFTimer();
            // Stopping the timer is not relied on to empty the queue, and leftover keys would
            // sound in the next row.
            app.dtmfFeedback = "";
        });
        EXPECT_EQ(Events().Count("StopWav") - before, c.stops);
        EXPECT_EQ(Armed(&Controller::dtmfTimer), 0u);
    }
    // Stopped before any tone: nothing sounded, nothing stops.
    Events().Clear();
    // Start and stop share one task on the interface thread, so the timer callback cannot run
    // between them.
    OnUiThread([&] {
        app.dtmfFeedback = "2";
        controller->StartDTMFTimer();
        controller->StopDTMFTimer();
        app.dtmfFeedback = "";
    });
    EXPECT_EQ(Events().Count("StopWav"), 0);
}

TEST_F(ControllerTest, AutomaticRedialDialsAtMostOncePerThirtySecondsAndACycleEndsAfterThreeTries) {
    OnUiThread([&] {
        app.redialNumber = "2005";
        app.redialArmed = true;
        controller->StartLNRTimer();
    });
    EXPECT_EQ(Armed(&Controller::redialTimer), Controller::kRedialMs);
    for (int attempt = 1; attempt <= Controller::kRedialTries; ++attempt) {
        SCOPED_TRACE(attempt);
        // One millisecond short of the delay nothing may be dialled yet. The empty task that
        // follows waits for the interface thread, so a callback that came too early would have run
        // before the count is read.
        OSClockSeam::Advance(Controller::kRedialMs - 1);
        OnUiThread([] {});
        EXPECT_EQ(Events().Count("PhoneDial ,2005,"), attempt - 1);
        AdvanceUntil(1, "PhoneDial ,2005,", attempt);
        // Dialling turns redialArmed into redialPending. The test then plays a failed call by
        // turning the flags back, without which the next expiry would not dial.
        OnUiThread([&] {
            EXPECT_TRUE(app.redialPending) << "dialling";
            EXPECT_FALSE(app.redialArmed);
            // The redialled call failed too and the user keeps redial on.
            app.redialPending = false;
            app.redialArmed = true;
        });
        EXPECT_EQ(Armed(&Controller::redialTimer), Controller::kRedialMs);
    }
    // The fourth expiry only ends the cycle.
    OSClockSeam::Advance(Controller::kRedialMs);
    // Expiries one to three dial and re-arm the timer; the fourth finds the tries used up, leaves
    // the timer off and sets the count to 0, so a later cycle has its three tries again.
    ASSERT_TRUE(WaitFor([&] { return Armed(&Controller::redialTimer) == 0; }));
    EXPECT_EQ(Events().Count("PhoneDial ,2005,"), Controller::kRedialTries);
    OnUiThread([&] { EXPECT_EQ(controller->redialTries, 0); });
}

TEST_F(ControllerTest, ARedialStillUnderWayEndsTheCycleAndStoppingClearsBothFlags) {
    OnUiThread([&] {
        app.redialNumber = "2005";
        // Pending at expiry means that the last redial has not finished. The timer then clears the
        // flag and dials nothing, although redialArmed is set as well.
        app.redialPending = true;
        app.redialArmed = true;
        controller->StartLNRTimer();
    });
    OSClockSeam::Advance(Controller::kRedialMs);
    ASSERT_TRUE(WaitFor([&] {
        bool cleared = false;
        // The flag belongs to the interface thread, so each poll reads it there instead of from
        // the test's thread.
        OnUiThread([&] { cleared = !app.redialPending; });
        return cleared;
    }));
    EXPECT_EQ(Armed(&Controller::redialTimer), 0u);
    EXPECT_EQ(Events().Count("PhoneDial ,2005,"), 0);

    OnUiThread([&] {
        app.redialPending = true;
        controller->StartLNRTimer();
        controller->StopLNRTimer();
        EXPECT_FALSE(app.redialArmed);
        EXPECT_FALSE(app.redialPending);
    });
    EXPECT_EQ(Armed(&Controller::redialTimer), 0u);
}

TEST_F(ControllerTest, AlertsAndFloatingMessagesExpireAndTheUsersDismissalTogglesRedial) {
    UString alert("Busy");
    UString floating("Parked");
    OnUiThread([&] {
        controller->StartAlert(31, alert);
        controller->StartFloating(floating);
    });
    // Both timers started together and the floating message has the shorter time. The alert must
    // still stand at that point, and the second advance covers just the remainder of its time.
    AdvanceUntil(Controller::kFloatingMs, "StopFloating");
    EXPECT_EQ(Events().Count("StopAlert false"), 0);
    AdvanceUntil(Controller::kAlertMs - Controller::kFloatingMs, "StopAlert false");
    EXPECT_EQ(Armed(&Controller::alertTimer), 0u);
    EXPECT_EQ(Armed(&Controller::floatingTimer), 0u);

    // The argument true stands for the user's dismissal; the expiry above logged false and left
    // redial alone. The first dismissal turns redial on and starts its timer, the second turns it
    // off again.
    OnUiThread([&] { controller->StopAlert(true); });
    EXPECT_EQ(Armed(&Controller::redialTimer), Controller::kRedialMs);
    OnUiThread([&] { controller->StopAlert(true); });
    EXPECT_EQ(Armed(&Controller::redialTimer), 0u);
}

TEST_F(ControllerTest, TheLampsFlashEverySecondAndARunningSpeedDialFlashIsNotRestarted) {
    OnUiThread([&] { controller->StartFlash(); });
    // The argument is the flash phase, which flips at each expiry. That the second advance brings
    // an event shows the timer re-arming itself.
    AdvanceUntil(Controller::kFlashMs, "SetMessageButton true");
    AdvanceUntil(Controller::kFlashMs, "SetMessageButton false");
    OnUiThread([&] { controller->StopFlash(); });
    EXPECT_EQ(Armed(&Controller::flashTimer), 0u);

    OnUiThread([&] { controller->StartSpeedDialFlash(); });
    // The second start comes 600 ms into the period. Had it restarted the timer, the expiry would
    // be due a full period later and the remaining time would bring no update.
    OSClockSeam::Advance(600);
    OnUiThread([&] { controller->StartSpeedDialFlash(); });
    AdvanceUntil(Controller::kFlashMs - 600, "UpdateSpeedDials true");
    OnUiThread([&] { EXPECT_TRUE(controller->speedDialFlashPhase); });
    // No entry rings, so the base behind the window's redraw stops it.
    EXPECT_EQ(Armed(&Controller::speedDialFlashTimer), 0u);
}

TEST_F(ControllerTest, TheToneTimerCompletesTheCurrentCallsToneAndTheMessageTimerRefreshesTheMessages) {
    CallRecord* record = NewRecord();
    OnUiThread([&] {
        controller->StartToneTimer();
        controller->StartFetchMessageTimer();
    });
    EXPECT_EQ(Armed(&Controller::toneTimer), Controller::kToneMs);
    OSClockSeam::Advance(Controller::kToneMs);
    ASSERT_TRUE(WaitFor([&] { return Armed(&Controller::toneTimer) == 0; }));
    // Waits for work posted to the call before proving an absence; a tone completion still on its
    // way would otherwise escape the check.
    Drain();
    EXPECT_EQ(Traced("(ToneComplete)"), 0) << "no current call";

    OnUiThread([&] {
        app.current_call = record;
        controller->StartToneTimer();
    });
    OSClockSeam::Advance(Controller::kToneMs);
    ASSERT_TRUE(WaitFor([] { return Traced("CallRecord::MsgQCallback msg=18 (ToneComplete)") == 1; }));
    OnUiThread([&] { app.current_call = nullptr; });

    // The message timer has been running since the start of the test and two tone periods have
    // passed, so just the rest of its time is advanced.
    AdvanceUntil(Controller::kFetchMessagesMs - 2 * Controller::kToneMs, "PostUpdateAllMessages refresh");
    // The refresh repeats until it is stopped, unlike the tone timer, which was off after its
    // expiry.
    EXPECT_EQ(Armed(&Controller::messageTimer), Controller::kFetchMessagesMs);
    OnUiThread([&] { controller->StopFetchMessageTimer(); });
    EXPECT_EQ(Armed(&Controller::messageTimer), 0u);
}

TEST_F(ControllerTest, TheMessageQueueRunsOnTheInterfaceThreadAndAThrownTextIsLoggedAndDropped) {
    OnUiThread([&] { messages.Append(new Message()); });
    ASSERT_TRUE(Events().WaitFor("ProcessMsgs 1"));
    OnUiThread([&] {
        app.processMsgsThrows = "no such page";
        messages.Append(new Message());
    });
    // At least one trace is enough here; how often the queue is run while the text is being thrown
    // is left open.
    ASSERT_TRUE(WaitFor([] { return Traced("ProcessMsgs::ERROR=no such page") >= 1; }));
    OnUiThread([&] {
        app.processMsgsThrows = nullptr;
        // Both messages are appended in one task, so the queue is processed with the two together.
        // The expected count of 2, not 3, shows that the message whose processing threw is gone.
        messages.Append(new Message());
        messages.Append(new Message());
    });
    EXPECT_TRUE(Events().WaitFor("ProcessMsgs 2"));
}

TEST_F(ControllerTest, MuteTogglesTheFlagAndShowsIt) {
    // Two separate presses, starting from unmuted: the flag is kept between them, so the second
    // press shows "off".
    OnUiThread([&] { controller->OnMute(nullptr); });
    OnUiThread([&] { controller->OnMute(nullptr); });
    EXPECT_EQ(Events().Matching("SetMuteButton"), (Lines{"SetMuteButton on", "SetMuteButton off"}));
}

using ControllerDeathTest = ControllerTest;

TEST_F(ControllerDeathTest, ATimerCallbackOffTheInterfaceThreadIsFatal) {
    // The same check passes on the interface thread, which shows that the death below comes from
    // the thread and not from the controller's state.
    OnUiThread([&] { controller->ValidateThread(); });
    // Called directly from the test's thread. The static_cast comes first so that the callback
    // gets the address of the Controller part, even if the fixture's object is of a derived class.
    // The process that dies is a child, so the fixture here lives on.
    EXPECT_DEATH(Controller::OnAlertTimer(reinterpret_cast<OSObj*>(static_cast<Controller*>(controller)), nullptr, 0),
                 "Executing in wrong thread");
}

}  // namespace
