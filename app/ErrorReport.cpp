/*
 * Shows texts in message boxes or, while recording is on, adds them to a list and returns without
 * opening a window. The switch and the list are shared by all callers, and turning recording off
 * leaves the list as it is.
 */
#include "app/ErrorReport.h"

#include <QApplication>
#include <QMessageBox>

namespace {
bool g_recording = false;
QStringList g_recorded;

QWidget *dialogParent()
{
    // An open modal dialog comes first, so the new box lies above it and can be answered.
    QWidget *w = QApplication::activeModalWidget();
    return w ? w : QApplication::activeWindow();
}
}

void ErrorReport::showMessage(const QString &text)
{
    if (g_recording) {
        g_recorded << text;
        return;
    }
    QMessageBox::information(dialogParent(), QApplication::applicationDisplayName(), text);
}

void ErrorReport::showNote(const QString &text)
{
    if (g_recording) {
        g_recorded << text;
        return;
    }
    auto *box = new QMessageBox(QMessageBox::Information, QApplication::applicationDisplayName(), text,
                                QMessageBox::Ok, QApplication::activeWindow());
    // show() returns at once and no caller keeps the pointer, so the box frees itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

void ErrorReport::showError(const QString &text)
{
    if (g_recording) {
        g_recorded << text;
        return;
    }
    QMessageBox::critical(dialogParent(), QApplication::applicationDisplayName(), text);
}

void ErrorReport::setRecording(bool on) { g_recording = on; }
bool ErrorReport::isRecording() { return g_recording; }
QStringList ErrorReport::recorded() { return g_recorded; }
void ErrorReport::clear() { g_recorded.clear(); }
