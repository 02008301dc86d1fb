// Device sharing between the program and a second manager in this process, on loopback:
// the Send window, finding and listing peers, sending and receiving pictures.
#include "WindowsTestMain.h"
#include "SendAndWait.h"
#include "testutils.h"

#include "app/Control.h"
#include "sharing/SetSend.h"
#include "stage/VimorellaM.h"
#include "models/FollowModel.h"

#include "platform/imaging/Imaging.h"
#include "platform/scene/TCube.h"
#include "platform/scene/TLightMaterialSource.h"
#include "platform/scene/TText3D.h"
#include "platform/tethering/TTetheringAppProfile.h"
#include "platform/tethering/TTetheringManager.h"
#include "platform/widgets/TCornerButton.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <memory>

using namespace TestUtils;

namespace {

// A peer: one manager with application profiles of the given texts.
struct Peer {
    // Owned here, so destroying a Peer takes its manager off the network.
    // remoteShutdownRebuildsList relies on that to make one peer vanish in mid-test.
    std::unique_ptr<TTetheringManager> manager;
    // In the order of profileTexts, so at(i) has text i, whether or not the program lists that
    // profile.
    QList<TTetheringAppProfile *> profiles;
    // Filled by whichever profile gets a resource, without noting which one. A test with several
    // profiles has to tell them apart by the Hint.
    QList<TRemoteResource> received;

    // The default password is the same text that the handler below gives out. Another value makes
    // this peer refuse the program, which is how wrongPasswordListsNothing gets its failure.
    Peer(const QString &managerText, const QStringList &profileTexts, const QString &password = QStringLiteral("8461"))
        : manager(new TTetheringManager)
    {
        manager->setText(managerText);
        manager->setPortRange(TestPorts::Sharing.first, TestPorts::Sharing.count);
        // Loopback as the one target keeps managers on other machines of the network out of the
        // results, so that entry counts can be exact.
        manager->setDiscoveryTargets({QHostAddress::LocalHost});
        manager->setPassword(password);
        // The handler answers by writing into p, a reference that the emitter reads as soon as the
        // signal returns. The direct connection makes sure that the answer is there by then. It is
        // needed when the peer is the one that pairs, as in pictureFromAPeerOverTheNetwork.
        QObject::connect(manager.get(), &TTetheringManager::OnRequestManagerPassword, manager.get(),
                         [](const QString &, QString &p) { p = QStringLiteral("8461"); }, Qt::DirectConnection);
        for (const QString &t : profileTexts) {
            auto *p = new TTetheringAppProfile(manager.get(), manager.get());
            p->setText(t);
            // The lambda keeps this, so a Peer must stay at the address where it was built: don't
            // copy, move or return one by value.
            QObject::connect(p, &TTetheringAppProfile::OnResourceReceived, manager.get(),
                             [this](const TRemoteResource &r) { received << r; });
            profiles << p;
        }
        // Enabled last, when ports, password and handlers are in place, so that no request meets a
        // half-prepared peer. The manager goes first, then its profiles.
        manager->setEnabled(true);
        for (auto *p : profiles)
            p->setEnabled(true);
    }
};

// A small PNG whose header declares side x side pixels.
QByteArray pngClaiming(quint32 side)
{
    // The qualified name is needed: this function hides the one of the same name in TestUtils. The
    // data stays that of an 8 x 8 picture. With side 20000 it is still a few bytes that announce
    // 20000 x 20000 pixels, so a test of the size limit needs no huge picture.
    return TestUtils::pngClaiming(pngOf(QSize(8, 8), Qt::cyan, QImage::Format_ARGB32), side, side);
}

// Reads the list anew at each call, so it can stand inside QTRY_COMPARE and follow the list as it
// changes.
QStringList entries()
{
    QStringList list;
    for (int i = 0; i < SetSend1->CMBUSERS->count(); ++i)
        list << SetSend1->CMBUSERS->itemText(i);
    return list;
}

// Discovery time in these tests: long enough for loopback answers on a busy machine.
constexpr int kDiscoveryMs = 600;

// Connect in the Send window, and wait until the discovery and the profile listing are over:
// every manager with the program's text has either listed its profiles or failed to pair.
void connectAndWait(int expectedEntries)
{
    // A check that fails in here returns from this function, not from the test that called it; the
    // failure is recorded and the caller's next lines still run.
    TTetheringManager *manager = Vimorella1->TethMangr1;
    // The spies must exist before the click, or a signal sent early would be missed and the waits
    // below would run into their timeouts.
    QSignalSpy discovered(manager, &TTetheringManager::OnEndManagersDiscovery);
    QSignalSpy listed(manager, &TTetheringManager::OnEndProfilesDiscovery);
    QSignalSpy failed(manager, &TTetheringManager::OnPairingFailed);
    SetSend1->FindNetBtnClick();
    // Checked before the event loop runs again: the click itself has to disable Send and empty the
    // list, not some later answer.
    QVERIFY(!SetSend1->SendPictBtn->isEnabled());
    QCOMPARE(SetSend1->CMBUSERS->count(), 0);
    QVERIFY(discovered.wait(10000));
    // Counts the managers the program will try to pair with, by the exact text, case included. For
    // a peer named "Slides" this is 0 and the next wait ends at once; for two peers named
    // "Vimorella" it is 2.
    int pairable = 0;
    for (const TTetheringManagerInfo &m : discovered.at(0).at(0).value<QList<TTetheringManagerInfo>>())
        pairable += m.ManagerText == QLatin1String("Vimorella") ? 1 : 0;
    // Pairing ends in one of two ways, so both signals count. With a wrong password listed stays 0
    // and failed becomes 1, which also ends the wait.
    QTRY_VERIFY_WITH_TIMEOUT(listed.count() + failed.count() >= pairable, 15000);
    // With 0 expected there is nothing to wait for, and no check that the list is empty either:
    // the caller makes that check itself.
    if (expectedEntries > 0)
        QTRY_COMPARE_WITH_TIMEOUT(SetSend1->CMBUSERS->count(), expectedEntries, 15000);
}

} // namespace

