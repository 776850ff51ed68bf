#include "app/desktop/noteItem.h"

#include <cstdio>

namespace {

struct Fields {
    int hour = -1, minute = -1, day = 0, month = 0, year = 0;
};

// The text holds exactly the form and nothing after it but spaces.
bool ReadTimeFirst(const char* text, Fields& f) {
    int end = 0;
    return std::sscanf(text, "%d:%d %d/%d/%d %n", &f.hour, &f.minute, &f.day, &f.month, &f.year, &end) == 5 &&
           text[end] == '\0';
}

bool ReadDateFirst(const char* text, Fields& f) {
    int end = 0;
    return std::sscanf(text, "%d/%d/%d %d:%d %n", &f.day, &f.month, &f.year, &f.hour, &f.minute, &end) == 5 &&
           text[end] == '\0';
}

bool InRange(const Fields& f) {
    return f.hour >= 0 && f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.day >= 1 && f.day <= 31 &&
           f.month >= 1 && f.month <= 12 && f.year >= 1900 && f.year <= 9999;
}

}  // namespace

noteItem::noteItem() : datetime(time(nullptr)) {}

bool noteItem::setDateTime(const char* text) {
    if (text == nullptr)
        return false;
    Fields f;
    // Both forms begin with a number: the character after it tells them apart.
    if (!ReadTimeFirst(text, f)) {
        f = Fields();
        if (!ReadDateFirst(text, f))
            return false;
    }
    if (!InRange(f))
        return false;
    struct tm local = {};
    local.tm_hour = f.hour;
    local.tm_min = f.minute;
    local.tm_sec = 0;
    local.tm_mday = f.day;
    local.tm_mon = f.month - 1;
    local.tm_year = f.year - 1900;
    // The daylight-saving state of that date, not of today: a winter note
    // read in summer keeps its hour.
    local.tm_isdst = -1;
    const time_t when = mktime(&local);
    if (when == static_cast<time_t>(-1))
        return false;
    datetime = when;
    return true;
}

int noteItem::compareDateTime(const noteItem& other) const {
    if (datetime < other.datetime)
        return -1;
    return datetime > other.datetime ? 1 : 0;
}
