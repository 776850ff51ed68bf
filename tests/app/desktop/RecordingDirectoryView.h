/*
 * Stands in for the directory page's view by keeping its state in public fields, with no real
 * widgets behind them. Setters and show calls copy their arguments into the fields, while getters
 * answer from those same fields. A test can therefore fill a field before the page reads it, or
 * check it after the page has written it. Hiding a form or panel clears just its shown flag, so
 * the last contents stay readable.
 */
#pragma once
// A directory page view that keeps what the page shows and gives back what
// a test puts in its fields, for the tests of the page's decisions.

#include "app/desktop/DirectoryPageView.h"

#include <map>
#include <set>
#include <string>

class RecordingDirectoryView : public DirectoryPageView {
public:
    std::string typeAhead;
    bool helpShown = true;
    bool forwardShown = false;
    int selected = -1;
    double tableHeight = 300;
    double rowHeight = 17;
    std::string info;
    std::set<std::string> enabled;
    std::map<int, std::string> userCells;
    bool userEditable = false;
    bool userShown = false;
    std::map<int, std::string> contactCells;
    std::map<Popup, int> popups;
    bool contactShown = false;
    bool saveEnabled = false;
    bool deleteEnabled = false;
    std::map<int, std::string> chooseNumbers;
    bool chooseShown = false;
    std::string messageInfo;
    std::string messageUrl;
    // Counts up from zero and is not reset here, so a test looking at one action should compare
    // the value before and after it.
    int reloads = 0;
    bool notesShown = false;
    bool notesEditable = false;
    int noteReloads = 0;
    int selectedNote = -1;
    int contactShownAgain = 0;

    std::string TypeAheadText() override { return typeAhead; }
    void SetTypeAheadText(const std::string& text) override { typeAhead = text; }
    void ShowHelpText(bool shown) override { helpShown = shown; }
    bool ForwardTableShown() override { return forwardShown; }
    int SelectedRow() override { return selected; }
    void SelectRow(int row) override { selected = row; }
    void ReloadTable() override { ++reloads; }
    double TableHeight() override { return tableHeight; }
    double RowHeight() override { return rowHeight; }
    // Fixed at 5, unlike the table and row heights, which a test can set.
    int ForwardRows() override { return 5; }
    void SetInfoText(const std::string& text) override { info = text; }
    // The set holds the ids that are on now. Enabling an id twice keeps one entry, and disabling
    // an absent id does nothing, so an id that was never mentioned looks the same as one switched
    // off.
    void SetItemEnabled(const std::string& id, bool on) override {
        if (on)
            enabled.insert(id);
        else
            enabled.erase(id);
    }
    void ShowUserForm(const std::map<int, std::string>& cells, bool editable) override {
        userCells = cells;
        userEditable = editable;
        userShown = true;
    }
    // Indexing the map adds an empty string for a tag it lacks, so a read can make userCells
    // larger than the form that was shown.
    std::string UserCell(int tag) override { return userCells[tag]; }
    void HideUserForm() override { userShown = false; }
    void ShowContactForm(const std::map<int, std::string>& cells, const std::map<Popup, int>& shown, bool save,
                         bool del) override {
        contactCells = cells;
        popups = shown;
        saveEnabled = save;
        deleteEnabled = del;
        contactShown = true;
    }
    std::string ContactCell(int tag) override { return contactCells[tag]; }
    // A popup with no entry gives 0 and gains an entry with that value, so 0 can also mean that
    // nothing was set.
    int PopupTag(Popup popup) override { return popups[popup]; }
    void HideContactForm() override { contactShown = false; }
    // Leaves contactCells and popups alone, so values a test typed in survive, whereas
    // ShowContactForm replaces both. The counter tells the two calls apart.
    void ShowContactFormAgain(bool save, bool del) override {
        saveEnabled = save;
        deleteEnabled = del;
        contactShown = true;
        ++contactShownAgain;
    }
    void ShowNotesPanel(bool editable) override {
        notesShown = true;
        notesEditable = editable;
    }
    void HideNotesPanel() override { notesShown = false; }
    void ReloadNotes() override { ++noteReloads; }
    int SelectedNote() override { return selectedNote; }
    void SelectNote(int row) override { selectedNote = row; }
    // The three flags are dropped, so a test can't check them through this class.
    void ShowChoosePanel(const std::map<int, std::string>& numbers, bool, bool, bool) override {
        chooseNumbers = numbers;
        chooseShown = true;
    }
    std::string ChooseNumber(int tag) override { return chooseNumbers[tag]; }
    void HideChoosePanel() override { chooseShown = false; }
    void ShowMessagePage(const std::string& text, const std::string& url) override {
        messageInfo = text;
        messageUrl = url;
    }
};
