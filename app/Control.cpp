/*
 * Builds the Tools window at fixed designed positions and turns its control events into changes on
 * the stage window, reached through the global Vimorella1. Controls are made and wired once in the
 * constructor; later resizes only shift or stretch them. Button, list and slider handlers write
 * straight to the stage's animation, layer, shape and lists, while WatchShow carries the show's
 * colour and sizes back to the controls. Dropped files and paths given by callers join the Open
 * button's route through the same dialog object. The stage has to exist before this window is
 * shown, since showing it also shows the stage.
 */
#include "app/Control.h"

#include "models/ShowModel.h"

#include "app/ErrorReport.h"
#include "app/FileChoice.h"
#include "app/OpenDialog.h"
#include "app/WebLinks.h"
#include "help/HelpWin.h"
#include "internet/GetUrl.h"
#include "models/ShowModel.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/media/TMediaPlayer.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/widgets/TColorBox.h"
#include "platform/widgets/TColorPicker.h"
#include "platform/widgets/TColorQuad.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/widgets/TPadLayout.h"
#include "platform/widgets/TSpeedButton.h"
#include "platform/widgets/TTrackBar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QGroupBox>
#include <QListWidget>
#include <QRadioButton>
#include <QSpinBox>

TControl1 *Control1 = nullptr;

namespace {

// The designed client size; the anchors keep the gaps it has.
constexpr QSize kDesignedSize(207, 678);

// The item text itself is handed to the animation as its property name in ListBox1DblClick, so
// changing a string here changes which property moves, not just the label. Row 5,
// "RotationAngle.Y", is the one selected at start.
const char *const kMotionProperties[] = {
    "Height", "Position.X", "Position.Y", "Position.Z", "RotationAngle.X", "RotationAngle.Y",
    "RotationAngle.Z", "Scale.X", "Scale.Y", "Scale.Z", "Width"};

// These are labels only: the row number picks the entry in the table below, so both tables need
// the same length and a new name needs its partner at the same position.
const char *const kInterpolationNames[] = {
    "Linear", "Cubic", "Back", "Bounce", "Circular", "Elastic", "Exponential", "Quadratic",
    "Quartic", "Quintic", "Sinusoidal"};

// The interpolation each list position selects. Positions 2 and 3 cross over: the item
// "Back" sets Bounce and "Bounce" sets Back, as the show has always done.
const TInterpolationType kInterpolationAt[] = {
    TInterpolationType::Linear,      TInterpolationType::Cubic,    TInterpolationType::Bounce,
    TInterpolationType::Back,        TInterpolationType::Circular, TInterpolationType::Elastic,
    TInterpolationType::Exponential, TInterpolationType::Quadratic, TInterpolationType::Quartic,
    TInterpolationType::Quintic,     TInterpolationType::Sinusoidal};

// The widget takes ownership of the effect and deletes any effect it had before, so calling this
// again replaces the opacity instead of adding to it.
void setOpacity(QWidget *w, double opacity)
{
    auto *effect = new QGraphicsOpacityEffect(w);
    effect->setOpacity(opacity);
    w->setGraphicsEffect(effect);
}

// The lists are fixed in size; say what was left out rather than drop it silently.
void reportLeftOut(const FileChoice::Sorted &chosen, const TVimorella1 *stage)
{
    if (chosen.picturesLeftOut == 0 && chosen.musicLeftOut == 0)
        return;
    // Each kind is listed only when something was left out, with its own singular form. One
    // picture and three music files give "1 picture and 3 music files"; pictures alone give no
    // "and".
    QStringList parts;
    if (chosen.picturesLeftOut > 0)
        parts << (chosen.picturesLeftOut == 1 ? TControl1::tr("1 picture")
                                              : TControl1::tr("%1 pictures").arg(chosen.picturesLeftOut));
    if (chosen.musicLeftOut > 0)
        parts << (chosen.musicLeftOut == 1 ? TControl1::tr("1 music file")
                                           : TControl1::tr("%1 music files").arg(chosen.musicLeftOut));
    ErrorReport::showMessage(TControl1::tr("Vimorella shows at most %1 pictures and plays at most %2 music files "
                                           "from one choice; %3 were left out.")
                                 .arg(stage->PICTURE_ARR.size())
                                 .arg(stage->MUSIC_ARR.size())
                                 .arg(parts.join(TControl1::tr(" and "))));
}

} // namespace

