#pragma once
// noteItem: one note of a contact as the notes table shows it: when it was
// written, who wrote it, the text, the directory entry it mirrors (guid)
// and whether the user changed it. Owned by the table's list; interface
// thread.

#include <ctime>
#include <string>

class noteItem {
public:
    // datetime is now.
    noteItem();

    void setOriginator(const std::string& text) { originator = text; }
    void setComment(const std::string& text) { comment = text; }
    void setGUID(const std::string& text) { guid = text; }
    // Reads the notes' "dateTime" text, "h:m d/m/y" or "d/m/y h:m" (one or
    // more spaces between the halves, seconds 0), as local time with the
    // daylight-saving state of that date; false, datetime unchanged, for a
    // text in neither form or with a field out of range.
    bool setDateTime(const char* text);
    // The order of the notes table's "datetime" column: -1, 0 or 1 as this
    // note is older than, as old as or newer than the other.
    int compareDateTime(const noteItem& other) const;

    time_t datetime = 0;
    std::string originator;
    std::string comment;
    std::string guid;
    bool modified = false;
};
