#pragma once
// MySearchFieldSubclass: the window's type-ahead search field. It never
// holds a selection: whatever the user selects (a double click on a word, a
// drag, shift and an arrow) becomes the caret at the selection's end, so
// that what is typed next is always appended to the search text.
//
// Interface thread; owned by its parent widget.

#include <QLineEdit>

class MySearchFieldSubclass : public QLineEdit {
    Q_OBJECT
public:
    explicit MySearchFieldSubclass(QWidget* parent = nullptr);

private:
    void DropSelection();
};
