#include "internet/GetUrl.h"

#include "internet/AddressList.h"

#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/VirtualKeys.h"
#include "help/HelpWin.h"
#include "stage/VimorellaM.h"

#include "platform/imaging/PictureTask.h"
#include "platform/net/THttpClient.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TTextureMaterialSource.h"
#include "platform/scene/TViewport3D.h"
#include "platform/widgets/TColorPanel.h"
#include "platform/widgets/TCornerButton.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QComboBox>
#include <QStyledItemDelegate>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QSaveFile>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

TGetUrl1 *GetUrl1 = nullptr;

namespace {

constexpr QSize kDesignedSize(584, 441);
const int kToolBarHeight = 45;
const int kStatusBarHeight = 30;
const int kListWidth = 265;
const int kSplitterWidth = 8;
const int kListMinWidth = 20;
// Gaps to the right edge at the designed width (the two buttons are anchored right).
const int kCloseBtnRightGap = kDesignedSize.width() - (424 + 70);
const int kHelpBtnRightGap = kDesignedSize.width() - (504 + 65);
// Below 150 px the sizing rule gives zero or less; this keeps the cube drawable and stays
// under the rule's smallest positive result (1/18), so the size never jumps up as the view shrinks.
const float kMinCubeSide = 0.05f;

// A line of the address file that is not UTF-8 keeps its bytes here, so it is written back
// unchanged.
const int kLineBytesRole = Qt::UserRole + 1;

// Upper case of the ASCII letters only, so the duplicate rule does not depend on the locale.
QString asciiUpper(QString s)
{
    for (QChar &c : s) {
        const char16_t u = c.unicode();
        if (u >= u'a' && u <= u'z')
            c = QChar(char16_t(u - (u'a' - u'A')));
    }
    return s;
}

bool readAddressList(const QString &path, QList<QByteArray> *out, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    *out = AddressList::split(data);
    return true;
}

// The bytes an entry goes back to the file as: the line it was read from while its text
// still shows that line, its text as UTF-8 otherwise.
QByteArray lineBytes(const QListWidgetItem *item)
{
    const QByteArray kept = item->data(kLineBytesRole).toByteArray();
    if (!kept.isEmpty() && AddressList::text(kept) == item->text())
        return kept;
    return item->text().toUtf8();
}

#ifdef Q_OS_UNIX
// The rename that replaced the file lives in the directory; without this a power cut can
// still bring back the old name.
void syncDirectory(const QString &dirPath)
{
    const int fd = ::open(QFile::encodeName(dirPath).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}
#endif

// Written to a temporary file beside the old one and renamed over it, so a crash or a full
// disk leaves the old list whole.
bool writeAddressList(const QString &path, const QList<QByteArray> &lines, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    const QByteArray data = AddressList::join(lines);
    if (file.write(data) != data.size()) {
        *error = file.errorString();
        file.cancelWriting();
        return false;
    }
#ifdef Q_OS_UNIX
    if (!file.flush() || ::fsync(file.handle()) != 0) {
        *error = file.errorString().isEmpty() ? QStringLiteral("The data could not be flushed to the disk.")
                                              : file.errorString();
        file.cancelWriting();
        return false;
    }
#endif
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
#ifdef Q_OS_UNIX
    syncDirectory(QFileInfo(path).absolutePath());
#endif
    return true;
}

} // namespace

TGetUrl1::TGetUrl1(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("GetUrl1"));
    setWindowTitle(QStringLiteral("Get Photos on the Internet"));
    setSizeGripEnabled(false);   // the status bar carries the grip
    buildControls();
    setStyleSheet(TControl1::styleSheetText());
    resize(kDesignedSize);
}

TGetUrl1::~TGetUrl1() = default;

