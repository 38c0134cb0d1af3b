/*
 * Checks how GlobalParams reads a settings file, fills gaps with defaults, saves on destruction,
 * and keeps its lists of cameras and pool addresses. Most tests write an INI text into a temporary
 * directory, build a store on it through storeOn, and look at the members or, once the store is
 * gone, at the file it wrote. The legacy and empty files are processed once in initTestCase and
 * the file with every key on first use; table rows then look up single results in the cached maps.
 * The remaining tests cover file choice, name tables, the hashed machine id and a signal sent from
 * another thread.
 */
#include "comm/AppPaths.h"
#include "comm/GlobalParams.h"
#include "comm/NameTables.h"
#include "comm/Util.h"
#include "package/DevPlatformType.h"

#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>

using zava::pc::AppPaths;
using zava::pc::GlobalParams;

// Ties three enumerators to table positions at compile time. The platform table has seven names,
// so the last enumerator must be 6; inserting a name without renumbering breaks the build instead
// of giving cameras a wrong name.
static_assert(zava::pc::DEV_PLATFORM_HI3559A == 0 && zava::pc::DEV_PLATFORM_HI3516DV300 == 2 &&
                  zava::pc::DEV_PLATFORM_SSC359G == zava::pc::nameCount(zava::pc::kPlatformType) - 1,
              "platform numbers follow the name table rows");

namespace zava {
namespace pc {
// Receives the progress signal by its registered name, as a string-based queued connection resolves it.
class ProgressReceiver : public QObject {
    Q_OBJECT
public:
    // Starts at -1, a value the test never sends, so waiting for 7 can't succeed before the slot
    // has run.
    int type = -1;
    QString uuid;
    QString msg;
public slots:
    // The enum is spelled here as in the SIGNAL and SLOT strings, because a string-based
    // connection matches signatures as text. Being inside zava::pc is what lets the short
    // GlobalParams name resolve.
    void onProgress(GlobalParams::UgProgressEnum t, QString u, QString m) {
        type = int(t);
        uuid = u;
        msg = m;
    }
};
}  // namespace pc
}  // namespace zava

namespace {

// Replaces an existing file and reports success only if the whole text was accepted. The file
// closes when f goes out of scope, before a caller opens a store on it.
bool writeText(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

// A file that can't be opened gives the same empty result as an empty file, so callers that check
// for absent text must first check that something was read.
QByteArray readText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lists the first three parts of each IPv4 address on an interface that is up, loopback included.
// The pool tests compare this with the existed marks. A network appears twice if the host has two
// addresses on it, and a failing getifaddrs gives an empty list.
QStringList hostNetworks() {
    QStringList nets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return nets;
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so this test must come before the
        // family is read.
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) != 0) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            // Sections 0 to 2 drop the last part, so an address ending in 1.7 is recorded as its
            // network ending in 1.
            nets << QString::fromLatin1(text).section('.', 0, 2);
        }
    }
    freeifaddrs(list);
    return nets;
}

// The prefix ends in a dot, and start and end are values for the third part of an address: prefix
// "198.18." with 0 and 3 spans four networks.
QByteArray poolSettings(const QString& prefix, int start, int end) {
    return QString("[local_server]\nhost_ip_prefix=%1\nhost_ip_seg_start=%2\nhost_ip_seg_end=%3\n")
        .arg(prefix)
        .arg(start)
        .arg(end)
        .toUtf8();
}

// The hand-written file of an older installation, in Qt's array syntax, with odd values.
const char kLegacyFile[] = R"([local_server]
host_port=70000
host_ip_seg_end=abc

[others]
shortcut_ext=true
font=x
ug_info_type=3

[software_pc]
pc_seqid=foo
pc_macos_monterey=yes

[dev_info]
size=2
1\dev_name=Cam A
1\dev_prepset\size=5
1\dev_prepset\1\prepset_x=-5
1\dev_prepset\1\zoom=2.5
1\dev_prepset\1\used=true
1\dev_prepset\1\name=Door
1\dev_prepset\2\prepset_y=70000
1\dev_prepset\4\name=four
1\dev_prepset\5\name=five
2\dev_sn=SN2
2\dev_time=1700000000
2\focus_mode=4294967295
3\dev_name=stale
)";

// Flattens an INI file into a map with keys such as dev_info/1/dev_name; arrays show up as
// numbered groups beside a size key. Use it after the store on that file is destroyed, since the
// store saves at that point.
QVariantMap settingsMap(const QString& path) {
    QVariantMap m;
    QSettings s(path, QSettings::IniFormat);
    for (const QString& k : s.allKeys()) {
        m.insert(k, s.value(k));
    }
    return m;
}

}  // namespace

