#pragma once

#include <QFuture>
#include <QHash>
#include <QList>
#include <QWidget>

#include "models/ShowModel.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLineEdit;
class QThreadPool;
class QTimer;
class TViewport3D;
class TObject3D;
class TShape3D;
class TCube;
class TSphere;
class TCone;
class TRoundCube;
class TDisk;
class TText3D;
class TPlane;
class TLayer3D;
class TLight;
class TFloatAnimation;
class TLightMaterialSource;
class TColorMaterialSource;
class TMediaPlayer;
class TTetheringManager;
class TTetheringAppProfile;
class TLocalSendReceiver;
class TLocalSendSender;
class PeerListModel;
class PictureLoader;
class QMenu;
class ReceivedPictures;
class QProgressDialog;
class VideoExport;
struct VideoExportPlan;
class FollowModel;
struct FollowStep;
namespace Imaging { struct Picture; }
namespace LocalSend { struct Device; }
struct TTetheringManagerInfo;
struct TTetheringProfileInfo;
struct TRemoteResource;

// The stage window: the 3D show. It holds the show state that the windows share.
class TVimorella1 : public QWidget
{
    Q_OBJECT
public:
    explicit TVimorella1(QWidget *parent = nullptr);
    ~TVimorella1() override;

    // The show's shared state; the stage keeps its names for it.
    ShowModel *Show() const { return m_show; }
private:
    ShowModel *const m_show;
public:
    ShowCounter &PICTURE_CTN;
    ShowCounter &CURPATH_CTN;
    ShowCounter &MUSIC_CTN;
    ShowCounter &MPLAY_CTN;
    ShowCounter &SHAPE_FLG;
    std::array<QString, 93> &MUSIC_ARR;
    std::array<QString, 193> &PICTURE_ARR;

    // The stage's own state.
    bool SKIP_FLG = false;
    int HLDFILT_INDEX = 3;
    float HLDDEPTH = 10.0f;
    float HLDHEIGHT = 10.0f;
    float HLDWIDTH = 10.0f;
    QString CURRENT_PATH;
    QString WKFILTER;
    QString WKFILTER2;
    bool CANCEL_FLG = false;

    // The scene and the components, by their names in the window definition.
    TViewport3D *Viewport3D = nullptr;
    TLightMaterialSource *LightMaterialSource1 = nullptr;
    TLightMaterialSource *LightMaterialSource2 = nullptr;
    TLightMaterialSource *LightMaterialSource3 = nullptr;
    TLightMaterialSource *LightMaterialSource4 = nullptr;
    TLightMaterialSource *LightMaterialSource5 = nullptr;
    TLightMaterialSource *LightMaterialSource6 = nullptr;
    TLightMaterialSource *LightMaterialSource7 = nullptr;
    TColorMaterialSource *ColorMaterialSource1 = nullptr;
    TCube *Cube1 = nullptr;
    TSphere *Sphere1 = nullptr;
    TCone *Cone1 = nullptr;
    TRoundCube *RoundCube1 = nullptr;
    TDisk *Disk1 = nullptr;
    TText3D *Text3D1 = nullptr;
    TPlane *Plane1 = nullptr;
    TLayer3D *Layer3D3 = nullptr;
    TFloatAnimation *FloatAnimation1 = nullptr;
    TLayer3D *Layer3D4 = nullptr;
    QLineEdit *Edit1 = nullptr;
    TLight *Light1 = nullptr;
    TLight *Light2 = nullptr;
    TLight *Light3 = nullptr;
    TLight *Light4 = nullptr;
    TMediaPlayer *MediaPlayer1 = nullptr;
    QTimer *Timer1 = nullptr;
    QTimer *Timer2 = nullptr;
    TTetheringManager *TethMangr1 = nullptr;
    TTetheringAppProfile *TetheringAppProfile1 = nullptr;

    // The stage window's background colour.
    QColor color() const;
    void setColor(const QColor &c);

