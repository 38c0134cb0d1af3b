#pragma once

// A small host for the simulated camera's upgrade-system tests: the 60-byte blocks of each service, an
// upload, a download through the camera's capture device, and independent writers of the files the camera
// reads (LZMA upload file, patch file, "bspt" patch list) and of packages (the Python fixture generator).

#include "platform/capture/CaptureSession.h"
#include "sim/SimCamera.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/usb/SimUsbBus.h"
#include "support/SimLink.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QMutex>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <bzlib.h>
#include <lzma.h>
#include <memory>
#include <zlib.h>

namespace simtest {

inline void putU32(QByteArray& b, int at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = char(v >> (8 * i));
    }
}

inline uint32_t u32(const QByteArray& b, int at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | uint8_t(b[at + i]);
    }
    return v;
}

inline uint32_t crc32Of(const QByteArray& b) {
    return uint32_t(::crc32(0L, reinterpret_cast<const Bytef*>(b.constData()), uInt(b.size())));
}

inline QByteArray md5Of(const QByteArray& b) {
    return QCryptographicHash::hash(b, QCryptographicHash::Md5);
}

// CRC-16/USB, written here again so the packets do not depend on the camera's own code.
inline uint16_t crc16Usb(const QByteArray& b) {
    uint16_t crc = 0xFFFF;
    for (char ch : b) {
        crc ^= uint8_t(ch);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
        }
    }
    return uint16_t(crc ^ 0xFFFF);
}

// ---- files the camera reads

// "lzma", 0x18, size, raw LZMA2 with a 16 MiB dictionary (liblzma).
inline QByteArray lzmaFile(const QByteArray& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 5);
    options.dict_size = 1u << 24;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    QByteArray out(data.size() + data.size() / 2 + 1024, '\0');
    size_t pos = 0;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.constData()),
                           size_t(data.size()), reinterpret_cast<uint8_t*>(out.data()), &pos,
                           size_t(out.size()));
    out.resize(int(pos));
    QByteArray head("lzma\x18", 5);
    head.append(QByteArray(4, '\0'));
    putU32(head, 5, uint32_t(data.size()));
    return head + out;
}

inline QByteArray off(int64_t v) {
    QByteArray b(8, '\0');
    const uint64_t m = uint64_t(v < 0 ? -v : v);
    for (int i = 0; i < 8; ++i) {
        b[i] = char(m >> (8 * i));
    }
    if (v < 0) {
        b[7] = char(b[7] | 0x80);
    }
    return b;
}

inline QByteArray bz2(const QByteArray& data) {
    unsigned size = unsigned(data.size() + data.size() / 100 + 1024);
    QByteArray out(int(size), '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.constData()), unsigned(data.size()), 9,
                             0, 0);
    out.resize(int(size));
    return out;
}

// A patch file from a record stream written by hand.
inline QByteArray patchFromRecords(int64_t newSize, const QByteArray& records) {
    return QByteArray("ENDSLEY/BSDIFF43") + off(newSize) + bz2(records);
}

// The plainest correct patch: one record whose diff part turns `old` into `now` (equal lengths).
inline QByteArray diffPatch(const QByteArray& old, const QByteArray& now) {
    QByteArray diff(now.size(), '\0');
    for (int i = 0; i < now.size(); ++i) {
        diff[i] = char(uint8_t(now[i]) - (i < old.size() ? uint8_t(old[i]) : 0));
    }
    return patchFromRecords(now.size(), off(now.size()) + off(0) + off(0) + diff);
}

struct ListEntry {
    uint32_t start = 0;
    uint32_t length = 0;
    QByteArray patch;
};

