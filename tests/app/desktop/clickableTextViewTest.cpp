// The call page's notes and history view on Qt's offscreen platform: a
// click, a double click or a drag neither selects its text nor moves the
// caret, where the same clicks do both in a plain read-only text view.

#include "app/desktop/clickableTextView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTextCursor>

#include <memory>

namespace {

QApplication& Application() {
    static int argc = 1;
    static char name[] = "clickableTextViewTest";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// Clicks in the middle of the text's first line, double clicks there and
// drags across it; whether the caret moved or text got selected.
bool MovedOrSelected(QTextEdit& view) {
    view.setPlainText("Called back about the order; Ann will ring again tomorrow.");
    view.resize(400, 100);
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.moveCursor(QTextCursor::Start);
    QWidget* area = view.viewport();
    const QPoint middle(area->width() / 2, view.fontMetrics().height() / 2 + 2);
    bool changed = false;
    QTest::mouseClick(area, Qt::LeftButton, Qt::NoModifier, middle);
    changed |= view.textCursor().position() != 0 || view.textCursor().hasSelection();
    QTest::mouseDClick(area, Qt::LeftButton, Qt::NoModifier, middle);
    changed |= view.textCursor().hasSelection();
    view.moveCursor(QTextCursor::Start);
    QTest::mousePress(area, Qt::LeftButton, Qt::NoModifier, QPoint(2, middle.y()));
    QTest::mouseMove(area, QPoint(area->width() - 4, middle.y()));
    QTest::mouseRelease(area, Qt::LeftButton, Qt::NoModifier, QPoint(area->width() - 4, middle.y()));
    changed |= view.textCursor().hasSelection();
    return changed;
}

}  // namespace

TEST(clickableTextViewTest, AClickADoubleClickOrADragNeitherSelectsNorMovesTheCaret) {
    Application();
    clickableTextView notes;
    EXPECT_TRUE(notes.isReadOnly());
    EXPECT_FALSE(MovedOrSelected(notes));

    // The same clicks reach a plain read-only view, which selects.
    QTextEdit plain;
    plain.setReadOnly(true);
    EXPECT_TRUE(MovedOrSelected(plain));
}