    // Window events.
    void Form3DCreate(QObject *Sender = nullptr);
    void Form3DShow(QObject *Sender = nullptr);
    void Form3DKeyDown(QObject *Sender, quint16 &Key, QChar &KeyChar, Qt::KeyboardModifiers Shift);
    void Form3DCloseQuery(QObject *Sender, bool &CanClose);

    // Staging and pictures.
    void Cube1DblClick(QObject *Sender = nullptr);
    void Sphere1DblClick(QObject *Sender = nullptr);
    void Cone1DblClick(QObject *Sender = nullptr);
    void RoundCube1DblClick(QObject *Sender = nullptr);
    void Disk1DblClick(QObject *Sender = nullptr);
    void Text3D1DblClick(QObject *Sender = nullptr);
    void Plane1DblClick(QObject *Sender = nullptr);
    void LoadPicture(const QString &WrkPath);
    void Edit1Change(QObject *Sender = nullptr);
    void ResetShapes();
    void SetLights();
    int InStrRev(const QString &WrkString, QChar WrkChar) const;

    // The shape on the stage, or null.
    TObject3D *StagedShape() const;
    // The material whose texture receives a picture for a shape index (null outside 0 … 6).
    TLightMaterialSource *MaterialForShapeIndex(int index) const;
    // The materials of the shape on the stage (the 3D text's front, shaft and back), or none.
    QList<TLightMaterialSource *> StagedMaterials() const;

    // Slide show and music.
    void Timer1Timer(QObject *Sender = nullptr);
    void Timer2Timer(QObject *Sender = nullptr);

    // Device sharing.
    void FindList();
    void SendPicture();
    // The PNG that SendPicture sends for the current picture, begun on a worker when it
    // is not under way already (the Send window starts it while peers are sought).
    QFuture<QByteArray> SentPicturePng();
    void TethMangr1EndManagersDiscovery(QObject *Sender, const QList<TTetheringManagerInfo> &ARemoteManagers);
    void TethMangr1EndProfilesDiscovery(QObject *Sender, const QList<TTetheringProfileInfo> &ARemoteProfiles);
    void TethMangr1RequestManagerPassword(QObject *Sender, const QString &ARemoteIdentifier, QString &Password);
    void TethMangr1RemoteManagerShutdown(QObject *Sender, const QString &AManagerIdentifier);
    void TetheringAppProfile1ResourceArriving(const TRemoteResource &AResource);
    void TetheringAppProfile1ResourceReceived(QObject *Sender, const TRemoteResource &AResource);
    // The Send window's list: the peers' profiles, then the LocalSend devices.
    PeerListModel *PeerList() const { return m_peerList; }
    // One show on several screens: this stage leads its followers or follows a peer's show.
    FollowModel *Follow() const { return m_follow; }
    void TetheringAppProfile1MessageReceived(const TTetheringProfileInfo &AFrom, quint8 AKind, const QByteArray &ABody);
    // The Send window's "Follow this show" on a listed peer, and "Stop following".
    void FollowPeer(const TTetheringProfileInfo &peer);
    void StopFollowing();
    // --follow: finds the instance at "host[:port]" (as vimorella-send --list prints it)
    // and follows its show once paired; says so on the stage when nobody answers there.
    void FollowAddress(const QString &address);
    // The remote profile behind each entry of the Send window's peer list, in list order.
    QList<TTetheringProfileInfo> PeerProfiles() const;

    // Pictures still being decoded for the stage (LoadPicture and received ones).
    int PictureLoadsPending() const;
    // The picture made ready ahead of its step or of its LoadPicture, once it is ready (empty
    // otherwise).
    QString PictureAhead() const;
    // Makes a picture file ready ahead of a LoadPicture of it: the one the Open dialog points
    // at or that is dragged over a window. Music and folders are left alone. It takes the
    // place of the slide show's next picture until PrepareNextAhead.
    void PrepareAhead(const QString &path);
    // Makes the slide show's next picture ready, as after each of its steps; with no show,
    // lets go of what was made ready.
    void PrepareNextAhead();
    // A drag over a window that carries these paths: one picture file is likely dropped,
    // so it is made ready.
    void PrepareDragged(const QStringList &paths);