void TGetUrl1::buildControls()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setFixedHeight(kToolBarHeight);
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    layout->addWidget(ToolBar1);

    // The tool bar's children sit at fixed places, not in the tool bar's own layout.
    SelectBtn = new TCornerButton(QStringLiteral("Select"), ToolBar1);
    SelectBtn->setObjectName(QStringLiteral("SelectBtn"));
    SelectBtn->setGeometry(8, 8, 70, 22);
    SelectBtn->setAutoDefault(false);

    CMBURL = new QComboBox(ToolBar1);
    CMBURL->setItemDelegate(new QStyledItemDelegate(CMBURL));
    CMBURL->setObjectName(QStringLiteral("CMBURL"));
    CMBURL->setEditable(true);
    CMBURL->setInsertPolicy(QComboBox::NoInsert);   // the drop-down list stays empty
    CMBURL->setGeometry(84, 8, 161, 25);

    ColorPanel1 = new TColorPanel(ToolBar1);
    ColorPanel1->setObjectName(QStringLiteral("ColorPanel1"));
    ColorPanel1->setGeometry(248, 0, 150, 45);
    ColorPanel1->setColor(Qt::white);

    CloseBtn = new TCornerButton(QStringLiteral("Close"), ToolBar1);
    CloseBtn->setObjectName(QStringLiteral("CloseBtn"));
    CloseBtn->setGeometry(424, 8, 70, 22);
    CloseBtn->setAutoDefault(false);

    HelpBtn = new TCornerButton(QStringLiteral("Help"), ToolBar1);
    HelpBtn->setObjectName(QStringLiteral("HelpBtn"));
    HelpBtn->setGeometry(504, 8, 65, 22);
    HelpBtn->setAutoDefault(false);

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setHandleWidth(kSplitterWidth);
    Splitter1->setChildrenCollapsible(false);
    layout->addWidget(Splitter1, 1);

    ListBox1 = new QListWidget(Splitter1);
    ListBox1->setObjectName(QStringLiteral("ListBox1"));
    ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
    ListBox1->setSortingEnabled(false);
    ListBox1->setMinimumWidth(kListMinWidth);
    ListBox1->addItems(defaultAddresses());
    ListBox1->setCurrentRow(-1);
    Splitter1->addWidget(ListBox1);

    Viewport3D1 = new TViewport3D(Splitter1);
    Viewport3D1->setObjectName(QStringLiteral("Viewport3D1"));
    Viewport3D1->setColor(Qt::white);
    Splitter1->addWidget(Viewport3D1);
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({kListWidth, kDesignedSize.width() - kListWidth - kSplitterWidth});

    TextureMaterialSource1 = new TTextureMaterialSource(this);
    TextureMaterialSource1->setObjectName(QStringLiteral("TextureMaterialSource1"));
    TextureMaterialSource1->setTexture(QImage(QStringLiteral(":/resources/preview.png")));

    Cube1 = new TCube(Viewport3D1->root());
    Cube1->setObjectName(QStringLiteral("Cube1"));
    Cube1->setWidth(8);
    Cube1->setHeight(8);
    Cube1->setDepth(8);
    Cube1->setTwoSide(true);
    Cube1->setMaterialSource(TextureMaterialSource1);

    FloatAnimation1 = new TFloatAnimation(Cube1);
    FloatAnimation1->setObjectName(QStringLiteral("FloatAnimation1"));
    FloatAnimation1->setPropertyName(QStringLiteral("RotationAngle.Y"));
    FloatAnimation1->setStartValue(0);
    FloatAnimation1->setStopValue(359);
    FloatAnimation1->setDuration(8);
    FloatAnimation1->setInterpolation(TInterpolationType::Exponential);
    FloatAnimation1->setAnimationType(TAnimationType::Out);
    FloatAnimation1->setInverse(true);
    FloatAnimation1->setLoop(true);
    FloatAnimation1->setStartFromCurrent(true);
    FloatAnimation1->setEnabled(true);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setFixedHeight(kStatusBarHeight);
    StatusBar1->setSizeGripEnabled(true);
    layout->addWidget(StatusBar1);

    Label2 = new QLabel(QStringLiteral("."), StatusBar1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(0, 2, 449, 28);

    HTTP1 = new THttpClient(this);
    HTTP1->setObjectName(QStringLiteral("HTTP1"));

    setTabOrder(SelectBtn, HelpBtn);
    setTabOrder(HelpBtn, CloseBtn);
    setTabOrder(CloseBtn, ColorPanel1);
    setTabOrder(ColorPanel1, CMBURL);
    setTabOrder(CMBURL, ListBox1);

    connect(SelectBtn, &QPushButton::clicked, this, [this] { SelectBtnClick(SelectBtn); });
    connect(CloseBtn, &QPushButton::clicked, this, [this] { CloseBtnClick(CloseBtn); });
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(HelpBtn); });
    connect(ColorPanel1, &TColorPanel::colorChanged, this, [this] { ColorPanel1Change(ColorPanel1); });
    ListBox1->viewport()->installEventFilter(this);
    ListBox1->installEventFilter(this);
    CMBURL->installEventFilter(this);
    Viewport3D1->installEventFilter(this);
    ToolBar1->installEventFilter(this);
}

