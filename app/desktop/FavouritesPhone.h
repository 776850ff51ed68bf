#pragma once
// FavouritesPhone: the phone application and the controller as the
// favourites buttons (FavouritesMatrix) see them: the speed-dial entries of
// the selected group, each entry's busy-lamp state (read under the store's
// lock), the presence results with the calls table, the pickup list, and
// the operations a click, the context menu and a drop run. The program's
// implementation (PhoneAppFavourites) works on CPhoneApp, the controller
// and the directory; tests give their own. Interface thread only.

#include <string>
#include <vector>

class InfoResult;
class LDAPRow;
class PickupEntry;
class SpeedDialEntry;

class FavouritesPhone {
public:
    virtual ~FavouritesPhone() = default;

    // ---- what the buttons show
    // Controller::GetSpeedDial: null past the end.
    virtual SpeedDialEntry* SpeedDial(int index) = 0;
    // The state of the entry's busy lamp, 0 without one.
    virtual int LampState(const SpeedDialEntry& entry) = 0;
    virtual bool FlashPhase() = 0;
    // The presence result for the number, null for none, and its call row
    // (null for none).
    virtual const InfoResult* FindInfo(const std::string& number, const LDAPRow** call) = 0;
    // The contact-centre statistics row, null while there is none.
    virtual const LDAPRow* StatsRow() = 0;
    // The user's own do-not-disturb value as last read.
    virtual int UserDoNotDisturb() = 0;
    virtual int ParkSlotOffset() = 0;
    virtual int ParkSlotBase() = 0;
    // The element of the pickup list, null past its end.
    virtual const PickupEntry* Pickup(int index) = 0;

    // ---- what the buttons do
    // Selects the group (0 the root list) and redraws.
    virtual void SelectGroup(int group) = 0;
    virtual void Redraw() = 0;
    virtual void Dial(const std::string& number) = 0;
    virtual void PickupCall(const std::string& name, const std::string& number) = 0;
    virtual void PickupSlot(int slot) = 0;
    virtual void Park(int slot, const std::string& label) = 0;
    // MCIDRequest to the current call; false without one.
    virtual bool TraceCurrentCall() = 0;
    virtual bool HasCurrentCall() = 0;
    // The current call's other party, for the park label.
    virtual void CurrentParty(std::string& name, std::string& number) = 0;
    // Writes the user's own "doNotDisturb"; false, with why, on failure.
    virtual bool WriteOwnDoNotDisturb(const std::string& value, std::string& why) = 0;
    virtual void Logout() = 0;
    // Replaces one attribute of another person's entry with the manager
    // account; false, with why, on failure.
    virtual bool ChangePerson(const std::string& guid, const std::string& attribute, const std::string& value,
                              std::string& why) = 0;
    // The directory result at index: its name and number; false for none.
    virtual bool DirResult(int index, std::string& name, std::string& number) = 0;
    // Adds a speed dial of the user; false, with why, on failure.
    virtual bool AddSpeedDial(const std::string& name, const std::string& number, std::string& why) = 0;
    virtual void Notice(const std::string& text) = 0;

    // ---- for the SMS and e-mail pages
    virtual std::string HomeServer() = 0;
    virtual std::string UserName() = 0;
    virtual std::string UserGuid() = 0;
};
