#include "app/desktop/DialPad.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

DialPad::DialPad(std::function<void(const std::string&)> dialDigit, QWidget* parent) : QWidget(parent) {
    setObjectName("dialPad");
    auto* layout = new QVBoxLayout(this);
    number = new QLabel(this);
    number->setObjectName("dialNumber");
    number->setTextFormat(Qt::PlainText);
    layout->addWidget(number);
    auto* keys = new QGridLayout();
    const char* const kKeys = "123456789*0#";
    const char* const kNames[] = {"DialOn1", "DialOn2", "DialOn3", "DialOn4", "DialOn5",    "DialOn6",
                                  "DialOn7", "DialOn8", "DialOn9", "DialOnStar", "DialOn0", "DialOnHash"};
    for (int i = 0; i < 12; ++i) {
        const std::string text(1, kKeys[i]);
        auto* button = new QPushButton(QString::fromStdString(text), this);
        button->setObjectName(kNames[i]);
        keys->addWidget(button, i / 3, i % 3);
        connect(button, &QPushButton::clicked, this, [dialDigit, text] { dialDigit(text); });
    }
    layout->addLayout(keys);
    layout->addStretch(1);
}

void DialPad::UpdateTelephoneNumber(const std::string& text) { number->setText(QString::fromStdString(text)); }