// Qt Test runs the private slots in the order declared here, and init() before each of them and
// before each data row. The windows are made once and shared, so a setting changed in one test
// stays for the next unless init() or the test itself puts it back.
class TestSharing : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void labelShowsOwnProfileText();
    void findsPairsAndListsAPeer();
    void managerTextFilter_data();
    void managerTextFilter();
    void profileTextFilter_data();
    void profileTextFilter();
    void entriesKeepTheirProfiles();
    void wrongPasswordListsNothing();
    void sendsCurrentPicture();
    void sendWithoutPictureOrPeer();
    void sendFailureKeepsWindowOpen();
    void pictureFromAPeerOverTheNetwork();
    void receivedPictureGoesToStagedShape_data();
    void receivedPictureGoesToStagedShape();
    void picturesFasterThanTheyDecodePileNothingUp();
    void receivedResourcesThatChangeNothing_data();
    void receivedResourcesThatChangeNothing();
    void remoteShutdownRebuildsList();
    void connectTwice();
    void followAndStopFromThePeerMenu();
    void leadersListMarksItsFollowers();
};

void TestSharing::initTestCase()
{
    // Comes first: Vimorella1, Control1 and SetSend1 are used from here on. The manager of the
    // program then gets the same port range and loopback target as the peers, without which the
    // two sides would not find each other.
    CreateWindows();
    Vimorella1->TethMangr1->setPortRange(TestPorts::Sharing.first, TestPorts::Sharing.count);
    Vimorella1->TethMangr1->setDiscoveryTargets({QHostAddress::LocalHost});
    Vimorella1->TethMangr1->setDiscoveryTime(kDiscoveryMs);
    Control1->show();
    QVERIFY(QTest::qWaitForWindowExposed(Vimorella1));
    QVERIFY(Vimorella1->TethMangr1->Enabled());
}

void TestSharing::cleanupTestCase() { DestroyWindows(); }

// Cleared reports let a test compare the whole recorded list with what it caused itself. Staging
// the cube makes LightMaterialSource1 the material that is sent from and received into, which most
// tests below count on.
void TestSharing::init()
{
    ErrorReport::clear();
    Vimorella1->Cube1DblClick();
}

void TestSharing::labelShowsOwnProfileText()
{
    // exec() blocks until the window closes, so whatever must happen while it is open is queued
    // beforehand and runs in the window's own event loop. The same pattern serves in the other
    // tests that open this window.
    QTimer::singleShot(50, SetSend1, [] { SetSend1->close(); });
    SetSend1->exec();
    QCOMPARE(SetSend1->Label1->text(), Vimorella1->TetheringAppProfile1->Text());
    QVERIFY(SetSend1->Label1->text().startsWith(QStringLiteral("VimorellaApp1:")));
    // Taller by the shared-password line while the default password is in use.
    QCOMPARE(SetSend1->size(), QSize(355, SetSend1->PasswordNote->isHidden() ? 74 : 94));
}

void TestSharing::findsPairsAndListsAPeer()
{
    Peer peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:77")});
    connectAndWait(1);
    QCOMPARE(entries(), QStringList{QStringLiteral("VimorellaApp1:77")});
    // Nobody chose an entry: the first one is selected by the program, so that Send has a target
    // straight away.
    QCOMPARE(SetSend1->CMBUSERS->currentIndex(), 0);
    QVERIFY(SetSend1->SendPictBtn->isEnabled());
    // Compared by identifier, because the text of a profile is free and two peers could have the
    // same.
    QCOMPARE(Vimorella1->PeerProfiles().first().ProfileIdentifier, peer.profiles.first()->Identifier());
}

