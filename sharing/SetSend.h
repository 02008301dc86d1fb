#pragma once

#include <QDialog>

class QAction;
class QComboBox;
class QLabel;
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

    void FormShow(QObject *Sender = nullptr);
    void FindNetBtnClick(QObject *Sender = nullptr);
    void SendPictBtnClick(QObject *Sender = nullptr);
    void CMBUSERSChange(QObject *Sender = nullptr);

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

extern TSetSend1 *SetSend1;
