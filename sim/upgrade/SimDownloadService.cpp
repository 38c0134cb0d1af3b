// The download service: a file, or the image generated from an uploaded patch head, goes back to the host
// one packet per video frame while the host's capture runs.

#include "sim/SimCrc.h"
#include "sim/SimTime.h"
#include "sim/capture/SimCaptureDevice.h"
#include "sim/capture/SimCaptureSystem.h"
#include "sim/upgrade/SimBytes.h"
#include "sim/upgrade/SimPackage.h"
#include "sim/upgrade/SimUpgradeServices.h"

#include <QCryptographicHash>

#include <cstring>

namespace zava {
namespace sim {
namespace upgrade {

namespace {

// Commands in byte 0 of a request; the next line has the states reported in byte 0 of the answer.
constexpr uint8_t kStart = 0, kEnd = 2, kResume = 3, kStartGenerated = 5;
constexpr uint8_t kSending = 1, kFinished = 2, kFailed = 3, kGenerating = 7;
constexpr uint32_t kMaxPack = 1u << 20;
const QByteArray kImagePath = "/app/updater/fw";
// The head holds the packet number at 0, the CRC at 4 and the data length at 8.
constexpr int kPacketHead = 12;
constexpr int kFramePeriodUs = 33333;

// Numbers start at 1. With 2500 bytes and a pack length of 1000, packet 3 starts at offset 2000
// and carries the last 500 bytes.
QByteArray packet(const QByteArray& bytes, uint32_t packLength, uint32_t number) {
    const qint64 offset = qint64(number - 1) * packLength;
    const QByteArray data = bytes.mid(int(offset), int(qMin<qint64>(packLength, bytes.size() - offset)));
    QByteArray p(kPacketHead, '\0');
    putLe32(p, 0, number);
    putLe32(p, 8, uint32_t(data.size()));
    p.append(data);
    // The CRC covers head and data while its own field is still 0, so it must be written last.
    putLe32(p, 4, SimCrc::crc32(p));
    return p;
}

// The capture format the camera fills with packets for a stream type.
uint32_t subTypeOf(uint8_t streamType) {
    return streamType == 1 ? pc::platform::kSubTypeYuvPacked422 : pc::platform::kSubTypeMotionJpeg;
}

// A video frame of the running capture format: what the host gets instead of a packet.
QByteArray picture(uint32_t subType) {
    if (subType == pc::platform::kSubTypeMotionJpeg) {
        return QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(2044, '\x11') + QByteArray("\xFF\xD9", 2);
    }
    if (subType == pc::platform::kSubTypeYuvPacked422) {
        QByteArray p(2048, '\x10');
        for (int i = 1; i < p.size(); i += 2) {
            p[i] = '\x80';
        }
        return p;
    }
    return QByteArray(2048, '\0');
}

// The next frame's packet, on the capture thread; `subType` is the capture format running.
std::optional<SimCaptureDevice::Frame> nextFrame(SimDownloadStream& st, uint32_t subType) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.active || st.knobs.noFrames) {
        return std::nullopt;
    }
    if (subType != subTypeOf(st.streamType)) {
        ++st.pictureFrames;
        st.pictureSubType = subType;
        SimCaptureDevice::Frame f;
        f.data = picture(subType);
        return f;
    }
    uint32_t number = 0;
    if (!st.queued.empty()) {
        number = st.queued.front();
        st.queued.pop_front();
    } else if (st.next <= st.count) {
        number = st.next++;
    } else {
        return std::nullopt;
    }
    auto once = [&st](const QSet<uint32_t>& set, uint32_t k, char kind) {
        const uint32_t key = k * 4 + uint32_t(kind);
        if (!set.contains(k) || st.faulted.contains(key)) {
            return false;
        }
        st.faulted.insert(key);
        return true;
    };
    if (once(st.knobs.reorderPackets, number, 0) && st.next <= st.count) {
        st.queued.push_back(number);
        number = st.next++;
    }
    if (once(st.knobs.duplicatePackets, number, 1)) {
        st.queued.push_front(number);
    }
    if (once(st.knobs.losePackets, number, 2)) {
        return std::nullopt;
    }
    QByteArray p = packet(st.bytes, st.packLength, number);
    if (number == st.count && st.knobs.lastPacketDelta != 0) {
        const int length = qMax(0, int(le32At(p, 8)) + st.knobs.lastPacketDelta);
        p = p.left(kPacketHead).leftJustified(kPacketHead + length, '\x5A', true);
        putLe32(p, 8, uint32_t(length));
        putLe32(p, 4, 0);
        putLe32(p, 4, SimCrc::crc32(p));
    }
    if (once(st.knobs.corruptPackets, number, 3)) {
        p[p.size() - 1] = char(p[p.size() - 1] ^ 0x01);
    }
    if (st.knobs.shortFrames > 0) {
        p.chop(qMin(p.size(), st.knobs.shortFrames));
    }
    ++st.packetsSent;
    SimCaptureDevice::Frame f;
    f.data = p;
    return f;
}

void startStream(SimCamera& c, SimUpgradeState& s) {
    std::shared_ptr<SimDownloadStream> st = s.stream;
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->active = true;
        st->bytes = s.download.bytes;
        st->packLength = s.download.packLength;
        st->count = uint32_t((qint64(st->bytes.size()) + st->packLength - 1) / st->packLength);
        st->next = 1;
        st->queued.clear();
        st->faulted.clear();
        st->knobs = s.knobs;
        st->streamType = s.streamType.value_or(0);
        st->pictureFrames = 0;
        st->pictureReported = false;
    }
    const int period = qMax(1, int(kFramePeriodUs * SimTime::scale()));
    SimCaptureSystem::deviceOf(c)->setFormatFrameSource(
        [st](uint32_t subType) { return nextFrame(*st, subType); }, period);
}

// State 7 turns into 1 once the image is ready.
void advance(SimCamera& c, SimUpgradeState& s) {
    // No timer drives this; the change happens when a request arrives after the due time.
    if (s.download.state == kGenerating && !s.knobs.generateForever &&
        SimTime::nowUs() >= s.download.readyAtUs) {
        s.download.state = kSending;
        c.note(QStringLiteral("image ready"));
        startStream(c, s);
    }
}

bool generate(SimCamera& c, SimUpgradeState& s, QByteArray* image) {
    const QByteArray head = c.state().files.value(QString::fromLatin1(kImagePath));
    const bool ugsys = SimPackage::isUgsysShaped(head);
    // The package of the same kind as the head is listed first.
    const QList<QByteArray> installed = ugsys ? QList<QByteArray>{s.ugsysPackage, s.mainPackage}
                                              : QList<QByteArray>{s.mainPackage, s.ugsysPackage};
    QString why;
    if (!SimPackage::imageFromHead(head, installed, image, &why)) {
        c.reject(QStringLiteral("image from the head: %1").arg(why));
        return false;
    }
    const uint32_t hdrLen = SimPackage::field(*image, 4);
    s.lastImage = *image;
    // Compares the MD5 of everything after the header with the 16 bytes at offset 56 of the head.
    // A difference is recorded but does not fail the generation.
    s.lastImageDiffers =
        QCryptographicHash::hash(image->mid(int(hdrLen)), QCryptographicHash::Md5) != head.mid(56, 16);
    return true;
}

// Bytes 5-59 of a resume or end request must be those of the start request.
bool sameAsStart(SimCamera& c, const SimUpgradeState::Download& d, const QByteArray& b, const char* what) {
    if (b.mid(5) == d.request.mid(5)) {
        return true;
    }
    c.reject(QStringLiteral("download %1 differs from its start request: %2 for %3")
                 .arg(QLatin1String(what), QString::fromLatin1(b.mid(5).toHex()),
                      QString::fromLatin1(d.request.mid(5).toHex())));
    return false;
}

int stateAnswer(SimCamera& c, SimControlRequest& r) {
    SimUpgradeState& s = sync(c);
    advance(c, s);
    const SimUpgradeState::Download& d = s.download;
    QByteArray a(kBlock, '\0');
    a[0] = char(d.state);
    // The knobs alter what is reported, not what the stream sends.
    putLe32(a, 5, s.knobs.fileLength.value_or(d.fileLength));
    putLe32(a, 9, 0);
    putLe32(a, 13, s.knobs.packLength.value_or(d.packLength));
    // Cut so that at least one zero byte remains after the name.
    const QByteArray name = s.knobs.fileName.value_or(d.path).left(kBlock - 17 - 1);
    std::memcpy(a.data() + 17, name.constData(), size_t(name.size()));
    answer(r, a);
    return kBlock;
}

// A start request (command 0 or 5) that passed its field checks.
void start(SimCamera& c, SimUpgradeState& s, const QByteArray& b, const QByteArray& path) {
    const bool generated = uint8_t(b[0]) == kStartGenerated;
    const uint32_t expected = le32At(b, 5);
    SimUpgradeState::Download& d = s.download;
    stopStream(s);
    d = SimUpgradeState::Download();
    d.state = kFailed;
    s.freed = false;
    if (!s.streamType) {
        // Nothing says which frames to fill.
        c.reject(QStringLiteral("download of %1 without a stream type").arg(QString::fromLatin1(path)));
        return;
    }
    ++s.counters.downloadsStarted;
    QByteArray bytes;
    if (generated) {
        if (path != kImagePath) {
            c.reject(QStringLiteral("image requested at %1").arg(QString::fromLatin1(path)));
            return;
        }
        if (!generate(c, s, &bytes)) {
            return;
        }
    } else {
        if (!c.state().files.contains(QString::fromLatin1(path))) {
            c.reject(QStringLiteral("download of missing %1").arg(QString::fromLatin1(path)));
            return;
        }
        bytes = c.state().files.value(QString::fromLatin1(path));
    }
    if (expected != 0 && expected != uint32_t(bytes.size())) {
        c.reject(QStringLiteral("download of %1 expecting %2 bytes, the file has %3")
                     .arg(QString::fromLatin1(path))
                     .arg(expected)
                     .arg(bytes.size()));
        return;
    }
    d.path = path;
    d.packLength = le32At(b, 9);
    d.request = b;
    d.bytes = bytes;
    d.fileLength = uint32_t(bytes.size());
    SimDownloadRecord record;
    record.path = path;
    record.generated = generated;
    record.expectedLength = expected;
    record.fileLength = d.fileLength;
    record.streamType = *s.streamType;
    record.imageDiffers = generated && s.lastImageDiffers;
    s.counters.downloads.append(record);
    if (generated) {
        // The image takes the place of the head it was made from.
        c.state().files.insert(QString::fromLatin1(kImagePath), bytes);
        d.state = kGenerating;
        d.readyAtUs = dueUs(s.knobs.generateMs);
        advance(c, s);
    } else {
        d.state = kSending;
        startStream(c, s);
    }
}

}  // namespace

