// The local firmware store: newest package by version and status word, deletions with twins.

#include "comm/GlobalParams.h"
#include "package/FirmwareManager.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

using zava::pc::FirmwareManager;

namespace {

// Holds all three keys, so a store got with it takes the prefix "P_B_X_" and does not fall back to
// the selected camera.
QJsonObject productPBX() {
    return QJsonObject{{"product", "P"}, {"branch", "B"}, {"platform", "X"}};
}

}  // namespace

// Qt Test runs the slots in declaration order: initTestCase() once, then init() before each test
// function and again before each data row, so no row sees files left by another.
class TestFirmwareManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void store_data();
    void store();
    void missingKeysUseSelectedCamera();
    void deleteFirmwareStaysInFolder();

private:
    // Ends with "/", which initTestCase() checks, so the tests append file names to it directly.
    QString folder_;
};

void TestFirmwareManager::initTestCase() {
    // Test mode and the application name both shape AppDataLocation, so they must be set before
    // the store is asked for its folder. Without test mode, init() would recursively delete the
    // user's real firmware folder.
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication::setApplicationName("test_firmwaremanager");
    folder_ = FirmwareManager::get(productPBX())->folder();
    QVERIFY(folder_.endsWith("/firmware/"));
    QVERIFY(folder_.startsWith(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)));
    QVERIFY(QDir(folder_).exists());
}

void TestFirmwareManager::init() {
    QDir(folder_).removeRecursively();
    QVERIFY(QDir().mkpath(folder_));
}

void TestFirmwareManager::store_data() {
    QTest::addColumn<QStringList>("files");  // a trailing "/" makes a folder, a trailing "@" a dangling link
    QTest::addColumn<QString>("newest");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("deletion");  // "old", "all" or "except:NAME"
    QTest::addColumn<QStringList>("remaining");

    const QString r6 = "P_B_X_1.0.2.6_release.bin";
    // "old" spares the newest package together with its "Ugsys_" twin; the other two pairs go.
    QTest::newRow("release beats test, newer beats older")
        << QStringList{"P_B_X_1.0.2.6_test.bin",       r6,
                       "P_B_X_1.0.2.5_release.bin",    "Ugsys_" + r6,
                       "Ugsys_P_B_X_1.0.2.6_test.bin", "Ugsys_P_B_X_1.0.2.5_release.bin"}
        << r6 << "1.0.2.6"
        << "old" << QStringList{r6, "Ugsys_" + r6};
    QTest::newRow("test beats debug, debug listed first")
        << QStringList{"P_B_X_1.0.2.6_debug.bin", "P_B_X_1.0.2.6_test.bin"} << "P_B_X_1.0.2.6_test.bin"
        << "1.0.2.6"
        << "old" << QStringList{"P_B_X_1.0.2.6_test.bin"};
    // Listed without regard to case: "a_test" before "B_debug", though 'B' sorts before 'a' by code.
    QTest::newRow("test beats debug, test listed first")
        << QStringList{"P_B_X_1.0.2.6_B_debug.bin", "P_B_X_1.0.2.6_a_test.bin"} << "P_B_X_1.0.2.6_a_test.bin"
        << "1.0.2.6"
        << "old" << QStringList{"P_B_X_1.0.2.6_a_test.bin"};
    // Mirror of the row above: without regard to case the debug file is listed first, by code ('B'
    // is 66, 'a' is 97) the test file. With both rows, neither listing order can hide a wrong
    // status ranking.
    QTest::newRow("test beats debug, code order differs")
        << QStringList{"P_B_X_1.0.2.6_a_debug.bin", "P_B_X_1.0.2.6_B_test.bin"} << "P_B_X_1.0.2.6_B_test.bin"
        << "1.0.2.6"
        << "old" << QStringList{"P_B_X_1.0.2.6_B_test.bin"};
    // Version and status word tie, so the place in the listing decides: '.' (46) sorts before '_'
    // (95), which puts "release_b" last.
    QTest::newRow("later of two equal releases")
        << QStringList{r6, "P_B_X_1.0.2.6_release_b.bin"} << "P_B_X_1.0.2.6_release_b.bin"
        << "1.0.2.6"
        << "old" << QStringList{"P_B_X_1.0.2.6_release_b.bin"};
    QTest::newRow("numbers compare as numbers")
        << QStringList{"P_B_X_1.0.2.10_debug.bin", "P_B_X_1.0.2.9_release.bin"} << "P_B_X_1.0.2.10_debug.bin"
        << "1.0.2.10"
        << "old" << QStringList{"P_B_X_1.0.2.10_debug.bin"};
    QTest::newRow("no version: never newest, still deleted")
        << QStringList{"P_B_X_notes.bin", r6} << r6 << "1.0.2.6"
        << "except:" + r6 << QStringList{r6};
    QTest::newRow("orphan twin stays")
        << QStringList{"Ugsys_P_B_X_1.0.2.4_release.bin", r6} << r6 << "1.0.2.6"
        << "old" << QStringList{r6, "Ugsys_P_B_X_1.0.2.4_release.bin"};
    // A twin name that is a link goes with its package, also when it leads nowhere.
    QTest::newRow("twin links go with their packages")
        << QStringList{"P_B_X_1.0.2.5_release.bin", "Ugsys_P_B_X_1.0.2.5_release.bin@",
                       "P_B_X_1.0.2.4_test.bin", "Ugsys_P_B_X_1.0.2.4_test.bin@" + r6, r6}
        << r6 << "1.0.2.6"
        << "old" << QStringList{r6};
    // The folder has the higher version, yet is neither reported as newest nor deleted.
    QTest::newRow("folder is not a package") << QStringList{"P_B_X_9.9.9.9_release/", r6} << r6 << "1.0.2.6"
                                             << "old" << QStringList{"P_B_X_9.9.9.9_release", r6};
    // "all" takes even the newest package and its twin. The two survivors each differ from the
    // prefix in one part, product or platform.
    QTest::newRow("other products stay")
        << QStringList{r6, "Ugsys_" + r6, "Q_B_X_1.0.2.6_release.bin", "P_B_Y_1.0.2.6_release.bin"} << r6
        << "1.0.2.6"
        << "all" << QStringList{"P_B_Y_1.0.2.6_release.bin", "Q_B_X_1.0.2.6_release.bin"};
    QTest::newRow("empty folder") << QStringList() << ""
                                  << ""
                                  << "all" << QStringList();
}

