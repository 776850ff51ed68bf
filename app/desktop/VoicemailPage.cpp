/*
 * Turns clicks on the voicemail page into digits for the voicemail call or web actions for the
 * message page, splits a call's signal text into fields, and forwards messages to a mailbox or an
 * e-mail address. VmSetButtons chooses the visible buttons and sets the two flags that decide what
 * the page-down and clear buttons mean, so it has to run again when the call or the mode changes.
 * A click then reaches Press, which looks the key up in kKeys and lets the mode decide between web
 * action and digits. The forward methods work on the row selected in the sheet at that moment.
 */
#include "app/desktop/VoicemailPage.h"

#include "app/call/TranslateString.h"

#include <cmath>
#include <strings.h>

namespace {

using View = VoicemailPageView;

// RowOf finds a row by its key, so the order of the table matters only for the first row, which is
// the fallback for a key without a row.
struct KeyRow {
    VoicemailPage::Key key;
    const char* digits;
    const char* webAction;  // null: nothing in mode 1
    bool everyMode;         // digits also in mode 1
};

// Page-down and greeting-record both send 4 outside mode 1. In mode 1 the first becomes the web
// action "next", while the second still sends its 4.
const KeyRow kKeys[] = {
    {VoicemailPage::kReplay, "64", "prev", false},
    {VoicemailPage::kPageUp, "6", "prev", false},
    {VoicemailPage::kPageDown, "4", "next", false},
    {VoicemailPage::kClear, "3", "del", false},
    {VoicemailPage::kSave, "7", "save", false},
    {VoicemailPage::kRewind, "8", nullptr, false},
    {VoicemailPage::kFastForward, "2", nullptr, false},
    {VoicemailPage::kPlayOld, "0", nullptr, false},
    {VoicemailPage::kGreetingRecord, "4", nullptr, true},
    {VoicemailPage::kGreetingClear, "2", nullptr, true},
};

const KeyRow& RowOf(VoicemailPage::Key key) {
    for (const KeyRow& row : kKeys)
        if (row.key == key)
            return row;
    return kKeys[0];
}

// Ignores case in the prefix and writes rest only on a match: "NAME=Ann" tested against "name="
// leaves "Ann", its own case kept.
bool Begins(const std::string& line, const char* prefix, std::string& rest) {
    const size_t n = std::char_traits<char>::length(prefix);
    if (line.size() < n || strncasecmp(line.c_str(), prefix, n) != 0)
        return false;
    rest = line.substr(n);
    return true;
}

}  // namespace

VoicemailPage::VoicemailPage(VoicemailPageView& view, VoicemailPagePhone& phone) : view_(view), phone_(phone) {}

// ---- buttons ------------------------------------------------------------------------

void VoicemailPage::Show(std::initializer_list<View::Button> shown, std::initializer_list<View::Button> hidden) {
    for (View::Button button : shown)
        view_.ShowButton(button, true);
    for (View::Button button : hidden)
        view_.ShowButton(button, false);
}

// A current call outranks the mode, which is asked for only without one. Mode 2 hides the buttons
// but keeps both flags; a mode other than 1 and 2 changes nothing at all.
void VoicemailPage::VmSetButtons() {
    std::string destination;
    const bool call = phone_.CurrentCall(destination);
    if (call && (destination == "!Greeting" || destination == "!GreetingPermanent")) {
        Show({View::kForward, View::kPageDown, View::kClear},
             {View::kPageUp, View::kSave, View::kRewind, View::kFastForward, View::kPlayOld});
        view_.SetPageDown("record", TranslateString("Record"));
        pageDownRecords_ = true;
        clearClearsGreeting_ = true;
        return;
    }
    if (call) {
        Show({View::kForward, View::kPageUp, View::kPageDown, View::kClear, View::kSave, View::kRewind,
              View::kFastForward, View::kPlayOld},
             {});
        // The button plays the next message, as its digit asks the service.
        view_.SetPageDown("forward2", TranslateString("Next Message"));
        pageDownRecords_ = false;
        clearClearsGreeting_ = false;
        return;
    }
    const int mode = phone_.VmMode();
    if (mode == kWebPageMode) {
        Show({View::kForward, View::kPageUp, View::kPageDown, View::kClear, View::kSave},
             {View::kRewind, View::kFastForward, View::kPlayOld});
        view_.SetPageDown("forward2", TranslateString("Next Message"));
        pageDownRecords_ = false;
        clearClearsGreeting_ = false;
    } else if (mode == kHiddenMode) {
        Show({}, {View::kForward, View::kPageUp, View::kPageDown, View::kClear, View::kSave, View::kRewind,
                  View::kFastForward, View::kPlayOld});
    }
}

