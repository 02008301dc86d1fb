/*
 * Builds a small send window over a shared peer list and hands searching, sending and following to
 * the global Vimorella1, which must exist before the window is constructed. The combo box shows
 * the PeerListModel directly, and signals in both directions keep the chosen row, the Send button
 * and the status line in step with it. Addresses typed by hand are kept in QSettings; they are
 * parsed when entered and again when discovery targets are built from them. The status line, the
 * LocalSend tick and the password note are read again on each show, the follow entries each time
 * the menu opens.
 */
#include "sharing/SetSend.h"

#include "app/Control.h"
#include "app/ErrorReport.h"
#include "common/SharingIdentity.h"
#include "models/FollowModel.h"
#include "models/PeerListModel.h"
#include "stage/VimorellaM.h"

#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/widgets/TCornerButton.h"

#include <QAction>
#include <QComboBox>
#include <QHostAddress>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QRegularExpression>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QShowEvent>

TSetSend1 *SetSend1 = nullptr;

static constexpr QSize kDesignedSize(355, 74);
static constexpr int kNoteHeight = 20;

TSetSend1::TSetSend1(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("SetSend1"));
    setWindowTitle(QStringLiteral("Vimorella Network and Options Settings"));
    setFixedSize(kDesignedSize);
    setStyleSheet(TControl1::styleSheetText());

    FindNetBtn = new TCornerButton(this);
    FindNetBtn->setObjectName(QStringLiteral("FindNetBtn"));
    FindNetBtn->setText(QStringLiteral("Connect"));
    FindNetBtn->setGeometry(16, 20, 70, 22);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Enter in the peer field
    // could click one; both buttons switch that off.
    FindNetBtn->setAutoDefault(false);

    CMBUSERS = new QComboBox(this);
    CMBUSERS->setItemDelegate(new QStyledItemDelegate(CMBUSERS));
    CMBUSERS->setObjectName(QStringLiteral("CMBUSERS"));
    // The box must be editable for lineEdit() to exist when the context menu is attached below.
    // NoInsert then keeps Enter from adding typed text to the shared model.
    CMBUSERS->setEditable(true);
    CMBUSERS->setInsertPolicy(QComboBox::NoInsert);
    CMBUSERS->setGeometry(92, 20, 173, 22);

    SendPictBtn = new TCornerButton(this);
    SendPictBtn->setObjectName(QStringLiteral("SendPictBtn"));
    SendPictBtn->setText(QStringLiteral("Send"));
    SendPictBtn->setGeometry(272, 20, 70, 22);
    SendPictBtn->setAutoDefault(false);
    SendPictBtn->setEnabled(true);

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(0, kDesignedSize.height() - 24, kDesignedSize.width(), 24);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    Label1->setProperty("onGradient", true);

    PasswordNote = new QLabel(this);
    PasswordNote->setObjectName(QStringLiteral("PasswordNote"));
    PasswordNote->setGeometry(0, kDesignedSize.height() - 24, kDesignedSize.width(), kNoteHeight);
    PasswordNote->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    PasswordNote->setTextFormat(Qt::RichText);
    PasswordNote->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    PasswordNote->hide();
    // The label does not open links itself, so the "set" link only emits linkActivated and ends up
    // here.
    connect(PasswordNote, &QLabel::linkActivated, this, [this] { SetPasswordClick(PasswordNote); });

    QWidget::setTabOrder(SendPictBtn, FindNetBtn);
    QWidget::setTabOrder(FindNetBtn, CMBUSERS);

    connect(FindNetBtn, &QPushButton::clicked, this, [this] { FindNetBtnClick(FindNetBtn); });
    connect(SendPictBtn, &QPushButton::clicked, this, [this] { SendPictBtnClick(SendPictBtn); });
    connect(CMBUSERS, &QComboBox::currentIndexChanged, this, [this] { CMBUSERSChange(CMBUSERS); });
    ShowPeerList(Vimorella1->PeerList());

    PeerMenu = new QMenu(this);
    PeerMenu->setObjectName(QStringLiteral("PeerMenu"));
    QAction *addAddress = PeerMenu->addAction(tr("Add address…"));
    addAddress->setObjectName(QStringLiteral("AddAddressAction"));
    connect(addAddress, &QAction::triggered, this, [this] { AddAddressClick(CMBUSERS); });
    LocalSendItem = PeerMenu->addAction(QStringLiteral("Receive from phones (LocalSend)"));
    LocalSendItem->setObjectName(QStringLiteral("LocalSendItem"));
    LocalSendItem->setCheckable(true);
    // triggered() comes from the user's choice only. FormShow() ticks the item with setChecked(),
    // which does not emit it, so showing the window never switches receiving on or off.
    connect(LocalSendItem, &QAction::triggered, this, [](bool on) { Vimorella1->SetLocalSend(on); });
    FollowItem = PeerMenu->addAction(tr("Follow this show"));
    FollowItem->setObjectName(QStringLiteral("FollowItem"));
    connect(FollowItem, &QAction::triggered, this, [] {
        // The peer is looked up when the entry is chosen, not when the menu is built, because the
        // selection may have changed or gone since.
        if (const TTetheringProfileInfo *peer = Vimorella1->PeerList()->currentPeer())
            Vimorella1->FollowPeer(*peer);
    });
    StopFollowItem = PeerMenu->addAction(tr("Stop following"));
    StopFollowItem->setObjectName(QStringLiteral("StopFollowItem"));
    connect(StopFollowItem, &QAction::triggered, this, [] { Vimorella1->StopFollowing(); });
    connect(PeerMenu, &QMenu::aboutToShow, this, &TSetSend1::UpdatePeerMenu);
    UpdatePeerMenu();
    // The peer list's one context menu, on the list and on its edit field alike: the
    // typed text of the list is never used.
    for (QWidget *w : {static_cast<QWidget *>(CMBUSERS), static_cast<QWidget *>(CMBUSERS->lineEdit())}) {
        w->setContextMenuPolicy(Qt::CustomContextMenu);
        // The position arrives in the coordinates of the widget that was clicked, so each
        // connection captures its own w for the mapping.
        connect(w, &QWidget::customContextMenuRequested, this,
                [this, w](const QPoint &pos) { PeerMenu->popup(w->mapToGlobal(pos)); });
    }
}

