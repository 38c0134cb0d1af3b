/*
 * Checks that TimeScale multiplies waits by one process-wide factor, and that the environment can
 * change that factor only while the simulated backend is installed. The table rows set the factor
 * directly. The environment test installs the same empty bus under two names, so the name alone
 * decides the outcome.
 */
#include "comm/TimeScale.h"
#include "platform/Platform.h"
#include "platform/usb/UsbBus.h"

#include <QtTest>

using zava::pc::TimeScale;
using zava::pc::platform::Platform;

namespace {

// A backend to install under either name; nothing reads from it.
class NoDevicesBus : public zava::pc::platform::UsbBus {
public:
    QList<zava::pc::platform::UsbServiceRef> services(const zava::pc::platform::UsbMatch&) const override {
        return {};
    }
    std::unique_ptr<zava::pc::platform::HotplugMonitor> createMonitor(uint16_t) override { return nullptr; }
};

}  // namespace

class TestTimeScale : public QObject {
    Q_OBJECT
private slots:
    // Runs after each test function and each data row, so a shortened scale can't leak into the
    // next one.
    void cleanup() { TimeScale::setScale(1.0); }

    void scaledWaits_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("in");
        QTest::addColumn<int>("out");
        QTest::newRow("production keeps the wait") << 1.0 << 4500 << 4500;
        QTest::newRow("shortened") << 0.01 << 4500 << 45;
        // 20 * 0.0001 is 0.002, which would become no wait at all; a positive wait must stay at
        // least 1 ms.
        QTest::newRow("never rounds a wait away") << 0.0001 << 20 << 1;
        QTest::newRow("zero stays zero") << 0.01 << 0 << 0;
        QTest::newRow("negative passes through") << 0.01 << -1 << -1;
        QTest::newRow("bad scale falls back to 1") << -3.0 << 1000 << 1000;
    }
    void scaledWaits() {
        QFETCH(double, scale);
        QFETCH(int, in);
        QFETCH(int, out);
        TimeScale::setScale(scale);
        QCOMPARE(TimeScale::ms(in), out);
    }

    void environmentOnlyWithSimulatedPlatform() {
        qputenv("QUORIX_TIME_SCALE", "0.1");
        NoDevicesBus bus;
        Platform::install(QStringLiteral("linux"), &bus);
        TimeScale::initFromEnvironment();
        QCOMPARE(TimeScale::scale(), 1.0);
        // Only the platform layer decides; naming the simulated platform alone is not enough.
        qputenv("QUORIX_PLATFORM", "sim:/tmp/none.json");
        TimeScale::initFromEnvironment();
        QCOMPARE(TimeScale::scale(), 1.0);
        Platform::install(QLatin1String(zava::pc::platform::kSimulatedBackend), &bus);
        TimeScale::initFromEnvironment();
        QCOMPARE(TimeScale::scale(), 0.1);
        // The installed bus is a local of this function, so it is uninstalled before it goes out
        // of scope.
        Platform::uninstall();
        qunsetenv("QUORIX_PLATFORM");
    }
};

QTEST_GUILESS_MAIN(TestTimeScale)
#include "test_timescale.moc"
