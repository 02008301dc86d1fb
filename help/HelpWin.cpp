#include "help/HelpWin.h"

#include "app/Control.h"
#include "stage/VimorellaM.h"

#include <QFile>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QAbstractTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

THelpWin1 *HelpWin1 = nullptr;

namespace {
const float kZoomStep = 0.1f;
const int kGrowStep = 25;
const int kPlaceOffset = 50;
}

THelpWin1::THelpWin1(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("HelpWin1"));
    setWindowTitle(QStringLiteral("Help with Vimorella"));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    layout->addWidget(Memo1);

    // Lines are broken by hand, so the memo never wraps them.
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText(helpLines().join(QLatin1Char('\n')));
    updateAlignment();
    Memo1->moveCursor(QTextCursor::Start);
    Memo1->viewport()->installEventFilter(this);

    setStyleSheet(TControl1::styleSheetText());
    m_baseFontSize = Memo1->font().pointSizeF();
    resize(467, 598);
    FormCreate(this);
}

THelpWin1::~THelpWin1() = default;

QStringList THelpWin1::helpLines()
{
    QFile f(QStringLiteral(":/resources/help.txt"));
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

QStringList THelpWin1::webPages()
{
    return {QStringLiteral("https://play.example.com/store/apps/details?id=com.example.vimorella&hl=en"),
            QStringLiteral("https://apps.example.com/app/vimorella/id1000000001"),
            QStringLiteral("https://www.example.com/vimorella/tablet-edition.html")};
}

void THelpWin1::FormCreate(QObject *)
{
    // Placed once, by the stage window as it stands now; later moves of the stage window
    // leave this one where it is.
    if (Vimorella1)
        move(Vimorella1->pos() + QPoint(kPlaceOffset, kPlaceOffset));
}

void THelpWin1::Memo1Click(QObject *)
{
    m_scaleX += kZoomStep;
    m_scaleY += kZoomStep;
    applyScale();
    resize(width(), height() + kGrowStep);
    resize(width() + kGrowStep, height());
}

void THelpWin1::applyScale()
{
    // Both scales grow together, so the font size carries the vertical one and the stretch
    // whatever the horizontal one differs by.
    QFont font = Memo1->font();
    if (m_baseFontSize > 0)
        font.setPointSizeF(m_baseFontSize * double(m_scaleY));
    font.setStretch(int(std::lround(100.0 * double(m_scaleX) / double(m_scaleY))));
    Memo1->setFont(font);
    updateAlignment();
}

void THelpWin1::updateAlignment()
{
    // Lines are centred while they all fit. Centring a line wider than the memo would push
    // its start left of the edge, out of the scroll bar's reach, so once the zoom makes a
    // line too wide every line starts at the left edge instead.
    QTextDocument *doc = Memo1->document();
    const bool fits = doc->documentLayout()->documentSize().width() <= Memo1->viewport()->width();
    const Qt::Alignment wanted = fits ? Qt::AlignHCenter : Qt::AlignLeft;
    QTextOption option = doc->defaultTextOption();
    if (option.alignment() != wanted) {
        option.setAlignment(wanted);
        doc->setDefaultTextOption(option);
    }
}

void THelpWin1::ShowFrom(QWidget *modalWindow)
{
    QWidget *owner = modalWindow ? modalWindow->window() : nullptr;
    winId();   // the native window exists from here on
    QWindow *ownerHandle = owner ? owner->windowHandle() : nullptr;
    if (windowHandle()->transientParent() != ownerHandle) {
        // Whether a window is blocked by a modal one is settled when it is shown.
        const bool wasVisible = isVisible();
        if (wasVisible)
            hide();
        if (m_modalOwner)
            m_modalOwner->removeEventFilter(this);
        m_modalOwner = owner;
        if (owner)
            owner->installEventFilter(this);
        windowHandle()->setTransientParent(ownerHandle);
    }
    show();
    raise();
}

bool THelpWin1::eventFilter(QObject *watched, QEvent *event)
{
    // The modal window closed: this one stands on its own again.
    if (watched == m_modalOwner && event->type() == QEvent::Hide) {
        m_modalOwner->removeEventFilter(this);
        m_modalOwner = nullptr;
        if (windowHandle())
            windowHandle()->setTransientParent(nullptr);
        return QWidget::eventFilter(watched, event);
    }
    if (watched == Memo1->viewport() && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
        Memo1Click(Memo1);
    else if (watched == Memo1->viewport() && event->type() == QEvent::Resize)
        updateAlignment();
    return QWidget::eventFilter(watched, event);
}
