#pragma once
// LoginKeypadWidgets: the login page: a code field that echoes nothing and
// a keypad of digits, star, hash (log in), clear and a login button, whose
// logic is LoginKeypad's.
//
// Interface thread; a page of the window's tab view, which owns it.

#include "app/desktop/LoginKeypad.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLineEdit;

class LoginKeypadWidgets : public QWidget {
    Q_OBJECT
public:
    // resetLoginTimer and login are the controller's and the phone's.
    LoginKeypadWidgets(std::function<void()> resetLoginTimer,
                       std::function<void(const std::string&, const std::string&)> login, QWidget* parent);
    ~LoginKeypadWidgets() override;

    LoginKeypad& Keypad() { return *keypad_; }
    QLineEdit* loginCode = nullptr;

private:
    std::unique_ptr<LoginKeypad> keypad_;
};
