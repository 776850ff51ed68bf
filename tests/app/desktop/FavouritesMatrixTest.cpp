// The favourites buttons' decisions: the lamp image by its rules in order,
// the title and the presence text, the grids' indexes, what a click does
// (park slots with their offset, a ringing extension, groups, the
// contact-centre buttons), the context menu's items and writes, the SMS
// page, the park label and a drop of directory entries.

#include "app/call/PickupEntry.h"
#include "app/call/SpeedDialEntry.h"
#include "app/desktop/FavouritesMatrix.h"
#include "app/desktop/FavouritesPhone.h"
#include "app/phone/InfoResult.h"
#include "tests/app/desktop/MapDefaults.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Plays the phone for the matrix under test. Queries are answered from public containers that a
// test fills beforehand, and the actions the matrix asks for are written as text lines to one log.
// A test draws a cell or sends a click, then compares the returned cell or the whole log, so an
// extra, absent or misplaced action fails as surely as a wrong one. Keys are addressed by the
// order in which they were added, directory and pickup entries by index, and presence data by
// number.
class FakePhone : public FavouritesPhone {
public:
    // Held by pointer so that an entry keeps its address while the vector grows: tests hold
    // references from Key() across later calls, and lamps uses the address as its key.
    std::vector<std::unique_ptr<SpeedDialEntry>> keys;
    // Lamp states by the address of the entry. An entry without one counts as 0. Clear this
    // together with keys, since a new entry may be given the address of a freed one.
    std::map<const SpeedDialEntry*, int> lamps;
    // Presence data by the same number that the speed dial carries; a number not in here has no
    // presence.
    std::map<std::string, std::unique_ptr<InfoResult>> infos;
    std::unique_ptr<LDAPRow> callRow;
    std::vector<std::unique_ptr<PickupEntry>> pickups;
    bool flash = false;
    int dnd = 0;
    // The contact-centre statistics row, when the presence data has one.
    std::unique_ptr<LDAPRow> stats;
    int offset = 0;
    int base = 0;
    // The actions in the order they were asked for, one line each. Tests clear it between steps to
    // see the effects of one step alone.
    Lines log;
    // Directory results by index, each a name and a number. Gaps are allowed and make DirResult()
    // fail for that index.
    std::map<int, std::pair<std::string, std::string>> results;

    // Appends a key and returns it for further changes. Its index for SpeedDial() and FavOnClick()
    // is the number of keys added before it, so the order of the calls in a test matters.
    SpeedDialEntry& Key(const char* label, const char* number, const char* prefix = "") {
        keys.push_back(std::make_unique<SpeedDialEntry>());
        SpeedDialEntry& k = *keys.back();
        k.label = label;
        k.name = label;
        k.number = number;
        k.prefix = prefix;
        // rfind() from position 0 can match only at the start, so this is a prefix test: "slot3"
        // starts with lamp state 0, a free park slot, and "202" with -1.
        k.lampState = std::string(number).rfind("slot", 0) == 0 ? 0 : -1;
        return k;
    }
    // Stores presence data for a number, replacing what was there. The replaced object is
    // destroyed, so a reference from an earlier call for the same number must not be used again.
    InfoResult& Info(const char* number, const std::map<std::string, std::string>& fields, bool registered = true) {
        auto info = std::make_unique<InfoResult>();
        info->key = number;
        info->registered = registered;
        for (const auto& [name, value] : fields)
            info->row.Field(name.c_str(), "%s", value.c_str());
        // Taken before the move, which leaves info null. The object itself stays where it is, so
        // the reference remains good.
        InfoResult& made = *info;
        infos[number] = std::move(info);
        return made;
    }