// buildControls has to finish before anything uses the control pointers. The handlers wired there
// use the stage only when an event arrives, so this window can be constructed before the stage.
TControl1::TControl1(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("Control1"));
    setWindowTitle(QStringLiteral("Tools"));
    resize(kDesignedSize);
    move(1200, 200);
    setAcceptDrops(true);   // files and folders dropped here open as with Open
    buildControls();
    FormCreate(this);
}

TControl1::~TControl1() = default;

// If the resource cannot be opened the result is an empty string, and the caller then sets an
// empty style sheet rather than failing.
QString TControl1::styleSheetText()
{
    QFile f(QStringLiteral(":/resources/style.qss"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// Every control gets this window, or a pad or group box inside it, as its parent, so Qt deletes
// them with the window and the destructor has nothing to do. Order matters in places: linked
// controls need their partner first, and the anchors read finished geometry.
void TControl1::buildControls()
{
    auto makePad = [this](const QString &name, int x, int width) {
        auto *pad = new TPadLayout(this);
        pad->setObjectName(name);
        pad->setPadGeometry(QRect(x, 8, width, 81));
        return pad;
    };
    // Positions are relative to the pad and may lie outside it. The left button starts at -5, and
    // the right one ends at 49 + 32 = 81 on a pad 76 wide, so both stick out by 5.
    auto makePadButton = [](TPadLayout *pad, const QString &name, int x, int y,
                            TGlyphDirection dir, QSize glyph) {
        auto *b = new TSpeedButton(pad);
        b->setObjectName(name);
        b->resize(32, 33);
        b->setGlyph(dir, glyph);
        pad->addButton(b, QPoint(x, y));
        return b;
    };

    LayoutNavigator = makePad(QStringLiteral("LayoutNavigator"), 7, 76);
    SBUp = makePadButton(LayoutNavigator, QStringLiteral("SBUp"), 22, -5, TGlyphDirection::Up, QSize(24, 20));
    SBDown = makePadButton(LayoutNavigator, QStringLiteral("SBDown"), 22, 54, TGlyphDirection::Down, QSize(24, 20));
    SBLeft = makePadButton(LayoutNavigator, QStringLiteral("SBLeft"), -5, 24, TGlyphDirection::Left, QSize(20, 24));
    SBRight = makePadButton(LayoutNavigator, QStringLiteral("SBRight"), 49, 24, TGlyphDirection::Right, QSize(20, 24));

    Layout1 = makePad(QStringLiteral("Layout1"), 124, 76);
    ROTATEUP = makePadButton(Layout1, QStringLiteral("ROTATEUP"), 20, -5, TGlyphDirection::Up, QSize(24, 20));
    ROTATEDOWN = makePadButton(Layout1, QStringLiteral("ROTATEDOWN"), 22, 54, TGlyphDirection::Down, QSize(24, 20));
    ROTATELEFT = makePadButton(Layout1, QStringLiteral("ROTATELEFT"), -5, 24, TGlyphDirection::Left, QSize(20, 24));
    ROTATERIGHT = makePadButton(Layout1, QStringLiteral("ROTATERIGHT"), 49, 24, TGlyphDirection::Right, QSize(20, 24));

    auto makeList = [this](const QString &name, QRect r, const char *const *items, int count, int selected) {
        auto *list = new QListWidget(this);
        list->setObjectName(name);
        list->setGeometry(r);
        list->setProperty("styleLookup", QStringLiteral("listboxstyle"));
        list->setToolTip(QStringLiteral("Select Object Movement"));
        list->setFocusPolicy(Qt::StrongFocus);
        list->setAttribute(Qt::WA_MacShowFocusRect, false);
        for (int i = 0; i < count; ++i)
            list->addItem(QString::fromLatin1(items[i]));
        list->setCurrentRow(selected);
        setOpacity(list, 0.8);
        return list;
    };
    ListBox1 = makeList(QStringLiteral("ListBox1"), QRect(10, 101, 191, 113), kMotionProperties, int(std::size(kMotionProperties)), 5);
    ListBox2 = makeList(QStringLiteral("ListBox2"), QRect(10, 218, 191, 103), kInterpolationNames, int(std::size(kInterpolationNames)), 0);
    // A double click on the motion list starts the animation, while single clicks on either list
    // share one handler that looks only at the row.
    connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this] { ListBox1DblClick(ListBox1); });
    connect(ListBox1, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { ListBox2ItemClick(ListBox1, item); });
    connect(ListBox2, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) { ListBox2ItemClick(ListBox2, item); });

    ColorBox1 = new TColorBox(this);
    ColorBox1->setObjectName(QStringLiteral("ColorBox1"));
    ColorBox1->setGeometry(10, 400, 87, 23);
    ColorBox1->setColor(QColor::fromRgba(0xFFE5E5E5));

    ColorQuad1 = new TColorQuad(this);
    ColorQuad1->setObjectName(QStringLiteral("ColorQuad1"));
    ColorQuad1->setGeometry(104, 329, 97, 96);
    ColorQuad1->setLum(0.9);
    ColorQuad1->setAlpha(1.0);
    // The colour controls form a chain: the quad is given the box, and the picker is given the
    // quad. That is why they are created in the order box, quad, picker.
    ColorQuad1->setColorBox(ColorBox1);
    connect(ColorQuad1, &TColorQuad::clicked, this, [this] { ColorQuad1Click(ColorQuad1); });

    ColorPicker1 = new TColorPicker(this);
    ColorPicker1->setObjectName(QStringLiteral("ColorPicker1"));
    ColorPicker1->setGeometry(10, 329, 85, 62);
    ColorPicker1->setColorQuad(ColorQuad1);
    connect(ColorPicker1, &TColorPicker::clicked, this, [this] { ColorPicker1Click(ColorPicker1); });

    GRPCOLOR = new QGroupBox(QStringLiteral(" Set Color"), this);
    GRPCOLOR->setObjectName(QStringLiteral("GRPCOLOR"));
    GRPCOLOR->setGeometry(8, 428, 193, 62);
    GRPCOLOR->setToolTip(QStringLiteral("Apply Color to Background or Object"));
    QFont arial(QStringLiteral("Arial"));
    GRPCOLOR->setFont(arial);
    // Radio buttons with the same parent exclude each other, so placing both in the group box
    // means exactly one of Background and Lights is on, starting with Background.
    RDBACK = new QRadioButton(QStringLiteral("Background"), GRPCOLOR);
    RDBACK->setObjectName(QStringLiteral("RDBACK"));
    RDBACK->setGeometry(10, 12, 143, 22);
    RDBACK->setChecked(true);
    RDLIGHT = new QRadioButton(QStringLiteral("Lights"), GRPCOLOR);
    RDLIGHT->setObjectName(QStringLiteral("RDLIGHT"));
    RDLIGHT->setGeometry(10, 35, 119, 22);
    QWidget::setTabOrder(RDBACK, RDLIGHT);

    // The range starts at 0.01, so a size taken from a bar can never be zero. The value is set
    // before the signal is connected, which keeps construction from calling the change handler
    // and, through it, the stage.
    auto makeBar = [this](const QString &name, int y) {
        auto *bar = new TTrackBar(this);
        bar->setObjectName(name);
        bar->setGeometry(8, y, 185, 24);
        bar->setRange(0.01, 25.0);
        bar->setValue(1.0);
        setOpacity(bar, 0.8);
        connect(bar, &TTrackBar::changed, this, [this, bar] { TrackBar1Change(bar); });
        return bar;
    };
    TrackBar1 = makeBar(QStringLiteral("TrackBar1"), 493);
    TrackBar2 = makeBar(QStringLiteral("TrackBar2"), 520);
    TrackBar3 = makeBar(QStringLiteral("TrackBar3"), 548);

    // The handler comes in as a member pointer, so one helper serves both spin boxes with
    // different limits. As with the bars, the starting value of 5 is set before connecting, so it
    // is not sent to the animation or the show; only later changes are.
    auto makeSpin = [this](const QString &name, QRect r, int max, const QString &hint,
                           void (TControl1::*handler)(QObject *)) {
        auto *spin = new QSpinBox(this);
        spin->setObjectName(name);
        spin->setGeometry(r);
        spin->setRange(1, max);
        spin->setValue(5);
        spin->setToolTip(hint);
        setOpacity(spin, 0.8);
        connect(spin, &QSpinBox::valueChanged, this, [this, spin, handler] { (this->*handler)(spin); });
        return spin;
    };
    SpinBox1 = makeSpin(QStringLiteral("SpinBox1"), QRect(4, 577, 93, 22), 60,
                        QStringLiteral("Select Animation Duration"), &TControl1::SpinBox1Change);
    SpinBox2 = makeSpin(QStringLiteral("SpinBox2"), QRect(120, 576, 80, 22), 360,
                        QStringLiteral("Select Photo Display Duration Time"), &TControl1::SpinBox2Change);

    auto makeButton = [this](const QString &name, const QString &text, QRect r, const QString &hint) {
        auto *b = new TCornerButton(this);
        b->setObjectName(name);
        b->setText(text);
        b->setGeometry(r);
        b->setToolTip(hint);
        return b;
    };
    OpenBtn = makeButton(QStringLiteral("OpenBtn"), QStringLiteral("Open"), QRect(6, 608, 80, 24),
                         QStringLiteral("Select Multiple Photos or mp3 Files to Play"));
    InternetBtn = makeButton(QStringLiteral("InternetBtn"), QStringLiteral("Internet"), QRect(118, 608, 80, 24),
                             QStringLiteral("Select Photos on the Internet"));
    SendBtn = makeButton(QStringLiteral("SendBtn"), QStringLiteral("Send"), QRect(5, 640, 80, 24),
                         QStringLiteral("Send Photo to another Device or Desktop on the LAN or WiFi running Vimorella"));
    HelpBtn = makeButton(QStringLiteral("HelpBtn"), QStringLiteral("Help"), QRect(118, 640, 80, 24),
                         QStringLiteral("Help with Vimorella"));
    setOpacity(HelpBtn, 0.8);
    connect(OpenBtn, &QPushButton::clicked, this, [this] { OpenBtnClick(OpenBtn); });
    connect(InternetBtn, &QPushButton::clicked, this, [this] { InternetBtnClick(InternetBtn); });
    connect(SendBtn, &QPushButton::clicked, this, [this] { SendBtnClick(SendBtn); });
    connect(HelpBtn, &QPushButton::clicked, this, [this] { HelpBtnClick(HelpBtn); });

    connect(SBUp, &QToolButton::clicked, this, [this] { SBUpClick(SBUp); });
    connect(SBDown, &QToolButton::clicked, this, [this] { SBDownClick(SBDown); });
    connect(SBLeft, &QToolButton::clicked, this, [this] { SBLeftClick(SBLeft); });
    connect(SBRight, &QToolButton::clicked, this, [this] { SBRightClick(SBRight); });
    connect(ROTATEUP, &QToolButton::clicked, this, [this] { ROTATEUPClick(ROTATEUP); });
    connect(ROTATEDOWN, &QToolButton::clicked, this, [this] { ROTATEDOWNClick(ROTATEDOWN); });
    connect(ROTATELEFT, &QToolButton::clicked, this, [this] { ROTATELEFTClick(ROTATELEFT); });
    connect(ROTATERIGHT, &QToolButton::clicked, this, [this] { ROTATERIGHTClick(ROTATERIGHT); });

    // One dialog object serves every opening, so OpenPaths can hand it a choice before
    // OpenBtnClick reads it.
    OpenDialog1 = new TOpenDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));

    setTabOrders();

    // Anchors at the designed client size.
    const int w = kDesignedSize.width();
    // Each gap is the designed width less the control's right edge: the colour quad has 207 - 201
    // = 6 and the Internet button 207 - 198 = 9. QRect::right() is one less than x + width, hence
    // the extra -1 for Layout1. The colour box also keeps its centre at 411.5 / 678, about 0.607
    // of the height.
    m_anchors = {
        // The pad's widget reaches past the designed pad as far as its buttons do.
        {Layout1, w - Layout1->geometry().right() - 1, false, -1},
        {ColorQuad1, w - (104 + 97), false, -1},
        {SpinBox2, w - (120 + 80), false, -1},
        {InternetBtn, w - (118 + 80), false, -1},
        {HelpBtn, w - (118 + 80), false, -1},
        {ColorBox1, w - (10 + 87), true, (400 + 23 / 2.0) / kDesignedSize.height()},
    };
    // Resize events are ignored until this is set, because the resize code uses controls that
    // would still be null.
    m_built = true;
}

