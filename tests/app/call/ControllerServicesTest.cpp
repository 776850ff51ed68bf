// The controller's services that draw nothing: "tel:" and "h323:" links,
// the speed-dial pages, the ringing and park lamps of speed-dial keys and
// the message indicator.

#include "app/call/BlfItem.h"
#include "app/call/Controller.h"
#include "app/call/PhoneAppServices.h"
#include "app/call/PickupEntry.h"
#include "app/call/SpeedDialEntry.h"
#include "app/call/SpeedDialGroup.h"
#include "tests/app/call/ControllerFixture.h"
#include "tests/support/RecordingConsole.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Counts the trace writes that hold the text, one per write however often it occurs there. The
// count runs over all that the console has kept, so a test that loops over cases clears the
// console first or expects a running total.
int Traced(const std::string& text) {
    int n = 0;
    for (auto& write : TestConsole().Writes())
        n += write.find(text) != std::string::npos;
    return n;
}

// The unique_ptrs in entries own the speed dials, while app.speed_dials links the same objects
// through raw pointers. Tests may therefore flush and refill the list and still hold usable entry
// pointers.
class ControllerServicesTest : public ControllerFixture {
protected:
    // The lists are emptied here because the entries member is destroyed after TearDown; otherwise
    // the application's list would be left pointing at deleted speed dials.
    void TearDown() override {
        app.speed_dials.Flush();
        app.pickups.Flush();
        ControllerFixture::TearDown();
    }
    // Label and name start out equal, so a label that differs later was changed by the controller
    // or by the test. The returned pointer survives further calls: growth of the vector moves the
    // unique_ptrs, not the entries.
    SpeedDialEntry* Entry(const char* prefix, const char* name, const char* number = "") {
        entries.push_back(std::make_unique<SpeedDialEntry>());
        SpeedDialEntry* e = entries.back().get();
        e->prefix = prefix;
        e->name = name;
        e->label = name;
        e->number = number;
        app.speed_dials.Append(e);
        return e;
    }
    // The names the selected page shows, "Back" for a back key.
    Lines Page() {
        Lines names;
        OnUiThread([&] {
            for (int i = 0; i < controller->GetSpeedDialSize(); ++i)
                names.push_back(static_cast<char*>(controller->GetSpeedDial(i)->name));
            // Both ends of the range are probed on each page read: the index just past the last
            // key and -1 must give null, even for a page of size 0.
            EXPECT_EQ(controller->GetSpeedDial(controller->GetSpeedDialSize()), nullptr);
            EXPECT_EQ(controller->GetSpeedDial(-1), nullptr);
        });
        return names;
    }
    void Select(int group) {
        // Group 0 is the root page; another number selects the page of that group, whether or not
        // it exists.
        OnUiThread([&] { controller->selectedGroup = group; });
    }

    std::vector<std::unique_ptr<SpeedDialEntry>> entries;
};

// ---- links ---------------------------------------------------------------------------

TEST_F(ControllerServicesTest, LinksDialGoIdleGoBackOrHomeAndAnyOtherSchemeIsIgnored) {
    app.homePage = "http://pbx/home";
    struct Case {
        const char* uri;
        const char* event;   // null: nothing at all
    };
    // Both schemes lead to the same actions, and "idlenow" shows that the idle word need not be
    // the whole link. A bare number without a scheme does nothing, and neither does a tone link
    // while no call is current.
    for (const Case& c : {Case{"h323:2005", "PhoneDial ,2005,"}, Case{"tel:2006", "PhoneDial ,2006,"},
                          Case{"sip:2005", nullptr}, Case{"2005", nullptr}, Case{"tel:idle", "PhoneIdle"},
                          Case{"h323:idlenow", "PhoneIdle"}, Case{"tel:prev", "PagePrevious"},
                          Case{"h323:home", "PostURL http://pbx/home"},
                          Case{"tel:tone42", nullptr} /* no current call */}) {
        SCOPED_TRACE(c.uri);
        Events().Clear();
        OnUiThread([&] { controller->OpenURI(c.uri); });
        Drain();
        // The whole log is compared, so an additional event fails the row just as a missing one
        // does.
        EXPECT_EQ(Events().Lines(), c.event != nullptr ? Lines{c.event} : Lines{});
    }
}