// The frame source stays installed and yields nothing while inactive; the data is kept, so a
// resume can continue.
void stopStream(SimUpgradeState& s) {
    std::lock_guard<std::mutex> lock(s.stream->mutex);
    s.stream->active = false;
}

void reportPictures(SimCamera& c, SimUpgradeState& s) {
    SimDownloadStream& st = *s.stream;
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.pictureFrames > 0 && !st.pictureReported) {
        st.pictureReported = true;
        c.reject(
            QStringLiteral("download frames in capture format 0x%1 carry pictures: the stream type is %2")
                .arg(st.pictureSubType, 8, 16, QLatin1Char('0'))
                .arg(st.streamType));
    }
}

int download(SimCamera& c, SimControlRequest& r) {
    if (!plainBlock(c, r) || leaving(c)) {
        return -1;
    }
    if (r.in) {
        return stateAnswer(c, r);
    }
    SimUpgradeState& s = sync(c);
    advance(c, s);
    SimUpgradeState::Download& d = s.download;
    const QByteArray b = blockOf(r);
    const uint8_t cmd = uint8_t(b[0]);
    const uint32_t first = le32At(b, 1);
    const uint32_t packLength = le32At(b, 9);
    QByteArray path;
    if (!textAt(b, 13, kBlock - 13, &path) || path.size() > 46) {
        c.reject(QStringLiteral("download request path"));
        return kBlock;
    }
    switch (cmd) {
        case kStart:
        case kStartGenerated:
            if (packLength == 0 || packLength > kMaxPack || first != 0) {
                c.reject(
                    QStringLiteral("download start with offset %1, pack_len %2").arg(first).arg(packLength));
                return kBlock;
            }
            start(c, s, b, path);
            return kBlock;
        case kResume: {
            std::lock_guard<std::mutex> lock(s.stream->mutex);
            if (d.state != kSending || first < 1 || first > s.stream->count) {
                c.reject(QStringLiteral("resume from %1 in state %2").arg(first).arg(d.state));
                return kBlock;
            }
            if (!sameAsStart(c, d, b, "resume")) {
                return kBlock;
            }
            d.lastResume = first;
            s.stream->next = first;
            s.stream->queued.clear();
            s.stream->active = true;
            c.note(QStringLiteral("resume from %1").arg(first));
            return kBlock;
        }
        case kEnd:
            if (d.state != kSending) {
                c.reject(QStringLiteral("download end in state %1").arg(d.state));
                return kBlock;
            }
            if (first != d.lastResume) {
                c.reject(QStringLiteral("download end with packet %1, the last resume was %2")
                             .arg(first)
                             .arg(d.lastResume));
                return kBlock;
            }
            if (!sameAsStart(c, d, b, "end")) {
                return kBlock;
            }
            stopStream(s);
            if (!s.counters.downloads.isEmpty()) {
                s.counters.downloads.last().ended = true;
            }
            if (!s.knobs.stuckAfterEnd) {
                d.state = kFinished;
            }
            return kBlock;
        default:
            c.reject(QStringLiteral("download command %1").arg(cmd));
            return kBlock;
    }
}

}  // namespace upgrade
}  // namespace sim
}  // namespace zava