// QtTest runs the private slots of one object in turn, so the cached maps and the temporary
// directory are shared by the tests. Helpers stand outside the slots section, otherwise QtTest
// would run them as tests.
class TestGlobalParams : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QVariantMap legacy_;  // "mem/..." members after reading, "file/..." keys after writing
    QByteArray legacyText_;
    // Keys and values found in a file that was empty before a store opened and saved it, so it
    // holds just what the store writes by default.
    QVariantMap empty_;

    QVariantMap everyKey_;  // as legacy_, for the file that sets every key

    QString path(const QString& name) const { return dir_.filePath(name); }

    // Runs a store over a file that sets the known keys, then records the members under "mem/" and
    // the saved file under "file/" in everyKey_. It returns false before recording anything if the
    // store can't be made or doesn't hold exactly one camera.
    bool readEveryKeyFile() {
        QByteArray text = R"([cloud_server]
fw_query_url=http://127.0.0.1:9/q/
telemetry_url=http://127.0.0.1:8/t/

[local_server]
host_ip=10.1.2.3
host_ip_prefix=10.1.
host_ip_seg_end=77
host_ip_seg_start=66
host_port=2001

[product_info]
device_port=2002
branch=BR
platform=PL
product=PR
seqid=SQ
status=ST
version=1.2.3.4

[gimbal_ctrl]
preset_speed_ref=11.5
ctrl_speed_ref=12.5

[language]
language_type=3

[software_pc]
pc_branch=PB
pc_platform=PP
pc_status=PS
pc_macos_monterey=true
auto_framing_tips=true
remote_ctrl_tips=true
pc_seqid=foo

[others]
ug_info_type=5
font=F.ttf
shortcut_range=6
shortcut_ext=1
fallback_enable=false
upgrade_method=8

[dev_info]
size=1
1\dev_name=N
1\dev_sn=S
1\dev_time=123
1\focus_mode=9
1\dev_prepset\size=3
)";
        for (int k = 0; k < 3; ++k) {
            // %1 is the number in the file, counted from 1, and %2 the index from 0. For k = 1
            // this writes entry 2 with x -11, y 21, z 31, name "Place 1" and zoom 4.2, so swapped
            // axes or entries can't go unnoticed.
            text += QString(
                        "1\\dev_prepset\\%1\\prepset_x=-1%2\n1\\dev_prepset\\%1\\prepset_y=2%2\n"
                        "1\\dev_prepset\\%1\\prepset_z=3%2\n1\\dev_prepset\\%1\\name=Place %2\n"
                        "1\\dev_prepset\\%1\\zoom=4.%1\n1\\dev_prepset\\%1\\used=true\n")
                        .arg(k + 1)
                        .arg(k)
                        .toUtf8();
        }
        {
            // The store lives in this block so that it is destroyed, and has saved, before the
            // file is read back below.
            auto gp = storeOn("every.ini", text);
            if (!gp || gp->devInfos().size() != 1) {
                return false;
            }
            const GlobalParams& g = *gp;
            // Each member is paired with a fixed label that the rows of everyKeyRead_data use. A
            // new setting needs an entry here as well as rows there.
            const QList<QPair<QString, QVariant>> members = {
                {"fwQueryUrl", g.fwQueryUrl},
                {"telemetryUrl", g.telemetryUrl},
                {"hostIp", g.hostIp},
                {"hostIpPrefix", g.hostIpPrefix},
                {"hostIpSegEnd", g.hostIpSegEnd},
                {"hostIpSegStart", g.hostIpSegStart},
                {"hostPort", g.hostPort},
                {"devicePort", g.devicePort},
                {"branch", g.branch},
                {"platform", g.platform},
                {"product", g.product},
                {"seqid", g.seqid},
                {"status", g.status},
                {"version", g.version},
                {"presetSpeedRef", g.presetSpeedRef},
                {"ctrlSpeedRef", g.ctrlSpeedRef},
                {"languageType", g.languageType},
                {"pcBranch", g.pcBranch},
                {"pcPlatform", g.pcPlatform},
                {"pcStatus", g.pcStatus},
                {"pcMacosMonterey", g.pcMacosMonterey},
                {"autoFramingTips", g.autoFramingTips},
                {"remoteCtrlTips", g.remoteCtrlTips},
                {"pcSeqid", g.pcSeqid},
                {"ugInfoType", g.ugInfoType},
                {"font", g.font},
                {"shortcutRange", g.shortcutRange},
                {"shortcutExt", g.shortcutExt},
                {"fallbackEnable", g.fallbackEnable},
                {"upgradeMethod", g.upgradeMethod},
            };
            for (const auto& m : members) {
                everyKey_["mem/" + m.first] = m.second;
            }
            // Held as a copy, so it stays valid whether or not devInfos() hands back a temporary
            // list.
            const GlobalParams::DevInfo dev = gp->devInfos().first();
            everyKey_["mem/dev/name"] = dev.name;
            everyKey_["mem/dev/sn"] = dev.sn;
            everyKey_["mem/dev/time"] = dev.firstSeen;
            everyKey_["mem/dev/focus"] = dev.focusMode;
            for (int k = 0; k < 3; ++k) {
                const GlobalParams::PrePosParam& p = dev.presets[k];
                const QString q = QString("mem/dev/p%1/").arg(k);
                everyKey_[q + "x"] = p.x;
                everyKey_[q + "y"] = p.y;
                everyKey_[q + "z"] = p.z;
                everyKey_[q + "name"] = p.name;
                everyKey_[q + "zoom"] = p.zoom;
                everyKey_[q + "used"] = p.used;
            }
        }
        // Reads the saved file, not the text written above: the values now come from the store's
        // members, apart from keys the store reads without writing.
        const QVariantMap file = settingsMap(path("every.ini"));
        for (auto it = file.begin(); it != file.end(); ++it) {
            everyKey_["file/" + it.key()] = it.value();
        }
        return true;
    }

    // Writes the text and opens a store on it; null means the text could not be written, so
    // callers check the pointer first. Using a name again, as the table-driven tests do, replaces
    // the earlier file.
    std::unique_ptr<GlobalParams> storeOn(const QString& name, const QByteArray& text) {
        if (!writeText(path(name), text)) {
            return nullptr;
        }
        return std::make_unique<GlobalParams>(path(name));
    }

