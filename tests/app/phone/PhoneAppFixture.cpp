/*
 * Runs a phone application with a headless controller on a separate thread that plays the
 * interface thread. Tests pass closures through a queue guarded by a mutex; the controller's event
 * wakes Loop, which runs them in order and then polls the controller. SetUp starts the thread, and
 * TearDown stops it before it destroys the application and resets the globals.
 */
#include "tests/app/phone/PhoneAppFixture.h"

#include "app/call/PCConsole.h"
#include "kernel/KernelEvent.h"
#include "kernel/OSClock.h"
#include "tests/app/call/EventLog.h"
#include "tests/app/call/RecordingSignalling.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <sstream>

std::unique_ptr<CPhoneApp> PhoneAppFixture::MakeApp() { return std::make_unique<CPhoneApp>(); }

HeadlessController* PhoneAppFixture::MakeController() { return new HeadlessController(); }

void PhoneAppFixture::SetUp() {
    Events().Clear();
    TestConsole().Clear();
    OSClockSeam::Freeze();
    app = MakeApp();
    app->use_console = &TestConsole();
    // The socket layer is the test environment's (tyx_net_test_support).
    app->socket_layer_owned = false;
    theApp = app.get();
    Controller::loginPending = false;
    std::promise<void> started;
    thread_ = std::thread([this, &started] { Loop(started); });
    // Waits until Loop has set controller, whose event every later post signals; it also keeps the
    // local promise alive long enough.
    started.get_future().wait();
}

void PhoneAppFixture::TearDown() {
    // Has to run before stop_ is set, as the loop drops queued work once it sees that flag.
    if (initialised_)
        OnUiThread([this] { app->UnInit(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // Loop sleeps without a time limit, so the flag alone would not end it.
    SetEvent(controller->event);
    thread_.join();
    app.reset();
    theApp = nullptr;
    Console = &TestConsole();
    IndirectPartner = false;
    global_audioPartner = false;
    global_securePartner = false;
    RealTimeAudio = false;
    logging = false;
    Controller::loginPending = false;
    OSClockSeam::Reset();
}

void PhoneAppFixture::Loop(std::promise<void>& started) {
    HeadlessController* c = MakeController();
    c->Init();
    controller = c;
    started.set_value();
    for (;;) {
        WaitForSingleObject(c->event, INFINITE);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                break;
            // The work is moved out and run without the mutex, so an item may itself post; that
            // post runs in the next round.
            work.swap(work_);
        }
        for (auto& item : work)
            item();
        // Polling follows the items, so OnUiThread can return before the poll of its round has
        // ended.
        c->Poll();
    }
    delete c;
}

void PhoneAppFixture::PostToUiThread(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        work_.push_back(std::move(work));
    }
    SetEvent(controller->event);
}

// Must not be called from the interface thread, which would then wait for itself.
void PhoneAppFixture::OnUiThread(std::function<void()> work) {
    std::promise<void> done;
    PostToUiThread([&work, &done] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

void PhoneAppFixture::StartInitApp() {
    if (!app->make_signalling)
        app->make_signalling = [] { return std::make_unique<RecordingSignalling>(); };
    PostToUiThread([this] { app->Init(controller); });
    // Set once Init is queued, not when it is done; UnInit is queued behind it.
    initialised_ = true;
}

void PhoneAppFixture::InitApp() {
    StartInitApp();
    OnUiThread([] {});
}

int PhoneAppFixture::LogCount(const std::string& text) {
    int n = 0;
    // Counts lines that contain the text, so a line with two occurrences counts once.
    for (const std::string& line : TestConsole().Writes())
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

bool PhoneAppFixture::WaitForLog(const std::string& text, int count) {
    return WaitFor([&] { return LogCount(text) >= count; }, 60000);
}

bool PhoneAppFixture::WaitForEvent(const std::string& line, int count) {
    return WaitFor([&] { return Events().Count(line) >= count; }, 60000);
}
