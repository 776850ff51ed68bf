// The handset support over a socket pair standing in for each hidraw node:
// attach and removal notices, hook and mute events only when a value
// changes, LED requests as output reports of the current handset, and the
// devices it leaves alone.

#include "hid/HID.h"
#include "hid/HIDEvent.h"
#include "hid/HIDSupport.h"
#include "tests/hid/HandsetDescriptors.h"
#include "tests/support/FakeHidBackend.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/TriggerThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The waits given this limit are wrapped in EXPECT_TRUE, so running out of time fails the test.
constexpr int kMinuteMs = 60000;

// Record writes here on the HID object's thread while the test reads on its own, so the mutex
// guards both the list and the thread.
struct SeenEvents {
    std::mutex mutex;
    std::vector<std::string> events;  // "page:usage:value" in hex
    pthread_t thread{};
};

// The callback receives nothing but the event, so its record has to be reachable without a
// context. It outlives the single test, which is why SetUp empties the list.
SeenEvents& Seen() {
    static SeenEvents seen;
    return seen;
}

void Record(HIDEvent* event) {
    // Three numbers of up to eight hex digits, two colons and the closing zero need 27 bytes, so
    // the text fits.
    char text[48];
    std::snprintf(text, sizeof text, "%x:%x:%x", event->page, event->usage, event->value);
    // The values are already in the text, and nothing keeps the event pointer after the call.
    std::lock_guard<std::mutex> held(Seen().mutex);
    Seen().events.emplace_back(text);
    Seen().thread = pthread_self();
}

// Returns a copy made under the lock, so a test can compare it while further events arrive.
std::vector<std::string> Events() {
    std::lock_guard<std::mutex> held(Seen().mutex);
    return Seen().events;
}

// The node is left empty here, because Plug passes it to the backend separately.
platform::HidDeviceInfo Handset(const std::vector<uint8_t>& descriptor, const char* product = "Handset") {
    platform::HidDeviceInfo info;
    info.vendorId = 0x1234;
    info.productId = 0x5678;
    info.manufacturer = "Acme";
    info.product = product;
    info.reportDescriptor = descriptor;
    return info;
}

class HIDSupportTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestConsole().Clear();
        std::lock_guard<std::mutex> held(Seen().mutex);
        Seen().events.clear();
    }

    void TearDown() override {
        // The HID object is destroyed on the thread that made it, and before the sockets are
        // closed. The other way round, the closed ends would look like handsets going away.
        thread.Run([this] { hid.reset(); });
        for (int fd : handsets)
            close(fd);
    }

    // Not part of SetUp, because some tests must first make the backend fail or start capturing
    // output. The callback is set in the same run on the thread that delivers events, so none can
    // slip in before it.
    void StartHID() {
        thread.Run([this] {
            hid = std::make_unique<HID>();
            hid->SetCallback(Record);
        });
    }

    int Plug(const std::string& node, const platform::HidDeviceInfo& info) {
        const int fd = backend.Plug(node, info);
        EXPECT_GE(fd, 0);
        // Kept so that TearDown closes the test's end; a test that closes one itself must take it
        // out of the list.
        handsets.push_back(fd);
        return fd;
    }

    // Waits until n events have come; the events.
    std::vector<std::string> EventsWhenThereAre(size_t n) {
        // Waits for at least n, so the list may be longer. Comparing the whole list therefore also
        // shows surplus events that have come by then.
        EXPECT_TRUE(WaitFor([n] { return Events().size() >= n; }, kMinuteMs)) << "events: " << Events().size();
        return Events();
    }

    // Declared first and so destroyed last, after the thread and the HID object that use it.
    FakeHidBackend backend;
    TriggerThread thread;
    std::unique_ptr<HID> hid;
    std::vector<int> handsets;
};

}  // namespace

TEST_F(HIDSupportTest, HandsetsGiveHookAndMuteOnChangeAndTakeTheirLeds) {
    StartHID();
    // Grows over the whole loop, since the recorded events are not cleared between handsets.
    std::vector<std::string> expected;
    int n = 0;
    for (const HandsetLayout& layout : HandsetLayouts()) {
        SCOPED_TRACE(layout.name);
        const std::string node = "/dev/hidraw" + std::to_string(n++);
        const int handset = Plug(node, Handset(layout.descriptor));
        expected.push_back("ffff:0:1");
        EXPECT_EQ(EventsWhenThereAre(expected.size()), expected);
        for (const std::vector<uint8_t>& report : layout.plugOutputs)
            EXPECT_EQ(FakeHidBackend::Receive(handset), report);  // its microphone LED off

        // Five reports give three events: the first matches the state at rest, the third repeats
        // the second, and the last drops the hook while mute stays on.
        for (auto [hook, mute] : {std::pair{false, false}, {true, false}, {true, false}, {true, true}, {false, true}})
            ASSERT_TRUE(FakeHidBackend::Send(handset, layout.hookMute(hook, mute)));
        expected.insert(expected.end(), {"b:20:1", "b:2f:1", "b:20:0"});
        EXPECT_EQ(EventsWhenThereAre(expected.size()), expected);

        hid->Usage(8, 0x18, 1);
        EXPECT_EQ(FakeHidBackend::Receive(handset), layout.ringOn);
        hid->Usage(8, 0x17, 1);
        EXPECT_EQ(FakeHidBackend::Receive(handset), layout.ringAndOffHook);
        hid->Usage(8, 0x4B, 1);  // an LED it does not have
        EXPECT_FALSE(FakeHidBackend::Waiting(handset));

        backend.Unplug(node);
        // Mute was still on when the handset went, yet the removal notice is the one event
        // expected; no "b:2f:0" comes before it.
        expected.push_back("ffff:0:0");
        EXPECT_EQ(EventsWhenThereAre(expected.size()), expected);
        hid->Usage(8, 0x18, 0);
        EXPECT_TRUE(FakeHidBackend::Receive(handset).empty());  // closed, and nothing sent to it
    }
    // The thread is written by Record under this mutex, so it is read under it as well.
    std::lock_guard<std::mutex> held(Seen().mutex);
    EXPECT_TRUE(pthread_equal(Seen().thread, thread.Handle()));  // delivered on the HID object's thread
}

