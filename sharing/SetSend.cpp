#include "sharing/SetSend.h"

#include "app/Control.h"
#include "stage/VimorellaM.h"

#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/widgets/TCornerButton.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QShowEvent>

TSetSend1 *SetSend1 = nullptr;

TSetSend1::TSetSend1(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("SetSend1"));
    setWindowTitle(QStringLiteral("Vimorella Network and Options Settings"));
    setFixedSize(355, 74);
    setStyleSheet(TControl1::styleSheetText());

    FindNetBtn = new TCornerButton(this);
    FindNetBtn->setObjectName(QStringLiteral("FindNetBtn"));
    FindNetBtn->setText(QStringLiteral("Connect"));
    FindNetBtn->setGeometry(16, 20, 70, 22);
    FindNetBtn->setAutoDefault(false);

    CMBUSERS = new QComboBox(this);
    CMBUSERS->setItemDelegate(new QStyledItemDelegate(CMBUSERS));
    CMBUSERS->setObjectName(QStringLiteral("CMBUSERS"));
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
    Label1->setGeometry(0, 74 - 24, 355, 24);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    Label1->setProperty("onGradient", true);

    // The peer list's context menu, on the list and on its edit field alike.
    CMBUSERS->setContextMenuPolicy(Qt::ActionsContextMenu);
    CMBUSERS->lineEdit()->setContextMenuPolicy(Qt::ActionsContextMenu);
    LocalSendItem = new QAction(QStringLiteral("Receive from phones (LocalSend)"), this);
    LocalSendItem->setObjectName(QStringLiteral("LocalSendItem"));
    LocalSendItem->setCheckable(true);
    CMBUSERS->addAction(LocalSendItem);
    CMBUSERS->lineEdit()->addAction(LocalSendItem);
    connect(LocalSendItem, &QAction::triggered, this, [](bool on) { Vimorella1->SetLocalSend(on); });

    QWidget::setTabOrder(SendPictBtn, FindNetBtn);
    QWidget::setTabOrder(FindNetBtn, CMBUSERS);

    connect(FindNetBtn, &QPushButton::clicked, this, [this] { FindNetBtnClick(FindNetBtn); });
    connect(SendPictBtn, &QPushButton::clicked, this, [this] { SendPictBtnClick(SendPictBtn); });
    connect(CMBUSERS, &QComboBox::currentIndexChanged, this, [this] { CMBUSERSChange(CMBUSERS); });
}

void TSetSend1::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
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
}

void TSetSend1::FindNetBtnClick(QObject *)
{
    Vimorella1->FindList();
}

void TSetSend1::SendPictBtnClick(QObject *)
{
    // An error from sending escapes before the window closes, so it stays open. A
    // picture on its way to a LocalSend device closes the window once it has arrived.
    Vimorella1->SendPicture();
    if (!Vimorella1->LocalSendSending())
        close();
}

void TSetSend1::CMBUSERSChange(QObject *)
{
}
