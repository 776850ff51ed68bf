#pragma once
// AccountCodePanel: the account-code panel the phone application opens
// when a call needs account coding: the code typed is handed to the current
// call when the panel is done, and the field is emptied.
//
// Interface thread; owned by the window; shown with show(), never as a
// nested event loop.

#include <QDialog>

class CPhoneApp;
class QLineEdit;

class AccountCodePanel : public QDialog {
    Q_OBJECT
public:
    AccountCodePanel(CPhoneApp& app, QWidget* parent);

    // Shows the panel when required, else takes it off the screen.
    void OnAccountCodeRequired(bool required);
    void OnAccountCode();
    void OnAccountCodeDone();

    QLineEdit* accountcodeCode = nullptr;

protected:
    void reject() override;

private:
    CPhoneApp& app_;
};
