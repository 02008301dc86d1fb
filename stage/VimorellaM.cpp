/*
 * Builds the stage window and runs its show: seven shapes wait on a shelf, and a small layer at
 * the centre carries the one on stage. The table m_shapes ties each shape to its materials, its
 * index and the method that stages it. Timer1 steps through the picture list; the loader gets the
 * staged shape's material, and its shown signal stages that shape again. List counters and arrays
 * are references into ShowModel, so a write here changes the model. The constructor builds
 * everything, while sharing with other devices starts when the window shows and stops when it
 * closes.
 */
#include "stage/VimorellaM.h"
#include "common/DiscoveryHosts.h"
#include "common/SharingIdentity.h"
#include "models/FollowModel.h"
#include "models/PeerListModel.h"
#include "models/PictureLoader.h"
#include "models/ReceivedPictures.h"
#include "models/VideoExport.h"

#include "app/Control.h"
#include "app/ErrorReport.h"
#include "app/FileChoice.h"
#include "app/VirtualKeys.h"
#include "sharing/SetSend.h"

#include "platform/imaging/Imaging.h"
#include "platform/imaging/PictureTask.h"
#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/media/TMediaPlayer.h"
#include "platform/scene/TFloatAnimation.h"
#include "platform/scene/TLayer3D.h"
#include "platform/scene/TLight.h"
#include "platform/scene/TColorMaterialSource.h"
#include "platform/scene/TCone.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TDisk.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TPlane.h"
#include "platform/scene/TRoundCube.h"
#include "platform/scene/TSphere.h"
#include "platform/scene/TText3D.h"
#include "platform/scene/TViewport3D.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/widgets/TColorBox.h"
#include "platform/widgets/TTrackBar.h"

#include <QComboBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QLocale>
#include <QActionGroup>
#include <QMenu>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

TVimorella1 *Vimorella1 = nullptr;

namespace {

// One generator for the profile number, seeded once from the clock when the program starts.
QRandomGenerator &profileRandom()
{
    // The cast keeps the low 32 bits of the millisecond clock, the ones that change fastest, so
    // starts a moment apart get different seeds.
    static QRandomGenerator generator{quint32(QDateTime::currentMSecsSinceEpoch())};
    return generator;
}

// The number picks the built-in picture the material wears until another is loaded: 3 reads
// material3.png. The owner deletes the material, as QObject parents do.
TLightMaterialSource *makeMaterial(QObject *owner, const QString &name, int number)
{
    auto *m = new TLightMaterialSource(owner);
    m->setObjectName(name);
    m->setDiffuse(QColor::fromRgba(0xFFFFFFFF));
    m->setAmbient(QColor::fromRgba(0xFF000000));
    m->setEmissive(QColor::fromRgba(0x00000000));
    m->setSpecular(QColor::fromRgba(0xFF606060));
    m->setShininess(30);
    m->setTexture(QImage(QStringLiteral(":/resources/material%1.png").arg(number))
                      .convertToFormat(QImage::Format_ARGB32));
    return m;
}

// Makes a shape on the shelf. Tag 0 means not staged; stage() sets it to 1, and restageAfterLoad()
// and Edit1Change() go by it.
template <typename Shape>
Shape *makeShape(TObject3D *root, const QString &name)
{
    auto *s = new Shape(root);
    s->setObjectName(name);
    s->setTwoSide(true);
    s->setTag(0);
    return s;
}

// The orientation is passed on as given, without being normalized here, unlike the tilt of the 3D
// text.
TLight *makeLight(TObject3D *root, const QString &name, QQuaternion orientation, QVector3D position)
{
    auto *l = new TLight(root);
    l->setObjectName(name);
    l->setColor(Qt::white);
    l->setOrientation(orientation);
    l->setPosition(position);
    return l;
}

// Keeps a widget's font at a fixed share of its height.
class LayerFontScaler : public QObject
{
public:
    // The widget is also the QObject parent, so the scaler goes when the widget does. It does not
    // install itself: the caller must pass it to installEventFilter, or only this first size is
    // ever applied.
    LayerFontScaler(double share, QWidget *widget)
        : QObject(widget), m_share(share)
    {
        apply(widget);
    }

    // Returns false so that the widget still handles its own resize; the font is only adjusted on
    // the way.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            apply(static_cast<QWidget *>(watched));
        return false;
    }

private:
    void apply(QWidget *widget) const
    {
        QFont font = widget->font();
        // With the share 16/66, a box 66 pixels high gets size 16 and one 33 high gets 8. The
        // floor of 1 matters for a box with no height yet, as QFont takes only pixel sizes above
        // zero.
        font.setPixelSize(qMax(1, qRound(m_share * widget->height())));
        widget->setFont(font);
    }

    double m_share;
};

} // namespace

