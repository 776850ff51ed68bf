#include "app/desktop/clickableTextView.h"

#include <QMouseEvent>

clickableTextView::clickableTextView(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    // Without mouse interaction the text cannot be selected with it either.
    setTextInteractionFlags(Qt::NoTextInteraction);
}

// Taken here and dropped: the text edit never sees a press, so it starts
// no selection and puts no caret anywhere.
void clickableTextView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void clickableTextView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void clickableTextView::mouseMoveEvent(QMouseEvent* event) { event->accept(); }
void clickableTextView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