void TControl1::setTabOrders()
{
    // The window definition's tab places, 0 first.
    const QList<QWidget *> order = {SendBtn, InternetBtn, Layout1, ListBox1, SpinBox1, ListBox2,
                                    HelpBtn, GRPCOLOR, TrackBar1, TrackBar2, TrackBar3, SpinBox2,
                                    ColorQuad1, ColorBox1, ColorPicker1, LayoutNavigator, OpenBtn};
    // Each call links only two neighbours, so the 17 widgets need 16 calls, made from front to
    // back so that the pairs join into one chain.
    for (int i = 0; i + 1 < order.size(); ++i)
        QWidget::setTabOrder(order.at(i), order.at(i + 1));
}

// Positions are worked out from the fixed gaps and the current window size, not from the last
// move, so repeated resizes do not add up errors. At a width of 307 the colour quad's left edge
// becomes 307 - 6 - 97 = 204, which is 100 right of its designed place.
void TControl1::applyAnchors()
{
    const int w = width();
    const int h = height();
    for (const Anchor &a : m_anchors) {
        QRect g = a.widget->geometry();
        if (a.stretch) {
            // Moving only the right edge keeps the left edge at 10 and changes the width: a window
            // 307 wide gives a right edge of 307 - 110 - 1 = 196, so the box is 187 wide instead
            // of 87.
            g.setRight(w - a.rightGap - 1);
            // Round the top edge, not the centre: a centre on a half pixel would put an
            // odd-height swatch one pixel below its designed place.
            g.moveTop(qRound(a.centreY * h - g.height() / 2.0));
        } else {
            g.moveLeft(w - a.rightGap - g.width());
        }
        a.widget->setGeometry(g);
    }
}