    // The password this side proves when a remote manager asks, and requires of others.
    static QString SharingPassword();
    // Makes it the setting and the password of pairings and phones (their PIN) from now on.
    void SetSharingPassword(const QString &password);

    // Receiving from LocalSend apps on phones and other computers: off unless the
    // setting or --localsend asks for it; runs while the stage window is shown.
    TLocalSendReceiver *LocalSend1 = nullptr;
    bool LocalSendWanted() const { return m_localSendWanted; }
    void SetLocalSend(bool on);   // the Send window's menu entry; remembered
    void ReceiveFromLocalSendThisRun();   // --localsend: on, the setting left as it is
    // A picture that arrived as bytes, shown as a picture from a peer is.
    void ReceivePicture(const QByteArray &data, const QString &name);
    // A list path of a received picture ("localsend:N/label"): read from the bytes held
    // for it only, never looked for on disk, whatever its label.
    static bool IsHeldPicturePath(const QString &path);
    // Keys of a picture show, here and in the Tools window when the focused control leaves them:
    // Space pauses and resumes the slide show and the motion, Right or Page Down shows the
    // next picture now, Left or Page Up the previous one, T takes the next transition
    // between pictures, F11 or F switches full screen, Escape leaves full screen or else
    // closes the window. True when the key was one of them.
    bool ShowKey(int key, Qt::KeyboardModifiers modifiers = {}, bool autoRepeat = false);
    bool ShowPaused() const;
    void SetShowPaused(bool paused);
    // A pause lasts until the show starts again: a showing of the stage, a new choice, a
    // restart of the motion.
    void ResumeShow();
    void NextSlide();
    void PreviousSlide();
    void ToggleFullScreen();
    // The transitions in turn, said for a moment on the stage.
    void NextTransition();
    // The stage's context menu: the transition and its duration. Shown, not waited for.
    QMenu *ShowContextMenu(const QPoint &globalPos);
    // A video of the show (the picture list, the staged shape and its motion, the
    // transition, the music as soundtrack), written to `path` at `size` and `fps` on threads
    // of its own while the show goes on. False with *error when it cannot start.
    bool ExportVideo(const QString &path, QSize size, int fps, QString *error);
    // What the video is made of, copied from the show as it is now.
    VideoExportPlan VideoPlan(const QString &path, QSize size, int fps) const;
    VideoExport *VideoExporter() const { return m_videoExport; }
    // The context menu's "Export video…": asks for the file (the size and rate are the
    // [export] settings, 1280 × 720 at 30 by default), then shows the progress with
    // the time left and Cancel; the outcome comes as a message. Nothing here waits.
    void ChooseVideoFile();
    QProgressDialog *VideoProgress() const { return m_videoProgress; }
    // Tests answer the file question here instead of a person; an empty answer cancels.
    using VideoFileAnswer = std::function<QString()>;
    static void setVideoFileAnswer(VideoFileAnswer answer);
    // The note on the stage: "Paused" for as long as the show is, "Playing" for a moment;
    // empty once it has gone.
    QString OverlayText() const;
    // Sends the current picture to LocalSend devices chosen in the Send window.
    TLocalSendSender *LocalSendSender1 = nullptr;
    // The LocalSend devices behind the peer list's entries after the peers, in list order.
    QList<LocalSend::Device> LocalSendTargets() const;
    // The text of a LocalSend device's entry in the peer list.
    static QString LocalSendEntryText(const LocalSend::Device &device);
    // Tests answer the PIN question here instead of a person: given the device's
    // alias and whether a PIN was already refused; no value gives up.
    using PinAnswer = std::function<std::optional<QString>(const QString &alias, bool retry)>;
    static void setLocalSendPinAnswer(PinAnswer answer);
    // True from a LocalSend entry's Send until the device has the picture or the send failed.
    bool LocalSendSending() const { return m_localSendSending; }
    // True from Send until the peer or device has the picture or the send failed: the
    // Send window closes once it has arrived and stays open when it failed.
    bool Sending() const { return m_localSendSending || m_peerSends > 0; }

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    // One row per shape, in the order they return to the shelf. The first material takes
    // the picture; the 3D text's shaft and back follow it and take a received one too.
    struct ShapeRow {
        TShape3D *shape;
        QList<TLightMaterialSource *> materials;
        float shelfX;
        int index;   // SHAPE_FLG while it is staged
        void (TVimorella1::*staging)(QObject *);   // its double-click handler
    };
    std::vector<ShapeRow> m_shapes;
    const ShapeRow *rowOf(const TObject3D *shape) const;

