#pragma once
// LoginPanelWidgets: the login panel: extension and code fields, the
// user's departments with a tick for each he belongs to, a button that logs
// in and one (tag 1) that logs out. The logic is LoginPanel's.
//
// Interface thread; owned by the window; opened with show(), never as a
// nested event loop. The code field echoes no characters and is emptied
// whenever the panel closes.

#include "app/desktop/LoginPanel.h"

#include <QDialog>

#include <memory>

class CPhoneApp;
class QLineEdit;
class QTableWidget;

class LoginPanelWidgets : public QDialog, public LoginPanelView {
    Q_OBJECT
public:
    LoginPanelWidgets(CPhoneApp& app, QWidget* parent);
    ~LoginPanelWidgets() override;

    LoginPanel& Logic() { return *logic_; }

    // ---- LoginPanelView
    void ShowPanel() override;
    void HidePanel() override;
    std::string Extension() override;
    std::string Code() override;
    void SetExtension(const std::string& text) override;
    void SetCode(const std::string& text) override;
    void ReloadDepartments() override;

    QLineEdit* loginExtension = nullptr;
    QLineEdit* loginCode = nullptr;
    QTableWidget* loginTable = nullptr;

protected:
    void reject() override;

private:
    std::unique_ptr<LoginPanel> logic_;
    bool reloading_ = false;
};