// The manager's text has to match in full and in case; unlike the profile text below, a longer
// text that starts the same is turned down.
void TestSharing::managerTextFilter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("paired");
    QTest::newRow("exact") << "Vimorella" << true;
    QTest::newRow("other case") << "vimorella" << false;
    QTest::newRow("one more character") << "Vimorellas" << false;
    QTest::newRow("other program") << "Slides" << false;
}

void TestSharing::managerTextFilter()
{
    QFETCH(QString, text);
    QFETCH(bool, paired);
    // The profile text would pass its own filter in each row, so an empty list can come from the
    // manager's text alone.
    Peer peer(text, {QStringLiteral("VimorellaApp1:5")});
    connectAndWait(paired ? 1 : 0);
    QCOMPARE(SetSend1->CMBUSERS->count(), paired ? 1 : 0);
    // A discovery that found managers enables Send, even when none was paired.
    QVERIFY(SetSend1->SendPictBtn->isEnabled());
}

// The profile text is matched by its start, with case. No separator is asked for after the prefix,
// so "VimorellaApp12" passes as well as "VimorellaApp1:149". In the last row the escape character
// becomes the four visible characters \x1b, the bell becomes \x07 and the backslash is doubled, so
// that shown text can't be mistaken for an escape.
void TestSharing::profileTextFilter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("listed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("exactly the prefix") << "VimorellaApp1" << true << "VimorellaApp1";
    QTest::newRow("one short") << "VimorellaApp" << false << "";
    QTest::newRow("with number") << "VimorellaApp1:149" << true << "VimorellaApp1:149";
    QTest::newRow("digits follow") << "VimorellaApp12" << true << "VimorellaApp12";
    QTest::newRow("other case") << "vimorellaApp1:3" << false << "";
    QTest::newRow("something before") << "xVimorellaApp1" << false << "";
    // A peer's control characters are shown, not obeyed.
    QTest::newRow("control characters") << QStringLiteral("VimorellaApp1:\x1b[2J\a\\") << true
                                        << QStringLiteral("VimorellaApp1:\\x1b[2J\\x07\\\\");
}

void TestSharing::profileTextFilter()
{
    QFETCH(QString, text);
    QFETCH(bool, listed);
    QFETCH(QString, shown);
    Peer peer(QStringLiteral("Vimorella"), {text});
    // For a text that is filtered out this still waits until the profiles were listed, so the
    // empty list below is the filter's doing and not a look taken too early.
    connectAndWait(listed ? 1 : 0);
    QCOMPARE(entries(), listed ? QStringList{shown} : QStringList{});
    // Paired managers without a listed profile leave Send disabled.
    QCOMPARE(SetSend1->SendPictBtn->isEnabled(), listed);
    if (listed) // the entry still stands for the profile with its own text
        QCOMPARE(Vimorella1->PeerProfiles().first().ProfileText, text);
}

void TestSharing::entriesKeepTheirProfiles()
{
    Peer peer(QStringLiteral("Vimorella"),
              {QStringLiteral("VimorellaApp1:1"), QStringLiteral("Other"), QStringLiteral("VimorellaApp1:3")});
    connectAndWait(2);
    QCOMPARE(entries(), (QStringList{QStringLiteral("VimorellaApp1:1"), QStringLiteral("VimorellaApp1:3")}));
    // The second entry stands for the third profile, past the one filtered out.
    SetSend1->CMBUSERS->setCurrentIndex(1);
    // Called without the window, and it returns before the picture has arrived; hence the waits
    // that follow.
    Vimorella1->SendPicture();
    QTRY_COMPARE(peer.received.size(), 1);
    // The send ends when the peer's answer comes; a peer gone before it is a failed send,
    // reported in whichever test runs then.
    QTRY_VERIFY(!Vimorella1->Sending());
    QVERIFY(peer.profiles.at(0)->objectName().isEmpty());
    // The hint carries the text of the profile the picture was meant for. Had the list index been
    // used on the unfiltered profiles, index 1 would have meant "Other" and not "VimorellaApp1:3".
    QVERIFY(peer.received.first().Hint.startsWith(QStringLiteral("PictureVimorellaApp1:3|")));
}

void TestSharing::wrongPasswordListsNothing()
{
    // The peer expects another password than the program offers, so it is found but pairing fails.
    // connectAndWait then ends through the count of failures.
    Peer peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:9")}, QStringLiteral("0000"));
    connectAndWait(0);
    QCOMPARE(SetSend1->CMBUSERS->count(), 0);
    QVERIFY(Vimorella1->TethMangr1->PairedManagers().isEmpty());
    // A refused pairing is no error to report to the user: the list just stays empty.
    QVERIFY2(ErrorReport::recorded().isEmpty(), qPrintable(ErrorReport::recorded().join(QLatin1Char('\n'))));
}

