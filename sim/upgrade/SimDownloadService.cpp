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

// The next frame's packet, on the capture thread.
std::optional<SimCaptureDevice::Frame> nextFrame(SimDownloadStream& st) {
    // Control requests change the same stream from outside the capture thread.
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.active || st.knobs.noFrames) {
        return std::nullopt;
    }
    uint32_t number = 0;
    // Held-back and repeated packets go before the regular sequence.
    if (!st.queued.empty()) {
        number = st.queued.front();
        st.queued.pop_front();
    } else if (st.next <= st.count) {
        number = st.next++;
    } else {
        return std::nullopt;
    }
    // Lets a fault strike once per packet number and kind in a stream, so a packet sent again
    // after a resume gets through. The kind fills the low two bits of the key: packet 5 with kind
    // 2 gives 22.
    auto once = [&st](const QSet<uint32_t>& set, uint32_t k, char kind) {
        const uint32_t key = k * 4 + uint32_t(kind);
        if (!set.contains(k) || st.faulted.contains(key)) {
            return false;
        }
        st.faulted.insert(key);
        return true;
    };
    // Swaps the packet with its successor: with 3 in the set, 4 goes out now and 3 in the
    // following frame. The last packet has no successor and keeps its place.
    if (once(st.knobs.reorderPackets, number, 0) && st.next <= st.count) {
        st.queued.push_back(number);
        number = st.next++;
    }
    if (once(st.knobs.duplicatePackets, number, 1)) {
        st.queued.push_front(number);
    }
    // The number is already used up, so the packet stays missing until a resume goes back to it,
    // unless a duplicate is queued.
    if (once(st.knobs.losePackets, number, 2)) {
        return std::nullopt;
    }
    QByteArray p = packet(st.bytes, st.packLength, number);
    // Changes the length of the last packet and fills its data with 0x5A. The CRC is made valid
    // again, so the length and content are wrong but not the checksum: 500 bytes with a delta of
    // -100 become 400.
    if (number == st.count && st.knobs.lastPacketDelta != 0) {
        const int length = qMax(0, int(le32At(p, 8)) + st.knobs.lastPacketDelta);
        p = p.left(kPacketHead).leftJustified(kPacketHead + length, '\x5A', true);
        putLe32(p, 8, uint32_t(length));
        // The copied head still has the old CRC, which must not enter the new one.
        putLe32(p, 4, 0);
        putLe32(p, 4, SimCrc::crc32(p));
    }
    // Done after the CRC is set, so that the receiver sees a mismatch.
    if (once(st.knobs.corruptPackets, number, 3)) {
        p[p.size() - 1] = char(p[p.size() - 1] ^ 0x01);
    }
    // Cuts the tail but leaves the length field, so the head promises more than arrives.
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
        // The stream gets its own copy of data and knobs, so the capture thread can work under the
        // stream's mutex alone.
        st->bytes = s.download.bytes;
        st->packLength = s.download.packLength;
        // Rounds up: 2500 bytes in packs of 1000 make 3 packets. An empty file makes none. The
        // pack length must not be 0, which the start command checks.
        st->count = uint32_t((qint64(st->bytes.size()) + st->packLength - 1) / st->packLength);
        st->next = 1;
        st->queued.clear();
        st->faulted.clear();
        st->knobs = s.knobs;
    }
    const int period = qMax(1, int(kFramePeriodUs * SimTime::scale()));
    // The source shares ownership of the stream, which therefore lives as long as the device may
    // call it.
    SimCaptureSystem::deviceOf(c)->setFrameSource([st] { return nextFrame(*st); }, period);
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

}  // namespace

// The frame source stays installed and yields nothing while inactive; the data is kept, so a
// resume can continue.
void stopStream(SimUpgradeState& s) {
    std::lock_guard<std::mutex> lock(s.stream->mutex);
    s.stream->active = false;
}

// Returns -1 when plainBlock() or leaving() stops the request. A block refused for its content
// still returns kBlock.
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
    // Applies to every command, so even an end or a resume needs a terminated path of at most 46
    // bytes.
    if (!textAt(b, 13, kBlock - 13, &path) || path.size() > 46) {
        c.reject(QStringLiteral("download request path"));
        return kBlock;
    }
    switch (cmd) {
        case kStart:
        case kStartGenerated: {
            // Checked before the old stream is stopped, so a bad start leaves a running download
            // alone.
            if (packLength == 0 || packLength > kMaxPack || first != 0) {
                c.reject(
                    QStringLiteral("download start with offset %1, pack_len %2").arg(first).arg(packLength));
                return kBlock;
            }
            stopStream(s);
            d = SimUpgradeState::Download();
            d.path = path;
            d.packLength = packLength;
            ++s.counters.downloadsStarted;
            QByteArray bytes;
            if (cmd == kStartGenerated) {
                // generate() reports its own failures, so just the wrong path is reported here.
                if (path != kImagePath || !generate(c, s, &bytes)) {
                    if (path != kImagePath) {
                        c.reject(QStringLiteral("image requested at %1").arg(QString::fromLatin1(path)));
                    }
                    d.state = kFailed;
                    return kBlock;
                }
                // The image takes the place of the head it was made from.
                c.state().files.insert(QString::fromLatin1(kImagePath), bytes);
                d.state = kGenerating;
                d.readyAtUs = dueUs(s.knobs.generateMs);
            } else {
                if (!c.state().files.contains(QString::fromLatin1(path))) {
                    c.reject(QStringLiteral("download of missing %1").arg(QString::fromLatin1(path)));
                    d.state = kFailed;
                    return kBlock;
                }
                bytes = c.state().files.value(QString::fromLatin1(path));
                d.state = kSending;
            }
            // Must be set before startStream() copies it, also on the way through advance().
            d.bytes = bytes;
            d.fileLength = uint32_t(bytes.size());
            if (d.state == kSending) {
                startStream(c, s);
            } else {
                // If generation is already due, sending starts within this same request.
                advance(c, s);
            }
            return kBlock;
        }
        case kResume: {
            std::lock_guard<std::mutex> lock(s.stream->mutex);
            // Numbers run from 1 to count; after losing packet 3, the host resumes from 3 and gets
            // 3, 4 and so on.
            if (d.state != kSending || first < 1 || first > s.stream->count) {
                c.reject(QStringLiteral("resume from %1 in state %2").arg(first).arg(d.state));
                return kBlock;
            }
            s.stream->next = first;
            // Otherwise packets queued before the resume would come ahead of the requested one.
            s.stream->queued.clear();
            s.stream->active = true;
            c.note(QStringLiteral("resume from %1").arg(first));
            return kBlock;
        }
        case kEnd:
            if (d.state != kSending && d.state != kGenerating) {
                c.reject(QStringLiteral("download end in state %1").arg(d.state));
                return kBlock;
            }
            stopStream(s);
            // With the knob set, the host keeps seeing the state from before the end command.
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
