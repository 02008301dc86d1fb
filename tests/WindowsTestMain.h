#pragma once

// A main() for tests of the windows: the program's own application object (so an exception
// escaping a handler reaches the error report), the error report recording instead of
// showing message boxes, and the five windows created in their start-up order. Nothing is
// shown: a test shows what it needs (Control1->show() runs the start-up showing).

#include "app/Application.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "stage/VimorellaM.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

// Pictures are decoded on worker threads: waits, bounded, until the stage has shown or
// dropped every picture it was decoding.
inline bool picturesSettled(int timeoutMs = 15000)
{
    return QTest::qWaitFor([] { return !Vimorella1 || Vimorella1->PictureLoadsPending() == 0; }, timeoutMs);
}

// A slide show of two pictures whose next one, `next`, has been made ready ahead of its step.
inline bool showWithNextReady(const QString &first, const QString &next)
{
    Vimorella1->PICTURE_ARR[0] = first;
    Vimorella1->PICTURE_ARR[1] = next;
    Vimorella1->PICTURE_CTN = 2;
    Vimorella1->CURPATH_CTN = 1;
    Vimorella1->PrepareNextAhead();
    return QTest::qWaitFor([&] { return Vimorella1->PictureAhead() == next; }, 10000);
}

// Asks the widget for its context menu the way a right-click does and returns the menu that
// pops up (null when none does). The caller triggers what it finds there, then closes it.
inline QMenu *contextMenuOf(QWidget *widget)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, widget->rect().center(),
                            widget->mapToGlobal(widget->rect().center()));
    QApplication::sendEvent(widget, &event);
    QMenu *menu = nullptr;
    const bool shown = QTest::qWaitFor([&menu] {
        menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        return menu && menu->isVisible();
    }, 2000);
    return shown ? menu : nullptr;
}

// The entry of that text in the menu, or null.
inline QAction *menuEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu ? menu->actions() : QList<QAction *>{})
        if (action->text() == text)
            return action;
    return nullptr;
}

// Right-clicks the widget and clicks the entry of that text in the menu that pops up, as a
// person does; false when no menu or no such entry came.
inline bool chooseFromContextMenu(QWidget *widget, const QString &text)
{
    QMenu *menu = contextMenuOf(widget);
    QAction *entry = menuEntry(menu, text);
    if (!entry) {
        if (menu)
            menu->close();
        return false;
    }
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(entry).center());
    return QTest::qWaitFor([menu] { return !menu->isVisible(); }, 2000);
}

#define VIMORELLA_WINDOWS_TEST_MAIN(TestObject)                                  \
    int main(int argc, char *argv[])                                             \
    {                                                                            \
        qputenv("VIMORELLA_DISCOVERY_HOSTS", "127.0.0.1");                       \
        TApplication app(argc, argv);                                            \
        app.setQuitOnLastWindowClosed(false);                                    \
        ErrorReport::setRecording(true);                                         \
        TestObject tc;                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                               \
        return QTest::qExec(&tc, argc, argv);                                    \
    }