// The counters and arrays in the initializer list are bound to members of m_show, so m_show must
// stay declared before them in the class: members are initialized in the order of declaration, not
// of this list.
TVimorella1::TVimorella1(QWidget *parent)
    : QWidget(parent), m_show(new ShowModel(this)), PICTURE_CTN(m_show->PICTURE_CTN), CURPATH_CTN(m_show->CURPATH_CTN),
      MUSIC_CTN(m_show->MUSIC_CTN), MPLAY_CTN(m_show->MPLAY_CTN), SHAPE_FLG(m_show->SHAPE_FLG),
      MUSIC_ARR(m_show->MUSIC_ARR), PICTURE_ARR(m_show->PICTURE_ARR)
{
    setObjectName(QStringLiteral("Vimorella1"));
    setWindowTitle(QStringLiteral("Vimorella 4"));
    resize(945, 663);
    setAcceptDrops(true);   // files and folders dropped here open as with Open
    // The window holds the focus itself, so the show's keys work from the start; the
    // 3D-text box takes it only when clicked, and a click on the scene takes it back.
    setFocusPolicy(Qt::StrongFocus);
    // The scene comes first: the focus policies below and Form3DCreate() use Edit1, Viewport3D,
    // Text3D1 and Layer3D4, which exist only after it.
    buildScene();
    Edit1->setFocusPolicy(Qt::ClickFocus);
    Viewport3D->setFocusPolicy(Qt::ClickFocus);
    Form3DCreate(this);
}

TVimorella1::~TVimorella1()
{
    // Streams still arriving end with their connections, so the decodes that read them
    // return, and the pool is waited for before what they report to goes.
    if (TethMangr1)
        TethMangr1->setEnabled(false);
    if (m_arrivals)
        m_arrivals->waitForDone();
}