const char* VoicemailPage::Digits(Key key) { return RowOf(key).digits; }
const char* VoicemailPage::WebActionOf(Key key) { return RowOf(key).everyMode ? nullptr : RowOf(key).webAction; }

void VoicemailPage::Press(Key key) {
    const KeyRow& row = RowOf(key);
    // Greeting keys skip this branch and send their digits in mode 1 too. Rewind, fast forward and
    // play old have no web action, so in mode 1 they do nothing instead of falling through to the
    // digits.
    if (!row.everyMode && phone_.VmMode() == kWebPageMode) {
        if (row.webAction != nullptr)
            phone_.WebAction(row.webAction);
        return;
    }
    phone_.PostDigits(row.digits);
}

// ---- the signal text ----------------------------------------------------------------

void VoicemailPage::VmOnSignal(const std::string& text) {
    const std::string copy = text.substr(0, kSignalMax);
    std::string name, number, dateTime, url, guid;
    bool hasName = false, hasNumber = false, hasDateTime = false, hasUrl = false, hasGuid = false;
    size_t start = 0;
    // For "name=Ann", a newline and "msg=7" (14 characters) the lines end at 8 and 14, and start
    // moves to 9 and then 15, which stops the loop. An empty text gives one pass over an empty
    // line that matches no field.
    while (start <= copy.size()) {
        size_t end = copy.find('\n', start);
        if (end == std::string::npos)
            end = copy.size();
        const std::string line = copy.substr(start, end - start);
        start = end + 1;
        std::string rest;
        // A repeated field keeps its last value. The flag is separate from the text so that an
        // empty "url=" still replaces the shown text, while an absent field is passed as null and
        // leaves it.
        if (Begins(line, "name=", rest))
            name = rest, hasName = true;
        else if (Begins(line, "telephoneNumber=", rest))
            number = rest, hasNumber = true;
        else if (Begins(line, "dateTime=", rest))
            dateTime = rest, hasDateTime = true;
        else if (Begins(line, "url=", rest))
            url = rest, hasUrl = true;
        else if (Begins(line, "msg=", rest))
            guid = rest, hasGuid = true;
    }
    phone_.ShowSignal(hasName ? &name : nullptr, hasNumber ? &number : nullptr, hasDateTime ? &dateTime : nullptr,
                      hasUrl ? &url : nullptr, hasGuid ? &guid : nullptr);
}

// ---- the forward sheet --------------------------------------------------------------

void VoicemailPage::VmOnForward() {
    if (phone_.VmMode() == kWebPageMode)
        phone_.WebAction("fwd");
    else
        phone_.PageNext(kForwardPage);
}

void VoicemailPage::VmForwardOnDone() { phone_.PagePrevious(); }

void VoicemailPage::VmForwardOnClick() {
    ForwardEntry entry;
    // With no row selected the index is -1 and there is no entry, so both buttons go off.
    if (!phone_.Entry(view_.SelectedForwardRow(), entry)) {
        view_.EnableForwardButtons(false, false);
        return;
    }
    const bool mailbox =
        entry.objectClass == "User" || entry.objectClass == "Department" || entry.objectClass == "Group";
    view_.EnableForwardButtons(mailbox, !entry.mail.empty());
}

void VoicemailPage::VmForwardOnClickMailbox() {
    ForwardEntry entry;
    if (!phone_.Entry(view_.SelectedForwardRow(), entry))
        return;
    // The service knows a department's mailbox as a user's.
    const std::string kind = entry.objectClass == "Department" ? "User" : entry.objectClass;
    // The three texts form one command and their order matters. A department with guid 42 gives
    // "!Forward", "!User:42", "!Action".
    for (const std::string& text : {std::string("!Forward"), "!" + kind + ":" + entry.guid, std::string("!Action")})
        phone_.PostDigits(text);
    phone_.Notice("Forwarded to Mailbox " + entry.displayName);
}

void VoicemailPage::VmForwardOnClickEmail() {
    ForwardEntry entry;
    if (!phone_.Entry(view_.SelectedForwardRow(), entry))
        return;
    for (const std::string& text : {std::string("!Forward"), "!Email:" + entry.mail, std::string("!Action")})
        phone_.PostDigits(text);
    phone_.Notice("Forwarded to Email for " + entry.displayName + " on " + entry.mail);
}

void VoicemailPage::VmForwardOnSearch(const std::string& text) { phone_.ForwardSearch(text); }

int VoicemailPage::VmForwardNumberOfRows(double frameHeight, double rowHeight) {
    // The row height is rounded down before dividing: 17.8 becomes 17, and a frame of 200 then
    // holds 11 rows. A height below 1 becomes 0 and must return here, before the division.
    const double row = std::floor(rowHeight);
    if (row <= 0)
        return 0;
    return static_cast<int>(std::floor(frameHeight / row));
}
