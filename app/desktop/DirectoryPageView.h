#pragma once
// DirectoryPageView: the window's elements as the directory page
// (DirectoryPage) drives them: the page's search field with its hint, the
// table now showing the results (the page's own or the voicemail forward
// sheet's), the presence text, the "RingBack" toolbar item, the user and
// contact forms, the contact's notes panel, the choose-number panel and the
// panel that shows the PBX's SMS and e-mail pages. The Qt window implements it; tests give a
// recording one. Used on the interface thread.

#include <map>
#include <string>

class DirectoryPageView {
public:
    // The two pop-ups of the contact form.
    enum Popup { kWebAction, kWebDirection };

    virtual ~DirectoryPageView() = default;

    // ---- the search field and the table
    virtual std::string TypeAheadText() = 0;
    // Puts the text into the page's field, the caret at its end.
    virtual void SetTypeAheadText(const std::string& text) = 0;
    virtual void ShowHelpText(bool shown) = 0;
    // The table now showing the results is the forward sheet's.
    virtual bool ForwardTableShown() = 0;
    // The selected row of that table, -1 for none.
    virtual int SelectedRow() = 0;
    virtual void SelectRow(int row) = 0;
    virtual void ReloadTable() = 0;
    // The page's size: the table's visible height and its row height.
    virtual double TableHeight() = 0;
    virtual double RowHeight() = 0;
    virtual int ForwardRows() = 0;
    virtual void SetInfoText(const std::string& text) = 0;
    virtual void SetItemEnabled(const std::string& id, bool enabled) = 0;

    // ---- the forms: cells by tag
    virtual void ShowUserForm(const std::map<int, std::string>& cells, bool editable) = 0;
    virtual std::string UserCell(int tag) = 0;
    virtual void HideUserForm() = 0;
    // popups: the item tag each pop-up selects.
    virtual void ShowContactForm(const std::map<int, std::string>& cells, const std::map<Popup, int>& popups,
                                 bool saveEnabled, bool deleteEnabled) = 0;
    virtual std::string ContactCell(int tag) = 0;
    virtual int PopupTag(Popup popup) = 0;
    virtual void HideContactForm() = 0;
    // The contact form back as it was left, its buttons enabled as given.
    virtual void ShowContactFormAgain(bool saveEnabled, bool deleteEnabled) = 0;

    // ---- the contact notes panel: its table reads the page's notes
    // (DirectoryPage::CNoteRows, CNoteValue); editable enables adding,
    // deleting and changing a comment
    virtual void ShowNotesPanel(bool editable) = 0;
    virtual void HideNotesPanel() = 0;
    virtual void ReloadNotes() = 0;
    // The selected note's row, -1 for none; SelectNote(-1) deselects.
    virtual int SelectedNote() = 0;
    virtual void SelectNote(int row) = 0;

    // ---- the choose-number panel: the typed number (tag 100) and the
    // entry's five numbers (tags 0 to 4), the buttons it shows
    virtual void ShowChoosePanel(const std::map<int, std::string>& numbers, bool voicemail, bool email,
                                 bool sms) = 0;
    virtual std::string ChooseNumber(int tag) = 0;
    virtual void HideChoosePanel() = 0;

    // ---- the PBX's SMS and e-mail page
    virtual void ShowMessagePage(const std::string& info, const std::string& url) = 0;
};