// The order counts here. Materials and shapes must exist before m_shapes names them, the loader
// and the arrivals pool before ReceivedPictures takes them, and nearly all of it before
// buildFollow() connects to it.
void TVimorella1::buildScene()
{
    Viewport3D = new TViewport3D(this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(Viewport3D);
    TObject3D *root = Viewport3D->root();

    LightMaterialSource1 = makeMaterial(this, QStringLiteral("LightMaterialSource1"), 1);
    LightMaterialSource2 = makeMaterial(this, QStringLiteral("LightMaterialSource2"), 2);
    LightMaterialSource3 = makeMaterial(this, QStringLiteral("LightMaterialSource3"), 3);
    LightMaterialSource4 = makeMaterial(this, QStringLiteral("LightMaterialSource4"), 4);
    LightMaterialSource5 = makeMaterial(this, QStringLiteral("LightMaterialSource5"), 5);
    LightMaterialSource6 = makeMaterial(this, QStringLiteral("LightMaterialSource6"), 6);
    LightMaterialSource7 = makeMaterial(this, QStringLiteral("LightMaterialSource7"), 7);
    ColorMaterialSource1 = new TColorMaterialSource(this);
    ColorMaterialSource1->setObjectName(QStringLiteral("ColorMaterialSource1"));
    ColorMaterialSource1->setColor(QColor::fromRgba(0xFF708090));

    Cube1 = makeShape<TCube>(root, QStringLiteral("Cube1"));
    Sphere1 = makeShape<TSphere>(root, QStringLiteral("Sphere1"));
    Cone1 = makeShape<TCone>(root, QStringLiteral("Cone1"));
    Cone1->setSubdivisionsAxes(16);
    Cone1->setSubdivisionsCap(12);
    RoundCube1 = makeShape<TRoundCube>(root, QStringLiteral("RoundCube1"));
    Disk1 = makeShape<TDisk>(root, QStringLiteral("Disk1"));
    Disk1->setSubdivisionsCap(1);
    Text3D1 = makeShape<TText3D>(root, QStringLiteral("Text3D1"));
    Text3D1->setTwoSide(false);
    Text3D1->setText(QStringLiteral("ABC"));
    Text3D1->setFlatness(1);
    // A fixed tilt of about −7.3° about Y and 4.4° about Z; QQuaternion takes w first.
    Text3D1->setOrientation(QQuaternion(0.997f, 0.002f, -0.064f, 0.038f).normalized());
    Plane1 = makeShape<TPlane>(root, QStringLiteral("Plane1"));

    // Rows stand in shelf order from left to right, which is not index order: Plane1 is the fifth
    // row but has index 6. The index is what SHAPE_FLG holds and what a follow step carries as its
    // shape, so look rows up by it and never by position. The text borrows the materials of the
    // sphere and the cone for its shaft and back, so a picture put on those shows on the text too.
    m_shapes = {
        // shape     materials (picture first)                                        shelf X  index  staging
        {Cube1,      {LightMaterialSource1},                                            -9.8f,   0, &TVimorella1::Cube1DblClick},
        {Sphere1,    {LightMaterialSource2},                                            -6.52f,  1, &TVimorella1::Sphere1DblClick},
        {Cone1,      {LightMaterialSource3},                                            -3.0f,   2, &TVimorella1::Cone1DblClick},
        {RoundCube1, {LightMaterialSource4},                                             0.0f,   3, &TVimorella1::RoundCube1DblClick},
        {Plane1,     {LightMaterialSource5},                                             3.0f,   6, &TVimorella1::Plane1DblClick},
        {Disk1,      {LightMaterialSource6},                                             6.0f,   4, &TVimorella1::Disk1DblClick},
        {Text3D1,    {LightMaterialSource7, LightMaterialSource2, LightMaterialSource3},  9.0f,   5, &TVimorella1::Text3D1DblClick},
    };
    // The connection captures copies of the shape and its staging method, not the row reference,
    // which ends with each turn of the loop.
    for (const ShapeRow &row : m_shapes) {
        row.shape->setMaterialSource(row.materials.at(0));
        row.shape->setPosition(QVector3D(row.shelfX, 8.33f, 0.0f));
        connect(row.shape, &TObject3D::doubleClicked, this,
                [this, shape = row.shape, staging = row.staging] { (this->*staging)(shape); });
    }
    // rowOf() is used without a null check, so these two lines must stay after the table is
    // filled.
    Text3D1->setMaterialShaftSource(rowOf(Text3D1)->materials.at(1));
    Text3D1->setMaterialBackSource(rowOf(Text3D1)->materials.at(2));

    // The stage: a tiny layer at the centre that carries the staged shape.
    Layer3D3 = new TLayer3D(root);
    Layer3D3->setObjectName(QStringLiteral("Layer3D3"));
    Layer3D3->setWidth(0.02f);
    Layer3D3->setHeight(0.02f);
    Layer3D3->setResolution(50);
    Layer3D3->setHitTest(false);
    Layer3D3->setPosition(QVector3D(0, 0, 0));

    // The animation belongs to the layer and not to a shape, so it carries on with whichever shape
    // is staged next. The property name set here is only the start value; applyStep() replaces it
    // with a leader's.
    FloatAnimation1 = new TFloatAnimation(Layer3D3);
    FloatAnimation1->setObjectName(QStringLiteral("FloatAnimation1"));
    FloatAnimation1->setPropertyName(QStringLiteral("RotationAngle.Y"));
    FloatAnimation1->setStartValue(0);
    FloatAnimation1->setStopValue(360);
    FloatAnimation1->setDuration(5);
    FloatAnimation1->setLoop(true);
    FloatAnimation1->setInverse(true);
    FloatAnimation1->setAutoReverse(false);
    FloatAnimation1->setDelay(0);
    FloatAnimation1->setInterpolation(TInterpolationType::Circular);
    FloatAnimation1->setAnimationType(TAnimationType::Out);

    // The text layer with the edit box that names the 3D text.
    Layer3D4 = new TLayer3D(root);
    Layer3D4->setObjectName(QStringLiteral("Layer3D4"));
    Layer3D4->setWidth(4.399f);
    Layer3D4->setHeight(1.323f);
    Layer3D4->setResolution(50);
    Layer3D4->setPosition(QVector3D(8.208f, 9.695f, 0.0f));
    Layer3D4->setHitTest(false);
    Edit1 = new QLineEdit(Viewport3D);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    // The view sizes the box to the layer's projected rectangle; the font keeps the share
    // of the box that size 16 has in the layer's designed 66 pixels.
    Edit1->installEventFilter(new LayerFontScaler(16.0 / 66.0, Edit1));
    auto *editOpacity = new QGraphicsOpacityEffect(Edit1);
    editOpacity->setOpacity(0.8);
    Edit1->setGraphicsEffect(editOpacity);
    Layer3D4->setWidget(Edit1);
    connect(Edit1, &QLineEdit::textChanged, this, [this] { Edit1Change(Edit1); });

    Light1 = makeLight(root, QStringLiteral("Light1"), QQuaternion(0.942f, 0.131f, 0.172f, 0.258f), QVector3D(-12.974f, 9.282f, 0));
    Light2 = makeLight(root, QStringLiteral("Light2"), QQuaternion(-0.975f, -0.070f, 0.204f, 0.047f), QVector3D(12.252f, 9.059f, 0));
    Light3 = makeLight(root, QStringLiteral("Light3"), QQuaternion(0.209f, -0.915f, -0.073f, 0.336f), QVector3D(9.174f, -6.878f, 0));
    Light4 = makeLight(root, QStringLiteral("Light4"), QQuaternion(-0.847f, 0.467f, -0.249f, -0.050f), QVector3D(-9.918f, -7.154f, 0));

    MediaPlayer1 = new TMediaPlayer(this);
    MediaPlayer1->setObjectName(QStringLiteral("MediaPlayer1"));
    // The player judges a track only once it has loaded it, after the start step moved the
    // music position on: a track that failed was not started after all, so the position
    // goes back to it and the music timer tries it again.
    connect(MediaPlayer1, &TMediaPlayer::failed, this, [this](const QString &path) {
        // MPLAY_CTN counts one past the track last started. After the first track starts it is 1,
        // and a failure of MUSIC_ARR[0] puts it back to 0. The bounds keep the index inside the
        // list, and the path comparison leaves the position alone when the list was replaced while
        // the track was loading.
        if (MPLAY_CTN > 0 && MPLAY_CTN <= MUSIC_CTN && MUSIC_ARR[size_t(MPLAY_CTN - 1)] == path)
            --MPLAY_CTN;
    });

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(m_show->displaySeconds() * 1000);
    // Setting the interval of a running QTimer starts its count afresh, so after a change the
    // current picture gets the full new time.
    connect(m_show, &ShowModel::displaySecondsChanged, Timer1, [this](int seconds) { Timer1->setInterval(seconds * 1000); });
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
    // It can run from the start with an empty list, as Timer1Timer() returns while there are fewer
    // than two pictures.
    Timer1->start();
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    // Music is polled: every three seconds Timer2Timer() looks whether a track has ended and the
    // next can start, so a gap of up to three seconds between tracks is normal.
    Timer2->setInterval(3000);
    connect(Timer2, &QTimer::timeout, this, [this] { Timer2Timer(Timer2); });
    Timer2->start();

    m_peerList = new PeerListModel(this);
    m_loader = new PictureLoader(this);
    // Paths that IsHeldPicturePath() accepts, those beginning with "localsend:", name pictures
    // kept in m_heldPictures and not files. A path no longer in the map yields empty data.
    m_loader->setHeld([this](const QString &path) { return m_heldPictures.value(path); }, &IsHeldPicturePath);
    connect(m_loader, &PictureLoader::shown, this, [this] { restageAfterLoad(); });
    // A picture that is there but does not decode gets a quiet note on the stage.
    connect(m_loader, &PictureLoader::damaged, this, [this](const QString &path, const QString &why) {
        showOverlay(tr("Cannot show %1: %2").arg(QFileInfo(path).fileName(), why));
    });
    m_arrivals = std::make_unique<QThreadPool>();
    // At most four tasks of the pool run at once and further ones queue. The destructor waits for
    // all of them.
    m_arrivals->setMaxThreadCount(4);
    // Pictures from peers and phones go on whatever is staged when their turn comes.
    m_received = new ReceivedPictures(m_loader, m_arrivals.get(), this);
    // The transition between pictures: remembered, and eased as the motion is.
    {
        // Read before transitionChanged is connected below, so restoring the choice does not write
        // it straight back to the settings.
        QSettings settings;
        const int kind = settings.value(QStringLiteral("stage/transition"), 0).toInt();
        // The stored number may be anything, so a value outside 0 to kTransitionCount - 1 becomes
        // None. The check also protects applyTransition(), which uses the kind as an array index.
        m_show->setTransition(kind >= 0 && kind < ShowModel::kTransitionCount ? ShowModel::Transition(kind)
                                                                                : ShowModel::Transition::None);
        m_show->setTransitionSeconds(settings.value(QStringLiteral("stage/transitionSeconds"), 0.8).toDouble());
    }
    connect(m_show, &ShowModel::transitionChanged, this, [this] {
        // A leader's transition is shown while following, not kept as this screen's choice.
        if (!m_ownShow) {
            // m_ownShow is set only while following. followingChanged() empties it before it
            // applies this screen's own step again, so a transition changed by that return is
            // saved as usual.
            QSettings settings;
            settings.setValue(QStringLiteral("stage/transition"), int(m_show->transition()));
            settings.setValue(QStringLiteral("stage/transitionSeconds"), m_show->transitionSeconds());
        }
        applyTransition();
    });
    connect(FloatAnimation1, &TFloatAnimation::easingChanged, this, &TVimorella1::applyTransition);
    // Called once by hand, because the values restored above were set before anything listened for
    // them.
    applyTransition();
    Viewport3D->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Viewport3D, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { ShowContextMenu(Viewport3D->mapToGlobal(pos)); });
    // A function and not a list, so the materials are looked up when a picture is ready and not
    // when it began to arrive.
    m_received->setTargets([this] { return StagedMaterials(); });
    connect(m_received, &ReceivedPictures::shown, Viewport3D, [this] { Viewport3D->requestFrame(); });
    // A picture from a phone whose user waits to see it: one that does not decode is named.
    connect(m_received, &ReceivedPictures::damaged, this, [this](const QString &name, const QString &why) {
        // The name comes from the sender, so it goes through printable() before it is shown.
        showOverlay(tr("Cannot show %1: %2").arg(SharingIdentity::printable(name), why));
    });
    TethMangr1 = new TTetheringManager(this);
    TethMangr1->setObjectName(QStringLiteral("TethMangr1"));
    TethMangr1->setText(SharingIdentity::kManagerText);
    TethMangr1->setPassword(SharingPassword());
    // When the environment names hosts, discovery asks only those and broadcasting is turned off;
    // localSendSettings() follows the same rule for LocalSend.
    if (const DiscoveryHosts hosts = DiscoveryHosts::fromEnvironment(); hosts.named) {
        TethMangr1->setDiscoveryTargets(hosts.addresses);
        TethMangr1->setBroadcastAllowed(false);
    }
    TetheringAppProfile1 = new TTetheringAppProfile(TethMangr1, this);
    TetheringAppProfile1->setObjectName(QStringLiteral("TetheringAppProfile1"));
    // Only the prefix for now; Form3DShow() adds the number before the profile is enabled.
    TetheringAppProfile1->setText(SharingIdentity::kProfilePrefix);
    connect(TethMangr1, &TTetheringManager::OnEndManagersDiscovery, this,
            [this](const QList<TTetheringManagerInfo> &list) { TethMangr1EndManagersDiscovery(TethMangr1, list); });
    connect(TethMangr1, &TTetheringManager::OnEndProfilesDiscovery, this,
            [this](const QList<TTetheringProfileInfo> &list) { TethMangr1EndProfilesDiscovery(TethMangr1, list); });
    // The password is an output reference that must be filled before the emitting call returns.
    // The direct connection guarantees that; a queued one would run too late to answer.
    connect(TethMangr1, &TTetheringManager::OnRequestManagerPassword, this,
            [this](const QString &id, QString &password) { TethMangr1RequestManagerPassword(TethMangr1, id, password); },
            Qt::DirectConnection);
    connect(TethMangr1, &TTetheringManager::OnRemoteManagerShutdown, this,
            [this](const QString &id) { TethMangr1RemoteManagerShutdown(TethMangr1, id); });
    connect(TetheringAppProfile1, &TTetheringAppProfile::OnResourceArriving, this,
            [this](const TRemoteResource &r) { TetheringAppProfile1ResourceArriving(r); });
    connect(TetheringAppProfile1, &TTetheringAppProfile::OnResourceReceived, this,
            [this](const TRemoteResource &r) { TetheringAppProfile1ResourceReceived(TetheringAppProfile1, r); });
    connect(TetheringAppProfile1, &TTetheringAppProfile::OnMessageReceived, this,
            [this](const TTetheringProfileInfo &from, quint8 kind, const QByteArray &body) {
                TetheringAppProfile1MessageReceived(from, kind, body);
            });
    // Must come after the show, loader, received pictures, animation, viewport and profile, all of
    // which it connects to or captures. Timer1 is already started, but its first tick needs the
    // event loop, so m_follow is set by then.
    buildFollow();
    buildLocalSend();
}