TEST_F(ControllerServicesTest, AToneLinkSendsItsDigitsToTheCurrentCallOnlyWhenAllAreKeypadKeys) {
    CallRecord* record = NewRecord();
    OnUiThread([&] { app.current_call = record; });
    struct Case {
        const char* uri;
        const char* digits;   // null: nothing sent
        bool refused;
    };
    // One bad character refuses the entire link: "4;2" does not send the 4. Capital A and D pass
    // but a small a does not, and a space counts as a bad character too. An empty digit string
    // sends nothing, yet is not traced as refused.
    for (const Case& c : {Case{"tel:tone42", "42", false}, Case{"h323:tone*#AD09", "*#AD09", false},
                          Case{"tel:tone4;2", nullptr, true}, Case{"tel:tone4a", nullptr, true},
                          Case{"tel:tone 4", nullptr, true}, Case{"tel:tone", nullptr, false}}) {
        SCOPED_TRACE(c.uri);
        Events().Clear();
        TestConsole().Clear();
        OnUiThread([&] { controller->OpenURI(c.uri); });
        Drain();
        if (c.digits != nullptr) {
            EXPECT_EQ(Events().Matching("PostCallDialled"), Lines{"PostCallDialled " + Name(record) + " " + c.digits});
        } else {
            EXPECT_EQ(Events().Matching("PostCallDialled"), Lines{});
            // Checks the call's side as well as the event log, so digits that reached the record
            // by another way would show up here.
            EXPECT_EQ(Traced("(DialDigits)"), 0);
        }
        EXPECT_EQ(Traced("tone link refused"), c.refused ? 1 : 0);
    }
    OnUiThread([&] { app.current_call = nullptr; });
}

// ---- speed-dial pages ----------------------------------------------------------------

TEST_F(ControllerServicesTest, GroupMembersAndTheirHeaderMakeOneRootKeyWhosePageEndsWithBack) {
    // The numbers 7 and 8 tie members and headers to their group. An entry with an empty prefix or
    // "PRI:" stays a key of its own on the root page.
    Entry("G:7", "a");
    Entry("GRP:7", "b");
    Entry("", "plain");
    Entry("GH:7", "header");
    Entry("GRPHDR:8", "lonely header");
    Entry("PRI:", "priority");
    OnUiThread([&] { controller->BuildSpeedDialGroups(); });
    EXPECT_EQ(Page(), (Lines{"plain", "header", "lonely header", "priority"})) << "a header moves its group last";
    // Member "a" comes before any header, so the group gets its root key from that member. The
    // next check finds no second such trace: the real header of 7 and the header of 8 enter the
    // root page in another way.
    EXPECT_EQ(Traced("Append root add hdr sde pri=50 desc=a"), 1);
    EXPECT_EQ(Traced("Append root add hdr"), 1);

    Select(7);
    // Members keep their list order and the back key follows them, which puts it at index 2 here.
    // The header itself is not part of the page.
    EXPECT_EQ(Page(), (Lines{"a", "b", "Back"}));
    OnUiThread([&] {
        SpeedDialEntry* back = controller->GetSpeedDial(2);
        EXPECT_STREQ(back->label, "Back");
        EXPECT_STREQ(back->prefix, "BACK:");
    });
    Select(8);
    // A header without members still opens a page, so the user can get back from it.
    EXPECT_EQ(Page(), (Lines{"Back"}));
    Select(9);
    EXPECT_EQ(Page(), Lines{}) << "a group that is gone";

    // Rebuilding starts from scratch.
    app.speed_dials.Flush();
    // The flush leaves the old entries alive in the fixture, so the groups built from them stay
    // valid until the rebuild replaces them.
    Entry("G:3", "c");
    // The selection still stands on group 9, which would give a size of 0 below; the root page has
    // to be selected first.
    Select(0);
    OnUiThread([&] { controller->BuildSpeedDialGroups(); });
    OnUiThread([&] {
        EXPECT_EQ(controller->GetSpeedDialSize(), 1);
        EXPECT_EQ(controller->FindSpeedDialGroup(7), nullptr);
        ASSERT_NE(controller->FindSpeedDialGroup(3), nullptr);
        EXPECT_STREQ(controller->GetSpeedDial(0)->label, "Back") << "a group without header shows as a back key";
    });
}

