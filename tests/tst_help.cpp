#include "WindowsTestMain.h"

#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/Startup.h"
#include "app/WebLinks.h"
#include "help/HelpWin.h"
#include "internet/GetUrl.h"
#include "stage/VimorellaM.h"

#include "platform/widgets/TCornerButton.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QAbstractTextDocumentLayout>
#include <QTextLayout>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <stdexcept>

class TestHelp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void window();
    void helpText();
    void linesCentred();
    void zoom();
    void toolsHelpOpensPages();
    void failingPagesAreIgnored();
    void internetHelpOpensNone();
    void helpUsableOverInternetWindow();
    void placement();
    void screenshot();

private:
    QPoint m_stageAtStart;
    QList<QUrl> m_opened;
};

void TestHelp::initTestCase()
{
    CreateWindows();
    QVERIFY(HelpWin1);
    m_stageAtStart = Vimorella1->pos();
    WebLinks::setOpener([this](const QUrl &u) {
        m_opened << u;
        return true;
    });
}

void TestHelp::init()
{
    m_opened.clear();
    ErrorReport::clear();
}

void TestHelp::cleanupTestCase()
{
    WebLinks::setOpener({});
    DestroyWindows();
}

void TestHelp::window()
{
    QCOMPARE(HelpWin1->windowTitle(), QStringLiteral("Help with Vimorella"));
    QCOMPARE(HelpWin1->size(), QSize(467, 598));
    QCOMPARE(HelpWin1->memoScaleX(), 1.0f);
    QVERIFY(!HelpWin1->Memo1->isReadOnly());
    QCOMPARE(HelpWin1->Memo1->lineWrapMode(), QPlainTextEdit::NoWrap);
    HelpWin1->show();
    QVERIFY(QTest::qWaitForWindowExposed(HelpWin1));
    QCOMPARE(HelpWin1->Memo1->geometry(), HelpWin1->rect());
    HelpWin1->hide();
}

void TestHelp::helpText()
{
    const QStringList lines = THelpWin1::helpLines();
    QCOMPARE(lines.size(), 37);
    QCOMPARE(lines[0], QStringLiteral("        Vimorella for Windows and Macintosh"));
    QVERIFY(lines[3].startsWith(QStringLiteral("Welcome to Vimorella. You can Select multiple files")));
    for (int empty : {2, 3, 22, 31, 32})
        QVERIFY2(lines[empty - 1].isEmpty(), qPrintable(QString::number(empty)));
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].size() <= 70, qPrintable(QString::number(i + 1)));
    QVERIFY(lines[28].endsWith(QStringLiteral("Download for iOS:")));
    QCOMPARE(lines[29], THelpWin1::webPages().at(1));

    // The memo holds the text one line a block.
    const QTextDocument *doc = HelpWin1->Memo1->document();
    QCOMPARE(doc->blockCount(), 37);
    for (int i = 0; i < 37; ++i)
        QCOMPARE(doc->findBlockByNumber(i).text(), lines[i]);
}

// Every line sits in the middle of the memo: a line's ends are equally far from the centre.
void TestHelp::linesCentred()
{
    HelpWin1->show();
    QVERIFY(QTest::qWaitForWindowExposed(HelpWin1));
    QPlainTextEdit *memo = HelpWin1->Memo1;
    const double centre = memo->viewport()->width() / 2.0;
    for (int number : {0, 3, 28, 36}) {
        const QTextBlock block = memo->document()->findBlockByNumber(number);
        QTextCursor c(block);
        const int left = memo->cursorRect(c).left();
        c.movePosition(QTextCursor::EndOfBlock);
        const int right = memo->cursorRect(c).left();
        QVERIFY2(right - left > 50, qPrintable(block.text()));
        QVERIFY2(qAbs((left + right) / 2.0 - centre) <= 3, qPrintable(QStringLiteral("%1: %2..%3 in %4")
                                                                         .arg(number).arg(left).arg(right).arg(centre * 2)));
    }
    HelpWin1->hide();
}