QStringList TGetUrl1::defaultAddresses()
{
    QStringList names = {QStringLiteral("BigSur04"), QStringLiteral("BigSur15"), QStringLiteral("BigSur17"),
                         QStringLiteral("Cambria10"), QStringLiteral("Cambria6"), QStringLiteral("Cambria9"),
                         QStringLiteral("CentCa07"), QStringLiteral("Cliffs04")};
    auto numbered = [&names](const QString &stem, int count) {
        for (int i = 1; i <= count; ++i)
            names << stem + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0'));
    };
    numbered(QStringLiteral("LakeTahoe"), 11);
    names << QStringLiteral("LasVegas01") << QStringLiteral("LasVegas02") << QStringLiteral("LosOsos2")
          << QStringLiteral("LosOsos4") << QStringLiteral("LosOsos6") << QStringLiteral("Marin01")
          << QStringLiteral("Marin02") << QStringLiteral("Monterey1") << QStringLiteral("Monterey6")
          << QStringLiteral("MoroBay6") << QStringLiteral("MoroRock2");
    numbered(QStringLiteral("NorthCA"), 7);
    numbered(QStringLiteral("Oregon"), 17);
    names << QStringLiteral("SanBarb01");
    numbered(QStringLiteral("SanFran"), 13);
    names << QStringLiteral("Solvang08");
    for (const char *n : {"00100", "00137", "00139", "0014", "0015", "0016", "00170", "002", "0042",
                          "005", "0060", "007", "009", "0090", "0094", "0098"})
        names << QStringLiteral("Yosemite") + QLatin1String(n);

    QStringList addresses;
    addresses.reserve(names.size());
    for (const QString &name : names)
        addresses << QStringLiteral("http://pictures.example.com/Pictures/") + name + QStringLiteral(".JPG");
    return addresses;
}

QString TGetUrl1::addressFilePath()
{
    return Control1->ROOTPATH + Control1->FILE_DELIM + QStringLiteral("PictList.ini");
}

Imaging::Picture TGetUrl1::previewPicture() const
{
    return TextureMaterialSource1->picture();
}

void TGetUrl1::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow(this);
}

void TGetUrl1::done(int r)
{
    // Every way out of the window (Select, Close, Escape, the frame's close box) comes here,
    // and a failed write must not keep the window open.
    if (isVisible())
        FormClose(this);
    QDialog::done(r);
}

void TGetUrl1::FormShow(QObject *)
{
    const QString path = addressFilePath();
    m_readFailed = false;
    if (QFileInfo::exists(path)) {
        QList<QByteArray> lines;
        QString error;
        if (readAddressList(path, &lines, &error)) {
            ListBox1->clear();
            for (const QByteArray &line : lines) {
                auto *item = new QListWidgetItem(AddressList::text(line), ListBox1);
                if (!AddressList::isUtf8(line))
                    item->setData(kLineBytesRole, line);
            }
            ListBox1->setCurrentRow(-1);
            ListBox1->clearSelection();
            Viewport3D1->setColor(QColor::fromRgba(0xFF696969));
        } else {
            m_readFailed = true;
            ErrorReport::showError(QStringLiteral("Cannot read the address file \"%1\": %2").arg(path, error));
        }
    }
    if (Vimorella1) {
        Vimorella1->CANCEL_FLG = true;
        m_fill = Vimorella1->color();
    }
    setStyleSheet(TControl1::styleSheetText()
                  + QStringLiteral("\nTGetUrl1#GetUrl1 { background-color: %1; }\n").arg(m_fill.name(QColor::HexArgb)));
}

