#pragma once
// QuickSettingsView: the quick-settings strip as QuickSettings drives it:
// five pop-ups (three with fixed items tagged by their stored values, two
// with number items built at run time, each item keeping the number it
// stands for) and the strip itself. The Qt strip implements it; tests give
// a recording one. Interface thread.

#include <string>
#include <vector>

class QuickSettingsView {
public:
    enum Popup { kDND = 0, kOutOfOffice, kFollowMe, kFollowMeTo, kRemotePSTN, kPopups };
    // A number item: its title and the number it stands for.
    struct Item {
        std::string title;
        std::string number;
        bool operator==(const Item& other) const { return title == other.title && number == other.number; }
    };

    virtual ~QuickSettingsView() = default;

    // Shows or hides the strip, the pages taking the room it leaves.
    virtual void ShowStrip(bool shown) = 0;
    // Replaces the items of a number pop-up and selects the one at selected.
    virtual void SetNumbers(Popup popup, const std::vector<Item>& items, int selected) = 0;
    // The number of the selected item of a number pop-up; false when none
    // is selected.
    virtual bool SelectedNumber(Popup popup, std::string& number) = 0;
    // Selects the item of a fixed pop-up by its tag (none when no item has it).
    virtual void SelectTag(Popup popup, int tag) = 0;
    // The tag of a fixed pop-up's selected item; false when none is selected.
    virtual bool SelectedTag(Popup popup, int& tag) = 0;
    virtual void SetEnabled(Popup popup, bool enabled) = 0;
    // The remote PSTN pop-up and its title.
    virtual void ShowRemotePSTN(bool shown) = 0;
};
