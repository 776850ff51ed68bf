#pragma once
// UserPreferencesView: the user preferences sheet as UserPreferences drives
// it: the fields of the user's record, the tabs, the three tables of child
// entries (which ask UserPreferences for their cells) and the sheet itself.
// The Qt sheet implements it; tests give their own. Interface thread.

#include <optional>
#include <string>
#include <vector>

class UserPreferencesView {
public:
    enum Tab { kGeneral = 0, kNumbers, kDND, kForwarding, kSpeedDials, kRingTunes };
    enum Table { kDNDExceptions = 0, kSpeedDialTable, kRingTuneTable };

    // The user's record as the sheet shows and writes it. The three pop-ups
    // hold the values read; when the sheet shows none of its items for a
    // value, Collect leaves the value as it was read.
    struct Fields {
        int callWaiting = 0;
        int followMe = 0;
        int outOfOffice = 0;
        std::string followMeTo;
        std::vector<std::string> followMeNumbers;
        std::string outOfOfficeMsg;
        std::string telephoneNumber;
        std::string mobileTelephoneNumber;
        std::string homeTelephoneNumber;
        std::string spare1TelephoneNumber;
        std::string spare2TelephoneNumber;
        std::string voicemailAssistantTelephoneNumber;
        bool forwardOnBusy = false;
        std::string forwardOnBusyTo;
        bool forwardOnNoAnswer = false;
        std::string forwardOnNoAnswerTo;
        bool doNotDisturb = false;
    };

    virtual ~UserPreferencesView() = default;

    // Fills the controls, keeps only the tabs given (in their order) with
    // the first selected, makes the four own numbers editable or not, and
    // shows the sheet.
    virtual void Open(const Fields& fields, const std::vector<Tab>& tabs, bool numbersEditable) = 0;
    // What the controls hold now.
    virtual void Collect(Fields& fields) = 0;
    virtual void Reload(Table table) = 0;
    virtual void SelectRow(Table table, int row) = 0;
    // The selected row, -1 for none.
    virtual int SelectedRow(Table table) = 0;
    virtual void Close() = 0;
};