QColor TVimorella1::color() const { return Viewport3D->color(); }
void TVimorella1::setColor(const QColor &c) { Viewport3D->setColor(c); }

QString TVimorella1::SharingPassword()
{
    // A setting, so a user can choose a strong one; the default is the one every
    // edition of the program answers with.
    return SharingIdentity::password();
}

// One password serves both ways of sharing: it is stored for later runs, then given to the
// tethering manager and, as the PIN, to the LocalSend receiver. Whether a PIN is required stays as
// it was.
void TVimorella1::SetSharingPassword(const QString &password)
{
    QSettings().setValue(SharingIdentity::kPasswordKey, password);
    TethMangr1->setPassword(password);
    LocalSend1->setPin(password, LocalSend1->settings().pinRequired);
}

// Sets the starting state. The counters are references, so these lines reset ShowModel as well.
// Needs the scene to be built.
void TVimorella1::Form3DCreate(QObject *)
{
    SKIP_FLG = false;
    CURPATH_CTN = 0;
    // The size stage() gives a shape, ten times the 1.0 that shapes have on the shelf.
    HLDDEPTH = HLDHEIGHT = HLDWIDTH = 10.0f;
    MUSIC_CTN = 0;
    MPLAY_CTN = 0;
    PICTURE_CTN = 0;
    Text3D1->setDepth(1.0f);
    Text3D1->setHeight(1.0f);
    Text3D1->setWidth(1.0f);
    WKFILTER2 = QStringLiteral("MP3 | *.mp3;|WMA | *.wma;|MID | *.mid;|RMI | *.rmi;|WAV | *.wav;|All Audio Files | *.wma;*.mid;*.rmi;*.wav;*.mp3;*.mp4|Both File Types | *.bmp;*.ico;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.wmp;*.heic;*.heif;*.avif;*.webp;*.jxl;*.wma;*.mid;*.rmi;*.wav;*.mp3;*.mp4|Phone and Web Pictures | *.heic;*.heif;*.avif;*.webp;*.jxl");
    WKFILTER = QStringLiteral("Bitmap | *.bmp;|Icon | *.ico;|Jpg | *.jpg;|Jpeg | *.jpeg;|Png | *.png;|Gif | *.gif;|Tif | *.tif;|Wmp | *.wmp;|All Picture Files | *.bmp;*.ico;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.wmp;*.heic;*.heif;*.avif;*.webp;*.jxl");
    m_show->setChosenColor(QColor::fromRgba(0xFFFFFFFF));
    Layer3D4->setFill(QColor::fromRgba(0xFFFFFFFF));
    setColor(m_show->chosenColor());
    HLDFILT_INDEX = 3;
    CANCEL_FLG = false;
}

