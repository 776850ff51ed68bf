#pragma once
// UserPreferencesSheet: the user preferences sheet: six tabs (general,
// numbers, do not disturb, forwarding, speed dials, ring tunes) over the
// user's directory record and its child entries, written back on OK and
// discarded on Cancel. The logic is UserPreferences'.
//
// Interface thread; owned by the window; shown with show(), never as a
// nested event loop.

#include "app/desktop/UserPreferences.h"
#include "app/desktop/UserPreferencesView.h"

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class CPhoneApp;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QTabWidget;
class QTableWidget;

class UserPreferencesSheet : public QDialog, public UserPreferencesView {
    Q_OBJECT
public:
    UserPreferencesSheet(CPhoneApp& app, QWidget* parent);
    ~UserPreferencesSheet() override;

    UserPreferences& Logic() { return *logic_; }
    QTableWidget* TableWidget(Table table) { return tables_[table]; }

    // ---- UserPreferencesView
    void Open(const Fields& fields, const std::vector<Tab>& tabs, bool numbersEditable) override;
    void Collect(Fields& fields) override;
    void Reload(Table table) override;
    void SelectRow(Table table, int row) override;
    int SelectedRow(Table table) override;
    void Close() override;

    QTabWidget* userprefTabView = nullptr;
    QComboBox* uprefCallWaiting = nullptr;
    QComboBox* uprefFollowMe = nullptr;
    QComboBox* uprefFollowMeNumber = nullptr;
    QComboBox* uprefOutOfOffice = nullptr;
    QLineEdit* uprefOutOfOfficeText = nullptr;
    QLineEdit* uprefTelephoneNumber = nullptr;
    QLineEdit* uprefMobileNumber = nullptr;
    QLineEdit* uprefHomeNumber = nullptr;
    QLineEdit* uprefSpare1Number = nullptr;
    QLineEdit* uprefSpare2Number = nullptr;
    QLineEdit* uprefAssistantNumber = nullptr;
    QCheckBox* uprefForwardOnBusy = nullptr;
    QLineEdit* uprefForwardOnBusyNumber = nullptr;
    QCheckBox* uprefForwardOnNoAnswer = nullptr;
    QLineEdit* uprefForwardOnNoAnswerNumber = nullptr;
    QCheckBox* uprefDND = nullptr;

protected:
    void reject() override;

private:
    QWidget* TablePage(Table table, const std::vector<std::string>& columns, const std::vector<const char*>& titles);
    QLineEdit* Line(const char* name);

    std::unique_ptr<UserPreferences> logic_;
    QTableWidget* tables_[3] = {};
    std::vector<std::string> columns_[3];
    // The six pages and their titles, in the order of the tabs.
    std::vector<std::pair<QWidget*, QString>> pages_;
    bool reloading_ = false;
};