void TGetUrl1::FormClose(QObject *)
{
    // A file that could not be read at this showing is left alone rather than replaced by a
    // list the user never saw.
    if (m_readFailed)
        return;
    const QString path = addressFilePath();
    QList<QByteArray> lines;
    lines.reserve(ListBox1->count());
    for (int i = 0; i < ListBox1->count(); ++i)
        lines << lineBytes(ListBox1->item(i));
    // A list that is what the file already holds leaves the file alone.
    QList<QByteArray> onDisk;
    QString error;
    if (QFileInfo(path).isFile() && readAddressList(path, &onDisk, &error) && onDisk == lines)
        return;
    if (!writeAddressList(path, lines, &error))
        ErrorReport::showError(QStringLiteral("Cannot write the address file \"%1\": %2").arg(path, error));
}

void TGetUrl1::SelectBtnClick(QObject *)
{
    if (Vimorella1)
        Vimorella1->CANCEL_FLG = false;
    accept();
}

void TGetUrl1::CloseBtnClick(QObject *)
{
    if (Vimorella1)
        Vimorella1->CANCEL_FLG = true;
    reject();
}

void TGetUrl1::ColorPanel1Change(QObject *)
{
    Viewport3D1->setColor(ColorPanel1->color());
}

void TGetUrl1::ListBox1Click(QObject *)
{
    if (ListBox1->count() == 0)
        return;
    QList<QListWidgetItem *> selected = ListBox1->selectedItems();
    if (selected.isEmpty()) {
        ListBox1->setCurrentRow(0);
        ListBox1->item(0)->setSelected(true);
        selected = ListBox1->selectedItems();
    }
    const QString url = selected.first()->text();
    // A failed GET is silent; a bad picture is reported and skips the steps after it.
    FetchPicture(url, [this, url](bool) {
        FloatAnimation1->setEnabled(true);
        Label2->setText(url);
    });
}

void TGetUrl1::ListBox1KeyDown(QObject *, quint16 &Key, QChar &, Qt::KeyboardModifiers)
{
    if (ListBox1->count() == 0 || Key != 46)
        return;
    const QList<QListWidgetItem *> selected = ListBox1->selectedItems();
    if (selected.isEmpty())
        return;
    delete ListBox1->takeItem(ListBox1->row(selected.first()));
}

void TGetUrl1::CMBURLKeyDown(QObject *, quint16 &Key, QChar &, Qt::KeyboardModifiers)
{
    if (Key != 13)
        return;
    const QString url = CMBURL->currentText();
    UrlRejected(url, [this, url](bool rejected) {
        if (!rejected)
            ListBox1->addItem(url);
    });
}

void TGetUrl1::Viewport3D1Resize(QObject *)
{
    const float h = (float(Viewport3D1->height()) - 150.0f) / 18.0f;
    const float w = (float(Viewport3D1->width()) - 150.0f) / 18.0f;
    Cube1->setHeight(std::max(h, kMinCubeSide));
    Cube1->setWidth(std::max(w, kMinCubeSide));
    Cube1->setDepth(Cube1->height());
}

void TGetUrl1::HelpBtnClick(QObject *)
{
    HelpWin1->ShowFrom(this);
}

