/*
 * Execute fills Files from the first source available: a preset, the test hook, or a modal file
 * dialog. Only the dialog route parses Filter and forwards highlighted paths, and on acceptance it
 * writes back FilterIndex. Files is emptied first, so a cancelled dialog leaves no earlier choice
 * behind.
 */
#include "app/OpenDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include <utility>

namespace {
TOpenDialog::Answer g_testAnswer;

// The names typed into the dialog's name field, in its own way: "a.jpg" "b.wav" for several,
// a bare name for one.
QStringList typedNames(const QString &text)
{
    if (!text.contains(QLatin1Char('"'))) {
        if (text.trimmed().isEmpty())
            return {};
        return {text};
    }
    QStringList names;
    const QStringList tokens = text.split(QLatin1Char('"'));
    // Quoted parts land at odd indexes: "a.jpg" "b.wav" splits into an empty piece, a.jpg, a
    // space, b.wav and an empty piece, so 1 and 3 are taken.
    for (qsizetype i = 1; i < tokens.size(); i += 2)
        if (!tokens.at(i).isEmpty())
            names << tokens.at(i);
    return names;
}
}

TOpenDialog::TOpenDialog(QObject *parent)
    : QObject(parent)
{
}

void TOpenDialog::setTestAnswer(Answer answer) { g_testAnswer = std::move(answer); }

QStringList TOpenDialog::nameFilters(const QString &filterText)
{
    const QStringList parts = filterText.split(QLatin1Char('|'));
    QStringList result;
    // A last label without a patterns part is dropped.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString &p : parts.at(i + 1).split(QLatin1Char(';'))) {
            const QString t = p.trimmed();
            if (!t.isEmpty())
                patterns << t;
        }
        result << QStringLiteral("%1 (%2)").arg(parts.at(i).trimmed(), patterns.join(QLatin1Char(' ')));
    }
    return result;
}

void TOpenDialog::PresetChoice(const QStringList &files)
{
    m_preset = files;
    // Kept apart from the list because an empty preset also counts: Execute then returns false
    // without asking.
    m_hasPreset = true;
}

bool TOpenDialog::Execute(QWidget *parent)
{
    Files.clear();
    if (m_hasPreset) {
        // Cleared here so that a preset serves one Execute only.
        m_hasPreset = false;
        Files = std::exchange(m_preset, {});
        return !Files.isEmpty();
    }
    if (g_testAnswer)
        return g_testAnswer(*this);

    const QStringList filters = nameFilters(Filter);
    QFileDialog dialog(parent, Title);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setSizeGripEnabled(true);
    dialog.setNameFilters(filters);
    // FilterIndex is 1-based, the list 0-based; a value out of range leaves the dialog's own
    // default filter.
    if (FilterIndex >= 1 && FilterIndex <= filters.size())
        dialog.selectNameFilter(filters.at(FilterIndex - 1));
    connect(&dialog, &QFileDialog::currentChanged, this, &TOpenDialog::PathHighlighted);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    Files = dialog.selectedFiles();
    // The dialog hands back only those typed names that its filter shows in the folder;
    // every typed name that is a file is meant, whatever the filter.
    if (const auto *nameField = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
        QStringList typed;
        const QDir folder = dialog.directory();
        for (const QString &name : typedNames(nameField->text())) {
            // An absolute typed name is kept as it is; a relative one is resolved against the
            // dialog's current folder.
            const QFileInfo info(folder.absoluteFilePath(name));
            if (info.isFile())
                typed << QDir::cleanPath(info.absoluteFilePath());
        }
        if (!typed.isEmpty())
            Files = typed;
    }
    // indexOf gives -1 for no match, and FilterIndex then keeps its value.
    const int chosen = filters.indexOf(dialog.selectedNameFilter());
    if (chosen >= 0)
        FilterIndex = chosen + 1;
    return !Files.isEmpty();
}
