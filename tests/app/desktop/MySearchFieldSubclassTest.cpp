// The type-ahead search field on Qt's offscreen platform: a word selected
// by a double click, by the keyboard or by the program leaves the caret
// after it and no selection, so typing appends.

#include "app/desktop/MySearchFieldSubclass.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

namespace {

QApplication& App() {
    static int argc = 1;
    static char name[] = "MySearchFieldSubclassTest";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

}  // namespace

TEST(MySearchFieldSubclassTest, ASelectionBecomesTheCaretAtItsEndAndTypingAppends) {
    App();
    MySearchFieldSubclass field;
    field.setText("Baker Bob");
    field.show();
    field.setSelection(0, 5);
    EXPECT_FALSE(field.hasSelectedText());
    EXPECT_EQ(field.cursorPosition(), 5);

    field.setCursorPosition(0);
    QTest::keyClick(&field, Qt::Key_End, Qt::ShiftModifier);
    EXPECT_FALSE(field.hasSelectedText());
    EXPECT_EQ(field.cursorPosition(), 9);

    field.setCursorPosition(2);
    QTest::mouseDClick(&field, Qt::LeftButton, {}, QPoint(8, field.height() / 2));
    EXPECT_FALSE(field.hasSelectedText());
    QTest::keyClicks(&field, "s");
    EXPECT_EQ(field.text(), "Bakers Bob");
}
