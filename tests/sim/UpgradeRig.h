#pragma once

// A camera in its upgrade system with known packages installed, a host on it, and the exchanges the
// simulated camera's upgrade-system tests share.

#include "UpgradeHost.h"
#include "sim/SimCamera.h"
#include "sim/upgrade/SimPackage.h"
#include "sim/upgrade/SimUpgradeSystem.h"
#include "sim/usb/SimUsbBus.h"

#include <QRandomGenerator>
#include <QtTest>

#include <functional>

namespace simtest {

using namespace zava::sim;

constexpr uint32_t kLoc = 0x01200000;
const QByteArray kFw = "/app/updater/fw";
const QByteArray kFwpt = "/app/updater/fwpt";
const QByteArray kBspatchText = "/app/updater/fw#/app/updater/fw#/app/updater/fwpt#";

inline QByteArray randomBytes(int n, quint32 seed) {
    QRandomGenerator g(seed);
    QByteArray b(n, '\0');
    for (char& c : b) {
        c = char(g.bounded(256));
    }
    return b;
}

inline QByteArray renameBlock(uint8_t buildType, uint32_t version,
                              const QByteArray& path = "/app/updater/fw ") {
    QByteArray b(6, '\0');
    b[0] = 3;
    b[1] = char(buildType);
    for (int i = 0; i < 4; ++i) {
        b[2 + i] = char(version >> (24 - 8 * i));
    }
    return b + path + QByteArray(1, '\0');
}

inline QByteArray cString(const QByteArray& text) {
    return text + QByteArray(1, '\0');
}

// Packages of one product: the installed one and the new one, with their upgrade-system twins.
struct Packages {
    QByteArray oldMain, newMain, oldUgsys, newUgsys, newHead, newUgsysHead;
};

inline const Packages& packages() {
    static const Packages p = [] {
        Packages k;
        const QStringList common{"--platform", "SSC339G", "--modules", "1,2,3",
                                 "--cam-ids",  "0,10,3",  "--size",    "70000"};
        k.oldMain = fwpkg(QStringList{"package", "--version", "1.2.0.0", "--seed", "1"} + common);
        k.newMain = fwpkg(QStringList{"package", "--version", "1.2.0.1", "--status", "test", "--seed", "2",
                                      "--cam-sizes", "0:69000,10:71000,3:90000"} +
                          common);
        k.oldUgsys = fwpkgOn("ugsys", k.oldMain);
        k.newUgsys = fwpkgOn("ugsys", k.newMain);
        k.newHead = fwpkgOn("patchhead", k.newMain);
        k.newUgsysHead = fwpkgOn("patchhead", k.newUgsys);
        return k;
    }();
    return p;
}

// What the camera would generate from the new main package's head with the old one installed.
inline QByteArray oldImage() {
    QByteArray image;
    QString why;
    SimPackage::imageFromHead(packages().newHead, {packages().oldMain}, &image, &why);
    return image;
}

// A camera running its upgrade system with the old packages installed, and a host on it.
struct Rig {
    SimUsbBus bus;
    std::shared_ptr<SimCamera> cam;
    std::unique_ptr<UpgradeHost> host;

    explicit Rig(SimPersonality personality = SimPersonality::UpgradeSystem) {
        SimCameraConfig config = SimCameraConfig::camera(kLoc);
        config.state.personality = personality;
        config.state.upgradeProgramVersion = 0x01011901;
        cam = bus.plug(config);
        SimUpgradeSystem::modify(*cam, [](SimUpgradeState& s) {
            s.mainPackage = packages().oldMain;
            s.ugsysPackage = packages().oldUgsys;
            s.knobs.generateMs = 200;
            s.knobs.patchMs = 200;
            s.knobs.installMs = 300;
            s.knobs.restartMs = 300;
        });
        host = std::make_unique<UpgradeHost>(bus, kLoc);
    }
    SimUpgradeSnapshot snap() { return SimUpgradeSystem::snapshot(*cam); }
    void knobs(const std::function<void(SimUpgradeKnobs&)>& f) {
        SimUpgradeSystem::modify(*cam, [&f](SimUpgradeState& s) { f(s.knobs); });
    }
    // The download of the image generated from `head`, through the capture device.
    QByteArray downloadImage(const QByteArray& head, uint32_t length) {
        if (uint8_t(host->upload(kFw, lzmaFile(head), 4)[0]) != 2) {
            return QByteArray();
        }
        host->command(10, QByteArray(1, '\0'));
        host->set(4, host->downloadRequest(5, 0, length, kFw));
        QElapsedTimer t;
        t.start();
        while (uint8_t(host->get(4)[0]) == 7 && t.elapsed() < 10000) {
            QThread::msleep(1);
        }
        const int count = int((length + 262143) / 262144);
        host->startCapture();
        t.restart();
        while (UpgradeHost::goodPackets(host->frames()).size() < count && t.elapsed() < 10000) {
            QThread::msleep(1);
        }
        host->stopCapture();
        host->set(4, host->downloadRequest(2, 0, length, kFw));
        QByteArray image;
        for (const QByteArray& data : UpgradeHost::goodPackets(host->frames())) {
            image.append(data);
        }
        return image;
    }
    // Patch list upload and BSPATCH; the final patch state.
    int patch(const QByteArray& list) {
        if (uint8_t(host->upload(kFwpt, list)[0]) != 2) {
            return -1;
        }
        host->command(5, cString(kBspatchText));
        QElapsedTimer t;
        t.start();
        QByteArray st = host->get(5);
        while (uint8_t(st[1]) == 1 && t.elapsed() < 2000) {
            QThread::msleep(1);
            st = host->get(5);
        }
        return uint8_t(st[0]) == 5 ? uint8_t(st[1]) : -2;
    }
    // Marker polls until a read fails (the camera left), then waits for it to come back.
    bool waitRestart() {
        QElapsedTimer t;
        t.start();
        while (!host->get(6).isEmpty() && t.elapsed() < 10000) {
            QThread::msleep(2);
        }
        while (!bus.isAttached(kLoc) && t.elapsed() < 10000) {
            QThread::msleep(2);
        }
        return bus.isAttached(kLoc) && host->reopen();
    }
};

}  // namespace simtest