void TestFirmwareManager::store() {
    QFETCH(QStringList, files);
    QFETCH(QString, newest);
    QFETCH(QString, version);
    QFETCH(QString, deletion);
    QFETCH(QStringList, remaining);

    // Stays 0 when no file is the newest, which is the size expected for the empty folder.
    qint64 size = 0;
    for (int i = 0; i < files.size(); ++i) {
        if (files[i].endsWith('/')) {
            QVERIFY(QDir().mkpath(folder_ + files[i]));
            continue;
        }
        const int at = files[i].indexOf('@');
        if (at >= 0) {
            // Text after "@" names the link's target inside the folder; with none, the link points
            // to "missing", which no row creates.
            const QString target = files[i].mid(at + 1);
            QVERIFY(QFile::link(target.isEmpty() ? folder_ + "missing" : folder_ + target,
                                folder_ + files[i].left(at)));
            continue;
        }
        QFile f(folder_ + files[i]);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The index makes each size unique within a row, so a size read from the wrong file shows:
        // in the first row the newest is at index 1 and has 101 bytes.
        f.write(QByteArray(100 + i, 'x'));
        if (files[i] == newest)
            size = 100 + i;
    }

    FirmwareManager* store = FirmwareManager::get(productPBX());
    QCOMPARE(store->prefix(), QString("P_B_X_"));
    QCOMPARE(store->getLocalLatestFwName(), newest);
    QCOMPARE(store->getLocalLatestFwVersion(), version);
    QCOMPARE(store->getLocalLatestFwSize(), size);

    if (deletion == "old")
        store->deleteOldFirmware();
    else if (deletion == "all")
        store->deleteAllFirmware();
    else
        store->deleteAllFirmwareExcept(deletion.mid(int(strlen("except:"))));
    // System too: a dangling link is listed only then.
    QStringList left =
        QDir(folder_).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // QStringList::sort() and QDir::Name both compare case-sensitively, so the two lists can be
    // compared directly and rows may give `remaining` in any order.
    remaining.sort();
    QCOMPARE(left, remaining);
}

void TestFirmwareManager::missingKeysUseSelectedCamera() {
    zava::pc::GlobalParams::get().setProductInfo(
        QJsonObject{{"product", "Q"}, {"branch", "R"}, {"platform", "S"}});
    // One missing key discards the others too: without "platform" the prefix is "Q_R_S_", not
    // "P_B_S_".
    FirmwareManager* store = FirmwareManager::get(QJsonObject{{"product", "P"}, {"branch", "B"}});
    QCOMPARE(store->prefix(), QString("Q_R_S_"));
    QCOMPARE(FirmwareManager::get(QJsonObject())->prefix(), QString("Q_R_S_"));
    // Every call re-targets the one instance.
    QCOMPARE(FirmwareManager::get(productPBX()), store);
    // The pointer obtained earlier now answers for the other product, so a caller must not keep it
    // across a get() with different keys.
    QCOMPARE(store->prefix(), QString("P_B_X_"));
}

void TestFirmwareManager::deleteFirmwareStaysInFolder() {
    FirmwareManager* store = FirmwareManager::get(productPBX());
    // Lies in the parent folder, which init() does not empty, hence the removal at the end.
    const QString outside = QDir(folder_ + "..").absoluteFilePath("outside.bin");
    QFile f(outside);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QFile g(folder_ + "P_B_X_1.0.2.6_release.bin");
    QVERIFY(g.open(QIODevice::WriteOnly));
    g.close();
    // Appended to the folder, this name would reach the existing file, so the file survives only
    // if the name is not followed out of the folder.
    store->deleteFirmware("../outside.bin");
    QVERIFY(QFile::exists(outside));
    // Shows that a plain name is still deleted; a deleteFirmware() that did nothing would pass the
    // check above.
    store->deleteFirmware("P_B_X_1.0.2.6_release.bin");
    QVERIFY(!QFile::exists(g.fileName()));
    QFile::remove(outside);
}

QTEST_GUILESS_MAIN(TestFirmwareManager)
#include "test_firmwaremanager.moc"
