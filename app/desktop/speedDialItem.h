#pragma once
// speedDialItem: one personal speed dial of the user preferences (its name,
// the directory's "description", short code and number), the directory
// entry it mirrors (guid, "GUID=" and the entry's GUID, empty for a new
// one; dn, the name it was read under) and whether the user changed it.
// Owned by the sheet's list; interface thread.

#include <string>

class speedDialItem {
public:
    void setDescription(const std::string& text) { name = text; }
    void setShortCode(const std::string& text) { shortCode = text; }
    void setTelephoneNumber(const std::string& text) { telephoneNumber = text; }
    void setGUID(const std::string& text) { guid = text; }

    std::string name;
    std::string shortCode;
    std::string telephoneNumber;
    std::string guid;
    std::string dn;
    bool modified = false;
};