    void buildScene();
    void stage(TObject3D *shape);
    // Lists the paired peers' profiles in the Send window and connects those of fresh.
    void ListProfiles(const QList<TTetheringProfileInfo> &fresh);
    void ListProfiles();
    // LoadPicture's steps after a picture is shown: re-stage the staged shape.
    void restageAfterLoad();
    void buildLocalSend();
    void LocalSendShow();
    void LocalSendClose();
    void LocalSend1PictureReceived(const QByteArray &data, const QString &name, const QString &sessionId);
    void LocalSend1SessionEnded(const QString &sessionId);
    // Puts the LocalSend devices after the peers in the Send window's list (none while
    // receiving is off), keeping the chosen one chosen.
    void ListLocalSendDevices();
    void SendPictureToLocalSend(const LocalSend::Device &device);
    void PeerSendFinished(const QString &error);
    void LocalSendSender1Finished(int outcome, const QString &reason);

    void showOverlay(const QString &text);
    void buildFollow();
    void followingChanged(bool following);
    void markFollowRoles();
    bool followsAddress(const QString &managerIdentifier) const;
    // Whether a manager at connectionString is the one --follow names.
    bool isFollowAddress(const QString &connectionString) const;
    // Gives every picture material the chosen transition, eased as the motion is.
    void applyTransition();

    PeerListModel *m_peerList = nullptr;
    FollowModel *m_follow = nullptr;
    // What the stage shows as following sees it (no picture hash), and the same put back
    // on the stage: a leader's step, or this stage's own show when it returns.
    FollowStep shownStep() const;
    void applyStep(const FollowStep &step);
    // This stage's own show while it follows another: given back when it returns.
    struct OwnShow;
    std::shared_ptr<OwnShow> m_ownShow;
    QString m_followAddress;   // --follow, until that peer is paired and followed
    class QFile *m_frameLog = nullptr;   // VIMORELLA_STAGE_LOG
    PictureLoader *m_loader = nullptr;
    // Pictures from peers and phones on their way to the stage.
    ReceivedPictures *m_received = nullptr;
    // Set while a picture from a phone is handed to the received-picture handler.
    bool m_receivingFromPhone = false;
    // Received pictures: one decoding, the newest of the others waiting.
    // The PNG of the last picture sent or readied for sending, and which texture it is of.
    QFuture<QByteArray> m_sentPng;
    const TLightMaterialSource *m_sentPngMaterial = nullptr;
    quint64 m_sentPngSerial = 0;
    bool m_localSendWanted = false;
    bool m_localSendSending = false;
    int m_peerSends = 0;   // sends to peers under way
    // Pictures from peers decoded while they arrive. Its threads wait on the network,
    // so they are not the picture pool's.
    std::unique_ptr<QThreadPool> m_arrivals;
    QString m_localSendAlias;   // of the device the picture is on its way to
    // The received pictures that the picture list names, by their list paths, and those
    // of the session under way; never written to disk.
    QHash<QString, QByteArray> m_heldPictures;
    QList<std::pair<QString, QByteArray>> m_sessionPictures;
    VideoExport *m_videoExport = nullptr;
    QProgressDialog *m_videoProgress = nullptr;
    void startVideo(const QString &path);
    class QLabel *m_overlay = nullptr;
    QTimer *m_overlayTimer = nullptr;
};

extern TVimorella1 *Vimorella1;