namespace {
const QString kAddressesKey = QStringLiteral("sharing/addresses");
// While one of these is empty, the matching question opens a real input dialog; once set, it
// answers every later question until replaced.
TSetSend1::AddressAnswer g_addressAnswer;
TSetSend1::PasswordAnswer g_passwordAnswer;
}

void TSetSend1::setTestAddressAnswer(AddressAnswer answer) { g_addressAnswer = std::move(answer); }
void TSetSend1::setTestPasswordAnswer(PasswordAnswer answer) { g_passwordAnswer = std::move(answer); }

// Lays the window out again for the note. With the default password the height is 74 + 20 = 94,
// the note starts at y = 50 and Label1 moves down to y = 70; otherwise the height is 74 and Label1
// sits at y = 50. Both positions are worked out from the designed size, so repeated calls do not
// add up.
void TSetSend1::UpdatePasswordNote()
{
    // Said while pairing is on (always, with the stage) and so while phones may send too:
    // they prove the same password as their PIN.
    const bool shared = SharingIdentity::password() == SharingIdentity::kDefaultPassword;
    PasswordNote->setText(tr("Shared default password: anyone on this network can pair · <a href=\"set\">Set…</a>"));
    PasswordNote->setToolTip(Vimorella1->LocalSendWanted()
                                 ? tr("Other devices pair, and phones send with LocalSend, by proving this password.")
                                 : tr("Other devices pair by proving this password."));
    PasswordNote->setVisible(shared);
    const int noteHeight = shared ? kNoteHeight : 0;
    setFixedSize(kDesignedSize.width(), kDesignedSize.height() + noteHeight);
    PasswordNote->move(0, kDesignedSize.height() - 24);
    Label1->move(0, kDesignedSize.height() - 24 + noteHeight);
}

