#pragma once
// ringTuneItem: one ring-tune rule of the user preferences: the ring type
// (the tag of the type menu), the caller's number and the tune number, the
// directory entry it mirrors (guid, "GUID=" and the entry's GUID, empty for
// a new rule; dn, the name it was read under) and whether the user changed
// it. Owned by the sheet's list; interface thread.

#include <string>

class ringTuneItem {
public:
    void setTelephoneNumber(const std::string& text) { telephoneNumber = text; }
    void setType(int value) { type = value; }
    void setTune(int value) { tune = value; }
    void setGUID(const std::string& text) { guid = text; }

    int type = 0;
    std::string telephoneNumber;
    int tune = 0;
    std::string guid;
    std::string dn;
    bool modified = false;
};