TEST_F(HIDSupportTest, TheFirstHandsetKeepsTheLedsUntilItGoesAndTheNextOneMustComeAgain) {
    StartHID();
    const HandsetLayout& first = HandsetLayouts()[0];
    const HandsetLayout& second = HandsetLayouts()[1];
    const int a = Plug("/dev/hidraw0", Handset(first.descriptor));
    // The first handset must have attached before the second is plugged in, as the order decides
    // which one gets the LED requests.
    EventsWhenThereAre(1);
    const int b = Plug("/dev/hidraw1", Handset(second.descriptor));
    EventsWhenThereAre(2);
    // A handset that is not the current one still gets its attach reports. This one must be read
    // here, or the check for waiting data on b below would find it.
    EXPECT_EQ(FakeHidBackend::Receive(b), second.plugOutputs[0]);

    hid->Usage(8, 0x18, 1);
    EXPECT_EQ(FakeHidBackend::Receive(a), first.ringOn);
    EXPECT_FALSE(FakeHidBackend::Waiting(b));

    // The second handset is still plugged in but does not move up when the current one goes.
    backend.Unplug("/dev/hidraw0");
    EXPECT_EQ(EventsWhenThereAre(3).back(), "ffff:0:0");
    hid->Usage(8, 0x18, 1);
    EXPECT_FALSE(FakeHidBackend::Waiting(b));  // no current handset now

    backend.Unplug("/dev/hidraw1");
    EventsWhenThereAre(4);
    // Plugged in again, the same node counts as a new handset and becomes the current one, with
    // its LED state starting afresh.
    const int again = Plug("/dev/hidraw1", Handset(second.descriptor));
    EXPECT_EQ(EventsWhenThereAre(5).back(), "ffff:0:1");
    EXPECT_EQ(FakeHidBackend::Receive(again), second.plugOutputs[0]);
    hid->Usage(8, 0x18, 1);
    EXPECT_EQ(FakeHidBackend::Receive(again), second.ringOn);
}

TEST_F(HIDSupportTest, AHandsetWhoseNodeEndsIsRemovedOnce) {
    StartHID();
    const int handset = Plug("/dev/hidraw0", Handset(HandsetLayouts()[0].descriptor));
    EventsWhenThereAre(1);
    // Closing the test's end of the socket pair makes the node end before any unplug notice.
    close(handset);
    // TearDown would otherwise close the same descriptor a second time, when its number may
    // already belong to something else.
    handsets.clear();
    EXPECT_EQ(EventsWhenThereAre(2).back(), "ffff:0:0");
    backend.Unplug("/dev/hidraw0");  // udev's word comes after: nothing more to say
    // This attach serves as a marker: a second removal notice for the first handset would show up
    // in the list compared below.
    Plug("/dev/hidraw1", Handset(HandsetLayouts()[1].descriptor));
    EXPECT_EQ(EventsWhenThereAre(3), (std::vector<std::string>{"ffff:0:1", "ffff:0:0", "ffff:0:1"}));
}