    // Returns null for an index outside the keys, which is how the matrix learns that a cell is
    // empty.
    SpeedDialEntry* SpeedDial(int index) override {
        return index >= 0 && index < static_cast<int>(keys.size()) ? keys[static_cast<size_t>(index)].get() : nullptr;
    }
    int LampState(const SpeedDialEntry& entry) override {
        auto at = lamps.find(&entry);
        return at != lamps.end() ? at->second : 0;
    }
    bool FlashPhase() override { return flash; }
    // Finds presence by number and gives null when there is none. The call row is a second result:
    // it is handed over only with a found entry and only if the caller passed somewhere to put it,
    // and otherwise the caller's pointer is left untouched.
    const InfoResult* FindInfo(const std::string& number, const LDAPRow** call) override {
        auto at = infos.find(number);
        if (at == infos.end())
            return nullptr;
        if (call != nullptr && callRow != nullptr)
            *call = callRow.get();
        return at->second.get();
    }
    const LDAPRow* StatsRow() override { return stats.get(); }
    int UserDoNotDisturb() override { return dnd; }
    int ParkSlotOffset() override { return offset; }
    int ParkSlotBase() override { return base; }
    // Gives null outside the list, so that a click on an empty pickup cell can be tried.
    const PickupEntry* Pickup(int index) override {
        return index >= 0 && index < static_cast<int>(pickups.size()) ? pickups[static_cast<size_t>(index)].get()
                                                                        : nullptr;
    }
    void SelectGroup(int group) override { log.push_back("group " + std::to_string(group)); }
    void Redraw() override { log.push_back("redraw"); }
    void Dial(const std::string& number) override { log.push_back("dial " + number); }
    void PickupCall(const std::string& name, const std::string& number) override {
        log.push_back("pickup " + name + " " + number);
    }
    void PickupSlot(int slot) override { log.push_back("pickup slot " + std::to_string(slot)); }
    // The label is added only when there is one, so a plain park logs "park 3" and a labelled one
    // "park 3 :Mr Big".
    void Park(int slot, const std::string& label) override {
        log.push_back("park " + std::to_string(slot) + (label.empty() ? "" : " " + label));
    }
    bool TraceCurrentCall() override {
        log.push_back("mcid");
        return true;
    }
    bool HasCurrentCall() override { return true; }
    // The party of the current call, which the park label panel is expected to be opened with.
    void CurrentParty(std::string& name, std::string& number) override {
        name = "Carl";
        number = "203";
    }
    // Refuses every write and gives a reason, so that a test sees both halves of a failure: the
    // attempted value and then the notice carrying this text.
    bool WriteOwnDoNotDisturb(const std::string& value, std::string& why) override {
        log.push_back("own dnd " + value);
        why = "Failed to make changes - Insufficient Access";
        return false;
    }
    void Logout() override { log.push_back("logout"); }
    bool ChangePerson(const std::string& guid, const std::string& attribute, const std::string& value,
                      std::string&) override {
        log.push_back("change " + guid + " " + attribute + "=" + value);
        return true;
    }
    // On an unknown index both outputs keep their old values, so the caller has to look at the
    // return value first.
    bool DirResult(int index, std::string& name, std::string& number) override {
        auto at = results.find(index);
        if (at == results.end())
            return false;
        name = at->second.first;
        number = at->second.second;
        return true;
    }
    bool AddSpeedDial(const std::string& name, const std::string& number, std::string&) override {
        log.push_back("add " + name + " " + number);
        return true;
    }
    void Notice(const std::string& text) override { log.push_back("notice " + text); }
    std::string HomeServer() override { return "10.0.0.5"; }
    // The space matters: the SMS address test expects it to come out as %20.
    std::string UserName() override { return "Ann Lee"; }
    std::string UserGuid() override { return "u-1"; }
};

// The matrix is built from references to the phone and the preferences, so both are declared
// before it and outlive it. Each test gets a new set, and no key, preference or log line carries
// over.
class FavouritesMatrixTest : public testing::Test {
protected:
    FakePhone phone;
    MapDefaults prefs;
    FavouritesMatrix matrix{phone, prefs};
};

