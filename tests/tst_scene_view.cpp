#include <QTest>
class X: public QObject{Q_OBJECT};
QTEST_MAIN(X)
#include "tst_scene_view.moc"
