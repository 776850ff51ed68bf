#pragma once
// FavouritesMatrix: the favourites buttons of the main window, the grid in
// the window and its continuation in the extra speed-dial panel, and the
// pickup page's buttons. It decides what each button shows (the lamp image
// from the ringing pickups, the busy lamps, the park slots and the
// presence, the title and the tooltip with the person's status), what a
// click does (dial, pick up, park, open a group, the contact-centre
// buttons), which items the context menu offers and what they write, the
// SMS and e-mail pages, the park label, and the speed dials added by a
// drop of directory entries.
//
// Threads: made by the window and used only on the interface thread.
// Ownership: owns nothing; the phone and the defaults outlive it.

#include <functional>
#include <string>
#include <vector>

class FavouritesPhone;
class InfoResult;
class LDAPRow;
class SpeedDialEntry;
class UserDefaults;

// What one button shows.
struct FavCell {
    // A cell past the end of the list: transparent, "none".
    bool transparent = false;
    std::string title;
    // Contact-centre buttons have a blue title.
    bool blueTitle = false;
    // "" clears the image.
    std::string image;
    std::string toolTip;
    // Contact-centre buttons keep the tooltip they had.
    bool keepToolTip = false;
};

// One item of the context menu, in the order shown; an item with children
// opens a submenu, one with an empty action is a title.
struct FavMenuItem {
    std::string title;
    std::string action;
    bool ticked = false;
    std::vector<FavMenuItem> children;
};

class FavouritesMatrix {
public:
    FavouritesMatrix(FavouritesPhone& phone, UserDefaults& prefs);

    // The cells of a grid of rows x columns, row by row, from the
    // speed-dial index counter on (which moves on by one per cell drawn).
    // A hidden grid draws only its cells past the end of the list.
    std::vector<FavCell> DrawGrid(int rows, int columns, bool hidden, int& counter);
    FavCell DrawCell(const SpeedDialEntry* entry);
    // The presence text of a result and its call row; "" without a result.
    static std::string InfoString(const InfoResult* info, const LDAPRow* call);
    // The presence text of the number ("" without a result).
    std::string InfoFor(const std::string& number);

    // ---- clicks
    void FavOnClick(int index);
    void PickupOnClick(int index);
    void OnParkLabelDone(const std::string& label);
    int ParkLabelSlot() const { return parkLabelSlot_; }

    // ---- the context menu of the button at index; empty for none
    std::vector<FavMenuItem> ContextMenu(int index);
    // An item chosen: its action with the button's index.
    void OnMenuItem(const std::string& action, int index);
    void OnSetForwardingNumber(int index, const std::string& number);

    // ---- a drop of directory results (their indexes); false for none
    bool Drop(const std::vector<int>& results);

    // The panels the window opens: the park label with the current call's
    // party, the set-forwarding-number panel for a button with its number,
    // and the PBX's SMS or e-mail page.
    std::function<void(const std::string& name, const std::string& number)> openParkLabel;
    std::function<void(int index, const std::string& number)> openForwardingNumber;
    std::function<void(const std::string& info, const std::string& url)> showMessagePage;

private:
    FavCell ContactCentreCell(const std::string& number, const std::string& label);
    // The PBX slot of a park key's number n.
    int PbxSlot(int n);
    void Change(int index, const char* attribute, const char* value);
    void SendMessagePage(int index, bool sms);

    FavouritesPhone& phone_;
    UserDefaults& prefs_;
    int parkLabelSlot_ = 0;
};