TEST_F(HIDSupportTest, OtherDevicesAndThoseItCannotOpenAreLeftAlone) {
    StartHID();
    Plug("/dev/hidraw0", Handset(KeyboardDescriptor(), "Keyboard"));
    Plug("/dev/hidraw1", Handset(NestedTelephonyDescriptor(), "Headset"));
    // The last item, 0x95, announces one data byte and none follows.
    Plug("/dev/hidraw2", Handset({0x05, 0x0B, 0x09, 0x01, 0xA1, 0x01, 0x95}, "Broken"));
    backend.FailOpen("Permission denied");
    Plug("/dev/hidraw3", Handset(HandsetLayouts()[0].descriptor));
    // The failure must have happened before it is switched off on the next line, or the node might
    // be opened after all.
    EXPECT_TRUE(WaitFor([] { return TestConsole().Contains("/dev/hidraw3 cannot be opened"); }, kMinuteMs));
    backend.FailOpen("");
    // Described as handsets, but the open node says otherwise or nothing.
    backend.NodeGives("/dev/hidraw5", KeyboardDescriptor());
    Plug("/dev/hidraw5", Handset(HandsetLayouts()[0].descriptor));
    backend.NodeGives("/dev/hidraw6", {});
    Plug("/dev/hidraw6", Handset(HandsetLayouts()[0].descriptor));
    // A proper handset comes last, and its attach as the sole event shows that the devices before
    // it gave none.
    const int handset = Plug("/dev/hidraw4", Handset(HandsetLayouts()[0].descriptor));
    EXPECT_EQ(EventsWhenThereAre(1), std::vector<std::string>{"ffff:0:1"});
    // The three are hidraw5, hidraw6 and hidraw4. Devices 0 to 2 are turned away by the descriptor
    // they are announced with, before any open, and the failed open of hidraw3 does not count.
    EXPECT_EQ(backend.Opened(), 3);
    EXPECT_TRUE(TestConsole().Contains("HIDSupport - /dev/hidraw3 cannot be opened: Permission denied"));
    EXPECT_TRUE(TestConsole().Contains("HIDSupport - /dev/hidraw5 ignored: no telephony collection"));
    EXPECT_TRUE(TestConsole().Contains(
        "HIDSupport - /dev/hidraw6 ignored: its report descriptor cannot be read: Broken pipe"));
    EXPECT_TRUE(TestConsole().Contains("HIDSupport - /dev/hidraw2 ignored: report descriptor refused: item cut short"));
    EXPECT_FALSE(TestConsole().Contains("/dev/hidraw0"));  // a keyboard is no business of ours
    hid->Usage(8, 0x18, 1);
    EXPECT_EQ(FakeHidBackend::Receive(handset), HandsetLayouts()[0].ringOn);
}

TEST_F(HIDSupportTest, TheDeviceLineNamesTheHandsetWithoutItsControlCharacters) {
    platform::HidDeviceInfo info = Handset(HandsetLayouts()[1].descriptor, "Desk\r\nPhone\x1b[2J");
    // The explicit length 6 keeps what follows the embedded zero, up to and including the bell
    // character.
    info.manufacturer = std::string("Ac\0me\x07", 6);
    testing::internal::CaptureStdout();
    StartHID();
    Plug("/dev/hidraw0", info);
    // Capturing stops once the attach event is there; the test relies on the device's lines having
    // been printed by then.
    EventsWhenThereAre(1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(") - vendor 0x1234, product 0x5678, manufacturer Acme, product DeskPhone[2J\n"),
              std::string::npos)
        << out;
    // The search ends before the context value, and the one below right after "0x", because
    // addresses differ from run to run.
    EXPECT_NE(out.find("void DeviceAddCallback(void *, IOReturn, void *, IOHIDDeviceRef)( context: "),
              std::string::npos);
    EXPECT_NE(out.find("opening device 0x"), std::string::npos);
}

TEST_F(HIDSupportTest, WithoutTheDeviceManagerNoEventEverComes) {
    // Must come before StartHID, since the backend is started while the HID object is being made.
    backend.FailStart("no udev");
    testing::internal::CaptureStderr();
    StartHID();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IOHIDManagerCreate failed!\n");
    EXPECT_TRUE(TestConsole().Contains("HIDSupport - no USB handsets: no udev"));
    // The support object exists even when watching failed, so LED requests still have somewhere to
    // go.
    ASSERT_NE(HID::Support(), nullptr);
    EXPECT_FALSE(HID::Support()->Watching());
    const int handset = Plug("/dev/hidraw0", Handset(HandsetLayouts()[0].descriptor));
    hid->Usage(8, 0x18, 1);
    EXPECT_FALSE(FakeHidBackend::Waiting(handset));
    EXPECT_EQ(backend.Opened(), 0);
}

TEST_F(HIDSupportTest, LedRequestsAreTracedByNameWithOrWithoutAHandset) {
    StartHID();
    struct Row {
        unsigned page, usage, value;
        const char* trace;
    };
    // The four LEDs with a name are traced by it and another LED by its id in hex, 0x4B as "4b".
    // On other pages the numbers are printed, the page padded to two places, so 11 becomes " b".
    const Row rows[] = {
        {8, 0x17, 1, "HID::Usage   - LED:OffHook = 1"},
        {8, 0x18, 1, "HID::Usage   - LED:Ring = 1"},
        {8, 0x09, 0, "HID::Usage   - LED:Mute = 0"},
        {8, 0x21, 1, "HID::Usage   - LED:Microphone = 1"},
        {8, 0x4B, 2, "HID::Usage   - LED:4b = 2"},
        {11, 0x9E, 3, "HID::Usage   - page  b, usage 9e, value 3"},
    };
    for (const Row& row : rows) {
        // Cleared for each row so that the comparison also proves that one request makes exactly
        // one write.
        TestConsole().Clear();
        hid->Usage(row.page, row.usage, row.value);
        EXPECT_EQ(TestConsole().Writes(), std::vector<std::string>{row.trace});
    }
}