void TVimorella1::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A spontaneous show comes from the window system, for instance when a minimized window is
    // restored. Skipping it keeps the profile number, the staged shape and the pause as they are.
    if (!event->spontaneous())
        Form3DShow(this);
}

// Runs each time the program shows the window, so closing and showing it again starts sharing anew
// under a newly drawn number, with the cube staged and a paused show resumed.
void TVimorella1::Form3DShow(QObject *)
{
    const int n = int(profileRandom().bounded(150));
    // The number is 0 to 149 and follows a colon. It must be set before LocalSendShow(), which
    // cuts it out of this text: a profile ending in ":42" is known to LocalSend apps as "Vimorella
    // 42". Two screens can draw the same number.
    TetheringAppProfile1->setText(SharingIdentity::kProfilePrefix + QLatin1Char(':') + QString::number(n));
    TethMangr1->setEnabled(true);
    TetheringAppProfile1->setEnabled(true);
    LocalSendShow();
    Cube1DblClick();
    ResumeShow();
}

// Keys go to ShowKey() first, and what it does not take falls through to Form3DKeyDown(). Escape
// with Ctrl held is such a case: ShowKey() turns it down for the modifier, and Form3DKeyDown(),
// which ignores modifiers, still acts on it.
void TVimorella1::keyPressEvent(QKeyEvent *event)
{
    // While the 3D-text box has the focus its keys are its own; only Escape gets here.
    if (!(Edit1->hasFocus() && event->key() != Qt::Key_Escape)
        && ShowKey(event->key(), event->modifiers(), event->isAutoRepeat())) {
        event->accept();
        return;
    }
    quint16 key = virtualKeyOf(event);
    QChar keyChar = event->text().isEmpty() ? QChar() : event->text().at(0);
    Form3DKeyDown(this, key, keyChar, event->modifiers());
    // Form3DKeyDown() sets the key to 0 when it has used it; any other key goes on to the base
    // class.
    if (key == 0)
        event->accept();
    else
        QWidget::keyPressEvent(event);
}