// Several cases also meet the conditions of a later rule, to show that the earlier one wins. In
// the first, the key rings while its lamp is 1, do not disturb is 1 and the hours mode is 2, and
// the image is still "line ringing".
TEST_F(FavouritesMatrixTest, TheLampImageTakesTheFirstRuleThatApplies) {
    // Declared outside the loop because the keys only point to it. Its fields stay as made, since
    // here it matters only that the pointer is set.
    PickupEntry ringing;
    struct Case {
        const char* number;
        const char* prefix;
        bool rings;
        bool flash;
        int lamp;
        int parkState;  // -2: as made
        bool info;
        bool registered;
        const char* dnd;
        const char* hours;
        const char* image;
    };
    // A ringing key alternates with the flash phase: the second case has lamp 0, so its "line
    // busy" comes from the phase and not from the lamp. A park slot is "parked" when either its
    // lamp or its own lamp state is set, and "un-parked" when both are 0. Hours mode 2 beats do
    // not disturb, while mode 1 leaves the line ready.
    const Case cases[] = {
        {"201", "", true, false, 1, -2, true, false, "1", "2", "line ringing"},
        {"201", "", true, true, 0, -2, false, true, "", "", "line busy"},
        {"slot2", "", false, false, 1, -2, false, true, "", "", "parked"},
        {"201", "", false, false, 3, -2, true, true, "1", "", "line busy"},
        {"slot2", "", false, false, 0, 1, false, true, "", "", "parked"},
        {"slot2", "", false, false, 0, 0, false, true, "", "", "un-parked"},
        {"201", "", false, false, 0, -2, true, true, "1", "2", "line hours"},
        {"201", "", false, false, 0, -2, true, false, "0", "0", "line dnd"},
        {"201", "", false, false, 0, -2, true, true, "1", "0", "line dnd"},
        {"http://pbx/msg", "", false, false, 0, -2, false, true, "", "", "play message"},
        {"", "GRPHDR:2", false, false, 0, -2, false, true, "", "", "forward"},
        {"", "GH:2", false, false, 0, -2, false, true, "", "", "forward"},
        {"", "BACK:", false, false, 0, -2, false, true, "", "", "back"},
        {"201", "", false, false, 0, -2, true, true, "0", "1", "line ready"},
        {"201", "", false, false, 0, -2, false, true, "", "", "line ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.number) + " " + c.image);
        // Each case starts from no keys, presence or lamps, so a value from the case before cannot
        // decide the image.
        phone.keys.clear();
        phone.infos.clear();
        phone.lamps.clear();
        SpeedDialEntry& key = phone.Key("Bea", c.number, c.prefix);
        key.ringing = c.rings ? &ringing : nullptr;
        if (c.parkState != -2)
            key.lampState = c.parkState;
        phone.lamps[&key] = c.lamp;
        phone.flash = c.flash;
        if (c.info)
            phone.Info(c.number, {{"doNotDisturb", c.dnd}, {"outOfHoursMode", c.hours}}, c.registered);
        EXPECT_EQ(matrix.DrawCell(&key).image, c.image);
    }
}

// One key goes through the stages in turn: no presence, counts with a star, the detailed text, and
// out of office. It is drawn again after each change, so the cell has to follow the current
// presence and preferences.
TEST_F(FavouritesMatrixTest, TheTitleCarriesTheCountsAndAStarOrThePresenceText) {
    SpeedDialEntry& key = phone.Key("Bea", "202");
    FavCell plain = matrix.DrawCell(&key);
    EXPECT_EQ(plain.title, "Bea");
    EXPECT_EQ(plain.toolTip, "Click to call");
    // Follow-me mode 3 with a target gives the line "All Forwarding (0170)" and the star. The 2
    // new messages set below give "(2,0)" in the title and a line of their own in the tool tip.
    InfoResult& info = phone.Info("202", {{"cn", "Bea"}, {"followMe", "3"}, {"followMeTo", "0170"}});
    info.newMessages = 2;
    FavCell counted = matrix.DrawCell(&key);
    EXPECT_EQ(counted.title, "Bea (2,0) *");
    EXPECT_EQ(counted.toolTip, "All Forwarding (0170)\nNew Messages 2");
    // With the detail preference on, the presence text goes into the title itself, and the counts
    // and the star are left out.
    prefs.Set("SpeedDialDetail", "1");
    EXPECT_EQ(matrix.DrawCell(&key).title, "Bea\nAll Forwarding (0170)\nNew Messages 2");
    prefs.Set("SpeedDialDetail", "0");
    // This replaces the presence made above, so the 2 new messages are gone and the title has a
    // star but no counts. The reference info must not be used from here on.
    phone.Info("202", {{"cn", "Bea"}, {"outOfOffice", "2"}});
    EXPECT_EQ(matrix.DrawCell(&key).title, "Bea *") << "out of office marks the button too";
}

// The contact-centre buttons: without a statistics row the statistics
// keep their label and the agent button has no image; with one they show
// its values, and the agent button its state.
TEST_F(FavouritesMatrixTest, TheContactCentreButtonsShowTheStatisticsRowWhenThereIsOne) {
    struct Case {
        const char* number;
        const char* title;
        const char* image;
        const char* withStats;
        const char* withStatsImage;
    };
    const Case cases[] = {
        {"$callrate", "Label", "", "Call Rate 12", ""},
        {"$answered", "Label", "", "Answered 40", ""},
        {"$loggedinduration", "Label", "", "Logged In 01:20", ""},
        {"$agentlogin", "Label", "", "Agent Logout", "line ready"},
        {"$logout", "Logout", "logout", "Logout", "logout"},
        {"$busynotavailable", "Available", "line ready", "Available", "line ready"},
        {"$other", "???", "", "???", ""},
    };
    // The pass without statistics has to come first, because the row made in the second pass stays
    // in the phone.
    for (bool withStats : {false, true}) {
        if (withStats) {
            // The first three fields bear the button's number without its "$". The agent button
            // differs: "$agentlogin" reads "agentloggedin", where 1 means that the button offers
            // the logout.
            phone.stats = std::make_unique<LDAPRow>();
            phone.stats->Field("callrate", "%s", "12");
            phone.stats->Field("answered", "%s", "40");
            phone.stats->Field("loggedinduration", "%s", "01:20");
            phone.stats->Field("agentloggedin", "%s", "1");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.number) + (withStats ? " with statistics" : ""));
            const FavCell cell = matrix.DrawCell(&phone.Key("Label", c.number));
            EXPECT_EQ(cell.title, withStats ? c.withStats : c.title);
            EXPECT_EQ(cell.image, withStats ? c.withStatsImage : c.image);
            // Both flags hold for every contact-centre button, even for the unknown one and even
            // without statistics.
            EXPECT_TRUE(cell.blueTitle);
            EXPECT_TRUE(cell.keepToolTip);
        }
    }
    // The statistics row is still there from the second pass. Setting the field to 0 turns the
    // same button round: it offers the login, and its image goes from "line ready" to "line dnd".
    phone.stats->Field("agentloggedin", "%s", "0");
    const FavCell out = matrix.DrawCell(&phone.Key("Agent", "$agentlogin"));
    EXPECT_EQ(out.title, "Agent Login");
    EXPECT_EQ(out.image, "line dnd");
}

