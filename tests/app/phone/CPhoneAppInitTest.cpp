// The phone application's start-up and shut-down with the recording
// signalling side: what Init makes (identity, devices, tasks, timer and
// the call-control thread), the wait for a network address, the hand-over
// of new call records, and an UnInit that runs once.

#include "app/call/CallRecord.h"
#include "app/call/CallRecordTask.h"
#include "app/phone/DirThread.h"
#include "app/phone/InfoThread.h"
#include "app/phone/PAMsg.h"
#include "kernel/OSClock.h"
#include "media/SourceDevice.h"
#include "media/SpeakerDevice.h"
#include "kernel/OSTrigger.h"
#include "network/AsyncSocket.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/app/phone/PhoneAppFixture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

constexpr unsigned long kLoopback = 0x7F000001;

TEST(PhoneIdentityTest, SerialAndHardwareIdAreLowerCaseHexPairsOfTheMacAddress) {
    struct Case {
        unsigned char mac[6];
        const char* serial;
    };
    // The rows cover zero padding (0x01 gives "01"), letters in lower case (0xAA gives "aa") and
    // bytes with the top bit set (0xFF gives "ff").
    const Case cases[] = {
        {{0x02, 0x1B, 0x2C, 0xAA, 0xBB, 0xCC}, "02-1b-2c-aa-bb-cc"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "00-00-00-00-00-01"},
        {{0xFF, 0xFE, 0x0A, 0xA0, 0x10, 0x09}, "ff-fe-0a-a0-10-09"},
    };
    for (const Case& c : cases) {
        UString serial;
        UString hardwareId;
        CPhoneApp::FormatIdentity(c.mac, serial, hardwareId);
        EXPECT_STREQ(serial, c.serial);
        EXPECT_EQ(std::string(hardwareId), std::string("ZentraPhone ") + c.serial);
    }
}

class PhoneInitTest : public PhoneAppFixture {
protected:
    // The address is in place before a test starts Init, so Init finds one at once; a test of the
    // wait has to set it back to 0 first.
    void SetUp() override {
        PhoneAppFixture::SetUp();
        AsyncSocket::SetPrimaryAddress(kLoopback);
        app->msg_observer = [this](const PAMsg& msg) {
            // The observer sees a message before its handler runs, so this is the count the idle
            // pass starts with. It is stored before handled goes up: a test that has seen handled
            // reach 1 can read it.
            if (msg.kind == PAMsg::PhoneIdle)
                idleKeepAtFirstIdle.store(app->idleKeepCount);
            ++handled[msg.kind];
        };
    }
    // -1 means that no PhoneIdle message has been seen yet.
    std::atomic<int> idleKeepAtFirstIdle{-1};
    // Indexed by message kind, with one element more than kKinds so that kKinds itself is a valid
    // index. Atomic because the test's thread polls the counts while messages are being handled.
    std::atomic<int> handled[PAMsg::kKinds + 1] = {};
};

TEST_F(PhoneInitTest, InitStartsTheCoreAndUnInitStopsItOnce) {
    InitApp();
    EXPECT_EQ(LogCount("CPhoneApp::Starting with IP Address = 127.0.0.1"), 1);
    EXPECT_EQ(LogCount("Waiting for an IP Address"), 0);
    unsigned char mac[6];
    // The expected identity depends on the machine: with a MAC address it is formatted the same
    // way here, without one both strings must stay empty.
    if (AsyncSocket::LookupInterfaceMac(mac)) {
        UString serial, hardwareId;
        CPhoneApp::FormatIdentity(mac, serial, hardwareId);
        EXPECT_STREQ(app->phone_serial, static_cast<const char*>(serial));
        EXPECT_STREQ(app->hardware_id, static_cast<const char*>(hardwareId));
        EXPECT_EQ(LogCount(std::string("Phone Serial = ") + static_cast<const char*>(serial)), 1);
    } else {
        EXPECT_TRUE(app->phone_serial.IsEmpty() && app->hardware_id.IsEmpty());
    }
    // The call-control thread built its side and asked for the first idle
    // pass, which keeps the calls of the start.
    ASSERT_TRUE(WaitFor([this] { return handled[PAMsg::PhoneIdle].load() == 1; }, 60000));
    EXPECT_EQ(idleKeepAtFirstIdle.load(), 1);
    EXPECT_EQ(Events().Count("MakeCallListener (stack up)"), 1);
    EXPECT_EQ(Events().Count("MakeBlf (stack up)"), 1);
    ASSERT_TRUE(WaitFor([this] { return app->dir_thread->Running() && app->info_thread->Running(); }, 60000));
    // A failing ASSERT leaves only this lambda, not the test. That is enough to keep the null
    // timer from being used further down.
    OnUiThread([this] {
        ASSERT_NE(app->wav_device, nullptr);
        ASSERT_NE(app->source_device, nullptr);
        ASSERT_NE(app->output_device, nullptr);
        EXPECT_EQ(app->microphone, static_cast<OSIO*>(app->source_device));
        EXPECT_EQ(app->speaker, static_cast<OSIO*>(app->output_device));
        ASSERT_NE(app->loginCheckTimer, nullptr);
        EXPECT_EQ(app->loginCheckTimer->State(), OSTrigger::kInactive) << "armed only once logged in";
        EXPECT_EQ(app->GetController(), controller);
    });

    // The counts below are taken after UnInit has returned, so the threads and tasks must be gone
    // by then, without any further wait.
    OnUiThread([this] { app->UnInit(); });
    EXPECT_EQ(LogCount("CPhoneApp::UnInit"), 1);
    EXPECT_EQ(LogCount("InfoThread::Stop"), 1);
    EXPECT_EQ(app->call_task, nullptr);
    EXPECT_EQ(app->dir_thread, nullptr);
    EXPECT_EQ(app->info_thread, nullptr);
    EXPECT_EQ(cr_task, nullptr);
    EXPECT_EQ(Events().Count("RemoveBlf (stack down)"), 1);
    EXPECT_EQ(LogCount("OnCallThreadLogout"), 0) << "an unregistered station sends no logout";

    // The log still holds the first line, so a count that stays at 1 shows that the second call
    // stopped before logging.
    OnUiThread([this] { app->UnInit(); });
    EXPECT_EQ(LogCount("CPhoneApp::UnInit"), 1) << "a second UnInit does nothing";
}