// The folder is read once, at construction, so ROOTPATH does not follow later changes of the
// current folder.
void TControl1::FormCreate(QObject *)
{
    ROOTPATH = QDir::toNativeSeparators(QDir::currentPath());
    // The platform's own separator: a backslash would name a different file off Windows.
    FILE_DELIM = QString(QDir::separator());
}

void TControl1::FormShow(QObject *)
{
    setStyleSheet(styleSheetText());
    Vimorella1->show();
}

void TControl1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Only a show asked for by the program applies the style sheet and brings up the
    // stage.
    if (!event->spontaneous())
        FormShow(this);
}

void TControl1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_built)
        return;
    // The two steps handle different controls: the anchors cover those tied to the right edge,
    // FormResize the lists, group box and bars. Neither overwrites the other's work.
    applyAnchors();
    FormResize(this);
}

void TControl1::closeEvent(QCloseEvent *event)
{
    // The main window: closing it ends the program, whatever else is open.
    event->accept();
    QCoreApplication::quit();
}

// Leaving the event unaccepted refuses the drag, so content with no usable paths cannot be
// dropped. For the rest, the stage hears the paths already on entry and can prepare while the user
// is still dragging.
void TControl1::dragEnterEvent(QDragEnterEvent *event)
{
    const QStringList paths = FileChoice::droppedPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    Vimorella1->PrepareDragged(paths);
}