// InfoString() works only on what it is handed. The fake phone serves here to build and own the
// presence entries, and the matrix object is not used.
TEST_F(FavouritesMatrixTest, ThePresenceTextListsTheCallThenTheSettingsInOrder) {
    // Do not disturb comes before out of office. Mode 2 reads "At Lunch", and the message follows
    // after two spaces and a dash; both spaces are part of the expected text.
    InfoResult& lunch =
        phone.Info("202", {{"cn", "Bea"}, {"doNotDisturb", "1"}, {"outOfOffice", "2"}, {"outOfOfficeMsg", "back at 2"}});
    EXPECT_EQ(FavouritesMatrix::InfoString(&lunch, nullptr), "Do Not Disturb\nAt Lunch  - back at 2");
    // The entry is not registered, which adds "Not Logged In" between the call and the missed
    // calls. Follow-me mode 9 gives no line at all.
    InfoResult& away = phone.Info("203", {{"cn", "Carl"}, {"followMe", "9"}}, false);
    away.missedCalls = 1;
    // One call row serves both parties. Seen from 203, the source, the text names the connected
    // party 300; seen from 300 it names 203.
    LDAPRow call;
    call.Field("sourceNumber", "%s", "203");
    call.Field("sourceName", "%s", "Carl");
    call.Field("connectedToNumber", "%s", "300");
    call.Field("connectedToName", "%s", "Dora");
    EXPECT_EQ(FavouritesMatrix::InfoString(&away, &call), "On Call To Dora (300)\nNot Logged In\nMissed Calls 1")
        << "the caller is on a call to the other party";
    InfoResult& called = phone.Info("300", {{"cn", "Dora"}});
    EXPECT_EQ(FavouritesMatrix::InfoString(&called, &call), "On Call To Carl (203)");
    // Without a presence entry the text is empty, even though there is a call.
    EXPECT_EQ(FavouritesMatrix::InfoString(nullptr, &call), "");
}

