// The "Ugsys_" twin that the local firmware service writes into the store, asked for by a download and by a
// query: only a regular file of the store is ever written. A link (dangling or not) or a pipe standing at the
// twin's name, or at the name of its temporary camera sub-package, is refused and never followed, and the
// answer says that the twin could not be made.

#include "ServiceFixture.h"
#include "comm/GlobalParams.h"
#include "comm/TimeScale.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerReqHandler.h"
#include "package/FirmwarePackage.h"
#include "support/PackageFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace zava::pc;

namespace {
const char kName[] = "P_B_Hi3516DV300_1.0.2.6_release.bin";

QString storePath(const QString& name) {
    return HttpServerReqHandler::storeFolder() + "/" + name;
}

}  // namespace

class TestStoreLinks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void twinWrittenOnlyAsRegularFile_data();
    void twinWrittenOnlyAsRegularFile();

private:
    HttpServer service_;
    quint16 port_ = 0;
    QTemporaryDir outside_;
};

void TestStoreLinks::initTestCase() {
    QVERIFY(outside_.isValid());
    TimeScale::setScale(0.1);
    GlobalParams::get().hostPort = 0;
    service_.setListenAddress(QHostAddress::LocalHost);
    service_.initServer();
    QVERIFY(service_.isListening());
    port_ = service_.serverPort();
}

void TestStoreLinks::twinWrittenOnlyAsRegularFile_data() {
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("inTheWay");  // "", "link", "dangling", "fifo", "temp link"
    for (const char* route : {"download", "query"}) {
        for (const char* what : {"", "link", "dangling", "fifo", "temp link"}) {
            QTest::addRow("%s, %s", route, *what ? what : "nothing in the way") << route << what;
        }
    }
}

void TestStoreLinks::twinWrittenOnlyAsRegularFile() {
    QFETCH(QString, route);
    QFETCH(QString, inTheWay);
    QDir(HttpServerReqHandler::storeFolder()).removeRecursively();
    QVERIFY(QDir().mkpath(HttpServerReqHandler::storeFolder()));
    const QString pkg = storePath(kName);
    QVERIFY(PackageFixture::run({"package", pkg}));
    const QString twin = storePath(QStringLiteral("Ugsys_") + kName);

    // A file outside the store that a followed link would overwrite, and one it would create.
    const QString victim = outside_.filePath("victim.bin");
    const QByteArray secret("not to be overwritten");
    QVERIFY(PackageFixture::writeAll(victim, secret));
    const QString absent = outside_.filePath("absent.bin");
    QFile::remove(absent);
    if (inTheWay == "link") {
        QVERIFY(QFile::link(victim, twin));
    } else if (inTheWay == "dangling") {
        QVERIFY(QFile::link(absent, twin));
    } else if (inTheWay == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(twin).constData(), 0600), 0);
    } else if (inTheWay == "temp link") {
        QVERIFY(QFile::link(victim, twin + ".cam_temp"));
    }
    const QStringList before = PackageFixture::entries(HttpServerReqHandler::storeFolder());

    const bool download = route == "download";
    const QString path = download ? QStringLiteral(
                                        "/download?cmd=2&product=P&branch=B&platform=Hi3516DV300"
                                        "&version=1.0.2.6&status=release")
                                  : QStringLiteral(
                                        "/query?cmd=2&product=P&branch=B&platform=Hi3516DV300"
                                        "&status=release");
    const CurlAnswer a = ServiceFixture::curl(port_, {}, path, 10);
    QCOMPARE(a.exitCode, 0);
    QCOMPARE(a.status, 200);

    // Nothing outside the store changed.
    QCOMPARE(PackageFixture::readAll(victim), secret);
    QVERIFY(!QFileInfo(absent).exists() && !QFileInfo(absent).isSymLink());

    if (inTheWay.isEmpty()) {
        // The twin is a regular file of the store, and it is what was sent or described.
        QVERIFY(QFileInfo(twin).isFile() && !QFileInfo(twin).isSymLink());
        FirmwarePackage asTwin(twin, FirmwarePackage::PKG_TYPE_UGSYS);
        QVERIFY(asTwin.verifyFirmware());
        if (download) {
            QCOMPARE(a.body, PackageFixture::readAll(twin));
        } else {
            const QJsonObject o = QJsonDocument::fromJson(a.body).object();
            QCOMPARE(o["errorcode"].toInt(), 200);
            QCOMPARE(o["md5"].toString(), PackageFixture::md5Hex(twin));
        }
        QCOMPARE(PackageFixture::entries(HttpServerReqHandler::storeFolder()),
                 QStringList({QString(kName), "Ugsys_" + QString(kName)}));
        return;
    }
    // Refused: what stood in the way is still there as it was, nothing else was left, and the answer says so.
    QCOMPARE(PackageFixture::entries(HttpServerReqHandler::storeFolder()), before);
    if (download) {
        QCOMPARE(QString::fromLocal8Bit(a.body), "Generate firmware failed: " + twin);
    } else {
        const QJsonObject o = QJsonDocument::fromJson(a.body).object();
        QCOMPARE(o["errorcode"].toInt(), 500);
        QCOMPARE(o["reason"].toString(), QStringLiteral("Generate firmware failed"));
    }
}

QTEST_GUILESS_MAIN(TestStoreLinks)
#include "test_store_links.moc"
