// The desktop controller's own decisions: the Messages image and badge,
// the alert and floating-text timers, automatic redial from the alert, the
// window raised as the defaults say, the idle clean-up, the web addresses,
// the sounds, and the scripts it runs with their handlers and arguments.

#include "app/desktop/ScriptHook.h"
#include "app/desktop/mController.h"
#include "app/phone/CPhoneApp.h"
#include "kernel/OSClock.h"
#include "kernel/OSTrigger.h"
#include "media/SpeakerDevice.h"
#include "tests/app/desktop/MapDefaults.h"
#include "tests/app/desktop/RecordingWindow.h"
#include "tests/support/FakeAudioBackend.h"
#include "tests/support/TempDir.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Builds an mController around recording and fake collaborators. What touches the controller's
// state goes through ui.Run, because methods such as SetMessageButton abort on a foreign thread;
// the tests then read window.Take() or Ran() to see what came out.
class mControllerTest : public testing::Test {
protected:
    // The audio backend and theApp are in place before the controller is made, and the controller
    // is both constructed and initialised on the interface thread.
    void SetUp() override {
        platform::SetAudio(&audio);
        saved_ = theApp;
        theApp = &app;
        ui.Run([this] {
            controller = std::make_unique<mController>(&window, prefs, app, scripts);
            controller->Init();
        });
    }
    // The order matters: running scripts finish first, then the controller goes on its own thread
    // while theApp and the fake audio are still set. The clock is reset last, so a frozen one does
    // not leak into the next test.
    void TearDown() override {
        scripts.Wait();
        ui.Run([this] { controller.reset(); });
        theApp = saved_;
        platform::SetAudio(nullptr);
        OSClockSeam::Reset();
    }
    // Writes an executable shell script that appends one line per run to "ran" in its own folder,
    // each argument followed by a bar. Arguments "setavailable" and "Available" thus give
    // "setavailable|Available|".
    void Script(const std::string& name) {
        const std::string path = dir.File(name);
        std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/ran\"\necho >> "
                               "\"$(dirname \"$0\")/ran\"\n";
        chmod(path.c_str(), 0700);
    }
    // Waits for the scripts before reading, so a run still in progress is not missed. If no script
    // ever ran, the file does not exist and the result is an empty string.
    std::string Ran() {
        scripts.Wait();
        std::ifstream file(dir.File("ran"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    FakeAudioBackend audio;
    PhoneAppServices* saved_ = nullptr;
    CPhoneApp app;
    MapDefaults prefs;
    RecordingWindow window;
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    ScriptHook scripts{dir.Path()};
    TriggerThread ui;
    std::unique_ptr<mController> controller;
};

}  // namespace

// New messages take precedence over missed calls and alternate between "record2" and "message"
// with the phase. Missed calls alone show a steady image, whatever the phase.
TEST(mControllerImageTest, TheMessagesImageFollowsTheTotalsAndTheFlash) {
    struct Case {
        int messages, missed;
        bool phase;
        const char* image;
    } cases[] = {
        {0, 0, false, "message"},  {0, 0, true, "message"},  {0, 2, false, "missed call"},
        {0, 2, true, "missed call"}, {3, 0, true, "record2"}, {3, 0, false, "message"},
        {3, 2, true, "record2"},   {3, 2, false, "message"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(mController::MessageImage(c.messages, c.missed, c.phase), c.image)
            << c.messages << " " << c.missed << " " << c.phase;
}

TEST_F(mControllerTest, TheMessagesItemChangesOnlyWhenItsImageDoesAndTheBadgeShowsNewMessages) {
    ui.Run([this] {
        app.messageTotals[0] = 3;
        controller->flashPhase = true;
        controller->SetMessageButton();
        controller->flashPhase = false;
        controller->SetMessageButton();
        controller->SetMessageButton();
        app.messageTotals[0] = 0;
        app.messageTotals[2] = 2;
        controller->SetMessageButton();
    });
    // Four calls give four badges but only three images, as the third call changes nothing. The
    // last badge is empty although two calls were missed: only messageTotals[0] counts for it.
    EXPECT_EQ(window.Take(), (Lines{"SetBadge 3", "SetToolbarImage Messages record2", "SetBadge 3",
                                    "SetToolbarImage Messages message", "SetBadge 3", "SetBadge ",
                                    "SetToolbarImage Messages missed call"}));
}

TEST_F(mControllerTest, SetMessageButtonOffTheInterfaceThreadIsFatal) {
    // The threadsafe style runs the test anew in a fresh process instead of carrying on in a bare
    // fork, which matters here because the fixture has a second thread running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(controller->SetMessageButton(), "Executing in wrong thread");
}

TEST_F(mControllerTest, TheAlertClosesAfterTenSecondsAndAUserCloseTogglesRedial) {
    OSClockSeam::Freeze();  // 9,999 ms are exactly that however slow the machine is
    ui.Run([this] {
        UString text("Call failed");
        // Set to a non-zero value by hand so that the wait below can recognise the close by its
        // return to 0.
        curpri = 5;
        controller->StartAlert(5, text);
    });
    EXPECT_EQ(window.Take(), (Lines{"StartAlert 5 Call failed"}));
    OSClockSeam::Advance(9999);
    // An empty job makes the interface thread take a turn after the clock moved, so a timer firing
    // too early would have left its mark before the check.
    ui.Run([] {});
    EXPECT_TRUE(window.Take().empty()) << "not before ten seconds";
    OSClockSeam::Advance(1);
    // The timer fires on another thread, so its effect is polled for, and curpri is read on the
    // interface thread. The minute is only a limit for slow machines.
    ASSERT_TRUE(WaitFor(
        [this] {
            int shown = -1;
            ui.Run([&] { shown = curpri; });
            return shown == 0;
        },
        60000));
    EXPECT_EQ(window.Take(), (Lines{"StopAlert"}));
    EXPECT_FALSE(app.redialArmed) << "the timer's close leaves redial alone";

    // A close with true flips redialArmed each time: the first arms it and leaves the redial timer
    // waiting, the second disarms it and takes the timer out of that state.
    ui.Run([this] { controller->StopAlert(true); });
    EXPECT_TRUE(app.redialArmed);
    EXPECT_EQ(controller->redialTimer->State(), OSTrigger::kWait);
    ui.Run([this] { controller->StopAlert(true); });
    EXPECT_FALSE(app.redialArmed);
    EXPECT_NE(controller->redialTimer->State(), OSTrigger::kWait);
}

TEST_F(mControllerTest, AFloatingTextStaysFiveSecondsAndStopFloatingDoesNotExtendIt) {
    // Only the test moves the clock, so 4,999 ms are exactly that however
    // slow the machine is.
    OSClockSeam::Freeze();
    ui.Run([this] {
        UString text("Call from 200");
        controller->StartFloating(text);
    });
    OSClockSeam::Advance(3000);
    ui.Run([this] { controller->StopFloating(); });
    // 3,000 + 1,999 = 4,999 ms since the text appeared, so it must still show. Had StopFloating
    // restarted the count at 3,000, the text would last until 8,000 and the step to 5,000 below
    // would not end it.
    OSClockSeam::Advance(1999);
    ui.Run([] {});
    EXPECT_EQ(window.Take(), (Lines{"StartFloating 0 Call from 200"}));
    OSClockSeam::Advance(1);
    ASSERT_TRUE(WaitFor([this] { return controller->floatingTimer->State() == OSTrigger::kInactive; }, 60000));
    EXPECT_EQ(window.Take(), (Lines{"StopFloating"}));

    // With no text counting down, StopFloating gives the text five seconds.
    ui.Run([this] { controller->StopFloating(); });
    EXPECT_EQ(controller->floatingTimer->Period(), mController::kFloatingMs);
}

TEST_F(mControllerTest, WebAddressesAreMadeLoadableAndForeignOnesLoadNothing) {
    ui.Run([this] {
        UString home("pbx/home page");
        controller->SetIdleURL(home, true);
        UString file("file:///etc/passwd");
        controller->SetInfoURL(file);
        UString message("https://pbx/vm?id=1");
        controller->VmSetURL(false, message);
    });
    EXPECT_EQ(window.Take(),
              (Lines{"Raise", "SetIdleURL http://pbx/home%20page", "SetInfoURL ", "VmSetURL 0 https://pbx/vm?id=1"}));
}

TEST_F(mControllerTest, TheWindowIsRaisedOnlyForTheEventsTheUserChose) {
    prefs.Set("PopOnOutgoing", "1");
    ui.Run([this] {
        controller->OnIncomingCall();
        controller->OnOutgoingCall();
    });
    // Two events but one Raise: with only PopOnOutgoing set, the incoming call leaves the window
    // alone. Take also empties the record, so the next check sees just the later event.
    EXPECT_EQ(window.Take(), (Lines{"Raise"}));
    prefs.Set("PopOnIncoming", "1");
    ui.Run([this] { controller->OnIncomingCall(); });
    EXPECT_EQ(window.Take(), (Lines{"Raise"}));
}

TEST_F(mControllerTest, IdleCleanupShowsTheLampPanelAndMinimisesAsTheDefaultsSay) {
    ui.Run([this] { controller->IdleCleanup(); });
    EXPECT_EQ(window.Take(), (Lines{"IdleCleanup 0"}));
    prefs.Set("SpeedDialExtra", "1");
    prefs.Set("AutoMinimise", "1");
    ui.Run([this] {
        controller->IdleCleanup();
        controller->IdleCleanup();
    });
    // The lamp panel flag is passed on at each clean-up, but two clean-ups in a row minimise the
    // window only once.
    EXPECT_EQ(window.Take(), (Lines{"IdleCleanup 1", "Minimise", "IdleCleanup 1"}));
}

TEST_F(mControllerTest, EachCallEventRunsItsHandlerOfTheCallScript) {
    // Without a current call the handlers run without parameters; the
    // texts of a call go as separate arguments (ScriptHookTest).
    Script("newCall");
    // One script file serves all three events, told apart by its first argument. Waiting between
    // events keeps the lines in order, since each script run appends to the same file in two
    // separate writes; Ran does the last wait.
    ui.Run([&] {
        controller->OnIncomingCall();
        scripts.Wait();
        controller->OnNewNote();
        scripts.Wait();
        controller->OnConnected();
    });
    EXPECT_EQ(Ran(), "newcall|\nnewnote|\nconnected|\n");
}

TEST_F(mControllerTest, TheChatStatusFollowsThePhoneAndDoNotDisturbWins) {
    Script("OnThePhone");
    ui.Run([this] { controller->OnSetOnThePhone(true); });
    EXPECT_EQ(Ran(), "") << "nothing runs unless the user asked for it";
    prefs.Set("ChangeiChatStatus", "1");
    ui.Run([this] {
        controller->OnSetOnThePhone(true);
        scripts.Wait();
        controller->OnSetOnThePhone(false);
        scripts.Wait();
        app.doNotDisturb = 1;
        // With doNotDisturb set, a connected call reports "setdonotdisturb" and not
        // "setonthephone". The call script is not installed in this test, so OnConnected adds no
        // line of its own.
        controller->OnConnected();
    });
    EXPECT_EQ(Ran(), "setonthephone|\nsetavailable|Available|\nsetdonotdisturb|\n");
}

TEST_F(mControllerTest, ARingAlsoPlaysOnTheDefaultOutputWhenSpeechGoesElsewhere) {
    SpeakerDevice tone(0);
    app.wav_device = &tone;
    // Counts the outputs running at this moment, not those ever created, so each StopWav brings
    // the count back down before the next sound.
    auto opened = [this] {
        int running = 0;
        for (FakeAudioBackend::Output* output : audio.outputs)
            running += output->Running() ? 1 : 0;
        return running;
    };
    ui.Run([this] { controller->PlayWav("ring", true, true); });
    EXPECT_EQ(opened(), 1) << "with the default output the ring plays once";
    ui.Run([this] { controller->StopWav(); });
    // Any output other than the default one makes the ring play twice, once on each player; the
    // tone below still uses one although this setting stays.
    prefs.Set("AudioSpeechOutput", "hw:CARD=Headset,DEV=0");
    ui.Run([this] { controller->PlayWav("ring", true, true); });
    EXPECT_EQ(opened(), 2) << "a ring plays on both players";
    ui.Run([this] {
        controller->StopWav();
        controller->PlayWav("busy", false, false);
    });
    EXPECT_EQ(opened(), 1) << "a tone only on the tone player";
    ui.Run([this] { controller->StopWav(); });
    // The tone device is a local of this test and is gone before TearDown runs, so the controller
    // has to be destroyed here, while the device still exists. TearDown's own reset then finds
    // nothing to do.
    ui.Run([this] { controller.reset(); });
    app.wav_device = nullptr;
}

TEST_F(mControllerTest, ForwardsAndTheDefaultsItAnswers) {
    EXPECT_TRUE(controller->DTMFFeedback()) << "registered as 1";
    EXPECT_FALSE(controller->Mobility());
    EXPECT_FALSE(controller->USBHeadset());
    // No new Init follows, so the answer has to come from the defaults at the time of asking.
    prefs.Set("usbHeadset", "1");
    EXPECT_TRUE(controller->USBHeadset());
    ui.Run([this] {
        EXPECT_EQ(controller->DirNumberOfRows(), 7);
        EXPECT_EQ(controller->VmForwardNumberOfRows(), 3);
        controller->ChangePage(3, 1);
        controller->Recall("Smith");
        controller->VmInfo(true, "2 new");
        controller->OnUpdatePhone();
    });
    // OnUpdatePhone reaches the window as QuickSettingsUpdate, and Recall as SearchRecall; the
    // others keep their names.
    EXPECT_EQ(window.Take(), (Lines{"ChangePage 3 1", "SearchRecall Smith", "VmInfo 2 new", "QuickSettingsUpdate"}));
}