TEST_F(FavouritesMatrixTest, TheExtraGridGoesOnFromTheMainGridsLastIndexAndEmptyCellsAreNone) {
    // The label equals the number, so a cell's title tells which key it was drawn from.
    for (const char* n : {"201", "202", "203", "204", "205"})
        phone.Key(n, n);
    // Passed by reference and moved on by each grid: the 2 by 2 grid takes indexes 0 to 3, and the
    // 1 by 3 grid goes on with 4 to 6. The main grid must therefore be drawn first.
    int counter = 0;
    const std::vector<FavCell> main = matrix.DrawGrid(2, 2, false, counter);
    ASSERT_EQ(main.size(), 4u);
    EXPECT_EQ(main[3].title, "204");
    const std::vector<FavCell> extra = matrix.DrawGrid(1, 3, false, counter);
    ASSERT_EQ(extra.size(), 3u);
    EXPECT_EQ(extra[0].title, "205");
    // Index 5 is past the five keys. The cell is still returned, transparent and titled "none", so
    // the grid keeps its full size.
    EXPECT_TRUE(extra[1].transparent);
    EXPECT_EQ(extra[1].title, "none");
    EXPECT_EQ(extra[1].toolTip, "Click to call");
    // Empty cells are counted too: 4 cells and 3 cells make 7, although there are only five keys.
    EXPECT_EQ(counter, 7);
    // Back to 0, where there are keys to draw, so the empty results below come from the zero
    // dimension and from the hidden flag.
    counter = 0;
    EXPECT_TRUE(matrix.DrawGrid(0, 4, false, counter).empty());
    EXPECT_TRUE(matrix.DrawGrid(2, 2, true, counter).empty()) << "a hidden grid draws nothing";
    // A click on the extra grid's first cell addresses that same entry.
    matrix.FavOnClick(4);
    EXPECT_EQ(phone.log, Lines{"dial 205"});
}