void TestSharing::sendsCurrentPicture()
{
    // The peer lives on the stack for the whole test, since the send needs its answer before the
    // window may close.
    Peer peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:42")});
    connectAndWait(1);
    Vimorella1->Text3D1DblClick();
    // An unusual size and a plain colour make the picture easy to know again at the other end; PNG
    // keeps pixels exactly, so the colours can be compared for equality.
    QImage front(31, 17, QImage::Format_ARGB32);
    front.fill(QColor(10, 200, 30));
    // With the 3D text staged, the picture sent is that of LightMaterialSource7, not the cube's
    // LightMaterialSource1.
    Vimorella1->LightMaterialSource7->setTexture(front);
    Vimorella1->CURRENT_PATH = QStringLiteral("/photos/beach.jpg");
    // The window closes once the peer has taken the picture; the slide show moving on
    // meanwhile changes nothing of what is sent.
    bool openWhileSending = false;
    // The order inside matters: the send starts, the window is seen to be still open, and then the
    // path changes. The hint checked below must still name beach.jpg, so the path has to be taken
    // when the send starts.
    QTimer::singleShot(50, SetSend1, [&] {
        SetSend1->SendPictBtnClick();
        openWhileSending = SetSend1->isVisible();
        Vimorella1->CURRENT_PATH = QStringLiteral("/photos/next.jpg");
    });
    // If the send never ended, exec() would never return. After 30 seconds the watchdog closes the
    // window, and gaveUp tells that apart from a window that closed by itself.
    bool gaveUp = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, SetSend1, [&] {
        gaveUp = true;
        SetSend1->close();
    });
    watchdog.start(30000);
    SetSend1->exec();
    QVERIFY(openWhileSending);
    QVERIFY(!gaveUp);
    QTRY_COMPARE(peer.received.size(), 1);
    const TRemoteResource r = peer.received.first();
    QCOMPARE(r.Hint, QStringLiteral("PictureVimorellaApp1:42|/photos/beach.jpg"));
    QVERIFY(r.Value.startsWith("\x89PNG"));
    QImage got;
    QVERIFY(got.loadFromData(r.Value, "PNG"));
    QCOMPARE(got.size(), QSize(31, 17));
    QCOMPARE(QColor(got.pixel(5, 5)), QColor(10, 200, 30));

    // The PNG made for one picture is never sent for the next one.
    front.fill(QColor(220, 20, 40));
    // Same size and same path variable as changed above, another colour: just the pixels can show
    // whether the picture was encoded again. The peer is still selected in the list, so no new
    // search is needed.
    Vimorella1->LightMaterialSource7->setTexture(front);
    Vimorella1->SendPicture();
    QTRY_COMPARE(peer.received.size(), 2);
    QVERIFY(got.loadFromData(peer.received.at(1).Value, "PNG"));
    QCOMPARE(QColor(got.pixel(5, 5)), QColor(220, 20, 40));
}