void TestHelp::zoom()
{
    HelpWin1->show();
    QVERIFY(QTest::qWaitForWindowExposed(HelpWin1));
    const QSize before = HelpWin1->size();
    const qreal fontBefore = HelpWin1->Memo1->font().pointSizeF();
    for (int i = 0; i < 10; ++i)
        QTest::mouseClick(HelpWin1->Memo1->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    QVERIFY(qAbs(HelpWin1->memoScaleX() - 2.0f) < 1e-5f);
    QVERIFY(qAbs(HelpWin1->memoScaleY() - 2.0f) < 1e-5f);
    QCOMPARE(HelpWin1->size(), before + QSize(250, 250));
    QVERIFY(qAbs(HelpWin1->Memo1->font().pointSizeF() - 2 * fontBefore) < 0.2);
    // The user can still size the window by its frame.
    HelpWin1->resize(467, 598);
    QCOMPARE(HelpWin1->size(), QSize(467, 598));

    // Lines now wider than the memo start at its left edge, where scrolling reaches them;
    // made wide enough again, the memo centres them again.
    QPlainTextEdit *memo = HelpWin1->Memo1;
    // The memo lays blocks out lazily; asking for a block's rectangle lays it out.
    auto firstLine = [memo](int block) {
        const QTextBlock b = memo->document()->findBlockByNumber(block);
        memo->document()->documentLayout()->blockBoundingRect(b);
        return b.layout()->lineAt(0);
    };
    QTRY_VERIFY(memo->horizontalScrollBar()->maximum() > 0);
    const QTextLine wide = firstLine(3);
    QVERIFY(wide.isValid());
    QVERIFY2(wide.naturalTextWidth() > memo->viewport()->width(), "the zoomed line should not fit");
    QVERIFY(wide.cursorToX(0) >= 0);
    HelpWin1->resize(1800, 598);
    QTRY_VERIFY(firstLine(0).isValid() && firstLine(0).cursorToX(0) > 100);
    HelpWin1->resize(467, 598);
    HelpWin1->hide();
}

void TestHelp::toolsHelpOpensPages()
{
    const QStringList pages = THelpWin1::webPages();
    QCOMPARE(pages.size(), 3);
    QVERIFY(pages[0].contains(QStringLiteral("hl=en")));

    Control1->HelpBtn->click();
    QVERIFY(HelpWin1->isVisible());
    QCOMPARE(m_opened.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(m_opened[i], QUrl(pages[i]));
    // Every press opens the pages again, shown window or not.
    Control1->HelpBtn->click();
    QCOMPARE(m_opened.size(), 6);
    QVERIFY(ErrorReport::recorded().isEmpty());
    HelpWin1->hide();
}

// With no browser, or one that fails, each page is still tried and nothing comes up.
void TestHelp::failingPagesAreIgnored()
{
    int tried = 0;
    WebLinks::setOpener([&tried](const QUrl &) -> bool {
        if (++tried == 1)
            throw std::runtime_error("no browser");
        return false;
    });
    Control1->HelpBtnClick(Control1->HelpBtn);
    WebLinks::setOpener([this](const QUrl &u) {
        m_opened << u;
        return true;
    });
    QCOMPARE(tried, 3);
    QVERIFY(HelpWin1->isVisible());
    QVERIFY(ErrorReport::recorded().isEmpty());
    HelpWin1->hide();
}

void TestHelp::internetHelpOpensNone()
{
    HelpWin1->hide();
    GetUrl1->HelpBtn->click();
    QVERIFY(HelpWin1->isVisible());
    QVERIFY(m_opened.isEmpty());
    HelpWin1->hide();
}

// The Internet photos window is modal; Help shown from it must still take clicks, while the
// Tools window stays blocked until the Internet photos window closes.
void TestHelp::helpUsableOverInternetWindow()
{
    QTemporaryDir dir;   // the Internet photos window keeps its address file here
    QVERIFY(dir.isValid());
    const QString root = Control1->ROOTPATH;
    Control1->ROOTPATH = dir.path();
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Control1));
    HelpWin1->show();   // already open beside the Tools window before the modal one comes up
    QVERIFY(QTest::qWaitForWindowExposed(HelpWin1));

    bool wasModal = false;
    float zoomed = 0;
    bool helpExposed = false;
    QTimer::singleShot(0, GetUrl1, [&] {
        wasModal = QApplication::activeModalWidget() == GetUrl1;
        GetUrl1->HelpBtn->click();
        helpExposed = QTest::qWaitForWindowExposed(HelpWin1);
        const float before = HelpWin1->memoScaleX();
        // Clicks go to the windows, as a person's do, so the modality decides who gets them.
        QWidget *memo = HelpWin1->Memo1->viewport();
        QTest::mouseClick(HelpWin1->windowHandle(), Qt::LeftButton, {}, memo->mapTo(HelpWin1, QPoint(20, 20)));
        zoomed = HelpWin1->memoScaleX() - before;
        // Still modal to the Tools window: its Help button takes no click.
        QWidget *help = Control1->HelpBtn;
        QTest::mouseClick(Control1->windowHandle(), Qt::LeftButton, {}, help->mapTo(Control1, help->rect().center()));
        GetUrl1->close();
    });
    GetUrl1->exec();
    QVERIFY(wasModal);
    QVERIFY(helpExposed);
    QVERIFY(qAbs(zoomed - 0.1f) < 1e-5f);
    QVERIFY(m_opened.isEmpty());
    // Closed, the Internet photos window no longer holds the Help window.
    QVERIFY(HelpWin1->isVisible());
    QCOMPARE(HelpWin1->windowHandle()->transientParent(), nullptr);

    HelpWin1->hide();
    Control1->hide();
    Control1->ROOTPATH = root;
}

// Placed once by the stage window as it stood at creation; not moved by it later.
void TestHelp::placement()
{
    QCOMPARE(HelpWin1->pos(), m_stageAtStart + QPoint(50, 50));

    const QPoint stageBefore = Vimorella1->pos();
    Vimorella1->move(300, 200);
    {
        THelpWin1 help;
        QCOMPARE(help.pos(), QPoint(350, 250));
        Vimorella1->move(10, 10);
        QCOMPARE(help.pos(), QPoint(350, 250));
        help.show();
        QVERIFY(QTest::qWaitForWindowExposed(&help));
        QCOMPARE(help.pos(), QPoint(350, 250));
    }
    Vimorella1->move(stageBefore);
}

// Not a check: leaves a picture of the window for a person to look at.
void TestHelp::screenshot()
{
    const QString dir = qEnvironmentVariable("VIMORELLA_SCREENSHOT_DIR");
    if (dir.isEmpty())
        QSKIP("set VIMORELLA_SCREENSHOT_DIR to save a picture of the window");
    HelpWin1->show();
    QVERIFY(QTest::qWaitForWindowExposed(HelpWin1));
    QVERIFY(HelpWin1->grab().save(dir + QStringLiteral("/help.png")));
}

VIMORELLA_WINDOWS_TEST_MAIN(TestHelp)
#include "tst_help.moc"
