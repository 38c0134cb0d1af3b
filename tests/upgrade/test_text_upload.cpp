// The old camera's text upload: how a file is cut into shell lines, and that the lines are real shell (run
// under bash in a temporary folder, they rebuild the file byte for byte).

#include "support/FirmwarePairs.h"
#include "upgrade/UvcPatchUpgrade.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using zava::pc::UvcPatchUpgrade;

using patchbench::randomBytes;

namespace {

// Runs one line with bash in `dir`; the camera's "/log" is the folder there.
bool runUnderBash(const QString& dir, QString line) {
    // The line is a copy, so the caller's plan stays unchanged. Mapping "/log" to the folder keeps
    // the run away from the computer's own root.
    line.replace(QLatin1String("/log"), dir);
    // Dropping the "&" makes bash wait for the join script, so the file is complete when the
    // caller reads it. The script also relies on "read -n" and "echo -en" behaving as they do in
    // bash.
    line.replace(QLatin1String("/bin/sh n&"), QLatin1String("bash n"));
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start("bash", {"-c", line});
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning() << "bash failed:" << line << p.readAllStandardError();
        return false;
    }
    return true;
}

}  // namespace

// Needs no camera: the static functions are called directly. The cutting and the exact texts are
// checked first, then a whole plan is executed.
class TestTextUpload : public QObject {
    Q_OBJECT

private slots:
    void chunking_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunks");  // -1: refused
        QTest::addColumn<int>("lastBytes");
        QTest::newRow("empty") << 0 << 0 << 0;
        QTest::newRow("one full chunk") << 18 << 1 << 18;
        QTest::newRow("one byte more") << 19 << 2 << 1;
        // The first 99 chunks take 99 * 18 = 1782 bytes. The other 198 need eleven chunks of 17
        // and one of 11, which makes 111.
        QTest::newRow("past chunk 100") << 1980 << 111 << 11;
        // 99 * 18 + 9900 * 17 = 170082. A chunk 10000 would need a fifth digit and push a 17-byte
        // line to 47 characters.
        QTest::newRow("largest") << 170082 << 9999 << 17;
        QTest::newRow("one byte too many") << 170083 << -1 << 0;
    }
    void chunking() {
        QFETCH(int, size);
        QFETCH(int, chunks);
        QFETCH(int, lastBytes);
        const QByteArray data = randomBytes(size, 7);
        QStringList lines;
        const bool ok = UvcPatchUpgrade::textUploadChunks(data, &lines);
        QStringList plan;
        const bool planned = UvcPatchUpgrade::textUploadPlan(data, "/log/tf", &plan);
        // A refusal must leave both lists empty, so no part of a plan can be sent by mistake.
        if (chunks < 0) {
            QVERIFY(!ok);
            QVERIFY(!planned);
            QVERIFY(lines.isEmpty());
            QVERIFY(plan.isEmpty());
            return;
        }
        QVERIFY(ok);
        QVERIFY(planned);
        QCOMPARE(lines.size(), chunks);
        QByteArray joined;
        for (int k = 1; k <= lines.size(); ++k) {
            const QStringList parts = lines[k - 1].split(' ');
            QCOMPARE(parts.size(), 3);
            QCOMPARE(parts[0], QString("/log/r"));
            QCOMPARE(parts[2], QString::number(k));
            QVERIFY(lines[k - 1].size() <= UvcPatchUpgrade::kShellTextMax);
            // "/log/r ", the hex digits, a blank and the number must fit in 46 characters: 7 + 36
            // + 1 + 2 for two digits. From chunk 100 on the number is longer, so one byte less
            // fits.
            const int expected = k == lines.size() ? lastBytes : (k <= 99 ? 18 : 17);
            QCOMPARE(parts[1].size(), 2 * expected);
            QCOMPARE(parts[1], parts[1].toLower());
            joined += QByteArray::fromHex(parts[1].toLatin1());
        }
        QVERIFY(joined == data);
        QCOMPARE(plan.size(), 2 + chunks + 6);
        // The first join line follows the two writer lines and the chunks; its loop must run over
        // exactly the chunks sent.
        QVERIFY(plan[2 + chunks].contains(QString("$(seq %1); do ").arg(chunks)));
        for (const QString& line : plan) {
            QVERIFY2(line.size() <= UvcPatchUpgrade::kShellTextMax, qPrintable(line));
        }
    }

    // The exact texts, as the camera's shell reads them.
    void joinTexts() {
        // The pieces join into one line: for i in $(seq 111); do cat $i | while read -n 2 j; do
        // echo -en "\x$j" >> /log/tf; done; done. They are written without newlines, collected in
        // m, and m is renamed to n before the last piece, so "rm m*" leaves the script in place.
        const QStringList join = UvcPatchUpgrade::textUploadJoinLines(111, "/log/tf");
        const QStringList expected{
            "echo -n \"for i in \\$(seq 111); do \" > /log/m1",
            "echo -n \"cat \\$i | while read -n 2 \" > /log/m2",
            "echo -n \"j; do echo -en \\\"\\\\x\\$j\\\"\" > /log/m3",
            "echo -n \" >> /log/tf; done; done\" > /log/m4",
            "cd /log&&mv m1 m&&cat m2>>m&&cat m3>>m",
            "cd /log&&mv m n&&cat m4>>n&&rm m*&&/bin/sh n&",
        };
        QCOMPARE(join, expected);
        QCOMPARE(UvcPatchUpgrade::textUploadWriterLines(),
                 (QStringList{"echo \"echo -n \\$1 > /log/\\$2\" > /log/r", "chmod +x /log/r"}));
    }

    // A target whose join line would be cut is refused as a whole.
    void longTargetRefused() {
        QStringList plan;
        // The target stands in the fourth join line, which has 43 characters with /log/tf. Three
        // more give 46 and still fit; a fourth is one too many.
        QVERIFY(UvcPatchUpgrade::textUploadPlan(randomBytes(100, 3), "/log/tf123", &plan));
        QVERIFY(!UvcPatchUpgrade::textUploadPlan(randomBytes(100, 3), "/log/tf1234", &plan));
        QVERIFY(plan.isEmpty());
    }

    void realShell_data() {
        QTest::addColumn<int>("size");
        // 1980 bytes pass through both chunk lengths and reach three-digit file names.
        QTest::newRow("1980 bytes") << 1980;
        QTest::newRow("one chunk and a byte") << 19;
    }
    void realShell() {
        QFETCH(int, size);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray data = randomBytes(size, quint32(size));
        QStringList plan;
        QVERIFY(UvcPatchUpgrade::textUploadPlan(data, "/log/tf", &plan));
        // Each line gets its own bash process, as nothing but the files carries over between them;
        // the order of the plan is therefore essential.
        for (const QString& line : plan) {
            QVERIFY(runUnderBash(dir.path(), line));
        }
        QFile f(dir.filePath("tf"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll() == data);
        // The join's helpers are gone; only the chunks, the writer and the script stay.
        QVERIFY(!QFile::exists(dir.filePath("m")));
        QVERIFY(!QFile::exists(dir.filePath("m1")));
        QVERIFY(QFile::exists(dir.filePath("n")));
    }
};

QTEST_GUILESS_MAIN(TestTextUpload)
#include "test_text_upload.moc"
