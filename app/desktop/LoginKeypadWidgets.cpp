/*
 * Builds a login page whose buttons do nothing themselves but call a LoginKeypad. The keypad has
 * no access to the widgets: it reads and writes the code field through two hooks, and gets the
 * caller's timer reset and login functions moved into it. The click handlers look up keypad_ at
 * the moment of the click.
 */
#include "app/desktop/LoginKeypadWidgets.h"

#include "app/call/TranslateString.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

LoginKeypadWidgets::LoginKeypadWidgets(std::function<void()> resetLoginTimer,
                                       std::function<void(const std::string&, const std::string&)> login,
                                       QWidget* parent)
    : QWidget(parent) {
    setObjectName("loginPage");
    auto* layout = new QVBoxLayout(this);
    loginCode = new QLineEdit(this);
    loginCode->setObjectName("loginCode");
    loginCode->setEchoMode(QLineEdit::Password);
    // Read-only stops typing into the field from the keyboard; setText still works, so the
    // keypad's hook can change it.
    loginCode->setReadOnly(true);
    layout->addWidget(loginCode);
    // The hooks capture this. keypad_ is destroyed before the QWidget base deletes its children,
    // so the field outlives the keypad.
    keypad_ = std::make_unique<LoginKeypad>(LoginKeypad::Hooks{
        [this] { return loginCode->text().toStdString(); },
        [this](const std::string& text) { loginCode->setText(QString::fromStdString(text)); },
        std::move(resetLoginTimer), std::move(login)});

    auto* keys = new QGridLayout();
    const char* const kKeys = "123456789*0#";
    for (int i = 0; i < 12; ++i) {
        const char key = kKeys[i];
        auto* button = new QPushButton(QString(QChar(key)), this);
        button->setObjectName(QString("LoginOn%1").arg(QChar(key)));
        // Three keys to a row: '0' has i = 10 and lands in row 3, column 1.
        keys->addWidget(button, i / 3, i % 3);
        connect(button, &QPushButton::clicked, this, [this, key] {
            if (key == '*')
                keypad_->LoginOnStar();
            else if (key == '#')
                keypad_->LoginOnHash();
            else
                keypad_->LoginOnDigit(key);
        });
    }
    auto* clear = new QPushButton(TranslateString("Clear"), this);
    clear->setObjectName("LoginOnClear");
    auto* logIn = new QPushButton(TranslateString("Login"), this);
    logIn->setObjectName("LoginOn");
    keys->addWidget(clear, 4, 0);
    keys->addWidget(logIn, 4, 1, 1, 2);
    connect(clear, &QPushButton::clicked, this, [this] { keypad_->LoginOnClear(); });
    connect(logIn, &QPushButton::clicked, this, [this] { keypad_->LoginOn(); });
    layout->addLayout(keys);
    layout->addStretch(1);
}

LoginKeypadWidgets::~LoginKeypadWidgets() = default;
