#pragma once
// CallPageView: the window's elements as the call page (CallPage) drives
// them: the tab view with its pages, the toolbar items, the alert drawer,
// the floating text, the call table, the two text views of the call page,
// the search fields, the forward sheet and the note sheet. The Qt window
// (mac60Controller) implements it; tests give a recording one. Used on the
// interface thread.
//
// The tab view tells the page of every change of its selected tab, the
// user's and its own alike, by CallPage::TabSelected; it does so only when
// the selection changes.

#include <string>
#include <vector>

class CallPageView {
public:
    // The search fields that take the keyboard focus when their page opens.
    enum Field { kWebField, kCallField, kDirField, kForwardField };
    // The two directory tables: the directory page's and the forward sheet's.
    enum DirTable { kDirTable, kForwardTable };

    virtual ~CallPageView() = default;

    // ---- tabs, by identifier
    virtual std::vector<std::string> Tabs() = 0;
    // "" when none is selected.
    virtual std::string SelectedTab() = 0;
    // Selects the tab; one the view lacks selects nothing.
    virtual void SelectTab(const std::string& id) = 0;
    virtual void RemoveTab(const std::string& id) = 0;
    // Adds the tab at the end.
    virtual void AddTab(const std::string& id) = 0;
    // The window has the page of that tab, shown or not.
    virtual bool HasPage(const std::string& id) = 0;

    // ---- toolbars
    virtual void SetItemEnabled(const std::string& id, bool enabled) = 0;
    virtual void SetItemImage(const std::string& id, const std::string& image) = 0;
    virtual void ShowToolbar(const std::string& id) = 0;

    // ---- the alert drawer and the floating text
    virtual void ShowAlertText(const std::string& text) = 0;
    // The redial button: hidden, or shown with its title.
    virtual void ShowRedialButton(bool shown, const std::string& title) = 0;
    virtual void OpenDrawer() = 0;
    virtual void CloseDrawer() = 0;
    // Reads the text aloud where the desktop can; otherwise nothing.
    virtual void Speak(const std::string& text) = 0;
    virtual void ShowFloating(const std::string& text) = 0;
    virtual void HideFloating() = 0;

    // ---- the call page
    virtual void SetNotesText(const std::string& text) = 0;
    virtual void SetHistoryText(const std::string& text) = 0;
    virtual void ReloadCallTable() = 0;
    // Selects that row alone.
    virtual void SelectCallRow(int row) = 0;
    virtual void DeselectCallRows() = 0;
    // -1 for none.
    virtual int SelectedCallRow() = 0;

    // ---- other pages
    // Empties the field and gives it the keyboard focus.
    virtual void FocusField(Field field) = 0;
    virtual int SelectedDirRow(DirTable table) = 0;
    virtual void DeselectDirRow(DirTable table) = 0;
    virtual void ShowForwardSheet(bool shown) = 0;

    // ---- the note sheet
    // Opens the sheet with an empty text; the Add-to-contact button is
    // enabled or not.
    virtual void OpenNoteSheet(bool addToContact) = 0;
    virtual void CloseNoteSheet() = 0;
    virtual std::string NoteText() = 0;
    // Tells the user a note could not be filed.
    virtual void ShowNoteFailure(const std::string& text) = 0;
};
