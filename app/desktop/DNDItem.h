#pragma once
// DNDItem: one do-not-disturb exception of the user preferences (a number
// that rings through), the directory entry it mirrors (guid, "GUID=" and
// the entry's GUID, empty for a new one; dn, the name it was read under)
// and whether the user changed it. Owned by the sheet's list; interface
// thread.

#include <string>

class DNDItem {
public:
    void setTelephoneNumber(const std::string& text) { telephoneNumber = text; }
    void setGUID(const std::string& text) { guid = text; }

    std::string telephoneNumber;
    std::string guid;
    std::string dn;
    bool modified = false;
};