void TestSharing::sendWithoutPictureOrPeer()
{
    // No picture on the current material: the one message of the program, nothing sent.
    Vimorella1->LightMaterialSource1->setTexture(QImage());
    Vimorella1->SendPicture();
    QCOMPARE(ErrorReport::recorded(), QStringList{QStringLiteral("Please, Select a Photo before Sending")});
    ErrorReport::clear();
    // A picture but no peer selected: nothing, silently; the window closes.
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    Vimorella1->LightMaterialSource1->setTexture(image);
    // An empty combo box has the current index -1, so there is no profile to send to.
    SetSend1->CMBUSERS->clear();
    bool closed = false;
    // Visibility is read right after the click, in the same call: with nothing to send to, the
    // window closes at once and waits for no answer.
    QTimer::singleShot(50, SetSend1, [&] {
        SetSend1->SendPictBtnClick();
        closed = !SetSend1->isVisible();
    });
    SetSend1->exec();
    QVERIFY(closed);
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestSharing::sendFailureKeepsWindowOpen()
{
    Peer peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:8")});
    connectAndWait(1);
    // Any PNG of this picture is longer than the limit of 10 set below, as the PNG signature and
    // its header chunk alone take more.
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(Qt::red);
    Vimorella1->LightMaterialSource1->setTexture(image);
    // A stream over the limit makes the tethering layer refuse the send.
    Vimorella1->TethMangr1->setStreamLimit(10);
    bool stillOpen = false;
    // qWaitFor runs a nested event loop inside the open window, so the send can end while exec()
    // is still active. Whether the window is still visible is read after that, and closing it by
    // hand lets exec() return.
    QTimer::singleShot(50, SetSend1, [&] {
        QTest::mouseClick(SetSend1->SendPictBtn, Qt::LeftButton);
        stillOpen = QTest::qWaitFor([] { return !Vimorella1->Sending(); }, 30000) && SetSend1->isVisible();
        SetSend1->close();
    });
    SetSend1->exec();
    // Restored before the checks: a failing QVERIFY leaves the test at once, and a limit of 10
    // would then make the sends of later tests fail too.
    Vimorella1->TethMangr1->setStreamLimit(TetheringDefaultStreamLimit);
    QVERIFY(stillOpen);
    QCOMPARE(ErrorReport::recorded().size(), 1);
    QVERIFY(peer.received.isEmpty());
}

void TestSharing::pictureFromAPeerOverTheNetwork()
{
    // A peer's stream, decoded while it arrives, reaches the staged shape once whole.
    Peer peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:44")});
    connectAndWait(1);
    // The program has paired with the peer, but to send in the other direction the peer looks for
    // the program itself, with its own spies, discovery and pairing.
    QSignalSpy found(peer.manager.get(), &TTetheringManager::OnEndManagersDiscovery);
    QSignalSpy listed(peer.manager.get(), &TTetheringManager::OnEndProfilesDiscovery);
    peer.manager->DiscoverManagers(kDiscoveryMs);
    QVERIFY(found.wait(10000));
    TTetheringManagerInfo program;
    // Chosen by identifier and not by text, as this peer and the program are both called
    // "Vimorella".
    for (const TTetheringManagerInfo &m : found.at(0).at(0).value<QList<TTetheringManagerInfo>>())
        if (m.ManagerIdentifier == Vimorella1->TethMangr1->Identifier())
            program = m;
    QVERIFY(!program.ManagerIdentifier.isEmpty());
    peer.manager->PairManager(program);
    TTetheringProfileInfo target;
    // Goes through the calls recorded so far on each try, because the profiles may come in more
    // than one signal and the wanted one in any of them.
    QVERIFY(QTest::qWaitFor([&] {
        for (const QVariantList &call : listed)
            for (const TTetheringProfileInfo &p : call.at(0).value<QList<TTetheringProfileInfo>>())
                if (p.ProfileIdentifier == Vimorella1->TetheringAppProfile1->Identifier())
                    target = p;
        return !target.ProfileIdentifier.isEmpty();
    }, 15000));
    // The serial number shows that a texture was set even if size and colour happen to be the
    // same, so it must be read before the send.
    const quint64 before = Vimorella1->LightMaterialSource1->textureSerial();
    QVERIFY(peer.profiles.first()->Connect(target));
    // Wider than drawn, so it arrives over many chunks and is reduced on the way.
    const QSize size(Imaging::drawnSide() * 2, 64);
    QVERIFY(sendAndWait(*peer.profiles.first(), target, QStringLiteral("PictureVimorellaApp1:44|wide.png"),
                                              pngOf(size, Qt::magenta)));
    // Two waits in this order: before the stream arrives there is nothing pending, so waiting for
    // pending pictures alone could end too soon. Then the size shows the reduction: twice
    // drawnSide() by 64 is halved to drawnSide() by 32.
    QTRY_VERIFY_WITH_TIMEOUT(Vimorella1->LightMaterialSource1->textureSerial() != before, 10000);
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().size(), QSize(Imaging::drawnSide(), 32));
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().pixelColor(5, 5), QColor(Qt::magenta));
}

// The shape number is an index into the handlers of the test below and also the value expected in
// SHAPE_FLG. It does not follow the material numbers: shape 4, the disk, wears material 6, and
// shape 6, the plane, wears material 5. The 3D text has three materials, and a picture goes to all
// of them.
void TestSharing::receivedPictureGoesToStagedShape_data()
{
    QTest::addColumn<int>("shape");
    QTest::addColumn<QStringList>("targets");
    QTest::newRow("cube") << 0 << QStringList{"LightMaterialSource1"};
    QTest::newRow("sphere") << 1 << QStringList{"LightMaterialSource2"};
    QTest::newRow("cone") << 2 << QStringList{"LightMaterialSource3"};
    QTest::newRow("round cube") << 3 << QStringList{"LightMaterialSource4"};
    QTest::newRow("disk") << 4 << QStringList{"LightMaterialSource6"};
    QTest::newRow("3D text") << 5 << QStringList{"LightMaterialSource7", "LightMaterialSource2", "LightMaterialSource3"};
    QTest::newRow("plane") << 6 << QStringList{"LightMaterialSource5"};
}