// The drag went elsewhere, so the stage goes back to preparing the show's own next picture instead
// of the dragged one.
void TControl1::dragLeaveEvent(QDragLeaveEvent *) { Vimorella1->PrepareNextAhead(); }

void TControl1::dropEvent(QDropEvent *event)
{
    // The paths are taken out now and copied into the delayed call, because the event and its data
    // are gone by the time that call runs.
    const QStringList paths = FileChoice::droppedPaths(event->mimeData());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    // After the drop has ended: opening may show a message, which must not hold the drag.
    QTimer::singleShot(0, this, [this, paths] { OpenPaths(paths); });
}

void TControl1::keyPressEvent(QKeyEvent *event)
{
    // Here come only the keys that the focused control left alone: the size bar keeps its
    // arrows, a button its Space, a list its Page Down; the show has the rest.
    if (Vimorella1 && Vimorella1->ShowKey(event->key(), event->modifiers(), event->isAutoRepeat())) {
        event->accept();
        return;
    }
    // A key the show did not use gets Qt's default treatment.
    QWidget::keyPressEvent(event);
}

// The width comes from the outer frame, not the client area, so the window borders count: a frame
// 207 wide gives 172. The lower limit of 0 keeps a very narrow window from asking for a negative
// width. Heights stay as they are.
void TControl1::FormResize(QObject *)
{
    const int w = frameGeometry().width() - 35;
    for (QWidget *c : {static_cast<QWidget *>(ListBox1), static_cast<QWidget *>(ListBox2),
                       static_cast<QWidget *>(GRPCOLOR), static_cast<QWidget *>(TrackBar1),
                       static_cast<QWidget *>(TrackBar2), static_cast<QWidget *>(TrackBar3)})
        c->resize(qMax(0, w), c->height());
}

