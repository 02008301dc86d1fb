#pragma once

#include <QDialog>
#include <QStringList>

#include <functional>

class QAction;
class QComboBox;
class QHostAddress;
class QLabel;
class QMenu;
class PeerListModel;
class TCornerButton;

// The Send window: finds the peers on the network and sends them the current picture.
class TSetSend1 : public QDialog
{
    Q_OBJECT
public:
    explicit TSetSend1(QWidget *parent = nullptr);

    TCornerButton *FindNetBtn = nullptr;
    QComboBox *CMBUSERS = nullptr;
    TCornerButton *SendPictBtn = nullptr;
    QLabel *Label1 = nullptr;
    // In the peer list's context menu: receiving from LocalSend apps on or off.
    QAction *LocalSendItem = nullptr;
    // In the same menu, for the chosen peer: "Follow this show", offered for peers that
    // can lead, and "Stop following" while this instance follows one.
    QAction *FollowItem = nullptr;
    QAction *StopFollowItem = nullptr;
    void UpdatePeerMenu();
    // One quiet line while the password is the default every instance shares, with a
    // link that sets another; hidden otherwise.
    QLabel *PasswordNote = nullptr;
    void UpdatePasswordNote();
    // "Set one…": asks for a new password (never shown) and makes it the sharing password.
    void SetPasswordClick(QObject *Sender = nullptr);
    // Text typed into the password question, for tests; a null string cancels it.
    using PasswordAnswer = std::function<QString()>;
    static void setTestPasswordAnswer(PasswordAnswer answer);

    void FormShow(QObject *Sender = nullptr);
    void FindNetBtnClick(QObject *Sender = nullptr);
    void SendPictBtnClick(QObject *Sender = nullptr);
    void CMBUSERSChange(QObject *Sender = nullptr);
    // Shows the peers and devices of the list, the one chosen, whether Send can go and
    // the line under the list, as the list says them.
    void ShowPeerList(PeerListModel *list);

    // The peer list's context menu; each entry is one action, so another is one addAction.
    QMenu *PeerMenu = nullptr;
    // "Add address…": asks for host[:port] and keeps it for the next Connect.
    void AddAddressClick(QObject *Sender = nullptr);

    // Peers that discovery does not reach, as the user typed them ("host" or "host:port"),
    // remembered in the settings.
    static QStringList AddedAddresses();
    static void SetAddedAddresses(const QStringList &addresses);
    // The hosts of those addresses, which Connect looks at beside the usual targets.
    static QStringList ExtraDiscoveryHosts();
    // What Connect hands discovery: empty while no address was added (the manager then uses
    // its usual targets), else those targets and the added hosts.
    static QString DiscoveryTargetText(const QList<QHostAddress> &usualTargets);
    // "host", "host:port", "[v6]:port" → host and port (0 when none); false for anything else.
    static bool ParseAddress(const QString &text, QString *host, quint16 *port);
    // Text typed into the question, for tests; a null string cancels it.
    using AddressAnswer = std::function<QString(const QString &question)>;
    static void setTestAddressAnswer(AddressAnswer answer);

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

extern TSetSend1 *SetSend1;