void TestSharing::receivedPictureGoesToStagedShape()
{
    QFETCH(int, shape);
    QFETCH(QStringList, targets);
    using Handler = void (TVimorella1::*)(QObject *);
    // Must stay in the order of the shape column: row "disk" has shape 4 and so calls
    // Disk1DblClick.
    const Handler handlers[] = {&TVimorella1::Cube1DblClick, &TVimorella1::Sphere1DblClick,
                                &TVimorella1::Cone1DblClick, &TVimorella1::RoundCube1DblClick,
                                &TVimorella1::Disk1DblClick, &TVimorella1::Text3D1DblClick,
                                &TVimorella1::Plane1DblClick};
    (Vimorella1->*handlers[shape])(nullptr);
    // Taken after the shape was staged, since staging may itself touch the materials; later
    // differences then come from the received picture.
    QMap<QString, quint64> before;
    for (auto *m : Vimorella1->findChildren<TLightMaterialSource *>())
        before[m->objectName()] = m->textureSerial();
    const QString pathBefore = Vimorella1->CURRENT_PATH;

    TRemoteResource r;
    r.Hint = QStringLiteral("PictureVimorellaApp1:1|x.jpg");
    r.Value = pngOf(QSize(123, 45), Qt::magenta, QImage::Format_ARGB32);
    // Calls the handler directly, without network or peer, so that the next line can look at the
    // load before the event loop has run.
    Vimorella1->TetheringAppProfile1ResourceReceived(nullptr, r);
    QCOMPARE(Vimorella1->PictureLoadsPending(), 1);   // decoded off this thread
    QVERIFY(picturesSettled());
    // Targets are known by the size 123 x 45; the other materials must keep their serial, so even
    // setting the same picture again would be noticed.
    for (auto *m : Vimorella1->findChildren<TLightMaterialSource *>()) {
        if (targets.contains(m->objectName()))
            QCOMPARE(m->texture().size(), QSize(123, 45));
        else
            QCOMPARE(m->textureSerial(), before[m->objectName()]);
    }
    QCOMPARE(Vimorella1->SHAPE_FLG, shape);
    // The file name in the hint belongs to the sender and must not replace the path of this
    // screen's own picture.
    QCOMPARE(Vimorella1->CURRENT_PATH, pathBefore);
}

void TestSharing::picturesFasterThanTheyDecodePileNothingUp()
{
    // A peer sending pictures (here empty ones, each clearing the texture at its full
    // size) faster than they decode: one decodes and the newest waits; the last one sent
    // is what shows.
    Vimorella1->Cube1DblClick(nullptr);
    // Lets earlier loads finish, so that the count of pending loads starts from zero.
    QVERIFY(picturesSettled());
    TRemoteResource r;
    r.Hint = QStringLiteral("PictureVimorellaApp1:1|x.jpg");
    // No event loop runs between the calls, so none of the loads can be reported done. The first
    // one decodes, the second waits, and each of the other 198 takes the place of the one waiting:
    // 2 pending, not 200.
    for (int i = 0; i < 200; ++i)
        Vimorella1->TetheringAppProfile1ResourceReceived(nullptr, r);
    QCOMPARE(Vimorella1->PictureLoadsPending(), 2);
    // This picture has a size of its own. It replaces the empty one that was waiting, so the count
    // stays 2, and its size on the cube at the end proves that the newest was kept.
    r.Value = pngOf(QSize(77, 33), Qt::cyan, QImage::Format_ARGB32);
    Vimorella1->TetheringAppProfile1ResourceReceived(nullptr, r);
    QCOMPARE(Vimorella1->PictureLoadsPending(), 2);
    QVERIFY(picturesSettled());
    QCOMPARE(Vimorella1->LightMaterialSource1->texture().size(), QSize(77, 33));
}

// The first rows vary the hint over a good picture: "File" and "Media" in this spelling are left
// alone, while any other tried here, even an empty one, is taken as a picture. The last three keep
// a picture's hint and vary the data, which must be turned down.
void TestSharing::receivedResourcesThatChangeNothing_data()
{
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("changes");
    const QByteArray png = pngOf(QSize(20, 20), Qt::cyan, QImage::Format_ARGB32);
    QTest::newRow("File") << "File x" << png << false;
    QTest::newRow("Media") << "Media" << png << false;
    QTest::newRow("file (other case)") << "file x" << png << true;
    QTest::newRow("MEDIA (other case)") << "MEDIA" << png << true;
    QTest::newRow("empty hint") << "" << png << true;
    QTest::newRow("Fil (short)") << "Fil" << png << true;
    QTest::newRow("not a picture") << "Picture" << QByteArray("hello, this is text") << false;
    QTest::newRow("PNG beyond the limits") << "Picture" << pngClaiming(20000) << false;
    // The length is given because the data contains a zero byte; without it the QByteArray would
    // end there, after 4 bytes instead of 6.
    QTest::newRow("JPEG of an unaccepted kind") << "Picture" << QByteArray("\xFF\xD8\xFF\xDB\x00\x43", 6) << false;
}