// ---- ringing and park lamps ----------------------------------------------------------

TEST_F(ControllerServicesTest, ARingingExtensionLightsTheFirstKeyWithItsNumberAndTheOthersGoDark) {
    SpeedDialEntry* first = Entry("", "Anna", "2001");
    SpeedDialEntry* second = Entry("", "Anna again", "2001");
    SpeedDialEntry* other = Entry("", "Bert", "2002");
    auto* ringing = new PickupEntry();  // the list owns it
    ringing->number = "2001";
    PickupEntry earlier;
    // The second key starts as if it had been ringing for an earlier pickup, so one update has to
    // light one key and darken another. The changed label shows that the name is put back.
    second->ringing = &earlier;
    second->label = "Anna ringing";
    app.pickups.Append(ringing);
    // With page 3 displayed the update also asks for a page redraw; with page 1 further down, just
    // the speed dials are refreshed.
    app.page_displayed = 3;
    OnUiThread([&] { controller->UpdatePickups(); });
    OnUiThread([&] {
        EXPECT_EQ(first->ringing, ringing);
        EXPECT_EQ(second->ringing, nullptr);
        EXPECT_STREQ(second->label, "Anna again");
        EXPECT_EQ(other->ringing, nullptr);
    });
    EXPECT_EQ(Traced("Controller::UpdatePickups - SpeedDial Anna 2001 to RINGING"), 1);
    EXPECT_EQ(Traced("Controller::UpdatePickups - SpeedDial Anna again  2001 to no longer RINGING"), 1);
    EXPECT_EQ(Events().Lines(), (Lines{"UpdatePage", "UpdateSpeedDials false"}));
    // The flash timer runs as long as a key rings.
    EXPECT_EQ(Armed(&Controller::speedDialFlashTimer), Controller::kFlashMs);

    // Still ringing: no new trace; then it stops ringing.
    OnUiThread([&] { controller->UpdatePickups(); });
    EXPECT_EQ(Traced("to RINGING"), 1);
    // The pickup leaves the list before the controller hears of it, so the key keeps its old
    // pointer until the next UpdatePickups clears it.
    app.pickups.Flush();
    app.page_displayed = 1;
    Events().Clear();
    OnUiThread([&] { controller->UpdatePickups(); });
    OnUiThread([&] { EXPECT_EQ(first->ringing, nullptr); });
    EXPECT_EQ(Events().Lines(), (Lines{"UpdateSpeedDials false"}));
    EXPECT_EQ(Armed(&Controller::speedDialFlashTimer), 0u);
}

TEST_F(ControllerServicesTest, AParkKeyAnswersItsSlotPlusTheOffsetFromTheThresholdOn) {
    SpeedDialEntry* key = Entry("", "Park three", "slot3");
    // The text after "slot" is no number here. The entry sits in the list during the updates
    // below, so the search has to get past it.
    Entry("", "not a slot", "slotx");
    app.parkSlotBase = 100;
    BlfItem parked;
    parked.state = 1;
    parked.name = "Carl";
    struct Case {
        int threshold;
        int slot;
        bool answers;
    };
    // The key's own slot is 3. With threshold 3 it has reached the threshold and answers 100 + 3 =
    // 103, no longer 3; with threshold 4 it lies below and answers plain 3.
    for (const Case& c : {Case{3, 103, true}, Case{3, 3, false}, Case{4, 3, true}, Case{4, 103, false}}) {
        SCOPED_TRACE(testing::Message() << c.threshold << " " << c.slot);
        OnUiThread([&] {
            app.parkSlotOffset = c.threshold;
            // Lamp and label are set back for each row, since an answered update would otherwise
            // leave "Carl" behind for the next one.
            key->lampState = 0;
            key->label = "Park three";
            controller->UpdatePark(c.slot, &parked);
            EXPECT_EQ(key->lampState, c.answers ? 1 : 0);
            EXPECT_STREQ(key->label, c.answers ? "Carl" : "Park three");
        });
    }
}