void TGetUrl1::FetchPicture(const QString &Url, std::function<void(bool)> then)
{
    const quint64 fetch = ++m_fetches;
    std::function<void(bool)> replaced = std::exchange(m_then, std::move(then));
    HTTP1->Get(QUrl(Url), [this, fetch, Url](const THttpClient::Answer &answer) {
        if (!answer.ok) {
            if (auto then = takeThen(fetch))
                then(false);
            return;
        }
        if (answer.body.isEmpty()) {
            ShowFetched(fetch, std::nullopt, true);
            return;
        }
        // The same loader as for files, on a worker while the preview keeps turning: the
        // body comes from anywhere, so it is held to the limits for outside pictures and
        // decoded at the size it is drawn.
        const QString hint = QFileInfo(QUrl(Url).path()).suffix();
        const int maxSide = Viewport3D1->maxTextureSize();
        Imaging::runPictureTask(
            this,
            [buffer = answer.body, hint, maxSide] {
                Imaging::Picture prepared;
                return Imaging::prepareWebPicture(buffer, hint, &prepared, maxSide) ? std::optional(prepared)
                                                                                    : std::nullopt;
            },
            [this, fetch](const std::optional<Imaging::Picture> &picture) { ShowFetched(fetch, picture, false); });
    });
    if (replaced)
        replaced(false);
}

std::function<void(bool)> TGetUrl1::takeThen(quint64 fetch)
{
    return fetch == m_fetches ? std::exchange(m_then, {}) : std::function<void(bool)>();
}

void TGetUrl1::ShowFetched(quint64 fetch, const std::optional<Imaging::Picture> &picture, bool empty)
{
    if (fetch != m_fetches)
        return;   // a later fetch has taken over
    const std::function<void(bool)> then = takeThen(fetch);
    if (empty) {
        // Cleared, not dropped: the holder keeps its size.
        if (!Image1.isNull()) {
            Image1 = Image1.convertToFormat(QImage::Format_ARGB32);
            Image1.fill(Qt::transparent);
        }
    } else if (picture) {
        m_fetched = *picture;
        Image1 = m_fetched.image;
    }
    // The holder's picture, with its whole-picture bytes when it is the one just fetched.
    if (!Image1.isNull() && Image1.cacheKey() == m_fetched.image.cacheKey())
        TextureMaterialSource1->setTexture(m_fetched);
    else
        TextureMaterialSource1->setTexture(Image1);
    if (!empty && !picture) {
        // As a handler's error: reported, and the steps after the fetch do not happen.
        ErrorReport::showError(QStringLiteral("Loading bitmap failed."));
        return;
    }
    if (then)
        then(true);
}

void TGetUrl1::UrlRejected(const QString &Url, std::function<void(bool)> then)
{
    const QString wanted = asciiUpper(Url);
    for (int i = 0; i < ListBox1->count(); ++i) {
        if (asciiUpper(ListBox1->item(i)->text()) == wanted) {
            then(true);
            return;
        }
    }
    FetchPicture(Url, [then = std::move(then)](bool fetched) { then(!fetched); });
}

void TGetUrl1::placeToolBarButtons()
{
    const int w = ToolBar1->width();
    CloseBtn->move(w - kCloseBtnRightGap - CloseBtn->width(), CloseBtn->y());
    HelpBtn->move(w - kHelpBtnRightGap - HelpBtn->width(), HelpBtn->y());
}

bool TGetUrl1::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        if (watched == ListBox1->viewport() && !m_inListRelease
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            // The list settles its selection on release (a click on empty space clears it);
            // let it do so first, so the click handler sees the selection the user sees.
            m_inListRelease = true;
            QCoreApplication::sendEvent(watched, event);
            m_inListRelease = false;
            ListBox1Click(ListBox1);
            return true;
        }
        break;
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        quint16 vk = virtualKeyOf(key);
        QChar ch = key->text().isEmpty() ? QChar() : key->text().at(0);
        if (watched == ListBox1)
            ListBox1KeyDown(ListBox1, vk, ch, key->modifiers());
        else if (watched == CMBURL)
            CMBURLKeyDown(CMBURL, vk, ch, key->modifiers());
        break;
    }
    case QEvent::Resize:
        if (watched == Viewport3D1)
            Viewport3D1Resize(Viewport3D1);
        else if (watched == ToolBar1)
            placeToolBarButtons();
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