void TestSharing::receivedResourcesThatChangeNothing()
{
    QFETCH(QString, hint);
    QFETCH(QByteArray, value);
    QFETCH(bool, changes);
    const quint64 before = Vimorella1->LightMaterialSource1->textureSerial();
    TRemoteResource r;
    r.Hint = hint;
    r.Value = value;
    Vimorella1->TetheringAppProfile1ResourceReceived(nullptr, r);
    QVERIFY(picturesSettled());
    // Compares the serials and not the pictures: rows that are accepted use the same PNG, so its
    // look would not tell whether this row set it.
    QCOMPARE(Vimorella1->LightMaterialSource1->textureSerial() != before, changes);
    // Data that is refused is dropped without a message, as a peer could otherwise fill this
    // screen with them.
    QVERIFY(ErrorReport::recorded().isEmpty());
}

void TestSharing::remoteShutdownRebuildsList()
{
    // On the heap, unlike b, so that it can be destroyed while the test goes on.
    auto a = std::make_unique<Peer>(QStringLiteral("Vimorella"), QStringList{QStringLiteral("VimorellaApp1:10")});
    Peer b(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:20")});
    connectAndWait(2);
    // Selects the second entry on purpose. After one peer has gone that index no longer exists, so
    // the rebuilt list has to select entry 0 again and keep Send enabled.
    SetSend1->CMBUSERS->setCurrentIndex(1);
    a.reset();
    QTRY_COMPARE_WITH_TIMEOUT(entries(), QStringList{QStringLiteral("VimorellaApp1:20")}, 10000);
    QCOMPARE(SetSend1->CMBUSERS->currentIndex(), 0);
    QVERIFY(SetSend1->SendPictBtn->isEnabled());
    QCOMPARE(Vimorella1->PeerProfiles().first().ProfileIdentifier, b.profiles.first()->Identifier());
}

void TestSharing::connectTwice()
{
    Peer peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:33")});
    connectAndWait(1);
    QCOMPARE(Vimorella1->TethMangr1->PairedManagers().size(), 1);
    // Clicked directly and not through connectAndWait, to look at the state in between: the old
    // pairing, the entries and the Send button are given up within the click. The final count of 1
    // then shows that the peer is listed again, but not twice.
    SetSend1->FindNetBtnClick();
    QCOMPARE(SetSend1->CMBUSERS->count(), 0);
    QVERIFY(!SetSend1->SendPictBtn->isEnabled());
    QVERIFY(Vimorella1->TethMangr1->PairedManagers().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(SetSend1->CMBUSERS->count(), 1, 15000);
}

namespace {

// A peer that leads or follows as the program's own model has it, over a green picture.
struct FollowingPeer : Peer
{
    // The base is built first, which gives the model its profile. The function passed to the model
    // returns the state to share: a green picture on shape 0, the cube, with a Turn of 1500 ms.
    FollowingPeer()
        : Peer(QStringLiteral("Vimorella"), {QStringLiteral("VimorellaApp1:88")}),
          model(profiles.first(), [] {
              FollowModel::Snapshot s;
              s.picture = Imaging::preparedPicture(filledPicture(QSize(64, 48), QColor(20, 200, 40)));
              s.step.shape = 0;
              s.step.property = QStringLiteral("RotationAngle.Y");
              s.step.transition = int(ShowModel::Transition::Turn);
              s.step.transitionMs = 1500;
              return s;
          })
    {
        // Connected here in the body, when the model exists; the profile was already enabled by
        // the base.
        QObject::connect(profiles.first(), &TTetheringAppProfile::OnMessageReceived, &model,
                         &FollowModel::messageReceived);
    }
    // As a member of the derived struct it is destroyed before the Peer part, so the profile it
    // works with outlives it.
    FollowModel model;
};

// Opens the peer list's context menu as a right click does, and chooses an entry of it
// with the mouse; false when the entry is not offered.
bool chooseFromPeerMenu(QAction *entry)
{
    // The signal is emitted by hand in place of a real right click. The menu has to open without
    // blocking, as the next line already waits for it.
    emit SetSend1->CMBUSERS->customContextMenuRequested(QPoint(5, 5));
    if (!QTest::qWaitForWindowExposed(SetSend1->PeerMenu))
        return false;
    // Read once the menu is open, as the offer depends on the state at that moment. False is also
    // returned when the menu does not show up at all.
    const bool offered = entry->isVisible();
    if (offered)
        QTest::mouseClick(SetSend1->PeerMenu, Qt::LeftButton, {}, SetSend1->PeerMenu->actionGeometry(entry).center());
    else
        SetSend1->PeerMenu->close();
    // An entry that was not offered leaves the menu closed, so the next call starts from the same
    // state.
    return offered;
}

} // namespace

void TestSharing::followAndStopFromThePeerMenu()
{
    FollowingPeer leader;
    // Must differ from the leader's Turn, so that taking over the leader's transition and going
    // back to this one can both be seen.
    Vimorella1->Show()->setTransition(ShowModel::Transition::None);
    // This screen's own show: one picture, so no slide show to step back into.
    QImage own(64, 48, QImage::Format_RGB32);
    own.fill(Qt::magenta);
    // The material of whichever shape is staged, which is the cube after init().
    TLightMaterialSource *staged = Vimorella1->MaterialForShapeIndex(Vimorella1->SHAPE_FLG);
    QVERIFY(staged);
    staged->setTexture(own);
    connectAndWait(1);
    // While this screen follows nobody, the menu does not offer to stop.
    QVERIFY(!chooseFromPeerMenu(SetSend1->StopFollowItem));
    QVERIFY(chooseFromPeerMenu(SetSend1->FollowItem));
    // The stage stops its own show and wears the leader's picture; the leader counts it.
    QTRY_COMPARE(Vimorella1->Follow()->role(), FollowModel::Role::Following);
    QVERIFY(!Vimorella1->Timer1->isActive());
    QTRY_VERIFY(greenShare(Vimorella1->MaterialForShapeIndex(0)->picture().image,
                           Vimorella1->MaterialForShapeIndex(0)->picture().image.rect())
                > 0.9);
    // The leader learns of its follower through a message over the network, hence the wait,
    // although this side already has its new role.
    QTRY_COMPARE(leader.model.followers().size(), 1);
    QCOMPARE(entries(), QStringList{QStringLiteral("VimorellaApp1:88 — followed")});
    // The leader's transition is shown, not remembered as this screen's own choice.
    QTRY_COMPARE(Vimorella1->Show()->transition(), ShowModel::Transition::Turn);
    QCOMPARE(QSettings().value(QStringLiteral("stage/transition")).toInt(), int(ShowModel::Transition::None));
    // The leader already followed is not offered again; stopping is what the menu has for it now.
    QVERIFY(!chooseFromPeerMenu(SetSend1->FollowItem));
    // Another search keeps the pairing with the leader, so the shared show goes on.
    connectAndWait(1);
    QCOMPARE(Vimorella1->Follow()->role(), FollowModel::Role::Following);
    QCOMPARE(entries(), QStringList{QStringLiteral("VimorellaApp1:88 — followed")});
    // Still 1: the second search neither dropped the follower nor counted it twice.
    QCOMPARE(leader.model.followers().size(), 1);

    // Stopping takes effect here without waiting for the leader, so role, overlay and transition
    // are compared at once. The leader's own list needs a message first and is waited for at the
    // end.
    QVERIFY(chooseFromPeerMenu(SetSend1->StopFollowItem));
    QCOMPARE(Vimorella1->Follow()->role(), FollowModel::Role::Alone);
    QCOMPARE(Vimorella1->OverlayText(), QStringLiteral("Back to this screen's own show"));
    QCOMPARE(Vimorella1->Show()->transition(), ShowModel::Transition::None);
    QCOMPARE(QSettings().value(QStringLiteral("stage/transition")).toInt(), int(ShowModel::Transition::None));
    // Its own picture is back on the shape it had staged.
    const QImage back = Vimorella1->MaterialForShapeIndex(Vimorella1->SHAPE_FLG)->picture().image;
    QCOMPARE(back.pixelColor(back.rect().center()), QColor(Qt::magenta));
    QCOMPARE(entries(), QStringList{QStringLiteral("VimorellaApp1:88")});
    QTRY_VERIFY(leader.model.followers().isEmpty());
}

void TestSharing::leadersListMarksItsFollowers()
{
    FollowingPeer follower;
    connectAndWait(1);
    TTetheringProfileInfo stage;
    // The follower made no search of its own: the pairing started by the program is enough for it
    // to know the program's profiles.
    for (const TTetheringProfileInfo &p : follower.manager->RemoteProfiles())
        if (p.ProfileIdentifier == Vimorella1->TetheringAppProfile1->Identifier())
            stage = p;
    // The follower asks, and the program becomes the leader without any action at its own screen;
    // the entry and the overlay tell its user.
    follower.model.follow(stage);
    QTRY_COMPARE(entries(), QStringList{QStringLiteral("VimorellaApp1:88 — follows this show")});
    QCOMPARE(Vimorella1->Follow()->role(), FollowModel::Role::Leading);
    QCOMPARE(Vimorella1->OverlayText(), QStringLiteral("VimorellaApp1:88 follows this show"));
    // A leader is not offered to follow its own follower.
    QVERIFY(!chooseFromPeerMenu(SetSend1->FollowItem));
    // When the last follower leaves, its mark has to go from the list, while the peer itself stays
    // listed.
    follower.model.stopFollowing();
    QTRY_COMPARE(entries(), QStringList{QStringLiteral("VimorellaApp1:88")});
}

VIMORELLA_WINDOWS_TEST_MAIN(TestSharing)
#include "tst_sharing.moc"