// Also called by the Open and Internet handlers to set the selected motion going. The animation is
// switched off before its property changes and on again afterwards, so it never runs while being
// redirected. With no current row it stays off and the show is not resumed. Exceptions end here,
// so callers carry on with their remaining steps.
void TControl1::ListBox1DblClick(QObject *)
{
    try {
        Vimorella1->FloatAnimation1->setEnabled(false);
        QListWidgetItem *item = ListBox1->currentItem();
        if (!item)
            return;
        Vimorella1->FloatAnimation1->setPropertyName(item->text());
        Vimorella1->FloatAnimation1->setEnabled(true);
        Vimorella1->ResumeShow();
    } catch (...) {
    }
}

// Works for whichever list is passed as sender and uses only the row number: row 2 selects Bounce.
// A row outside the interpolation table changes nothing, which keeps the index within bounds if a
// list grows longer than the table.
void TControl1::ListBox2ItemClick(QObject *Sender, QListWidgetItem *Item)
{
    auto *list = qobject_cast<QListWidget *>(Sender);
    if (!list || !Item)
        return;
    const int pos = list->row(Item);
    if (pos < 0 || pos >= int(std::size(kInterpolationAt)))
        return;
    Vimorella1->FloatAnimation1->setInterpolation(kInterpolationAt[pos]);
}

void TControl1::SpinBox1Change(QObject *)
{
    Vimorella1->FloatAnimation1->setDuration(SpinBox1->value());
}

// Sets the current colour first, because the signal reports only later changes; an invalid colour
// leaves the box as built. The three sizes arrive as depth, height and width and go to bars 1, 2
// and 3, the same order in which TrackBar1Change reads them back.
void TControl1::WatchShow(ShowModel *show)
{
    if (show->chosenColor().isValid())
        ColorBox1->setColor(show->chosenColor());
    connect(show, &ShowModel::chosenColorChanged, ColorBox1, &TColorBox::setColor);
    connect(show, &ShowModel::stagedSizeChanged, this, [this](float depth, float height, float width) {
        TrackBar1->setValue(depth);
        TrackBar2->setValue(height);
        TrackBar3->setValue(width);
    });
}

// The spin box limits this to 1 to 360 seconds.
void TControl1::SpinBox2Change(QObject *)
{
    Vimorella1->Show()->setDisplaySeconds(SpinBox2->value());
}

// Whichever bar moved, all three sizes are read and written together. The stage can block this by
// setting SKIP_FLG, and with no staged shape nothing happens at all. Otherwise the same values go
// both to the shape and to the stage's HLD fields, so the two agree after every change.
void TControl1::TrackBar1Change(QObject *)
{
    if (Vimorella1->SKIP_FLG)
        return;
    TObject3D *shape = Vimorella1->StagedShape();
    if (!shape)
        return;
    shape->setDepth(float(TrackBar1->value()));
    shape->setHeight(float(TrackBar2->value()));
    shape->setWidth(float(TrackBar3->value()));
    Vimorella1->HLDDEPTH = float(TrackBar1->value());
    Vimorella1->HLDHEIGHT = float(TrackBar2->value());
    Vimorella1->HLDWIDTH = float(TrackBar3->value());
}