inline QByteArray patchList(const QList<ListEntry>& entries) {
    const int n = entries.size();
    QByteArray list(64 + 64 * n, '\0');
    list.replace(0, 4, "bspt");
    putU32(list, 4, uint32_t(64 + 64 * n));
    putU32(list, 12, uint32_t(n));
    for (int i = 0; i < n; ++i) {
        const int e = 64 + 64 * i;
        putU32(list, e, uint32_t(i));
        putU32(list, e + 4, uint32_t(list.size()));
        putU32(list, e + 8, uint32_t(entries[i].patch.size()));
        putU32(list, e + 12, entries[i].start);
        putU32(list, e + 16, entries[i].length);
        list.replace(e + 20, 16, md5Of(entries[i].patch));
        putU32(list, e + 60, crc32Of(list.mid(e, 60)));
        list.append(entries[i].patch);
    }
    putU32(list, 8, uint32_t(list.size()));
    putU32(list, 60, crc32Of(list.left(60)));
    return list;
}

// Segments split at `bounds` (ascending, the last the image size), each patched with diffPatch.
inline QByteArray patchListFor(const QByteArray& old, const QByteArray& now, const QList<uint32_t>& bounds) {
    QList<ListEntry> entries;
    uint32_t start = 0;
    for (uint32_t b : bounds) {
        entries.append({start, b - start,
                        diffPatch(old.mid(int(start), int(b - start)), now.mid(int(start), int(b - start)))});
        start = b;
    }
    return patchList(entries);
}

// ---- packages, from the fixture generator