TEST_F(ControllerServicesTest, AParkKeyShowsWhoIsParkedOrThatTheSlotIsFree) {
    SpeedDialEntry* plain = Entry("", "Park", "slot5");
    SpeedDialEntry* named = Entry("", ":Lobby", "slot6");
    struct Case {
        SpeedDialEntry* key;
        int slot;
        int state;
        const char* name;
        const char* number;
        const char* label;
    };
    // An occupied slot shows the name, then the number if the name is empty, then "Pickup" with
    // the slot. A key name that starts with a colon supplies its own text in place of the slot:
    // "Pickup Lobby", or plain "Lobby" when free. State 0 ignores the caller's name and number, so
    // "Carl" gives "Park 5".
    for (const Case& c : {Case{plain, 5, 2, "Carl", "2003", "Carl"}, Case{plain, 5, 2, "", "2003", "2003"},
                          Case{plain, 5, 2, "", "", "Pickup 5"}, Case{named, 6, 2, "", "", "Pickup Lobby"},
                          Case{plain, 5, 0, "Carl", "2003", "Park 5"}, Case{named, 6, 0, "", "", "Lobby"}}) {
        SCOPED_TRACE(c.label);
        BlfItem item;
        item.state = c.state;
        item.name = c.name;
        item.number = c.number;
        OnUiThread([&] {
            controller->UpdatePark(c.slot, &item);
            EXPECT_STREQ(c.key->label, c.label);
            EXPECT_EQ(c.key->lampState, c.state);
        });
    }
    EXPECT_EQ(Traced("Controller::UpdatePark - SpeedDial :Lobby  slot6 to 2"), 1);
    // A slot no key answers changes nothing but the page.
    app.page_displayed = 9;
    Events().Clear();
    // The item may be null here because no key answers slot 77 and none takes its state from it.
    OnUiThread([&] { controller->UpdatePark(77, nullptr); });
    EXPECT_EQ(Events().Lines(), Lines{"UpdatePage"});
}

// ---- messages ------------------------------------------------------------------------

TEST_F(ControllerServicesTest, TheMessageLedBlinksForNewMessagesSlowerForOthersAndFlashesTheIndicator) {
    struct Case {
        int totals[3];
        const char* led;
        bool flashing;
    };
    // The first count decides before the third: {2, 0, 1} gives 500 2000, and {0, 5, 1} falls to
    // 250 4000. The middle count alone, as in {0, 5, 0}, neither blinks the LED nor runs the flash
    // timer.
    for (const Case& c : {Case{{2, 0, 1}, "SetLEDState 500 2000", true}, Case{{0, 5, 1}, "SetLEDState 250 4000", true},
                          Case{{0, 5, 0}, "SetLEDState 0 100", false}}) {
        SCOPED_TRACE(c.led);
        Events().Clear();
        OnUiThread([&] {
            for (int i = 0; i < 3; ++i)
                app.messageTotals[i] = c.totals[i];
            controller->UpdateMessages();
        });
        EXPECT_EQ(Events().Lines(), (Lines{"CalcTotalMessages", c.led, "SetMessageButton false"}));
        EXPECT_EQ(Armed(&Controller::flashTimer), c.flashing ? Controller::kFlashMs : 0u);
    }
    // During a call only the indicator is refreshed.
    CallRecord* record = NewRecord();
    Events().Clear();
    OnUiThread([&] {
        // The call is set and cleared within one task, so no other work on the interface thread
        // sees it. The missing SetLEDState below shows that the LED is left alone meanwhile.
        app.current_call = record;
        controller->UpdateMessages();
        app.current_call = nullptr;
    });
    EXPECT_EQ(Events().Lines(), (Lines{"CalcTotalMessages", "SetMessageButton false"}));
}

}  // namespace
