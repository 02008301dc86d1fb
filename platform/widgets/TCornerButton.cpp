/*
 * Passes construction on to QPushButton, with or without a text.
 */
#include "platform/widgets/TCornerButton.h"

TCornerButton::TCornerButton(QWidget *parent)
    : QPushButton(parent)
{
}

TCornerButton::TCornerButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
}
