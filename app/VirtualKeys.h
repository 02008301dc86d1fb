#pragma once

#include <QKeyEvent>

// Window key handlers work with the classic virtual key codes (Escape 27, Enter 13,
// Delete 46); this maps Qt's keys onto them. Keys no handler looks at map to 0.
inline quint16 virtualKeyOf(const QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape: return 27;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Delete: return 46;
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Space: return 32;
    default: break;
    }
    const int k = event->key();
    if ((k >= Qt::Key_0 && k <= Qt::Key_9) || (k >= Qt::Key_A && k <= Qt::Key_Z))
        return quint16(k);
    return 0;
}