// The pad shifts the layer by one unit per click, starting from its current position and with no
// limit. Up subtracts, because smaller y values lie higher in this scene.
void TControl1::SBUpClick(QObject *) { Vimorella1->Layer3D3->setPositionY(Vimorella1->Layer3D3->position().y() - 1); }
void TControl1::SBDownClick(QObject *) { Vimorella1->Layer3D3->setPositionY(Vimorella1->Layer3D3->position().y() + 1); }
void TControl1::SBLeftClick(QObject *) { Vimorella1->Layer3D3->setPositionX(Vimorella1->Layer3D3->position().x() - 1); }
void TControl1::SBRightClick(QObject *) { Vimorella1->Layer3D3->setPositionX(Vimorella1->Layer3D3->position().x() + 1); }

namespace {
// The axis is an index into the vector: 0 is x, 1 is y, 2 is z. The whole rotation is read, one
// part changed and all of it written back, so the other axes keep their angles: (10, 20, 0) with
// axis 1 and step -2 becomes (10, 18, 0). Angles are not wrapped, so they go on growing with
// repeated clicks.
void turnStage(int axis, float step)
{
    QVector3D r = Vimorella1->Layer3D3->rotationAngle();
    r[axis] += step;
    Vimorella1->Layer3D3->setRotationAngle(r);
}
}

void TControl1::ROTATEUPClick(QObject *) { turnStage(0, -2); }
void TControl1::ROTATEDOWNClick(QObject *) { turnStage(0, 2); }
void TControl1::ROTATELEFTClick(QObject *) { turnStage(1, 2); }
void TControl1::ROTATERIGHTClick(QObject *) { turnStage(1, -2); }

// Picker and quad clicks end in the same stage call, and neither passes a colour along.
void TControl1::ColorPicker1Click(QObject *) { Vimorella1->SetLights(); }
void TControl1::ColorQuad1Click(QObject *) { Vimorella1->SetLights(); }

// Runs the dialog, stores the choice in the stage's lists, then starts music if none is playing.
// The stage keeps fixed arrays with a separate count and position: PICTURE_CTN with CURPATH_CTN,
// MUSIC_CTN with MPLAY_CTN. An array and its count have to change together, because entries past
// the count may be left over from an earlier choice.
void TControl1::OpenBtnClick(QObject *)
{
    TVimorella1 *stage = Vimorella1;
    OpenDialog1->Title = QStringLiteral("Use Shift and Control Keys for Multiple Selections");
    OpenDialog1->Filter = stage->WKFILTER + QStringLiteral(";|") + stage->WKFILTER2;
    OpenDialog1->FilterIndex = stage->HLDFILT_INDEX;

    // The picture the dialog points at is likely the one chosen: it is read meanwhile, so
    // it is on the stage as soon as the dialog closes.
    const QMetaObject::Connection highlight =
        connect(OpenDialog1, &TOpenDialog::PathHighlighted, stage, &TVimorella1::PrepareAhead);
    // The highlight link lasts only while the dialog runs. It is removed whether the choice was
    // accepted or cancelled, so openings do not pile up connections that would each prepare the
    // same picture.
    const bool accepted = OpenDialog1->Execute(this);
    disconnect(highlight);
    if (accepted) {
        // A new choice starts the show again, paused or not.
        stage->ResumeShow();
        // The array sizes are passed as limits because the copies below write from the start of
        // those arrays without checking for room themselves.
        const QStringList files = OpenDialog1->Files;
        const FileChoice::Sorted chosen = FileChoice::sortChosen(
            files, int(stage->PICTURE_ARR.size()), int(stage->MUSIC_ARR.size()));
        // The count is of chosen files, not of pictures, so a single music file also takes this
        // branch: the stage comes to the front, the picture stays, and the track is stored further
        // down.
        if (files.size() == 1) {
            // One picture is shown at once and leaves the picture list as it was.
            if (!chosen.pictures.isEmpty())
                stage->LoadPicture(chosen.pictures.first());
            stage->show();
            stage->raise();
        } else {
            ListBox1DblClick(this);
            stage->Cube1DblClick();
            std::copy(chosen.pictures.cbegin(), chosen.pictures.cend(), stage->PICTURE_ARR.begin());
            // A choice without pictures keeps the old count and position, so picking only music
            // does not disturb the running picture list. With 12 pictures the count becomes 12 and
            // the show starts again from index 0.
            if (!chosen.pictures.isEmpty()) {
                stage->PICTURE_CTN = int(chosen.pictures.size());
                stage->CURPATH_CTN = 0;
            }
        }
        // Done for single and multiple choices alike. A choice without music copies nothing and
        // leaves the old track list and its position in place.
        std::copy(chosen.music.cbegin(), chosen.music.cend(), stage->MUSIC_ARR.begin());
        if (!chosen.music.isEmpty()) {
            stage->MUSIC_CTN = int(chosen.music.size());
            stage->MPLAY_CTN = 0;
        }
        // Remembered only after an accepted choice; a cancelled dialog leaves the earlier filter
        // for the next opening.
        stage->HLDFILT_INDEX = OpenDialog1->FilterIndex;
        reportLeftOut(chosen, stage);
    }
    // The slide show's next picture, of a new list or of the old one, in place of what the
    // dialog pointed at.
    stage->PrepareNextAhead();

    // Music start, after every opening, accepted or cancelled.
    if (stage->MUSIC_CTN > 0 && stage->MPLAY_CTN < stage->MUSIC_CTN) {
        const QString track = stage->MUSIC_ARR[size_t(stage->MPLAY_CTN)];
        // A track that is already playing is not interrupted, and the position then stays where it
        // is.
        if (QFileInfo::exists(track) && stage->MediaPlayer1->State() != TMediaState::Playing) {
            stage->MediaPlayer1->setFileName(track);   // a missing track throws to the error report
            stage->MediaPlayer1->Play();               // plays once loaded, without waiting here
            // Moved on only after both calls have returned, so an exception from either leaves the
            // position on the same track.
            ++stage->MPLAY_CTN;
            // The player judges the track while it loads: one that cannot play reaches the
            // error report then, and the stage puts the music position back on it.
            stage->MediaPlayer1->onTrackFailure(this, [](const QString &message) { ErrorReport::showError(message); });
        }
    }
}

