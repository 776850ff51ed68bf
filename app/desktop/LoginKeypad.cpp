/*
 * Turns key presses into edits of a code field reached through hooks, and splits its text into
 * user and password at login.
 */
#include "app/desktop/LoginKeypad.h"

LoginKeypad::Login LoginKeypad::Split(const std::string& text) {
    const size_t star = text.find('*');
    // Only the first star divides: "12*34*5" gives user 12 and password 34*5.
    if (star == std::string::npos)
        return {text, std::string()};
    return {text.substr(0, star), text.substr(star + 1)};
}

void LoginKeypad::Append(const char* key) {
    hooks_.setCode(hooks_.code() + key);
    hooks_.resetLoginTimer();
}

void LoginKeypad::LoginOnDigit(char digit) {
    if (digit < '0' || digit > '9')
        return;
    // The closing zero makes the digit a string that Append can add.
    const char key[2] = {digit, '\0'};
    Append(key);
}

void LoginKeypad::LoginOnStar() { Append("*"); }

void LoginKeypad::LoginOnClear() {
    hooks_.setCode(std::string());
    hooks_.resetLoginTimer();
}

void LoginKeypad::LoginOn() {
    Login login = Split(hooks_.code());
    // The field is emptied first, so the code stays nowhere once used.
    hooks_.setCode(std::string());
    hooks_.login(login.user, login.password);
    login.password.assign(login.password.size(), '\0');
}
