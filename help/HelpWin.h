#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>

class QPlainTextEdit;

// The Help window: the help text in a memo that fills the window; each click in the
// text enlarges text and window one step. Shown without blocking.
class THelpWin1 : public QWidget
{
    Q_OBJECT
public:
    explicit THelpWin1(QWidget *parent = nullptr);
    ~THelpWin1() override;

    QPlainTextEdit *Memo1 = nullptr;

    void FormCreate(QObject *Sender = nullptr);
    void Memo1Click(QObject *Sender = nullptr);

    // Shows the window without blocking. Shown from a modal window, it stays usable while
    // that window is open: it becomes the modal window's transient child until it closes.
    void ShowFrom(QWidget *modalWindow = nullptr);

    // Drawing scale of the memo's text, 1 at start.
    float memoScaleX() const { return m_scaleX; }
    float memoScaleY() const { return m_scaleY; }

    // The three pages about the program's other editions, in the order they are opened.
    static QStringList webPages();
    // The help text, one entry a line.
    static QStringList helpLines();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyScale();
    void updateAlignment();

    float m_scaleX = 1.0f;
    float m_scaleY = 1.0f;
    qreal m_baseFontSize = 0;
    QPointer<QWidget> m_modalOwner;
};

extern THelpWin1 *HelpWin1;