// The choice has to be set before the handler runs, because the handler takes its files from the
// dialog. Going this way gives these paths the same limits, left-out message and music start as a
// choice made by hand.
void TControl1::OpenPaths(const QStringList &paths, bool recursive)
{
    OpenDialog1->PresetChoice(FileChoice::expandFolders(paths, recursive));
    OpenBtnClick(this);
}

// The dialog's result is read from the stage's CANCEL_FLG, not from what exec() returns. The new
// texture is set before the motion is started, so the animation begins with the new picture.
void TControl1::InternetBtnClick(QObject *)
{
    TVimorella1 *stage = Vimorella1;
    GetUrl1->exec();
    if (!stage->CANCEL_FLG) {
        stage->ResumeShow();
        stage->LightMaterialSource1->setTexture(GetUrl1->previewPicture());
        ListBox1DblClick(this);
        stage->Cube1DblClick();
        stage->CURRENT_PATH = GetUrl1->Label2->text();
        // The address is cut at the position found for its last slash. When that position is not
        // above 0, the whole text stays as the current path.
        const int p = stage->InStrRev(stage->CURRENT_PATH, QLatin1Char('/'));
        if (p > 0)
            stage->CURRENT_PATH = stage->CURRENT_PATH.mid(p);
    }
    // Cleared on both routes, so a cancelled visit does not make the next one look cancelled too.
    stage->CANCEL_FLG = false;
}

void TControl1::SendBtnClick(QObject *)
{
    // exec() returns only when the dialog has closed, so input to this window waits until then.
    SetSend1->exec();
}

void TControl1::HelpBtnClick(QObject *)
{
    // Shown without blocking, so the Tools window stays usable while help is open. Raising it
    // brings an already open help window back to the front.
    HelpWin1->show();
    HelpWin1->raise();
    // Each page is tried by itself; a failure is no reason to skip the next one.
    for (const QString &page : THelpWin1::webPages()) {
        // The try block sits inside the loop so that an exception ends only the current page's
        // attempt; around the loop it would end them all.
        try {
            WebLinks::open(QUrl(page));
        } catch (...) {
        }
    }
}
