#pragma once
// DirEntry: one result of a directory search as the directory page shows it:
// the entry's kind, names, numbers and mail, and its busy state. Made by the
// search on the directory-search task and handed, in a list the phone
// application owns, to the interface thread, which shows and changes it
// from then on.

#include "common/UString.h"
#include "kernel/OSLink.h"

#include <cstdint>

class DirEntry : public OSListObj {
public:
    // The busy states the page shows.
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kBusy = 1;
    static constexpr uint32_t kDoNotDisturb = 2;
    static constexpr uint32_t kOutOfHours = 3;

    // kDoNotDisturb, kOutOfHours, else the state of the entry's busy lamp.
    uint32_t state = kIdle;
    UString objectClass;
    // cn, and "cn (contactName)" when the entry names a contact person.
    UString displayName;
    UString guid;
    UString cn;
    UString organisation;
    UString description;
    UString telephoneNumber;
    UString mobileTelephoneNumber;
    UString homeTelephoneNumber;
    UString spare1TelephoneNumber;
    UString spare2TelephoneNumber;
    UString mail;
};
