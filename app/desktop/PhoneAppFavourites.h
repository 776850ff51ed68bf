#pragma once
// PhoneAppFavourites: the favourites buttons' view of the program's phone
// application and controller (FavouritesPhone over CPhoneApp): the
// controller's speed-dial pages, busy lamps read under the store's lock,
// the presence task's shown results, and the operations of a click; the
// user's own entry written with the default account, another person's with
// the manager account ("managerUser", its password from the credential
// store); a dropped directory entry added as a speed dial below the user.
// Names going into an entry's name are escaped.
//
// Threads: the interface thread only. Ownership: owns nothing; the phone
// application, its controller and the defaults outlive it.

#include "app/desktop/FavouritesPhone.h"

#include <functional>

class Controller;
class CPhoneApp;
class UserDefaults;

class PhoneAppFavourites : public FavouritesPhone {
public:
    PhoneAppFavourites(CPhoneApp& app, UserDefaults& prefs);

    SpeedDialEntry* SpeedDial(int index) override;
    int LampState(const SpeedDialEntry& entry) override;
    bool FlashPhase() override;
    const InfoResult* FindInfo(const std::string& number, const LDAPRow** call) override;
    const LDAPRow* StatsRow() override;
    int UserDoNotDisturb() override;
    int ParkSlotOffset() override;
    int ParkSlotBase() override;
    const PickupEntry* Pickup(int index) override;
    void SelectGroup(int group) override;
    void Redraw() override;
    void Dial(const std::string& number) override;
    void PickupCall(const std::string& name, const std::string& number) override;
    void PickupSlot(int slot) override;
    void Park(int slot, const std::string& label) override;
    bool TraceCurrentCall() override;
    bool HasCurrentCall() override;
    void CurrentParty(std::string& name, std::string& number) override;
    bool WriteOwnDoNotDisturb(const std::string& value, std::string& why) override;
    void Logout() override;
    bool ChangePerson(const std::string& guid, const std::string& attribute, const std::string& value,
                      std::string& why) override;
    bool DirResult(int index, std::string& name, std::string& number) override;
    bool AddSpeedDial(const std::string& name, const std::string& number, std::string& why) override;
    void Notice(const std::string& text) override;
    std::string HomeServer() override;
    std::string UserName() override;
    std::string UserGuid() override;

    // The manager account's password; the credential store unless set.
    std::function<std::string()> managerPassword;

private:
    Controller* Pages();

    CPhoneApp& app_;
    UserDefaults& prefs_;
};