private slots:
    // QtTest calls this once before the other tests. It fills legacy_, legacyText_ and empty_, and
    // a failure here keeps the tests that depend on them from running.
    void initTestCase() {
        // The same name opens the HMAC key in machineIdIsKeyedHash, so changing one calls for a
        // look at the other.
        QCoreApplication::setApplicationName("QUORIX_DoDodu");
        QVERIFY(dir_.isValid());

        {
            auto gp = storeOn("legacy.ini", kLegacyFile);
            QVERIFY(gp);
            const QList<GlobalParams::DevInfo> devs = gp->devInfos();
            // The file says size=2, so its third camera, named "stale", must not be loaded.
            QCOMPARE(devs.size(), 2);
            legacy_["mem/hostPort"] = gp->hostPort;
            legacy_["mem/hostIpSegEnd"] = gp->hostIpSegEnd;
            legacy_["mem/shortcutExt"] = gp->shortcutExt;
            legacy_["mem/pcMacosMonterey"] = gp->pcMacosMonterey;
            legacy_["mem/font"] = gp->font;
            legacy_["mem/ugInfoType"] = gp->ugInfoType;
            legacy_["mem/pcSeqid"] = gp->pcSeqid;
            for (int i = 0; i < devs.size(); ++i) {
                // Memory labels count cameras and presets from 0 while file keys count from 1:
                // mem/dev0/p1/y comes from 1\dev_prepset\2\prepset_y.
                const QString d = QString("mem/dev%1/").arg(i);
                legacy_[d + "name"] = devs[i].name;
                legacy_[d + "sn"] = devs[i].sn;
                legacy_[d + "time"] = devs[i].firstSeen;
                legacy_[d + "focus"] = devs[i].focusMode;
                for (int k = 0; k < 3; ++k) {
                    const GlobalParams::PrePosParam& p = devs[i].presets[k];
                    const QString q = d + QString("p%1/").arg(k);
                    legacy_[q + "x"] = p.x;
                    legacy_[q + "y"] = p.y;
                    legacy_[q + "name"] = p.name;
                    legacy_[q + "zoom"] = p.zoom;
                    legacy_[q + "used"] = p.used;
                }
            }
        }
        const QVariantMap file = settingsMap(path("legacy.ini"));
        for (auto it = file.begin(); it != file.end(); ++it) {
            legacy_["file/" + it.key()] = it.value();
        }
        // The raw text is kept as well, because leftovers are searched for as plain bytes in
        // legacyFileHasNoStaleLines.
        legacyText_ = readText(path("legacy.ini"));

        {
            // Opening and dropping a store on an empty file is enough to make it write its
            // defaults.
            auto gp = storeOn("empty.ini", QByteArray());
            QVERIFY(gp);
        }
        empty_ = settingsMap(path("empty.ini"));
    }

    // Each row names a key in legacy_ and the value expected there. An invalid QVariant means that
    // the key must be absent.
    void legacyFile_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        const QString id = GlobalParams::applicationMachineId();
        // 70000 doesn't fit in 16 bits: 70000 - 65536 = 4464. The port is wrapped, not rejected or
        // replaced by its default.
        QTest::newRow("port keeps its low 16 bits") << "mem/hostPort" << QVariant(4464);
        QTest::newRow("port written truncated") << "file/local_server/host_port" << QVariant("4464");
        // The text "abc" is present but not a number, so it reads as 0; the default of 128 applies
        // only when the key is missing.
        QTest::newRow("no number gives 0") << "mem/hostIpSegEnd" << QVariant(0);
        QTest::newRow("bool read from text") << "mem/shortcutExt" << QVariant(true);
        // This flag is saved as 1 although the file had "true", while the flag two rows further
        // down is saved as a word. Each key keeps its own form in the file.
        QTest::newRow("shortcut_ext written as 1") << "file/others/shortcut_ext" << QVariant("1");
        // The file holds "yes". QVariant turns a string into false only if it is empty, "0" or
        // "false".
        QTest::newRow("any other text is true") << "mem/pcMacosMonterey" << QVariant(true);
        QTest::newRow("bool written as bool") << "file/software_pc/pc_macos_monterey" << QVariant("true");
        QTest::newRow("read-only font") << "mem/font" << QVariant("x");
        QTest::newRow("read-only font kept") << "file/others/font" << QVariant("x");
        QTest::newRow("read-only type kept") << "file/others/ug_info_type" << QVariant("3");
        // The file holds "foo", but the member is derived from the machine id and replaces the
        // stored text on saving.
        QTest::newRow("stored seqid ignored") << "mem/pcSeqid" << QVariant(id);
        QTest::newRow("seqid written derived") << "file/software_pc/pc_seqid" << QVariant(id);
        QTest::newRow("name read") << "mem/dev0/name" << QVariant("Cam A");
        QTest::newRow("missing sn") << "mem/dev0/sn" << QVariant("null");
        // The second camera has a serial but no name, so its name becomes its index counted from
        // 0, which is 1.
        QTest::newRow("missing name is the index") << "mem/dev1/name" << QVariant("1");
        QTest::newRow("time") << "mem/dev1/time" << QVariant(qint64(1700000000));
        // 4294967295 is 2^32 - 1, which a signed 32-bit read could not hold.
        QTest::newRow("focus mode unsigned") << "mem/dev1/focus" << QVariant(4294967295u);
        QTest::newRow("negative preset") << "mem/dev0/p0/x" << QVariant(-5);
        QTest::newRow("preset zoom") << "mem/dev0/p0/zoom" << QVariant(2.5);
        QTest::newRow("preset used") << "mem/dev0/p0/used" << QVariant(true);
        QTest::newRow("preset name") << "mem/dev0/p0/name" << QVariant("Door");
        // Preset coordinates are 16-bit too, so 70000 becomes 4464 here as well.
        QTest::newRow("preset 16-bit") << "mem/dev0/p1/y" << QVariant(4464);
        QTest::newRow("present preset default name") << "mem/dev0/p1/name" << QVariant("Preset Location 2");
        // The array size of 5 covers preset 3, so it counts as present and gets a numbered default
        // name even though the file has no key for it.
        QTest::newRow("present preset without keys") << "mem/dev0/p2/name" << QVariant("Preset Location 3");
        // This camera has no preset array at all. Its presets then keep the initial values, an
        // empty name and zoom 1, instead of the numbered default names.
        QTest::newRow("missing preset keeps empty name") << "mem/dev1/p0/name" << QVariant("");
        QTest::newRow("missing preset zoom") << "mem/dev1/p2/zoom" << QVariant(1.0);
        QTest::newRow("array size") << "file/dev_info/size" << QVariant("2");
        // The file announced five presets; three are kept in memory and three are written, also
        // for a camera that had none.
        QTest::newRow("exactly three presets") << "file/dev_info/1/dev_prepset/size" << QVariant("3");
        QTest::newRow("three presets for a camera without")
            << "file/dev_info/2/dev_prepset/size" << QVariant("3");
        QTest::newRow("preset written") << "file/dev_info/1/dev_prepset/1/prepset_x" << QVariant("-5");
        QTest::newRow("sn written") << "file/dev_info/1/dev_sn" << QVariant("null");
        // Presets 4 and 5 and camera 3 must be removed from the file on saving, not merely left
        // out of memory.
        QTest::newRow("stale preset gone") << "file/dev_info/1/dev_prepset/4/name" << QVariant();
        QTest::newRow("stale camera gone") << "file/dev_info/3/dev_name" << QVariant();
    }
    void legacyFile() {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        // A key that was never recorded gives an invalid QVariant. Validity is tested apart from
        // the text because an invalid value and an empty string both convert to "".
        const QVariant got = legacy_.value(key);
        if (!value.isValid()) {
            QVERIFY2(!got.isValid(), qPrintable(key));
            return;
        }
        QVERIFY2(got.isValid(), qPrintable(key));
        // Compared as text, since values from the file are strings while members keep their own
        // types.
        QCOMPARE(got.toString(), value.toString());
    }

    void legacyFileHasNoStaleLines() {
        // An unreadable file would give empty text and let the absence checks below pass without
        // proving anything.
        QVERIFY(!legacyText_.isEmpty());
        QVERIFY(!legacyText_.contains("dev_prepset\\4"));
        // The doubled backslash is one character in the text, so this looks for the form in which
        // array keys stand in the file.
        QVERIFY(!legacyText_.contains("dev_prepset\\5"));
        QVERIFY(!legacyText_.contains("stale"));
        QVERIFY(!legacyText_.contains("foo"));
    }

    // Lists each key the store writes for an empty file. Expected values are strings, because that
    // is how QSettings returns them from an INI file.
    void emptyFileDefaults_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("fw_query_url") << "cloud_server/fw_query_url" << zava::pc::kDefaultUpdateQueryUrl;
        QTest::newRow("host_ip") << "local_server/host_ip"
                                 << "192.168.88.20";
        QTest::newRow("host_ip_prefix") << "local_server/host_ip_prefix"
                                        << "192.168.";
        QTest::newRow("host_ip_seg_end") << "local_server/host_ip_seg_end"
                                         << "128";
        QTest::newRow("host_ip_seg_start") << "local_server/host_ip_seg_start"
                                           << "89";
        QTest::newRow("host_port") << "local_server/host_port"
                                   << "10086";
        QTest::newRow("device_port") << "product_info/device_port"
                                     << "10086";
        QTest::newRow("branch") << "product_info/branch"
                                << "PX_E";
        QTest::newRow("platform") << "product_info/platform"
                                  << "Hi3516DV300";
        QTest::newRow("product") << "product_info/product"
                                 << "Quorix_dulo_2P";
        QTest::newRow("seqid") << "product_info/seqid"
                               << "";
        QTest::newRow("status") << "product_info/status"
                                << "debug";
        QTest::newRow("version") << "product_info/version"
                                 << "0.0.0.0";
        QTest::newRow("preset_speed_ref") << "gimbal_ctrl/preset_speed_ref"
                                          << "20";
        QTest::newRow("ctrl_speed_ref") << "gimbal_ctrl/ctrl_speed_ref"
                                        << "30";
        // An empty camera list is still saved, as a size of 0.
        QTest::newRow("dev_info") << "dev_info/size"
                                  << "0";
        QTest::newRow("language_type") << "language/language_type"
                                       << "-1";
        QTest::newRow("pc_branch") << "software_pc/pc_branch"
                                   << "PX_E";
        QTest::newRow("pc_platform") << "software_pc/pc_platform"
                                     << "Win_x64";
        QTest::newRow("pc_status") << "software_pc/pc_status"
                                   << "release";
        QTest::newRow("pc_macos_monterey") << "software_pc/pc_macos_monterey"
                                           << "false";
        QTest::newRow("auto_framing_tips") << "software_pc/auto_framing_tips"
                                           << "false";
        QTest::newRow("remote_ctrl_tips") << "software_pc/remote_ctrl_tips"
                                          << "false";
        QTest::newRow("pc_seqid") << "software_pc/pc_seqid" << GlobalParams::applicationMachineId();
        QTest::newRow("shortcut_range") << "others/shortcut_range"
                                        << "0";
        QTest::newRow("shortcut_ext") << "others/shortcut_ext"
                                      << "0";
        QTest::newRow("fallback_enable") << "others/fallback_enable"
                                         << "true";
    }
    void emptyFileDefaults() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        // Checked first because value() on a missing key converts to "", which would match the
        // seqid row by accident.
        QVERIFY2(empty_.contains(key), qPrintable(key));
        QCOMPARE(empty_.value(key).toString(), value);
    }

    // The defaults table has 27 rows and this count must follow it. A key newly written by the
    // store fails here until the table gets a row and the number is raised.
    void emptyFileHasNoOtherKeys() {
        // The table above plus nothing: the read-only keys are never added.
        QCOMPARE(empty_.size(), 27);
        QVERIFY(!empty_.contains("others/ug_info_type"));
        QVERIFY(!empty_.contains("others/font"));
        QVERIFY(!empty_.contains("others/upgrade_method"));
    }

    // Recomputes the id with Python as a second implementation. It is an HMAC-SHA256 of the raw
    // machine id, cut to 32 hex digits, that is, the first 16 of the 32 digest bytes. The test
    // therefore needs python3 on the path.
    void machineIdIsKeyedHash() {
        const QByteArray raw = QSysInfo::machineUniqueId();
        // Without a machine id the derived id is empty as well. Leaving here also matters for the
        // last check below, as any text contains an empty string.
        if (raw.isEmpty()) {
            QVERIFY(GlobalParams::applicationMachineId().isEmpty());
            return;
        }
        QProcess py;
        py.start("python3", {"-c",
                             "import hmac,hashlib,sys;"
                             "print(hmac.new(b'QUORIX_DoDodu/pc_seqid/1',sys.stdin.buffer.read(),"
                             "hashlib.sha256).hexdigest()[:32])"});
        QVERIFY(py.waitForStarted());
        py.write(raw);
        // The script reads its input to the end, so it would wait until the timeout if the channel
        // stayed open.
        py.closeWriteChannel();
        QVERIFY(py.waitForFinished(30000));
        const QString expect = QString::fromLatin1(py.readAllStandardOutput()).trimmed();
        QCOMPARE(GlobalParams::applicationMachineId(), expect);
        // The raw machine id must not end up in the settings file; only the derived one is written
        // there.
        QVERIFY(!legacyText_.contains(raw));
    }

    void garbageFileGivesDefaults() {
        QByteArray junk(4096, 0);
        for (int i = 0; i < junk.size(); ++i) {
            // 131 is odd, so the sequence runs through all 256 byte values, line breaks and zero
            // bytes included, before it repeats. The 4096 bytes hold 16 such rounds and are the
            // same on each run.
            junk[i] = char((i * 131 + 7) & 0xFF);
        }
        auto gp = storeOn("garbage.ini", junk);
        QVERIFY(gp);
        QCOMPARE(gp->hostPort, quint16(10086));
        QCOMPARE(gp->product, QString("Quorix_dulo_2P"));
        QCOMPARE(gp->languageType, -1);
        QVERIFY(gp->fallbackEnable);
        QCOMPARE(gp->devInfos().size(), 0);
        // Changes one setting so that the saved file can be told apart from defaults: the key is
        // read back as 4 below.
        gp->languageType = 4;
        // Announced before the reset, because the warning comes while the store saves. QtTest also
        // fails the test if the message never arrives.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Settings file held lines that are not settings"));
        gp.reset();
        QCOMPARE(QSettings(path("garbage.ini"), QSettings::IniFormat).value("language/language_type").toInt(),
                 4);
    }

    // The size key counts entries, also ones without keys; a size far above the entries present reads no
    // more than the highest numbered entry, or a full list.
    void devInfoSize_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("lastName");
        // Only entry 1 has keys, yet five are loaded. The last one has index 4 and no name, so it
        // is called "4".
        QTest::newRow("size above entries, within a list")
            << QByteArray("size=5\n1\\dev_name=A\n") << 5 << "4";
        // With a single numbered entry, the huge size is cut to 10, the length of a full camera
        // list.
        QTest::newRow("huge size, few entries")
            << QByteArray("size=2147483647\n1\\dev_name=A\n") << 10 << "9";
        // The highest numbered entry is 12, above the full list of 10, so twelve entries are read
        // and the last one keeps its own name.
        QTest::newRow("huge size, entry far out")
            << QByteArray("size=2147483647\n1\\dev_name=A\n12\\dev_name=L\n") << 12 << "L";
        // A negative size loads nothing, even though entry 1 is present.
        QTest::newRow("negative size") << QByteArray("size=-4\n1\\dev_name=A\n") << 0 << "";
    }
    void devInfoSize() {
        QFETCH(QByteArray, body);
        QFETCH(int, count);
        QFETCH(QString, lastName);
        QElapsedTimer clock;
        clock.start();
        {
            // The same file name serves each row; storeOn replaces the text, so nothing carries
            // over from the row before.
            auto gp = storeOn("devsize.ini", "[dev_info]\n" + body);
            QVERIFY(gp);
            const QList<GlobalParams::DevInfo> devs = gp->devInfos();
            QCOMPARE(devs.size(), count);
            if (count > 0) {
                QCOMPARE(devs.first().name, QString("A"));
                QCOMPARE(devs.last().name, lastName);
            }
        }
        QSettings written(path("devsize.ini"), QSettings::IniFormat);
        // beginReadArray returns the stored size, which shows that the corrected count was saved
        // in place of the original one.
        QCOMPARE(written.beginReadArray("dev_info"), count);
        written.endArray();
    }

    void unwritableFileWarnsOnce() {
        // Creates a plain file where the store's path needs a directory, so the settings file
        // below can't be created, whatever rights the user has.
        QVERIFY(writeText(path("afile"), "x"));
        int warnings = 0;
        int lostWarnings = 0;
        // A message handler is a plain function pointer, so the lambda can't capture anything and
        // reaches the counters through this static array. The pointers refer to locals and are
        // valid only until the old handler is back.
        static int* counters[2];
        counters[0] = &warnings;
        counters[1] = &lostWarnings;
        const QtMessageHandler old =
            qInstallMessageHandler([](QtMsgType t, const QMessageLogContext&, const QString& m) {
                if (t == QtWarningMsg) {
                    ++*counters[0];
                    if (m.contains("cannot be written")) {
                        ++*counters[1];
                    }
                }
            });
        {
            // The block ends while the counting handler is installed, so warnings given when the
            // store saves are counted too.
            GlobalParams gp(path("afile/quorix_macos.ini"));
            gp.languageType = 2;
        }
        qInstallMessageHandler(old);
        QCOMPARE(lostWarnings, 1);
        // Equal totals show that the one warning was the expected one, with no second complaint
        // beside it.
        QCOMPARE(warnings, 1);
        QCOMPARE(readText(path("afile")), QByteArray("x"));
    }

    // Both rows have an installation copy; only the second has one in the data directory as well,
    // which must then win.
    void fileChoice_data() {
        QTest::addColumn<bool>("dataCopy");
        QTest::newRow("installation copy only") << false;
        QTest::newRow("data directory copy") << true;
    }
    void fileChoice() {
        QFETCH(bool, dataCopy);
        const QString rel = "/config/test_globalparams_choice.ini";
        // These paths lie in the real installation and data directories, not in the temporary one,
        // hence the test's own file name and the removal at the end.
        const QString inst = AppPaths::installDir() + rel;
        const QString data = AppPaths::dataDir() + rel;
        QCOMPARE(AppPaths::installDir(), QDir::cleanPath(QCoreApplication::applicationDirPath() + "/.."));
        QVERIFY(QDir().mkpath(QFileInfo(inst).path()));
        QVERIFY(QDir().mkpath(QFileInfo(data).path()));
        // A copy left by an interrupted run would make the first row choose the wrong file.
        QFile::remove(data);
        QVERIFY(writeText(inst, "[language]\nlanguage_type=3\n"));
        if (dataCopy) {
            QVERIFY(writeText(data, "[language]\nlanguage_type=1\n"));
        }
        const QString chosen = AppPaths::settingsFile(rel);
        QCOMPARE(chosen, dataCopy ? data : inst);
        {
            GlobalParams gp(chosen);
            QCOMPARE(gp.languageType, dataCopy ? 1 : 3);
            gp.languageType = 4;
        }
        // Changes go back to the file that was chosen, whichever of the two it was.
        QCOMPARE(QSettings(chosen, QSettings::IniFormat).value("language/language_type").toInt(), 4);
        if (dataCopy) {
            // With a data copy in use, the installation copy must stay as it was, byte for byte.
            QCOMPARE(readText(inst), QByteArray("[language]\nlanguage_type=3\n"));
        }
        QFile::remove(inst);
        QFile::remove(data);
    }

    // Every key the store reads, each set to a value that is neither its default nor any other key's
    // value, so a misspelt or swapped key in the read path shows; then every written key carries the value
    // read.
    void everyKeyRead_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        const QString id = GlobalParams::applicationMachineId();
        // The mem rows check reading and the file rows check writing. A flag in memory converts to
        // "true", so shortcutExt expects "true" in its mem row but "1" in its file row.
        const QList<QPair<QString, QString>> rows = {
            {"mem/fwQueryUrl", "http://127.0.0.1:9/q/"},
            {"mem/telemetryUrl", "http://127.0.0.1:8/t/"},
            {"mem/hostIp", "10.1.2.3"},
            {"mem/hostIpPrefix", "10.1."},
            {"mem/hostIpSegEnd", "77"},
            {"mem/hostIpSegStart", "66"},
            {"mem/hostPort", "2001"},
            {"mem/devicePort", "2002"},
            {"mem/branch", "BR"},
            {"mem/platform", "PL"},
            {"mem/product", "PR"},
            {"mem/seqid", "SQ"},
            {"mem/status", "ST"},
            {"mem/version", "1.2.3.4"},
            {"mem/presetSpeedRef", "11.5"},
            {"mem/ctrlSpeedRef", "12.5"},
            {"mem/languageType", "3"},
            {"mem/pcBranch", "PB"},
            {"mem/pcPlatform", "PP"},
            {"mem/pcStatus", "PS"},
            {"mem/pcMacosMonterey", "true"},
            {"mem/autoFramingTips", "true"},
            {"mem/remoteCtrlTips", "true"},
            {"mem/pcSeqid", id},  // the stored one is never read
            {"mem/ugInfoType", "5"},
            {"mem/font", "F.ttf"},
            {"mem/shortcutRange", "6"},
            {"mem/shortcutExt", "true"},
            {"mem/fallbackEnable", "false"},
            {"mem/upgradeMethod", "8"},
            {"mem/dev/name", "N"},
            {"mem/dev/sn", "S"},
            {"mem/dev/time", "123"},
            {"mem/dev/focus", "9"},
            {"file/cloud_server/fw_query_url", "http://127.0.0.1:9/q/"},
            {"file/cloud_server/telemetry_url", "http://127.0.0.1:8/t/"},  // read only, kept
            {"file/local_server/host_ip", "10.1.2.3"},
            {"file/local_server/host_ip_prefix", "10.1."},
            {"file/local_server/host_ip_seg_end", "77"},
            {"file/local_server/host_ip_seg_start", "66"},
            {"file/local_server/host_port", "2001"},
            {"file/product_info/device_port", "2002"},
            {"file/product_info/branch", "BR"},
            {"file/product_info/platform", "PL"},
            {"file/product_info/product", "PR"},
            {"file/product_info/seqid", "SQ"},
            {"file/product_info/status", "ST"},
            {"file/product_info/version", "1.2.3.4"},
            {"file/gimbal_ctrl/preset_speed_ref", "11.5"},
            {"file/gimbal_ctrl/ctrl_speed_ref", "12.5"},
            {"file/language/language_type", "3"},
            {"file/software_pc/pc_branch", "PB"},
            {"file/software_pc/pc_platform", "PP"},
            {"file/software_pc/pc_status", "PS"},
            {"file/software_pc/pc_macos_monterey", "true"},
            {"file/software_pc/auto_framing_tips", "true"},
            {"file/software_pc/remote_ctrl_tips", "true"},
            {"file/software_pc/pc_seqid", id},
            {"file/others/ug_info_type", "5"},
            {"file/others/font", "F.ttf"},
            {"file/others/shortcut_range", "6"},
            {"file/others/shortcut_ext", "1"},
            {"file/others/fallback_enable", "false"},
            {"file/others/upgrade_method", "8"},
            {"file/dev_info/1/dev_name", "N"},
            {"file/dev_info/1/dev_sn", "S"},
            {"file/dev_info/1/dev_time", "123"},
            {"file/dev_info/1/focus_mode", "9"},
        };
        for (const auto& row : rows) {
            QTest::newRow(qPrintable(row.first)) << row.first << row.second;
        }
        // Builds the preset rows with the same formulas as readEveryKeyFile. Index 1 expects x
        // -11, y 21, z 31 and zoom 4.2 and is stored in the file as entry 2; change both places
        // together.
        for (int k = 0; k < 3; ++k) {
            const QString mem = QString("mem/dev/p%1/").arg(k);
            const QString file = QString("file/dev_info/1/dev_prepset/%1/").arg(k + 1);
            const QString n = QString::number(k);
            const QList<QPair<QString, QString>> preset = {
                {"x", "-1" + n},
                {"y", "2" + n},
                {"z", "3" + n},
                {"name", "Place " + n},
                {"zoom", "4." + QString::number(k + 1)},
            };
            // Runs parallel to the preset list above: position i must name the same field in both,
            // for example "x" and prepset_x.
            const QStringList keys = {"prepset_x", "prepset_y", "prepset_z", "name", "zoom"};
            for (int i = 0; i < preset.size(); ++i) {
                QTest::newRow(qPrintable(mem + preset[i].first)) << mem + preset[i].first << preset[i].second;
                QTest::newRow(qPrintable(file + keys[i])) << file + keys[i] << preset[i].second;
            }
            QTest::newRow(qPrintable(mem + "used")) << mem + "used"
                                                    << "true";
            QTest::newRow(qPrintable(file + "used")) << file + "used"
                                                     << "true";
        }
    }
    void everyKeyRead() {
        QFETCH(QString, key);
        QFETCH(QString, value);
        // The file is processed by whichever row runs first and reused by the others, so a single
        // row can also be run alone. A failed attempt leaves the map empty, and the next row tries
        // again.
        if (everyKey_.isEmpty()) {
            QVERIFY(readEveryKeyFile());
        }
        QVERIFY2(everyKey_.contains(key), qPrintable(key));
        QCOMPARE(everyKey_.value(key).toString(), value);
    }

    void eviction() {
        QByteArray text = "[dev_info]\nsize=10\n";
        // S2 and S3 share the lowest time, 50, so the test also settles which of two equally old
        // cameras goes first.
        const int times[10] = {100, 50, 50, 200, 300, 400, 500, 600, 700, 800};
        for (int i = 0; i < 10; ++i) {
            text += QString("%1\\dev_sn=S%1\n%1\\dev_time=%2\n").arg(i + 1).arg(times[i]).toUtf8();
        }
        auto gp = storeOn("ten.ini", text);
        QVERIFY(gp);
        // S3 is already known: it is renamed in place, keeps its time of 50, and nobody is dropped
        // although the list is full.
        gp->addOneDevInfo("renamed", "S3");
        QCOMPARE(gp->devInfos().size(), 10);
        QCOMPARE(gp->devInfos().at(2).name, QString("renamed"));
        QCOMPARE(gp->devInfos().at(2).firstSeen, qint64(50));

        const qint64 before = QDateTime::currentSecsSinceEpoch();
        // A new serial meets a full list of ten. S2 is the first entry with the lowest time, so it
        // is removed, and S11 is added at the end with the current time.
        gp->addOneDevInfo("new", "S11");
        QStringList sns;
        for (const GlobalParams::DevInfo& d : gp->devInfos()) {
            sns << d.sn;
        }
        // The others keep their order, and S3 survives the tie with S2 because it stands later in
        // the list.
        QCOMPARE(sns, QStringList({"S1", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11"}));
        QVERIFY(gp->devInfos().last().firstSeen >= before);
        QCOMPARE(gp->devInfos().last().name, QString("new"));
    }

    void shortListAppends() {
        auto gp = storeOn("three.ini", "[dev_info]\nsize=3\n1\\dev_sn=A\n2\\dev_sn=B\n3\\dev_sn=C\n");
        QVERIFY(gp);
        // Below ten entries nothing is dropped. The new camera comes last with zoom 1 in its first
        // preset and focus mode 0.
        gp->addOneDevInfo("d", "D");
        QCOMPARE(gp->devInfos().size(), 4);
        QCOMPARE(gp->devInfos().at(3).sn, QString("D"));
        QCOMPARE(gp->devInfos().at(3).presets[0].zoom, 1.0);
        QCOMPARE(gp->devInfos().at(3).focusMode, 0u);
    }

    void lookupRules() {
        auto gp = storeOn("lookup.ini",
                          "[dev_info]\nsize=3\n1\\dev_sn=AB12\n1\\dev_name=first\n1\\focus_mode=7\n"
                          "1\\dev_prepset\\size=1\n1\\dev_prepset\\1\\prepset_z=9\n"
                          "2\\dev_sn=X\n3\\dev_sn=X\n");
        QVERIFY(gp);
        // getDevInfo ignores the case of the serial, while setDevName and getDevFocusMode want it
        // exact. The next checks pin that difference: "ab12" finds the camera but renames nothing.
        QCOMPARE(gp->getDevInfo("ab12").name, QString("first"));
        // An unknown serial gives an entry with an empty serial, which is how a caller can tell
        // that nothing was found.
        QCOMPARE(gp->getDevInfo("nope").sn, QString());
        gp->setDevName("other", "ab12");
        QCOMPARE(gp->getDevInfo("AB12").name, QString("first"));
        gp->setDevName("other", "AB12");
        QCOMPARE(gp->getDevInfo("AB12").name, QString("other"));

        QCOMPARE(gp->getDevFocusMode("AB12"), 7u);
        // A serial that doesn't match exactly gives 0, the same value a new camera has, so 0 alone
        // doesn't prove that the camera is known.
        QCOMPARE(gp->getDevFocusMode("ab12"), 0u);
        gp->setDevFocusMode(3, "AB12");
        QCOMPARE(gp->getDevFocusMode("AB12"), 3u);

        QCOMPARE(gp->getPreposParam("AB12", 0).z, qint16(9));
        QCOMPARE(gp->getPreposParam("AB12", 0).name, QString("Preset Location 1"));
        // The valid indexes are 0 to 2, so -1 and 3 lie just outside. The result is an initial
        // preset with an empty name, unlike the loaded preset above, which got its numbered
        // default name.
        for (int idx : {-1, 3}) {
            const GlobalParams::PrePosParam p = gp->getPreposParam("AB12", idx);
            QCOMPARE(p.zoom, 1.0);
            QCOMPARE(p.name, QString());
            QVERIFY(!p.used);
        }

        // Every entry with the serial gets the preset; an index out of range touches nothing.
        GlobalParams::PrePosParam p;
        p.x = -300;
        p.name = "shelf";
        p.used = true;
        gp->setPreposParam("X", p, 1);
        // Index 3 is one past the last preset and must change neither of the two cameras with
        // serial X.
        gp->setPreposParam("X", p, 3);
        QCOMPARE(gp->devInfos().at(1).presets[1].name, QString("shelf"));
        QCOMPARE(gp->devInfos().at(2).presets[1].x, qint16(-300));
        QCOMPARE(gp->devInfos().at(2).presets[0].name, QString());
        // QDebug prints a QString in quotes, so they belong to the expected text. The message has
        // to be announced before the call that prints it.
        QTest::ignoreMessage(QtDebugMsg, "\"shelf\"");
        gp->printDevInfo(gp->devInfos().at(1));
    }

    void productInfo() {
        auto gp = storeOn("product.ini", QByteArray());
        QVERIFY(gp);
        // The version is a number here and seqid is left out. A JSON value that isn't a string is
        // taken as empty text, so both come back as "" and not as their defaults.
        gp->setProductInfo(QJsonObject{{"product", "Quorix_sarn"},
                                       {"branch", "PX_W"},
                                       {"platform", "SSC336Q"},
                                       {"status", "release"},
                                       {"version", 1}});
        // pkg_type isn't part of the input: the camera's info carries 1 and the PC software's info
        // below carries 0.
        const zava::pc::ProductInfo cam = gp->getProductInfo();
        QCOMPARE(cam, QJsonObject({{"product", "Quorix_sarn"},
                                   {"branch", "PX_W"},
                                   {"platform", "SSC336Q"},
                                   {"status", "release"},
                                   {"version", ""},
                                   {"seqid", ""},
                                   {"pkg_type", 1}}));
        QCOMPARE(GlobalParams::getPcSoftwareVer(), QString("1.0.2.1"));
        QCOMPARE(gp->getPcSoftwareInfo(), QJsonObject({{"product", "Quorix_dododu_pc"},
                                                       {"branch", "PX_E"},
                                                       {"platform", "Win_x64"},
                                                       {"status", "release"},
                                                       {"version", "1.0.2.1"},
                                                       {"seqid", GlobalParams::applicationMachineId()},
                                                       {"pkg_type", 0}}));
    }

    void nameTables() {
        using namespace zava::pc;
        QCOMPARE(nameCount(kProductType), 6);
        QCOMPARE(nameCount(kFirmwareType), 2);
        QCOMPARE(nameCount(kPlatformType), 7);
        QCOMPARE(nameCount(kDeviceType), 3);
        // Each table ends with a null pointer just after its last name, so the index equal to the
        // count must be null. A table without it would be read past its end.
        QVERIFY(kProductType[6] == nullptr && kFirmwareType[2] == nullptr && kPlatformType[7] == nullptr &&
                kDeviceType[3] == nullptr);
        QCOMPARE(kPlatformType[2], "Hi3516DV300");
        QCOMPARE(nameAt(kPlatformType, DEV_PLATFORM_SSC359G), "SSC359G");
        // Index 3 is the terminator of a table with three names. nameAt gives empty text for it,
        // as for a negative index, so callers get no null pointer.
        QCOMPARE(nameAt(kDeviceType, 3), "");
        QCOMPARE(nameAt(kProductType, -1), "");
    }

    void poolBuilding_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        // The number of addresses expected on networks the host doesn't have; -1 marks a range
        // that runs out before 20 of them are found.
        QTest::addColumn<int>("notExisted");
        // The loopback network is on the host and doesn't count towards the 20. If it is the only
        // one in range, the pool holds 21 records, with third parts 0 to 20.
        QTest::newRow("loopback network in range") << "127.0." << 0 << 128 << 20;
        // A start at or above the end still yields one address on a network that the host doesn't
        // have.
        QTest::newRow("start above end") << "127.0." << 130 << 128 << 1;
        QTest::newRow("start equals end") << "127.0." << 5 << 5 << 1;
        QTest::newRow("short range") << "127.0." << 0 << 4 << -1;
        // This range is set aside for network benchmarks, so a host is unlikely to have an address
        // in it.
        QTest::newRow("test network") << "198.18." << 0 << 128 << 20;
    }
    void poolBuilding() {
        QFETCH(QString, prefix);
        QFETCH(int, start);
        QFETCH(int, end);
        QFETCH(int, notExisted);
        auto gp = storeOn("pool.ini", poolSettings(prefix, start, end));
        QVERIFY(gp);
        const QStringList nets = hostNetworks();
        const QList<GlobalParams::IpAddrRecord> pool = gp->ipPool();
        int fresh = 0;
        for (int i = 0; i < pool.size(); ++i) {
            // Records follow one another without gaps, and networks of the host stay in the list
            // with a mark. Record i therefore has third part start + i and last part 10.
            const QString net = prefix + QString::number(start + i);
            QCOMPARE(pool[i].ip, net + ".10");
            QCOMPARE(pool[i].existed, nets.contains(net));
            // A null owner means that the address was never given out or that its owner has been
            // forgotten.
            QVERIFY(!pool[i].inUse && pool[i].owner.isNull() && pool[i].idleMs == 0);
            fresh += pool[i].existed ? 0 : 1;
        }
        if (notExisted < 0) {
            // For 0 to 4 this is 4 - 0 + 1 = 5, since the end of the range belongs to it.
            QCOMPARE(pool.size(), end - start + 1);
        } else {
            QCOMPARE(fresh, notExisted);
            // Building stops at the record that completes the count, so the last one is never on a
            // host network.
            QVERIFY(!pool.last().existed);
        }
        if (prefix == "127.0." && start == 0) {
            QVERIFY(pool.first().existed);  // loopback is always a host network
        }
    }

    void allocation() {
        // The range from 0 to 19 gives exactly 20 addresses, few enough to use up the whole pool
        // below.
        auto gp = storeOn("alloc.ini", poolSettings("198.18.", 0, 19));
        QVERIFY(gp);
        QCOMPARE(gp->ipPool().size(), 20);
        const QString x = gp->applyForAnIpAddr("A", true);
        QCOMPARE(x, QString("198.18.0.10"));
        QCOMPARE(gp->applyForAnIpAddr("A", true), x);  // the same camera again, while in use
        const QString y = gp->applyForAnIpAddr("B", true);
        QCOMPARE(y, QString("198.18.1.10"));
        gp->releaseAnIpAddr(x);
        // Releasing clears the in-use mark but keeps the owner, so the pool still remembers which
        // camera had the address.
        QCOMPARE(gp->ipPool().at(0).owner, QByteArray("A"));
        QVERIFY(!gp->ipPool().at(0).inUse);

        // Never-owned addresses go first; the released one only when none is left.
        for (int i = 2; i < 20; ++i) {
            // Address 0 is free again and stands first in the list, yet C2 to C19 get networks 2
            // to 19, because address 0 still has a remembered owner.
            QCOMPARE(gp->applyForAnIpAddr(QByteArray("C") + QByteArray::number(i), true),
                     QString("198.18.%1.10").arg(i));
        }
        // With no unowned address left, the released one goes to D, which replaces A as its owner.
        QCOMPARE(gp->applyForAnIpAddr("D", true), x);
        QCOMPARE(gp->ipPool().at(0).owner, QByteArray("D"));

        const QList<GlobalParams::IpAddrRecord> full = gp->ipPool();
        // With each address in use, a new camera gets an empty string. The loop below checks that
        // the refused request took nobody's address away.
        QCOMPARE(gp->applyForAnIpAddr("E", true), QString());
        QCOMPARE(gp->ipPool().size(), full.size());
        for (int i = 0; i < full.size(); ++i) {
            QCOMPARE(gp->ipPool().at(i).owner, full.at(i).owner);
        }
        // A camera asking again gets its own address even with the pool full.
        QCOMPARE(gp->applyForAnIpAddr("B", true), y);
        // Third part 99 lies outside the pool, so the release is ignored and adds no record.
        gp->releaseAnIpAddr("198.18.99.10");
        QCOMPARE(gp->ipPool().size(), 20);
    }

    void ageing() {
        auto gp = storeOn("age.ini", poolSettings("198.18.", 0, 3));
        QVERIFY(gp);
        const QString x = gp->applyForAnIpAddr("A", true);
        gp->updateGlobalParams();
        QCOMPARE(gp->ipPool().at(0).idleMs, 0);  // in use: not ageing
        gp->releaseAnIpAddr(x);
        // Each call adds 500 ms to a released address: 359 * 500 = 179500. Idle time is counted by
        // calls and not by a clock, so the test needs no waiting.
        for (int i = 0; i < 359; ++i) {
            gp->updateGlobalParams();
        }
        QCOMPARE(gp->ipPool().at(0).owner, QByteArray("A"));
        QCOMPARE(gp->ipPool().at(0).idleMs, 179500);
        QCOMPARE(gp->ipPool().at(1).idleMs, 0);  // never owned: not ageing
        // The 360th call reaches 180000 ms, three minutes. The owner is then forgotten and the
        // idle time returns to 0, which makes the address count as never owned.
        gp->updateGlobalParams();
        QVERIFY(gp->ipPool().at(0).owner.isNull());
        QCOMPARE(gp->ipPool().at(0).idleMs, 0);
    }

    void deleteOnlyExisted() {
        auto gp = storeOn("del.ini", poolSettings("127.0.", 0, 2));
        QVERIFY(gp);
        QVERIFY(gp->ipPool().at(0).existed);
        const int n = gp->ipPool().size();
        // This address isn't marked as existing on the host, so the request to delete it changes
        // nothing.
        gp->deleteAnIpAddr("127.0.1.10");
        QCOMPARE(gp->ipPool().size(), n);
        QTest::ignoreMessage(QtDebugMsg, "Delete ip: \"127.0.0.10\"");
        gp->deleteAnIpAddr("127.0.0.10");
        QCOMPARE(gp->ipPool().size(), n - 1);
        // The record is really taken out of the list, so the next address moves to the front and
        // positions noted earlier no longer hold.
        QCOMPARE(gp->ipPool().at(0).ip, QString("127.0.1.10"));
    }

    void hostSideRecords() {
        const QStringList nets = hostNetworks();
        auto gp = storeOn("host.ini", poolSettings("127.0.", 0, 3));
        QVERIFY(gp);
        const GlobalParams::IpAddrRecord added = gp->getLocalJustAddedIp();
        QVERIFY(!added.inUse && added.owner.isNull() && !added.existed);
        // The result depends on the host's own addresses, so the exact comparison is made only if
        // none in the tested range ends in 20.
        bool hostHasDotTwenty = false;
        for (const QString& ip : zava::pc::Util::getLocalIpList()) {
            hostHasDotTwenty |= ip.startsWith("127.0.") && ip.endsWith(".20");
        }
        if (!hostHasDotTwenty) {
            // Outside the pool range, a host address equal to the default host_ip still gives its
            // partner, with 10 in place of 20 as the last part. Otherwise the record has an empty
            // address.
            QCOMPARE(
                added.ip,
                QString(zava::pc::Util::getLocalIpList().contains("192.168.88.20") ? "192.168.88.10" : ""));
        }

        const QString ip = gp->applyForAnIpAddr("cam", true);
        QCOMPARE(ip, QString("127.0.0.10"));  // the existed mark plays no part
        // An address in use is reported as removed even though its network is on the host; once
        // released, it is no longer reported.
        QList<GlobalParams::IpAddrRecord> gone = gp->getLocalJustRemovedIps();
        QCOMPARE(gone.size(), 1);
        QCOMPARE(gone.first().ip, ip);
        gp->releaseAnIpAddr(ip);
        QVERIFY(gp->getLocalJustRemovedIps().isEmpty());
    }

    void progressSignalCrossesThreads() {
        auto gp = storeOn("signal.ini", QByteArray());
        QVERIFY(gp);
        // Static because the handler is a lambda without captures. Qt prints this message when a
        // queued connection has an argument type it doesn't know by name, and then drops the call.
        static bool cannotQueue = false;
        const QtMessageHandler old =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
                cannotQueue |= m.contains("Cannot queue arguments");
            });
        zava::pc::ProgressReceiver receiver;
        // The string form makes Qt look up the enum by its written name, and the queued type makes
        // it copy the arguments into an event. Both need the type to be registered under exactly
        // this name.
        QVERIFY(connect(gp.get(), SIGNAL(devUpgradeProgress(GlobalParams::UgProgressEnum, QString, QString)),
                        &receiver, SLOT(onProgress(GlobalParams::UgProgressEnum, QString, QString)),
                        Qt::QueuedConnection));
        QSignalSpy spy(gp.get(), &GlobalParams::devUpgradeProgress);
        QVERIFY(spy.isValid());
        std::thread th(
            [&gp] { emit gp->devUpgradeProgress(GlobalParams::UgProgressEnum(7), "uuid-1", "50"); });
        // Joining first ends the emitting thread before the receiver and the spy are read.
        th.join();
        // The slot runs only when this thread handles events, which QTRY_COMPARE does while it
        // waits.
        QTRY_COMPARE(receiver.type, 7);
        // Restored before the remaining checks, so that their failure messages go through the
        // normal handler.
        qInstallMessageHandler(old);
        QVERIFY(!cannotQueue);
        QCOMPARE(receiver.uuid, QString("uuid-1"));
        QCOMPARE(receiver.msg, QString("50"));
        QCOMPARE(spy.count(), 1);
    }
};

// Creates the application object before the tests run; fileChoice needs it for the program's
// directory and the queued signal for event handling.
QTEST_MAIN(TestGlobalParams)
#include "test_globalparams.moc"
