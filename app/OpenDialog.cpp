#include "app/OpenDialog.h"

#include <QFileDialog>

#include <utility>

namespace {
TOpenDialog::Answer g_testAnswer;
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
    m_hasPreset = true;
}

bool TOpenDialog::Execute(QWidget *parent)
{
    Files.clear();
    if (m_hasPreset) {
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
    if (FilterIndex >= 1 && FilterIndex <= filters.size())
        dialog.selectNameFilter(filters.at(FilterIndex - 1));
    connect(&dialog, &QFileDialog::currentChanged, this, &TOpenDialog::PathHighlighted);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    Files = dialog.selectedFiles();
    const int chosen = filters.indexOf(dialog.selectedNameFilter());
    if (chosen >= 0)
        FilterIndex = chosen + 1;
    return !Files.isEmpty();
}