// python3 fwpkg.py with the output file put where "OUT" stands (after the command when it is missing).
inline QByteArray fwpkg(QStringList args) {
    QTemporaryDir dir;
    const QString out = dir.filePath("out.bin");
    const int at = args.indexOf(QStringLiteral("OUT"));
    if (at < 0) {
        args.insert(1, out);
    } else {
        args[at] = out;
    }
    args.prepend(QStringLiteral(QUORIX_FIXTURES_DIR "/fwpkg.py"));
    QProcess p;
    p.start(QStringLiteral("python3"), args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning("fwpkg.py failed: %s", p.readAllStandardError().constData());
        return QByteArray();
    }
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// fwpkg.py COMMAND IN OUT MORE... on bytes.
inline QByteArray fwpkgOn(const QString& command, const QByteArray& in, const QStringList& more = {}) {
    QTemporaryDir dir;
    QFile f(dir.filePath("in.bin"));
    if (!f.open(QIODevice::WriteOnly) || f.write(in) != in.size()) {
        return QByteArray();
    }
    f.close();
    return fwpkg(QStringList{command, f.fileName(), QStringLiteral("OUT")} + more);
}

// ---- the camera's services

class UpgradeHost {
public:
    UpgradeHost(zava::sim::SimUsbBus& bus, uint32_t location) : bus_(bus), location_(location) { reopen(); }

    bool reopen() {
        const auto service = bus_.service(location_);
        vc_ = service ? service->videoControl() : nullptr;
        return vc_ && vc_->open() != zava::pc::platform::UsbVideoControl::OpenResult::Failed;
    }
    zava::pc::platform::UsbVideoControl& vc() { return *vc_; }

    // One 60-byte SET; the count moved.
    int set(uint8_t selector, QByteArray block) {
        block = block.leftJustified(60, '\0', true);
        return transfer(*vc_, false, selector, &block);
    }
    // One 60-byte GET; empty on failure.
    QByteArray get(uint8_t selector) {
        QByteArray block(60, '\0');
        return transfer(*vc_, true, selector, &block) == 60 ? block : QByteArray();
    }
    int command(uint8_t code, const QByteArray& rest = QByteArray()) {
        return set(5, QByteArray(1, char(code)) + rest);
    }

    QByteArray startBlock(uint8_t flags, uint32_t length, const QByteArray& path, uint16_t packet = 52) {
        QByteArray b(7, '\0');
        b[0] = char(flags);
        putU32(b, 1, length);
        b[5] = char(packet & 0xFF);
        b[6] = char(packet >> 8);
        return b + path + QByteArray(1, '\0');
    }
    QByteArray packet(const QByteArray& data, uint32_t number) {
        const QByteArray bytes = data.mid(int((number - 1) * 52), 52);
        QByteArray b(8, '\0');
        putU32(b, 0, number);
        b[6] = char(bytes.size() & 0xFF);
        b[7] = char(bytes.size() >> 8);
        b.append(bytes);
        const uint16_t crc = crc16Usb(b);
        b[4] = char(crc & 0xFF);
        b[5] = char(crc >> 8);
        return b;
    }
    // Reset, start, every packet in order; the state block afterwards.
    QByteArray upload(const QByteArray& path, const QByteArray& data, uint8_t flags = 0) {
        command(8);
        set(1, startBlock(flags, uint32_t(data.size()), path));
        const uint32_t count = uint32_t((data.size() + 51) / 52);
        for (uint32_t k = 1; k <= count; ++k) {
            set(6, packet(data, k));
        }
        return get(1);
    }

    QByteArray downloadRequest(uint8_t cmd, uint32_t first, uint32_t length, const QByteArray& path,
                               uint32_t packLength = 262144) {
        QByteArray b(13, '\0');
        b[0] = char(cmd);
        putU32(b, 1, first);
        putU32(b, 5, length);
        putU32(b, 9, packLength);
        return b + path + QByteArray(1, '\0');
    }

    // Capture on the camera's video device in the format of `subType` (the one stream type 0 asks for by
    // default); frames are collected as they come.
    void startCapture(uint32_t subType = zava::pc::platform::kSubTypeMotionJpeg) {
        device_ = zava::sim::SimCaptureSystem::deviceOf(*bus_.camera(location_));
        const QList<zava::pc::platform::CaptureFormat> formats = device_->formats();
        for (int i = 0; i < formats.size(); ++i) {
            if (formats[i].mediaSubType == subType && device_->lockForConfiguration()) {
                device_->setActiveFormat(i, formats[i].ranges.value(0).minFrameDuration,
                                         formats[i].ranges.value(0).minFrameDuration);
                device_->unlockForConfiguration();
                break;
            }
        }
        session_ = device_->createSession();
        session_->addInput();
        session_->setSink([this](const zava::pc::platform::CaptureSample& s) {
            QMutexLocker lock(&mutex_);
            frames_.append(QByteArray(reinterpret_cast<const char*>(s.data), int(s.size)));
        });
        session_->startRunning();
    }
    void stopCapture() {
        if (session_) {
            session_->stopRunning();
        }
    }
    QList<QByteArray> frames() {
        QMutexLocker lock(&mutex_);
        return frames_;
    }
    // Waits until `count` frames came or the time is up.
    bool waitFrames(int count, int ms = 10000) {
        QElapsedTimer t;
        t.start();
        while (frames().size() < count && t.elapsed() < ms) {
            QThread::msleep(2);
        }
        return frames().size() >= count;
    }
    // Packet number -> data of every frame whose CRC and length check out.
    static QMap<uint32_t, QByteArray> goodPackets(const QList<QByteArray>& frames) {
        QMap<uint32_t, QByteArray> packets;
        for (const QByteArray& f : frames) {
            if (f.size() < 12 || f.size() != 12 + int(u32(f, 8))) {
                continue;
            }
            QByteArray cleared = f;
            putU32(cleared, 4, 0);
            if (crc32Of(cleared) == u32(f, 4)) {
                packets.insert(u32(f, 0), f.mid(12));
            }
        }
        return packets;
    }

    ~UpgradeHost() { stopCapture(); }

private:
    zava::sim::SimUsbBus& bus_;
    uint32_t location_;
    std::unique_ptr<zava::pc::platform::UsbVideoControl> vc_;
    std::shared_ptr<zava::sim::SimCaptureDevice> device_;
    std::unique_ptr<zava::pc::platform::CaptureSession> session_;
    QMutex mutex_;
    QList<QByteArray> frames_;
};

}  // namespace simtest