// Also called by ShowKey() for a plain Escape, with the code 27 made up there, so both routes
// leave full screen or close in the same way.
void TVimorella1::Form3DKeyDown(QObject *, quint16 &Key, QChar &, Qt::KeyboardModifiers)
{
    if (Key == 27) {
        // Full screen is left first; the next Escape closes the window.
        if (isFullScreen())
            showNormal();
        else
            close();
        Key = 0;
    }
}

void TVimorella1::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    Form3DCloseQuery(this, canClose);
    if (canClose)
        event->accept();
    else
        event->ignore();
}

// Stops the music and the sharing but destroys nothing, so the window can be shown again and
// Form3DShow() turns sharing back on. An exception on the way is swallowed so that it cannot keep
// the window from closing.
void TVimorella1::Form3DCloseQuery(QObject *, bool &)
{
    try {
        if (MediaPlayer1->State() == TMediaState::Playing)
            MediaPlayer1->Stop();
        TetheringAppProfile1->setEnabled(false);
        TethMangr1->setEnabled(false);
        LocalSendClose();
    } catch (...) {
    }
}

// Gives null for a null pointer or an object not in the table; StagedShape() and StagedMaterials()
// count on that. The result points into m_shapes, so it holds only as long as the table is not
// changed.
const TVimorella1::ShapeRow *TVimorella1::rowOf(const TObject3D *shape) const
{
    for (const ShapeRow &row : m_shapes)
        if (row.shape == shape)
            return &row;
    return nullptr;
}

// Puts every shape back on the shelf at size 1.0. Setting the parent to the root is what takes the
// staged one off the centre layer, and clearing the tags leaves none marked as staged until
// stage() marks one.
void TVimorella1::ResetShapes()
{
    TObject3D *root = Viewport3D->root();
    for (const ShapeRow &row : m_shapes) {
        row.shape->setParent(root);
        row.shape->setDepth(1.0f);
        row.shape->setHeight(1.0f);
        row.shape->setWidth(1.0f);
        row.shape->setPosition(QVector3D(row.shelfX, 8.33f, 0.0f));
        row.shape->setTag(0);
    }
    // A second pass, so repainting starts only when all shapes are back in place.
    for (const ShapeRow &row : m_shapes)
        row.shape->repaint();
    FloatAnimation1->setEnabled(true);
}

// The shape must be one of the table, as its row is read without a null check. Resetting all
// shapes first keeps at most one on stage. Staging the shape already there is allowed and is how a
// new picture is brought up. The parent and the tag both mark it as staged, StagedShape() reading
// the one and restageAfterLoad() the other, so they must change together.
void TVimorella1::stage(TObject3D *shape)
{
    ResetShapes();
    shape->setParent(Layer3D3);
    shape->setDepth(HLDDEPTH);
    shape->setHeight(HLDHEIGHT);
    shape->setWidth(HLDWIDTH);
    shape->setPositionX(0.0f);
    shape->setPositionY(0.0f);
    shape->setPositionZ(2.5f);
    shape->setTag(1);
    shape->repaint();
    // The Tools window's sliders follow without resizing the shape again.
    SKIP_FLG = true;
    m_show->setStagedSize(shape->depth(), shape->height(), shape->width());
    SKIP_FLG = false;
    // Holds the row's own index: staging the plane gives 6. LoadPicture() finds its material by
    // it.
    SHAPE_FLG = rowOf(shape)->index;
}

