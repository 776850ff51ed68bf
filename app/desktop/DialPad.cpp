/*
 * Builds the tone keypad page in its constructor: the number label on top, a grid of keys three to
 * a row, then the hands-free and exit keys. A click goes straight to a callback of Keys and does
 * not touch the label, which UpdateTelephoneNumber fills.
 */
#include "app/desktop/DialPad.h"

#include "app/call/TranslateString.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

DialPad::DialPad(Keys keys, QWidget* parent) : QWidget(parent) {
    setObjectName("dialPad");
    auto* layout = new QVBoxLayout(this);
    number = new QLabel(this);
    number->setObjectName("dialNumber");
    number->setTextFormat(Qt::PlainText);
    layout->addWidget(number);
    auto* grid = new QGridLayout();
    // The two lists run in parallel and must keep the same order and length as the loop: index 10
    // is "0" with the name DialOn0, placed at row 3, column 1.
    const char* const kKeys = "123456789*0#";
    const char* const kNames[] = {"DialOn1", "DialOn2", "DialOn3", "DialOn4", "DialOn5",    "DialOn6",
                                  "DialOn7", "DialOn8", "DialOn9", "DialOnStar", "DialOn0", "DialOnHash"};
    for (int i = 0; i < 12; ++i) {
        const std::string text(1, kKeys[i]);
        auto* button = new QPushButton(QString::fromStdString(text), this);
        button->setObjectName(kNames[i]);
        grid->addWidget(button, i / 3, i % 3);
        // Callback and text are copied into the lambda, as both locals are gone when the key is
        // clicked.
        connect(button, &QPushButton::clicked, this, [dial = keys.dialDigit, text] { dial(text); });
    }
    layout->addLayout(grid);
    auto* row = new QHBoxLayout();
    auto* speaker = new QPushButton(TranslateString("Speaker"), this);
    speaker->setObjectName("OnSpeaker");
    auto* exit = new QPushButton(TranslateString("Exit"), this);
    exit->setObjectName("OnExit");
    row->addWidget(speaker);
    row->addWidget(exit);
    layout->addLayout(row);
    connect(speaker, &QPushButton::clicked, this, keys.speaker);
    connect(exit, &QPushButton::clicked, this, keys.exit);
    layout->addStretch(1);
}

void DialPad::UpdateTelephoneNumber(const std::string& text) { number->setText(QString::fromStdString(text)); }