void TSetSend1::SetPasswordClick(QObject *)
{
    const QString question = tr("New password for pairing and for phones (the same on each device):");
    QString text;
    if (g_passwordAnswer) {
        text = g_passwordAnswer();
    } else {
        bool ok = false;
        text = QInputDialog::getText(this, tr("Set password"), question, QLineEdit::Password, QString(), &ok);
        if (!ok)
            text = QString();
    }
    // Cancelling and confirming an empty field end alike: the old password stays.
    if (text.isEmpty())
        return;
    Vimorella1->SetSharingPassword(text);
    text.fill(QLatin1Char(' '));
    // Compares the password again, so the note goes and the window shrinks as soon as the default
    // is no longer in use.
    UpdatePasswordNote();
}

QStringList TSetSend1::AddedAddresses()
{
    return QSettings().value(kAddressesKey).toStringList();
}

void TSetSend1::SetAddedAddresses(const QStringList &addresses)
{
    QSettings settings;
    // An empty list removes the key; AddedAddresses() reads a missing key as an empty list, so
    // callers see no difference.
    if (addresses.isEmpty())
        settings.remove(kAddressesKey);
    else
        settings.setValue(kAddressesKey, addresses);
}

QStringList TSetSend1::ExtraDiscoveryHosts()
{
    QStringList hosts;
    for (const QString &entry : AddedAddresses()) {
        QString host;
        quint16 port = 0;
        // Discovery probes a host on every port of its range, so the host is what it needs.
        if (ParseAddress(entry, &host, &port) && !hosts.contains(host))
            hosts << host;
    }
    return hosts;
}

QString TSetSend1::DiscoveryTargetText(const QList<QHostAddress> &usualTargets)
{
    const QStringList extra = ExtraDiscoveryHosts();
    if (extra.isEmpty())
        return QString();
    QStringList targets;
    for (const QHostAddress &a : usualTargets)
        targets << a.toString();
    for (const QString &host : extra)
        if (!targets.contains(host))
            targets << host;
    return targets.join(QLatin1Char(','));
}

// Works in two steps: one expression splits the text into bracketed address or name and optional
// port, then each part is checked by itself. The outputs are written only after every check has
// passed and may be null, which lets AddAddressClick() use this as a plain test.
bool TSetSend1::ParseAddress(const QString &text, QString *host, quint16 *port)
{
    // Group 1 is the text in brackets, group 2 a name or IPv4 address, group 3 the port. A bare
    // "::1" does not match: without brackets its colons could not be told from the one before a
    // port.
    static const QRegularExpression form(QStringLiteral(
        "^(?:\\[([0-9A-Fa-f:.]+)\\]|([A-Za-z0-9.-]+))(?::([0-9]{1,5}))?$"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch())
        return false;
    const QString v6 = m.captured(1);
    const QString name = m.captured(2);
    if (!v6.isEmpty()) {
        QHostAddress address;
        if (!address.setAddress(v6) || address.protocol() != QAbstractSocket::IPv6Protocol)
            return false;
    } else {
        // A name's labels are letters, digits and inner hyphens; all digits must be an IPv4 address.
        static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
        // Empty parts are kept by split(), so "pc..lan" and "pc." fail the label test. A label may
        // have 1 + 61 + 1 = 63 characters at most.
        const QStringList labels = name.split(QLatin1Char('.'));
        for (const QString &l : labels)
            if (!label.match(l).hasMatch())
                return false;
        static const QRegularExpression numeric(QStringLiteral("^[0-9.]+$"));
        if (numeric.match(name).hasMatch()) {
            QHostAddress address;
            if (labels.size() != 4 || !address.setAddress(name))
                return false;
        }
    }
    int portNumber = 0;
    if (m.hasCaptured(3)) {
        portNumber = m.captured(3).toInt();
        // Five digits can reach 99999, hence the upper bound. Refusing an explicit ":0" leaves 0
        // free to mean that no port was given.
        if (portNumber < 1 || portNumber > 65535)
            return false;
    }
    if (host)
        *host = v6.isEmpty() ? name : v6;
    if (port)
        *port = quint16(portNumber);
    return true;
}

void TSetSend1::AddAddressClick(QObject *)
{
    const QString question = tr("Address of a peer that Connect does not find (host or host:port):");
    QString text;
    if (g_addressAnswer) {
        text = g_addressAnswer(question);
    } else {
        bool ok = false;
        text = QInputDialog::getText(this, tr("Add address"), question, QLineEdit::Normal, QString(), &ok);
        if (!ok)
            text = QString();
    }
    text = text.trimmed();
    if (text.isEmpty())
        return;
    if (!ParseAddress(text, nullptr, nullptr)) {
        ErrorReport::showMessage(tr("\"%1\" is not a host or host:port.").arg(text));
        return;
    }
    QStringList addresses = AddedAddresses();
    // The whole entry is compared without regard to case: "PC:4000" is not added beside "pc:4000",
    // while "pc" and "pc:4000" are kept as two entries.
    if (!addresses.contains(text, Qt::CaseInsensitive)) {
        addresses << text;
        SetAddedAddresses(addresses);
    }
}

void TSetSend1::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored; only a show asked for by the program refreshes the contents.
    if (!event->spontaneous())
        FormShow(this);
}