// The argument is ignored in all seven of these, which is why restageAfterLoad() and applyStep()
// can call them through the table with a null pointer.
void TVimorella1::Cube1DblClick(QObject *) { stage(Cube1); }
void TVimorella1::Sphere1DblClick(QObject *) { stage(Sphere1); }
void TVimorella1::Cone1DblClick(QObject *) { stage(Cone1); }
void TVimorella1::RoundCube1DblClick(QObject *) { stage(RoundCube1); }
void TVimorella1::Disk1DblClick(QObject *) { stage(Disk1); }
void TVimorella1::Text3D1DblClick(QObject *) { stage(Text3D1); }
void TVimorella1::Plane1DblClick(QObject *) { stage(Plane1); }

// Compares the index field and not the row position: 4 gives the disk's LightMaterialSource6. An
// unknown index gives null, which callers must check, as a leader's step may carry any number.
TLightMaterialSource *TVimorella1::MaterialForShapeIndex(int index) const
{
    for (const ShapeRow &row : m_shapes)
        if (row.index == index)
            return row.materials.at(0);
    return nullptr;
}

// The layer has other children, such as the animation, so the cast and the table lookup filter
// them out. Null until something has been staged.
TObject3D *TVimorella1::StagedShape() const
{
    for (QObject *child : Layer3D3->children()) {
        auto *shape = qobject_cast<TObject3D *>(child);
        if (shape && rowOf(shape))
            return shape;
    }
    return nullptr;
}

// For the text this is three materials, two of them shared, so a picture received while it is
// staged is meant for the sphere's and the cone's materials as well. Empty when nothing is staged.
QList<TLightMaterialSource *> TVimorella1::StagedMaterials() const
{
    const ShapeRow *row = rowOf(StagedShape());
    return row ? row->materials : QList<TLightMaterialSource *>();
}

int TVimorella1::PictureLoadsPending() const
{
    return m_loader->pending();
}

QString TVimorella1::PictureAhead() const
{
    return m_loader->ahead();
}

// Hands the picture to the loader for the material of the staged shape. The shape is staged again
// when the loader's shown signal reaches restageAfterLoad().
void TVimorella1::LoadPicture(const QString &WrkPath)
{
    try {
        TLightMaterialSource *material = MaterialForShapeIndex(SHAPE_FLG);
        if (!material)
            return;
        // The viewport's texture limit is asked anew before each load, so the loader works with
        // the current value.
        m_loader->setMaxSide(Viewport3D->maxTextureSize());
        m_loader->load(material, WrkPath);
    } catch (...) {
    }
}

// Expects CURPATH_CTN to name the next picture already, so Timer1Timer() calls it after counting
// on. A drag that leaves the window also ends here, which puts the next picture of the show in
// place of the dragged one.
void TVimorella1::PrepareNextAhead()
{
    if (PICTURE_CTN < 2) {
        // No show to prepare for: a picture read for a dialog or a drag is let go.
        m_loader->dropAhead();
        return;
    }
    m_loader->setMaxSide(Viewport3D->maxTextureSize());
    // Wraps as Timer1Timer() does, so the picture prepared is the one it will load: with three
    // pictures and the cursor at 3, that is picture 0.
    m_loader->prepareAhead(PICTURE_ARR[size_t(CURPATH_CTN >= PICTURE_CTN ? 0 : CURPATH_CTN)]);
}

// For files under a drag or in a dialog. Music and anything that is not an existing file are
// passed over, and what was prepared before stays.
void TVimorella1::PrepareAhead(const QString &path)
{
    if (FileChoice::isMusic(path) || !QFileInfo(path).isFile())
        return;
    m_loader->setMaxSide(Viewport3D->maxTextureSize());
    m_loader->prepareAhead(path);
}

// Runs the staging method of the shape tagged 1 once more, which gives it the stage size again.
// With none tagged, all shapes are simply put on the shelf.
void TVimorella1::restageAfterLoad()
{
    try {
        for (const ShapeRow &row : m_shapes) {
            if (row.shape->tag() == 1) {
                (this->*row.staging)(nullptr);
                return;
            }
        }
        ResetShapes();
    } catch (...) {
    }
}

void TVimorella1::Edit1Change(QObject *)
{
    Text3D1->setText(Edit1->text());
    // A staged text keeps its stage size while it is typed; only on the shelf is it set back to
    // 1.0 like its neighbours.
    if (Text3D1->tag() != 1) {
        Text3D1->setDepth(1.0f);
        Text3D1->setHeight(1.0f);
        Text3D1->setWidth(1.0f);
    }
}

// Passes kind, duration and easing to all seven materials and not just the staged one, so the
// choice still holds after another shape is staged.
void TVimorella1::applyTransition()
{
    // Indexed by the number of ShowModel::Transition, so the order must match that enum, with an
    // entry for each value below kTransitionCount: 1 picks CrossFade. A new kind needs a new entry
    // here.
    static const TMaterialSource::Transition kinds[] = {
        TMaterialSource::Transition::None, TMaterialSource::Transition::CrossFade, TMaterialSource::Transition::Turn,
        TMaterialSource::Transition::FadeThrough};
    const QEasingCurve curve = TFloatAnimation::easingCurve(FloatAnimation1->interpolation(), FloatAnimation1->animationType());
    for (TLightMaterialSource *m : {LightMaterialSource1, LightMaterialSource2, LightMaterialSource3, LightMaterialSource4,
                                    LightMaterialSource5, LightMaterialSource6, LightMaterialSource7})
        m->setTransition(kinds[int(m_show->transition())], m_show->transitionSeconds(), curve);
}

