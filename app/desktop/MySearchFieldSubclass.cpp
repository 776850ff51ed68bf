/*
 * Collapses each selection to a caret at its end, as soon as the field reports it.
 */
#include "app/desktop/MySearchFieldSubclass.h"

MySearchFieldSubclass::MySearchFieldSubclass(QWidget* parent) : QLineEdit(parent) {
    connect(this, &QLineEdit::selectionChanged, this, &MySearchFieldSubclass::DropSelection);
}

void MySearchFieldSubclass::DropSelection() {
    if (!hasSelectedText())
        return;
    // Read before deselect, which discards it. deselect may signal again, and the check above ends
    // that nested call.
    const int end = selectionEnd();
    deselect();
    setCursorPosition(end);
}
