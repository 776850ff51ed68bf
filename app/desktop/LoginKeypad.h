#pragma once
// LoginKeypad: the keypad of the login page. Its keys build, in the login
// page's secure code field, the user's number, a star and the password,
// digit by digit; the hash key (or the login button) logs in with it and
// empties the field. Each key gives the login timer its full time again.
//
// Interface thread; owned by the window controller. The field belongs to
// the window and is reached through the two functions given; the text is a
// secret and is never logged.

#include <functional>
#include <string>

class LoginKeypad {
public:
    struct Login {
        std::string user;
        std::string password;
    };
    struct Hooks {
        std::function<std::string()> code;
        std::function<void(const std::string&)> setCode;
        std::function<void()> resetLoginTimer;
        std::function<void(const std::string& user, const std::string& password)> login;
    };

    explicit LoginKeypad(Hooks hooks) : hooks_(std::move(hooks)) {}

    // The user is the text before the first "*", the password all after it;
    // without "*" the whole text is the user.
    static Login Split(const std::string& text);

    // "0" to "9".
    void LoginOnDigit(char digit);
    void LoginOnStar();
    void LoginOnHash() { LoginOn(); }
    void LoginOnClear();
    // Logs in with the field's text (an empty one too: the phone then logs
    // in by itself or logs out), then empties the field.
    void LoginOn();

private:
    void Append(const char* key);

    Hooks hooks_;
};