// popup() returns at once and the menu deletes itself when closed, so the returned pointer must
// not be kept beyond that. The entries only change m_show; its transitionChanged signal does the
// saving and applying.
QMenu *TVimorella1::ShowContextMenu(const QPoint &globalPos)
{
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QMenu *kinds = menu->addMenu(tr("Transition"));
    auto *kindGroup = new QActionGroup(kinds);
    for (int i = 0; i < ShowModel::kTransitionCount; ++i) {
        const auto kind = ShowModel::Transition(i);
        QAction *a = kinds->addAction(ShowModel::transitionName(kind));
        a->setCheckable(true);
        a->setChecked(kind == m_show->transition());
        kindGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, kind] { m_show->setTransition(kind); });
    }
    QMenu *durations = menu->addMenu(tr("Duration"));
    auto *durationGroup = new QActionGroup(durations);
    for (double seconds : {0.2, 0.5, 0.8, 1.5, 3.0}) {
        QAction *a = durations->addAction(tr("%1 s").arg(QLocale().toString(seconds, 'g', 2)));
        a->setCheckable(true);
        // Compared with a tolerance because the duration may have come from the settings or from a
        // step's milliseconds. A duration outside these five leaves no entry checked.
        a->setChecked(qFuzzyCompare(seconds, m_show->transitionSeconds()));
        durationGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, seconds] { m_show->setTransitionSeconds(seconds); });
    }
    menu->addSeparator();
    QAction *video = menu->addAction(tr("Export video…"));
    // Only one export runs at a time, so the entry is disabled while one does.
    video->setEnabled(!m_videoExport || !m_videoExport->running());
    connect(video, &QAction::triggered, this, [this] { ChooseVideoFile(); });
    menu->popup(globalPos);
    return menu;
}

// Gives the colour chosen in the Tools window to the background or to all four lights, whichever
// button is checked. ColorMaterialSource1 is kept the same as the background.
void TVimorella1::SetLights()
{
    const QColor c = Control1->ColorBox1->color();
    if (Control1->RDBACK->isChecked()) {
        setColor(c);
        ColorMaterialSource1->setColor(color());
    }
    if (Control1->RDLIGHT->isChecked()) {
        for (TLight *light : {Light1, Light2, Light3, Light4})
            light->setColor(c);
    }
}

// The position counts from 1: the last '/' in "a/b/c" gives 4, and in "/x" gives 1. No match, or
// an empty string, gives -1 and not 0.
int TVimorella1::InStrRev(const QString &WrkString, QChar WrkChar) const
{
    for (int i = int(WrkString.size()) - 1; i >= 0; --i)
        if (WrkString.at(i) == WrkChar)
            return i + 1;
    return -1;
}

// Shows the picture CURPATH_CTN names and moves the cursor on. It does not look at the pause,
// since NextSlide() calls it directly to step a paused show by hand; a pause works by stopping the
// timer.
void TVimorella1::Timer1Timer(QObject *)
{
    // A follower shows the leader's pictures, not its own list's.
    if (PICTURE_CTN < 2 || m_follow->role() == FollowModel::Role::Following)
        return;
    // The cursor may rest one past the end and wraps only here. With three pictures, cursor 3
    // becomes 0, picture 0 is loaded, the cursor ends at 1 and picture 1 is prepared.
    // PreviousSlide() allows for that resting value.
    if (CURPATH_CTN >= PICTURE_CTN)
        CURPATH_CTN = 0;
    CURRENT_PATH = PICTURE_ARR[size_t(CURPATH_CTN)];
    SKIP_FLG = true;
    LoadPicture(CURRENT_PATH);
    SKIP_FLG = false;
    ++CURPATH_CTN;
    PrepareNextAhead();
}

void TVimorella1::Timer2Timer(QObject *)
{
    if (MUSIC_CTN <= 0)
        return;
    // A track whose position has reached its length is stopped first, so that the check below does
    // not take it for one still playing.
    if (MediaPlayer1->CurrentTime() == MediaPlayer1->Duration())
        MediaPlayer1->Stop();
    if (MediaPlayer1->State() == TMediaState::Playing)
        return;
    // The music does not start over: after the last track the position equals the count, and
    // nothing plays until one of the two is changed.
    if (MPLAY_CTN >= MUSIC_CTN)
        return;
    try {
        // Plays once loaded; a track the player cannot play puts MPLAY_CTN back then.
        MediaPlayer1->setFileName(MUSIC_ARR[size_t(MPLAY_CTN)]);
        MediaPlayer1->Play();
        // Counted on only after Play() returns, so an exception leaves the same track due at the
        // next tick. The handler of the player's failed signal relies on this step having been
        // made.
        ++MPLAY_CTN;
    } catch (...) {
        // tried again at the next tick
    }
}
