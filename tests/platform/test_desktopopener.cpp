// The desktop opener against stand-in xdg-open programs put first on PATH: what each exit means, that the
// path reaches it as one argument untouched by any shell, and that the wait is bounded and keeps events
// flowing.
#include "platform/opener/DesktopOpener.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using zava::pc::platform::DesktopOpener;

class TestDesktopOpener : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void exitStatus_data();
    void exitStatus();
    void boundedWaitKeepsEventsFlowing();

private:
    // Puts an xdg-open with `body` (a shell script) first on PATH; an empty body leaves none there.
    void useOpener(const QString& body);

    QTemporaryDir bin;
    QByteArray path;
};

void TestDesktopOpener::initTestCase() {
    QVERIFY(bin.isValid());
    path = qgetenv("PATH");
}

void TestDesktopOpener::cleanup() {
    qputenv("PATH", path);
    QFile::remove(bin.filePath("xdg-open"));
}

void TestDesktopOpener::useOpener(const QString& body) {
    if (body.isEmpty()) {
        qputenv("PATH", QFile::encodeName(bin.path()));
        return;
    }
    QFile f(bin.filePath("xdg-open"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("PATH", QFile::encodeName(bin.path()) + ":" + path);
}

void TestDesktopOpener::exitStatus_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("opened");
    // Each stand-in records its arguments, one per line, before it answers.
    const QString record = QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"; ");
    QTest::newRow("handler started") << record + "exit 0" << true;
    QTest::newRow("no handler (3)") << record + "exit 3" << false;
    QTest::newRow("handler failed (4)") << record + "exit 4" << false;
    QTest::newRow("killed") << record + "kill -9 $$" << false;
    QTest::newRow("no opener installed") << QString() << false;
}

void TestDesktopOpener::exitStatus() {
    QFETCH(QString, body);
    QFETCH(bool, opened);
    useOpener(body);
    QFile::remove(bin.filePath("xdg-open.args"));
    const QString target = bin.path() + "/Saved $(touch pwned) 'image'.dmg";
    QCOMPARE(DesktopOpener::open(target), opened);
    QVERIFY(!QFile::exists(bin.filePath("pwned")));
    QFile args(bin.filePath("xdg-open.args"));
    if (body.isEmpty()) {
        QVERIFY(!args.exists());
        return;
    }
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()), target + "\n");
}

void TestDesktopOpener::boundedWaitKeepsEventsFlowing() {
    // A handler that runs in the opener's place: taken as opened once the bound has passed (a coarse timer
    // may end it a little early).
    useOpener("exec sleep 3");
    int ticks = 0;
    QTimer tick;
    connect(&tick, &QTimer::timeout, this, [&ticks] { ++ticks; });
    tick.start(20);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(DesktopOpener::open(bin.filePath("image.dmg"), 300));
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 250 && waited < 2500, qPrintable(QString::number(waited)));
    QVERIFY(ticks >= 3);
}

QTEST_GUILESS_MAIN(TestDesktopOpener)
#include "test_desktopopener.moc"