void TSetSend1::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0.0, Qt::black);
    g.setColorAt(1.0, Qt::white);
    p.fillRect(rect(), g);
}

void TSetSend1::FormShow(QObject *)
{
    Label1->setText(Vimorella1->TetheringAppProfile1->Text());
    LocalSendItem->setChecked(Vimorella1->LocalSendWanted());
    UpdatePasswordNote();
}

void TSetSend1::UpdatePeerMenu()
{
    // Only a peer whose profile takes follow messages is offered: an older one would
    // close the connection on them.
    const TTetheringProfileInfo *peer = Vimorella1->PeerList()->currentPeer();
    // The null test has to come first: with no peer chosen there is nothing to hand to
    // canFollow(), and the entry is hidden.
    FollowItem->setVisible(peer && Vimorella1->Follow()->canFollow(*peer));
    StopFollowItem->setVisible(Vimorella1->Follow()->role() == FollowModel::Role::Following);
}

void TSetSend1::FindNetBtnClick(QObject *)
{
    Vimorella1->FindList();
}

void TSetSend1::SendPictBtnClick(QObject *)
{
    // A picture on its way closes the window once it has arrived; a failed send leaves
    // it open. With nothing to send it closes at once.
    Vimorella1->SendPicture();
    // Asked after SendPicture(), so the answer already covers a send that this click has started.
    if (!Vimorella1->Sending())
        close();
}

void TSetSend1::CMBUSERSChange(QObject *)
{
}

void TSetSend1::ShowPeerList(PeerListModel *list)
{
    // The list is the model's; the entry chosen goes both ways, the model's choice
    // applied without counting as the user's.
    CMBUSERS->setModel(list);
    connect(list, &PeerListModel::currentRowChanged, CMBUSERS, [this](int row) {
        // Blocks the box's own signals for this one call, so a row set by the model does not
        // return through currentIndexChanged below.
        const QSignalBlocker quiet(CMBUSERS);
        CMBUSERS->setCurrentIndex(row);
    });
    connect(CMBUSERS, &QComboBox::currentIndexChanged, list, [list](int row) {
        // Passes on only a real difference, so the model is not told a row it already has.
        if (row != list->currentRow())
            list->setCurrentRow(row);
    });
    connect(list, &PeerListModel::sendableChanged, SendPictBtn, &QWidget::setEnabled);
    connect(list, &PeerListModel::statusChanged, Label1, &QLabel::setText);
    // The signals above report changes only, so the button's starting state is fetched here;
    // Label1 gets its first text in FormShow().
    SendPictBtn->setEnabled(list->sendable());
}