TEST_F(PhoneInitTest, APartnerStationMakesNoAudioDevicesUnlessItCarriesTheAudio) {
    // Set before InitApp, since Init decides by it whether to make the devices.
    IndirectPartner = true;
    InitApp();
    OnUiThread([this] {
        EXPECT_EQ(app->wav_device, nullptr);
        EXPECT_EQ(app->source_device, nullptr);
        EXPECT_EQ(app->output_device, nullptr);
        EXPECT_EQ(app->microphone, nullptr);
        EXPECT_EQ(app->speaker, nullptr);
    });
    EXPECT_TRUE(WaitForEvent("MakePartnerClient (stack down)"));
}

TEST_F(PhoneInitTest, AnAudioPartnerStationMakesTheComputersDevices) {
    IndirectPartner = true;
    global_audioPartner = true;
    InitApp();
    OnUiThread([this] {
        EXPECT_NE(app->wav_device, nullptr);
        EXPECT_NE(app->source_device, nullptr);
        EXPECT_NE(app->output_device, nullptr);
    });
}

TEST_F(PhoneInitTest, StartUpLooksForAnAddressEveryTwoSecondsUntilThereIsOne) {
    // False in the program as started, which has run the test in the namespace and has nothing
    // left to do; true inside the namespace, where the body runs.
    if (!RunInNewNetNamespace())
        return;
    // Only the loopback interface here, and no address set for the station.
    AsyncSocket::SetPrimaryAddress(0);
    // The steps below need Init still waiting while this thread moves the clock.
    StartInitApp();
    // The clock moves only after the line is logged. The looks come at 0 and 2000 ms without an
    // address and at 4000 ms with one, which makes two waiting lines in all.
    ASSERT_TRUE(WaitForLog("CPhoneApp::Waiting for an IP Address"));
    OSClockSeam::Advance(2000);
    ASSERT_TRUE(WaitForLog("CPhoneApp::Waiting for an IP Address", 2));
    // Set before the clock moves again, or the third look could log a third waiting line.
    AsyncSocket::SetPrimaryAddress(kLoopback);
    OSClockSeam::Advance(2000);
    ASSERT_TRUE(WaitForLog("CPhoneApp::Starting with IP Address = 127.0.0.1"));
    // Empty work waits for its turn on the interface thread, so Init is through before the lines
    // are counted.
    OnUiThread([] {});
    EXPECT_EQ(LogCount("Waiting for an IP Address"), 2);
}

TEST_F(PhoneInitTest, NewRecordsComeFromTheCallThreadAndAWaitThatGetsNoneGivesUp) {
    InitApp();
    ASSERT_TRUE(WaitFor([this] { return handled[PAMsg::PhoneIdle].load() == 1; }, 60000)) << "the thread is up";
    CallRecord* first = nullptr;
    OnUiThread([&] { first = app->CallRecordAlloc(); });
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(CallRecord::IsLive(first));
    EXPECT_FALSE(first->incoming);

    // The call-control thread is held busy: the record cannot be made.
    std::promise<void> busy;
    // The blocker sets holding once it occupies the call-control thread; busy lets it go again.
    std::promise<void> holding;
    // Run returns only when its work is done, so it needs a thread of its own here.
    std::thread blocker([&] {
        RecordingSignalling::Run([&] {
            holding.set_value();
            busy.get_future().wait();
        });
    });
    // Without this wait the request below could reach the call-control thread first and get its
    // record.
    holding.get_future().wait();
    std::atomic<bool> done{false};
    // Starts as a real record, so that a null afterwards can only come from the call.
    CallRecord* none = first;
    // Posted rather than run with OnUiThread: the call blocks until the clock moves, and this
    // thread has to move it.
    PostToUiThread([&] {
        none = app->CallRecordAlloc();
        // Set after none is written, so none may be read once done is seen.
        done = true;
    });
    ASSERT_TRUE(WaitFor(
        [&] {
            // Each poll adds 1000 ms, so the 5000 ms limit takes about five polls and hardly any
            // real time.
            OSClockSeam::Advance(1000);
            return done.load();
        },
        60000));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(LogCount("CPhoneApp::CallRecordAlloc - no call record from the call-control thread after 5000 ms"),
              1);

    // Its record comes too late; the next request drops it and takes a new one.
    busy.set_value();
    blocker.join();
    // The freed thread still finishes the abandoned request and leaves its record in
    // allocated_call, where the next request finds it.
    ASSERT_TRUE(WaitFor([this] { return app->allocated_call.load() != nullptr; }, 60000));
    CallRecord* late = app->allocated_call.load();
    CallRecord* next = nullptr;
    OnUiThread([&] { next = app->CallRecordAlloc(); });
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, late);
    EXPECT_EQ(LogCount("CallRecordAlloc - dropping the record"), 1);
    // Polled, as the dropped record need not be freed yet when CallRecordAlloc returns.
    EXPECT_TRUE(WaitFor([late] { return CallRecord::IsFreed(late); }, 60000));
}

}  // namespace
