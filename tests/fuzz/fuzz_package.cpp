// Package verification on arbitrary bytes, held in memory (see PackageFuzzInput.h for the input). A package
// that verifies must have module data that are disjoint and inside the file, as must its sub-package.

#include "PackageFuzzInput.h"
#include "package/FirmwarePackage.h"

#include <QList>

#include <algorithm>

using zava::pc::CameraPackage;
using zava::pc::FirmwarePackage;

namespace {

void silence(QtMsgType, const QMessageLogContext&, const QString&) {}

template <typename Header>
void checkDisjoint(const QList<Header>& modules, qint64 begin, qint64 end) {
    QList<QPair<qint64, qint64>> areas;
    for (const Header& m : modules) {
        if (m.size() > 0)
            areas.append({m.offset(), m.size()});
    }
    std::sort(areas.begin(), areas.end());
    qint64 covered = begin;
    for (const auto& a : areas) {
        if (a.first < covered || a.first + a.second > end)
            __builtin_trap();
        covered = a.first + a.second;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool init = [] {
        qInstallMessageHandler(silence);
        return true;
    }();
    Q_UNUSED(init)
    fuzzpkg::Input in;
    if (!fuzzpkg::prepare(data, size, &in))
        return 0;
    // Bit 2 of the first byte opens the input as an "Ugsys_" package.
    const bool ugsys = data[0] & 4;
    const FirmwarePackage::PKG_TYPE type =
        ugsys ? FirmwarePackage::PKG_TYPE_UGSYS : FirmwarePackage::PKG_TYPE_NORMAL;
    {
        FirmwarePackage pkg(QStringLiteral("/fuzz/") + (ugsys ? "Ugsys_" : "") + in.name, type, in.bytes);
        if (!pkg.verifyFirmware())
            return 0;
        checkDisjoint(pkg.modules(), pkg.header().hdrLen(), in.bytes.size());
        if (const CameraPackage* cam = pkg.cameraPackage())
            checkDisjoint(cam->modules(), cam->header().hdrLen(), cam->header().totalSize());
        pkg.getDeviceType();
        // Verifying again starts from nothing and comes to the same result.
        const int count = pkg.modules().size();
        if (!pkg.verifyFirmware() || pkg.modules().size() != count)
            __builtin_trap();
    }
    return 0;
}
