#pragma once
// DialPad: the window's dial pad, twelve keys ("0" to "9", "*", "#") whose
// one action hands the key's text to the phone application (DialDigit): a
// digit of the number being dialled, or a key tone to the current call.
// It is the page of the tone keypad, with the hands-free key and the key
// back to the page before.
//
// Interface thread; a page of the window's tab view, which owns it.

#include <QWidget>

#include <functional>
#include <string>

class QLabel;

class DialPad : public QWidget {
    Q_OBJECT
public:
    // The phone application's operations the keys run.
    struct Keys {
        std::function<void(const std::string&)> dialDigit;
        std::function<void()> speaker;  // OnSpeaker
        std::function<void()> exit;     // OnExit
    };
    DialPad(Keys keys, QWidget* parent);

    // The number as dialled so far.
    void UpdateTelephoneNumber(const std::string& number);

    QLabel* number = nullptr;
};