// The number behind each key is the index that the cases click. A key inserted in the middle would
// shift the indexes after it.
TEST_F(FavouritesMatrixTest, AClickDialsPicksUpParksOpensGroupsAndRunsTheContactCentreButtons) {
    PickupEntry ringing;
    ringing.name = "Bea";
    ringing.number = "202";
    phone.Key("Bea", "202").ringing = &ringing;              // 0
    SpeedDialEntry& guarded = phone.Key("Bob", "205");      // 1
    // This key rings like the first one but is barred from pickup. A click on it then does nothing
    // at all: it does not fall back to dialling 205.
    guarded.ringing = &ringing;
    guarded.noPickup = true;
    phone.Key("Park 3", "slot3");                           // 2
    // Lamp state 1 marks the slot as taken, so a click fetches the call. Slot 3 above keeps the
    // state 0 from Key() and is free, so a click parks there.
    phone.Key("Park 5", "slot5").lampState = 1;             // 3
    phone.Key("Sales", "", "GRPHDR:7");                     // 4
    phone.Key("Back", "", "BACK:");                         // 5
    phone.Key("Trace", "mct");                              // 6
    phone.Key("Voicemail", "http://pbx/msg");               // 7
    phone.Key("Available", "$busynotavailable");            // 8
    phone.Key("Logout", "$logout");                         // 9
    phone.Key("Agent", "$agentlogin");                      // 10
    phone.Key("Other", "$other");                           // 11
    phone.Key("Carl", "203");                               // 12
    // With offset 5 and base 100, slot 5 is picked up as 105, while parking on slot 3 keeps the
    // number 3.
    phone.offset = 5;
    phone.base = 100;
    struct Case {
        int index;
        Lines expected;
    };
    // Index 8 logs two lines: the user's do not disturb is 0, so 1 is written, and the refusal is
    // then shown as a notice. Index 13 is past the last key and goes to group 0, just as the
    // "BACK:" key does.
    const Case cases[] = {
        {0, {"pickup Bea 202"}},
        {1, {}},
        {2, {"park 3"}},
        {3, {"pickup slot 105"}},
        {4, {"group 7"}},
        {5, {"group 0"}},
        {6, {"mcid"}},
        {7, {}},
        {8, {"own dnd 1", "notice Failed to make changes - Insufficient Access"}},
        {9, {"logout"}},
        {10, {}},
        {11, {}},
        {12, {"dial 203"}},
        {13, {"group 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        phone.log.clear();
        matrix.FavOnClick(c.index);
        // The whole log is compared, so an empty list asserts that the click had no logged effect.
        EXPECT_EQ(phone.log, c.expected);
    }
    // With a label asked for, a free slot opens the panel on the current
    // call's party and parks with the label.
    prefs.Set("SpeedDialParkLabel", "1");
    std::string shown;
    matrix.openParkLabel = [&](const std::string& name, const std::string& number) { shown = name + " " + number; };
    phone.log.clear();
    matrix.FavOnClick(2);
    EXPECT_EQ(shown, "Carl 203");
    // Nothing is parked yet: the click only opens the panel, and the slot has to be remembered
    // until the label arrives.
    EXPECT_TRUE(phone.log.empty());
    // Only the label is passed in. Slot 3 comes from the click before, and the label is sent on
    // with a colon in front.
    matrix.OnParkLabelDone("Mr Big");
    EXPECT_EQ(phone.log, Lines{"park 3 :Mr Big"});
}

// Index 0 is a user with a mobile number and mail, index 1 a contact with mail only. The same two
// entries are asked before and after a manager account is set.
TEST_F(FavouritesMatrixTest, TheContextMenuOffersTheManagerItemsOnlyForAUserAndWritesThem) {
    phone.Key("Bea", "202");
    phone.Key("Acme", "030");
    phone.Info("202", {{"cn", "Bea"}, {"objectclass", "User"}, {"GUID", "g-bea"}, {"followMe", "1"},
                       {"doNotDisturb", "0"}, {"mobileTelephoneNumber", "0170 1"}, {"mail", "bea@example.com"}});
    phone.Info("030", {{"cn", "Acme"}, {"objectclass", "Contact"}, {"mail", "info@acme.example"}});
    // Reduces a menu to its titles, so that the items and their order are compared in one step.
    auto titles = [](const std::vector<FavMenuItem>& menu) {
        Lines t;
        for (const FavMenuItem& item : menu)
            t.push_back(item.title);
        return t;
    };
    // Being a user is not enough: without a manager account only the items that write nothing to
    // the person are offered.
    EXPECT_EQ(titles(matrix.ContextMenu(0)), (Lines{"Send SMS", "Send email"})) << "no manager account";
    prefs.Set("managerUser", "manager");
    const std::vector<FavMenuItem> menu = matrix.ContextMenu(0);
    EXPECT_EQ(titles(menu),
              (Lines{"Bea", "Set forwarding number", "Change forwarding", "Do Not Disturb", "Send SMS", "Send email"}));
    // The modes do not count up in menu order: mode 1 ticks the fourth item, "Personal", and the
    // first item, "Dual All", is written as 4 further down.
    EXPECT_EQ(titles(menu[2].children), (Lines{"Dual All", "Dual Personal", "All", "Personal", "None"}));
    EXPECT_TRUE(menu[2].children[3].ticked);
    EXPECT_TRUE(menu[3].children[0].ticked) << "do not disturb is off";
    EXPECT_EQ(titles(matrix.ContextMenu(1)), Lines{"Send email"}) << "a contact";
    EXPECT_TRUE(matrix.ContextMenu(5).empty());

    // The index is turned into the person's GUID, and the write goes to that GUID. Of the four
    // calls here only three reach the log, as index -1 names no key.
    matrix.OnMenuItem("ChangeDNDOn", 0);
    matrix.OnMenuItem("ChangeForwardingDualAll", 0);
    matrix.OnSetForwardingNumber(0, "0170 9");
    matrix.OnSetForwardingNumber(-1, "0170 9");
    EXPECT_EQ(phone.log, (Lines{"change g-bea doNotDisturb=1", "change g-bea followMe=4",
                                "change g-bea followMeTo=0170 9"}));
    std::string url;
    matrix.showMessagePage = [&](const std::string&, const std::string& u) { url = u; };
    matrix.OnMenuItem("SendSMS", 0);
    // The address joins the user's name, the person's mobile number, the user's GUID and the
    // person's name. The spaces in "Ann Lee" and "0170 1" become %20.
    EXPECT_EQ(url, "http://10.0.0.5/sms/sms.php?u=Ann%20Lee&t=0170%201&ug=u-1&name=Bea&a=send");
}

TEST_F(FavouritesMatrixTest, ADropAddsEachDirectoryEntryAndRedrawsOnceAndThePickupPagePicksUp) {
    // Index 1 is left out on purpose: the drop has to step over it and still add index 2.
    phone.results[0] = {"Smith, J", "4711"};
    phone.results[2] = {"Baker", "202"};
    EXPECT_TRUE(matrix.Drop({0, 1, 2}));
    // The single redraw comes after the last entry has been added. It is not repeated for each
    // entry.
    EXPECT_EQ(phone.log, (Lines{"add Smith, J 4711", "add Baker 202", "redraw"}));
    // A drop with no entries is refused.
    EXPECT_FALSE(matrix.Drop({}));
    phone.pickups.push_back(std::make_unique<PickupEntry>());
    phone.pickups.back()->name = "Sales";
    phone.pickups.back()->number = "600";
    phone.log.clear();
    // There is one pickup entry, so index 1 finds none and must log nothing; the one line below
    // comes from index 0.
    matrix.PickupOnClick(1);
    matrix.PickupOnClick(0);
    EXPECT_EQ(phone.log, Lines{"pickup Sales 600"});
}

}  // namespace
