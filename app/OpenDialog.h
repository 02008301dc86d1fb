#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

class QWidget;

// The Open dialog: a file-open dialog set up by a filter text in the usual
// "label|patterns|label|patterns" form, with 1-based filter positions.
class TOpenDialog : public QObject
{
    Q_OBJECT
public:
    explicit TOpenDialog(QObject *parent = nullptr);

    QString Title;
    QString Filter;
    int FilterIndex = 1;       // preselected before Execute, the accepted one after it
    QStringList Files;         // chosen paths, in the dialog's order

    // Runs the dialog modally; true when the user accepted a choice.
    bool Execute(QWidget *parent = nullptr);

    // "Bitmap | *.bmp;|Icon | *.ico;" → {"Bitmap (*.bmp)", "Icon (*.ico)"}
    static QStringList nameFilters(const QString &filterText);

    // The next Execute returns these files at once, without asking, and leaves FilterIndex
    // as it is: files dropped on a window or named on the command line take the Open
    // button's own path.
    void PresetChoice(const QStringList &files);

    // Tests answer the dialog here instead of a person: the hook gets the dialog as set
    // up (Title, Filter, FilterIndex) and fills Files and FilterIndex; false cancels.
    using Answer = std::function<bool(TOpenDialog &)>;
    static void setTestAnswer(Answer answer);

signals:
    // The dialog now points at this path (a file or a folder): likely the one it opens.
    void PathHighlighted(const QString &path);

private:
    QStringList m_preset;
    bool m_hasPreset = false;
};
