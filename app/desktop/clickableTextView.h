#pragma once
// clickableTextView: the text view of the call page's notes and history
// (callTextNotes, callTextHistory): read-only, and a press of the mouse
// does nothing in it, so a click (or a double or triple click, or a drag
// that starts with one) neither selects text nor moves the caret; the
// wheel and the scroll bars still scroll it.
//
// Threads: Qt main thread. Owned by its parent widget.

#include <QTextEdit>

class clickableTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit clickableTextView(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};
