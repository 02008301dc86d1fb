// The stage window with LocalSend receiving: a picture sent from a LocalSend app
// lands on the staged shape, the pictures of one session become the picture list
// (held in memory), and the Send window's peer list menu turns receiving on and off.
// The devices found are listed after the peers, and the current picture goes to one.
#include "WindowsTestMain.h"
#include "testpaths.h"
#include "testutils.h"

#include "app/Control.h"
#include "app/ErrorReport.h"
#include "models/VideoExport.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/imaging/Imaging.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/widgets/TCornerButton.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"

#include <QAction>
#include <QComboBox>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrlQuery>

namespace {

QByteArray pngOf(QColor colour)
{
    return TestUtils::pngOf(QSize(16, 12), colour);
}

QNetworkReply *post(QNetworkAccessManager &net, const QString &route, const QUrlQuery &query, const QByteArray &body)
{
    QUrl url(QStringLiteral("https://127.0.0.1:%1/api/localsend/v2/%2").arg(Vimorella1->LocalSend1->serverPort()).arg(route));
    url.setQuery(query);
    return TestUtils::postToLocalSend(net, url, body, QStringLiteral("application/octet-stream"));
}

// Sends the pictures in one session, as a LocalSend app does.
void sendSession(const QList<std::pair<QString, QByteArray>> &pictures)
{
    QNetworkAccessManager net;
    QJsonObject files;
    for (int i = 0; i < int(pictures.size()); ++i)
        files.insert(QString::number(i), QJsonObject{{"id", QString::number(i)}, {"fileName", pictures.at(i).first},
                                                     {"size", pictures.at(i).second.size()}, {"fileType", "image/png"}});
    const QByteArray offer = QJsonDocument(QJsonObject{{"info", QJsonObject{{"alias", "Phone"}, {"fingerprint", "x"}}},
                                                       {"files", files}}).toJson();
    std::unique_ptr<QNetworkReply> prep(post(net, "prepare-upload", QUrlQuery{{"pin", "8461"}}, offer));
    QCOMPARE(prep->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QJsonObject answer = QJsonDocument::fromJson(prep->readAll()).object();
    for (int i = 0; i < int(pictures.size()); ++i) {
        const QString id = QString::number(i);
        std::unique_ptr<QNetworkReply> up(post(net, "upload",
            QUrlQuery{{"sessionId", answer.value("sessionId").toString()}, {"fileId", id},
                      {"token", answer.value("files").toObject().value(id).toString()}}, pictures.at(i).second));
        QCOMPARE(up->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    }
}

QColor cubeColour()
{
    return Vimorella1->LightMaterialSource1->texture().pixelColor(0, 0);
}

} // namespace

class TestLocalSendStage : public QObject
{
    Q_OBJECT
public:
    TestLocalSendStage()
    {
        // Settings of this test only; the certificate goes to the test folders.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        QStandardPaths::setTestModeEnabled(true);
        QSettings s;
        s.setValue("localsend/port", 0);
        s.setValue("localsend/listenAddress", "127.0.0.1");
        s.setValue("localsend/announcePort", TestPorts::Nobody);
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void offUntilTurnedOnFromTheMenu();
    void onePictureIsShown();
    void damagedPictureIsNamedAndTheShowGoesOn();
    void sessionBecomesThePictureList();
    void sendsToListedLocalSendDevice();

private:
    QTemporaryDir m_dir;
};

void TestLocalSendStage::initTestCase()
{
    CreateWindows();
    Vimorella1->TethMangr1->setPortRange(TestPorts::LocalSendStage.first, TestPorts::LocalSendStage.count);
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
}

void TestLocalSendStage::cleanupTestCase() { DestroyWindows(); }

void TestLocalSendStage::offUntilTurnedOnFromTheMenu()
{
    QVERIFY(!Vimorella1->LocalSend1->isRunning());
    // What a right-click on the list, and on its edit field, shows: both entries in one menu.
    SetSend1->show();
    QVERIFY(QTest::qWaitForWindowExposed(SetSend1));
    QAction *item = nullptr;
    for (QWidget *where : {static_cast<QWidget *>(SetSend1->CMBUSERS),
                           static_cast<QWidget *>(SetSend1->CMBUSERS->lineEdit())}) {
        QMenu *menu = contextMenuOf(where);
        QVERIFY2(menu, qPrintable(where->metaObject()->className()));
        QVERIFY(menuEntry(menu, QStringLiteral("Add address…")));
        item = menuEntry(menu, QStringLiteral("Receive from phones (LocalSend)"));
        QVERIFY(item);
        menu->close();
    }
    QVERIFY(item->isCheckable());
    QVERIFY(!item->isChecked());

    // Turned on from the menu the user gets, the receiver listens where phones look for it.
    const QString entry = QStringLiteral("Receive from phones (LocalSend)");
    QVERIFY(chooseFromContextMenu(SetSend1->CMBUSERS, entry));
    QVERIFY(item->isChecked());
    QVERIFY(Vimorella1->LocalSend1->isRunning());
    QVERIFY(QSettings().value("localsend/enabled").toBool());
    QVERIFY(Vimorella1->LocalSend1->self().alias.startsWith(QStringLiteral("Vimorella ")));
    QCOMPARE(Vimorella1->LocalSend1->self().alias.mid(10),
             Vimorella1->TetheringAppProfile1->Text().section(':', 1));

    QVERIFY(chooseFromContextMenu(SetSend1->CMBUSERS->lineEdit(), entry));
    QVERIFY(!Vimorella1->LocalSend1->isRunning());
    QVERIFY(!QSettings().value("localsend/enabled").toBool());

    // Closing the stage window switches receiving off with the rest of sharing; showing it, on.
    QVERIFY(chooseFromContextMenu(SetSend1->CMBUSERS, entry));
    SetSend1->hide();
    Vimorella1->close();
    QVERIFY(!Vimorella1->LocalSend1->isRunning());
    Vimorella1->show();
    QVERIFY(Vimorella1->LocalSend1->isRunning());
}

void TestLocalSendStage::onePictureIsShown()
{
    Vimorella1->SetLocalSend(true);
    const int listBefore = Vimorella1->PICTURE_CTN;
    sendSession({{"green.png", pngOf(QColor(20, 200, 40))}});
    QTRY_COMPARE(cubeColour(), QColor(20, 200, 40));
    QTest::qWait(50);
    QCOMPARE(Vimorella1->PICTURE_CTN, listBefore);
}

// A photo that stops short (or whose decoder dies) leaves the picture as it was, and a
// quiet note names it; the next one shows.
void TestLocalSendStage::damagedPictureIsNamedAndTheShowGoesOn()
{
    Vimorella1->SetLocalSend(true);
    sendSession({{"green.png", pngOf(QColor(20, 200, 40))}});
    QTRY_COMPARE(cubeColour(), QColor(20, 200, 40));
    QFile heic(QStringLiteral(VIMORELLA_FIXTURE_DIR "/phone/quadrants.heic"));
    QVERIFY(heic.open(QIODevice::ReadOnly));
    const QByteArray whole = heic.readAll();
    sendSession({{"IMG_0042.HEIC", whole.left(whole.size() / 2)}});
    QTRY_VERIFY(Vimorella1->OverlayText().contains(QStringLiteral("IMG_0042.HEIC")));
    QCOMPARE(cubeColour(), QColor(20, 200, 40));
    sendSession({{"IMG_0043.HEIC", whole}});
    QTRY_VERIFY(cubeColour().red() > 240 && cubeColour().green() < 16);
}

void TestLocalSendStage::sessionBecomesThePictureList()
{
    Vimorella1->SetLocalSend(true);
    const QList<QColor> colours = {QColor(200, 0, 0), QColor(0, 0, 200), QColor(200, 200, 0)};
    sendSession({{"red.png", pngOf(colours[0])}, {"blue.png", pngOf(colours[1])}, {"yellow.png", pngOf(colours[2])}});
    QTRY_COMPARE(Vimorella1->PICTURE_CTN, 3);
    QCOMPARE(Vimorella1->CURPATH_CTN, 0);
    QTRY_COMPARE(cubeColour(), colours[2]);   // each was shown as it came (decoded on a worker); the last stays
    QVERIFY(Vimorella1->PICTURE_ARR[1].endsWith(QStringLiteral("blue.png")));
    QVERIFY(!QFile::exists(Vimorella1->PICTURE_ARR[1]));   // held in memory, not on disk

    // The slide show goes through them in the order they were sent.
    for (int i = 0; i < 4; ++i) {
        Vimorella1->Timer1Timer();
        QTRY_COMPARE(Vimorella1->PictureLoadsPending(), 0);   // decoded on a worker
        QCOMPARE(cubeColour(), colours[i % 3]);
        QCOMPARE(Vimorella1->CURRENT_PATH, Vimorella1->PICTURE_ARR[size_t(i % 3)]);
    }

    // Held in memory, they make a video as files do: none is left out as unreadable.
    ErrorReport::clear();
    const int displaySeconds = Vimorella1->Show()->displaySeconds();
    Vimorella1->Show()->setDisplaySeconds(1);
    const QString video = m_dir.filePath(QStringLiteral("session.mp4"));
    QString error;
    QVERIFY2(Vimorella1->ExportVideo(video, QSize(64, 48), 5, &error), qPrintable(error));
    QSignalSpy finished(Vimorella1->VideoExporter(), &VideoExport::finished);
    QVERIFY(finished.wait(60000));
    Vimorella1->Show()->setDisplaySeconds(displaySeconds);
    QVERIFY2(finished.at(0).at(0).toBool(), qPrintable(finished.at(0).at(1).toString()));
    QVERIFY2(ErrorReport::recorded().isEmpty(), qPrintable(ErrorReport::recorded().join(QLatin1Char('\n'))));
    QVERIFY(QFileInfo(video).size() > 0);
}

void TestLocalSendStage::sendsToListedLocalSendDevice()
{
    Vimorella1->SetLocalSend(true);
    // A phone on loopback makes itself known to the stage's receiver by a register call.
    TLocalSendSettings s;
    s.alias = QStringLiteral("Phone");
    s.listenAddress = QHostAddress::LocalHost;
    s.port = 0;
    s.pin = QStringLiteral("2468");
    s.dataFolder = m_dir.filePath(QStringLiteral("phone"));
    s.announceHosts = {QHostAddress::LocalHost};
    s.announcePort = Vimorella1->LocalSend1->serverPort();
    TLocalSendReceiver phone;
    phone.setSettings(s);
    QVERIFY(phone.start());
    QComboBox *list = SetSend1->CMBUSERS;
    const int peers = int(Vimorella1->PeerProfiles().size());
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), peers + 1, 10000);
    QCOMPARE(list->itemText(peers), QStringLiteral("LocalSend: Phone"));
    QCOMPARE(Vimorella1->LocalSendTargets().first().fingerprint, phone.fingerprint());

    const QColor colour(30, 90, 220);
    Vimorella1->SHAPE_FLG = 0;
    Vimorella1->ReceivePicture(pngOf(colour), QStringLiteral("blue.png"));
    QTRY_COMPARE(cubeColour(), colour);
    list->setCurrentIndex(peers);

    QList<bool> asked;
    QStringList answers = {QStringLiteral("2468")};
    TVimorella1::setLocalSendPinAnswer([&](const QString &alias, bool retry) -> std::optional<QString> {
        asked.append(retry);
        if (alias != QStringLiteral("Phone") || answers.isEmpty())
            return std::nullopt;
        return answers.takeFirst();
    });
    QSignalSpy received(&phone, &TLocalSendReceiver::pictureReceived);
    ErrorReport::clear();
    SetSend1->show();
    SetSend1->SendPictBtn->click();
    QVERIFY(SetSend1->isVisible());   // open until the phone has the picture
    QVERIFY(received.wait(20000));
    QCOMPARE(asked, QList<bool>{false});
    QImage got;
    QVERIFY(got.loadFromData(received.first().at(0).toByteArray(), "PNG"));
    QCOMPARE(got.pixelColor(0, 0), colour);
    QTRY_VERIFY(!SetSend1->isVisible());
    QVERIFY(ErrorReport::recorded().isEmpty());

    // Wrong PINs: the error report says why, and the Send window stays open.
    answers = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    asked.clear();
    SetSend1->show();
    list->setCurrentIndex(peers);
    SetSend1->SendPictBtn->click();
    QTRY_VERIFY_WITH_TIMEOUT(!Vimorella1->LocalSendSending(), 20000);
    QCOMPARE(ErrorReport::recorded(),
             QStringList{QStringLiteral("The picture could not be sent to \"Phone\": it did not accept the PIN.")});
    QVERIFY(SetSend1->isVisible());
    QCOMPARE(SetSend1->Label1->text(), Vimorella1->TetheringAppProfile1->Text());
    SetSend1->close();
    TVimorella1::setLocalSendPinAnswer({});

    // Receiving off: its devices leave the list.
    Vimorella1->SetLocalSend(false);
    QCOMPARE(list->count(), peers);
    QVERIFY(Vimorella1->LocalSendTargets().isEmpty());
}

VIMORELLA_WINDOWS_TEST_MAIN(TestLocalSendStage)
#include "tst_localsend_stage.moc"
