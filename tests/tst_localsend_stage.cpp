// The stage window with LocalSend receiving: a picture sent from a LocalSend app
// lands on the staged shape, the pictures of one session become the picture list
// (held in memory), and the Send window's peer list menu turns receiving on and off.
#include "WindowsTestMain.h"

#include "app/Control.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"

#include "platform/localsend/TLocalSendReceiver.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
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
    QImage image(16, 12, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QNetworkReply *post(QNetworkAccessManager &net, const QString &route, const QUrlQuery &query, const QByteArray &body)
{
    QUrl url(QStringLiteral("https://127.0.0.1:%1/api/localsend/v2/%2").arg(Vimorella1->LocalSend1->serverPort()).arg(route));
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
    request.setSslConfiguration(ssl);
    QNetworkReply *reply = net.post(request, body);
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(20000);
    return reply;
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
        s.setValue("localsend/announcePort", 9);
    }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void offUntilTurnedOnFromTheMenu();
    void onePictureIsShown();
    void sessionBecomesThePictureList();

private:
    QTemporaryDir m_dir;
};

void TestLocalSendStage::initTestCase()
{
    CreateWindows();
    Vimorella1->TethMangr1->setPortRange(47440, 4);
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
}

void TestLocalSendStage::cleanupTestCase() { DestroyWindows(); }

void TestLocalSendStage::offUntilTurnedOnFromTheMenu()
{
    QVERIFY(!Vimorella1->LocalSend1->isRunning());
    QAction *item = SetSend1->LocalSendItem;
    QVERIFY(SetSend1->CMBUSERS->actions().contains(item));
    QVERIFY(SetSend1->CMBUSERS->lineEdit()->actions().contains(item));
    QCOMPARE(item->text(), QStringLiteral("Receive from phones (LocalSend)"));
    QVERIFY(item->isCheckable());
    QVERIFY(!item->isChecked());

    item->trigger();
    QVERIFY(Vimorella1->LocalSend1->isRunning());
    QVERIFY(QSettings().value("localsend/enabled").toBool());
    QVERIFY(Vimorella1->LocalSend1->self().alias.startsWith(QStringLiteral("Vimorella ")));
    QCOMPARE(Vimorella1->LocalSend1->self().alias.mid(10),
             Vimorella1->TetheringAppProfile1->Text().section(':', 1));

    item->trigger();
    QVERIFY(!Vimorella1->LocalSend1->isRunning());
    QVERIFY(!QSettings().value("localsend/enabled").toBool());

    // Closing the stage window switches receiving off with the rest of sharing; showing it, on.
    item->trigger();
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

void TestLocalSendStage::sessionBecomesThePictureList()
{
    Vimorella1->SetLocalSend(true);
    const QList<QColor> colours = {QColor(200, 0, 0), QColor(0, 0, 200), QColor(200, 200, 0)};
    sendSession({{"red.png", pngOf(colours[0])}, {"blue.png", pngOf(colours[1])}, {"yellow.png", pngOf(colours[2])}});
    QTRY_COMPARE(Vimorella1->PICTURE_CTN, 3);
    QCOMPARE(Vimorella1->CURPATH_CTN, 0);
    QCOMPARE(cubeColour(), colours[2]);   // each was shown as it came; the last stays
    QVERIFY(Vimorella1->PICTURE_ARR[1].endsWith(QStringLiteral("blue.png")));
    QVERIFY(!QFile::exists(Vimorella1->PICTURE_ARR[1]));   // held in memory, not on disk

    // The slide show goes through them in the order they were sent.
    for (int i = 0; i < 4; ++i) {
        Vimorella1->Timer1Timer();
        QCOMPARE(cubeColour(), colours[i % 3]);
        QCOMPARE(Vimorella1->CURRENT_PATH, Vimorella1->PICTURE_ARR[size_t(i % 3)]);
    }
}

VIMORELLA_WINDOWS_TEST_MAIN(TestLocalSendStage)
#include "tst_localsend_stage.moc"
