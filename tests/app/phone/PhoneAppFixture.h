#pragma once
// The phone application on an interface thread of the test's own: the
// thread makes a headless controller (or the test's kind of one), runs its
// Init and then waits on the controller's kernel event, running the work a
// test hands it and the controller's triggers (among them the one that runs
// the phone application's message queue). The application logs to the
// test console; its call-control thread, when a test starts one with
// InitApp, runs over the recording signalling side. The audio devices play
// into a fake backend. The kernel clock stands still but for the seam.

#include "app/phone/CPhoneApp.h"
#include "tests/app/call/HeadlessController.h"
#include "tests/support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

class PhoneAppFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The application and the controller the fixture makes; a test may make
    // its own kinds of them.
    virtual std::unique_ptr<CPhoneApp> MakeApp();
    virtual HeadlessController* MakeController();

    // Runs work on the interface thread and waits for it.
    void OnUiThread(std::function<void()> work);
    // Hands work to the interface thread without waiting.
    void PostToUiThread(std::function<void()> work);
    // HandleArgs and Init on the interface thread, with the recording
    // signalling side unless the test set another.
    void InitApp();
    // The same without waiting: Init runs on the interface thread, which the
    // test may find still inside it.
    void StartInitApp();
    // Waits (one minute at most) until the test console holds text.
    bool WaitForLog(const std::string& text, int count = 1);
    int LogCount(const std::string& text);
    // Waits (one minute at most) until the event log holds line count times.
    bool WaitForEvent(const std::string& line, int count = 1);

    std::unique_ptr<CPhoneApp> app;
    HeadlessController* controller = nullptr;
    FakeAudioBackend audio;

private:
    void Loop(std::promise<void>& started);

    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool stop_ = false;
    bool initialised_ = false;
    std::thread thread_;
};
