#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zava {
namespace sim {

// Fault knobs of the upgrade system; every one is deterministic. Packet knobs act once per packet number
// (the first time that packet would go out or come in), so a resend recovers.
struct SimUpgradeKnobs {
    // Requests and restarts (camera ms).
    bool ignoreUpgradeRequest = false;  // 8/0x061 is answered but the camera stays in its main system
    int upgradeDownMs = -2;             // down time after 8/0x061; -2: the camera state's own value
    int installMs = 3000;               // busy after an accepted RENAME before it leaves the bus
    int restartMs = 5000;               // down time of the restart after an install (negative: never back)
    int generateMs = 1000;              // download state 7 before the image is ready
    int patchMs = 2000;                 // BSPATCH state 1 before the result shows
    int packMs = 1000;                  // PACK_LOG: time until the archive exists
    uint32_t upgradeProgramVersionAfter = 0x01011901;  // after a new upgrade system is installed

    // Upload. The camera kind: false keeps packets that come ahead of done+1 until their turn, true
    // (strict order) drops them, so only a resend from done+1 recovers.
    bool strictOrder = false;
    QSet<uint32_t> dropPackets;                // accepted by the transfer, then silently lost
    uint32_t stallUploadFrom = 0;              // this packet and all after it lost, resends too (0: off)
    std::optional<uint8_t> uploadState;        // reported instead of the real state
    std::optional<uint32_t> uploadFileLength;  // reported instead of the real length
    bool badLzma = false;                      // an LZMA upload never unpacks (state 3)
    // > 0: a state read moves the reported done_seq at most this far past the last one reported, and the
    // file shows complete only once it caught up (a camera that writes behind what it took).
    uint32_t doneSeqStep = 0;

    // Download.
    bool generateForever = false;
    std::optional<QByteArray> fileName;  // reported instead of the requested path
    std::optional<uint32_t> packLength;  // reported instead of the requested pack_len
    std::optional<uint32_t> fileLength;  // reported instead of the real length (the stream keeps the real)
    QSet<uint32_t> corruptPackets;       // wrong CRC
    QSet<uint32_t> losePackets;          // not sent
    QSet<uint32_t> duplicatePackets;     // sent twice in a row
    QSet<uint32_t> reorderPackets;       // k goes out after k+1
    int lastPacketDelta = 0;             // the last packet carries this many bytes more (or fewer)
    int shortFrames = 0;                 // every frame cut by this many bytes (the length field stays)
    bool noFrames = false;
    bool stuckAfterEnd = false;  // state stays 1 after the end request

    // Patching and install.
    std::optional<uint8_t> bspatchState;  // 0, 1 (stuck) or 3 instead of the real outcome
    bool corruptPatchResult = false;      // the patched image gets one byte flipped before its check
    bool rejectRename = false;            // every RENAME refused (the camera stays busy)

    // Log packing.
    bool emptyLog = false;            // PACK_LOG reports size 0
    std::optional<uint32_t> logSize;  // PACK_LOG reports this size instead of the archive's
};

// One upload as the camera saw it: the start block, then the bytes received.
struct SimUploadRecord {
    QString path;
    uint8_t flags = 0;
    uint32_t size = 0;  // from the start block
    uint32_t crc = 0;   // CRC-32 of the bytes received, as sent (before unpacking), once complete
    uint8_t state = 1;  // 1 receiving, 2 complete, 3 failed (an LZMA file that did not unpack)
};

// One accepted download start.
struct SimDownloadRecord {
    QByteArray path;
    bool generated = false;       // command 5: the image made from the uploaded head
    uint32_t expectedLength = 0;  // bytes 5-8 of the start request
    uint32_t fileLength = 0;
    uint8_t streamType = 0;
    bool imageDiffers = false;  // generated only: the image differs from the package its head describes
    bool ended = false;         // an end request was taken
};

// Counters for the end checks.
struct SimUpgradeCounters {
    int upgradeRestarts = 0;  // restarts this system started (RENAME installs, reboot)
    int renames = 0;          // RENAME commands accepted
    int renamesRefused = 0;
    int freeSources = 0;
    int bspatches = 0;
    int uploadsCompleted = 0;
    int downloadsStarted = 0;
    int packetsTaken = 0;
    int packetsResent = 0;          // packets that came again after being taken or dropped
    QStringList shellLines;         // recognised lines, in order
    QStringList unknownShellLines;  // lines the camera does not know
    QList<SimUploadRecord> uploads;
    QList<SimDownloadRecord> downloads;
};

// The stream of one download, shared with the capture thread (which must not take the camera's lock).
struct SimDownloadStream {
    std::mutex mutex;
    bool active = false;
    QByteArray bytes;
    uint32_t packLength = 0;
    uint32_t count = 0;
    uint32_t next = 1;
    std::deque<uint32_t> queued;  // packets due before `next` (duplicates, reordering)
    QSet<uint32_t> faulted;       // packet knobs already applied
    SimUpgradeKnobs knobs;        // kept equal to the camera's knobs, so a change acts on a running stream
    uint8_t streamType = 0;
    qint64 packetsSent = 0;
    // Frames of a capture format other than the stream type's carry a picture, not a packet.
    qint64 pictureFrames = 0;
    uint32_t pictureSubType = 0;  // the capture format those frames had
    bool pictureReported = false;
};

// The upgrade system's state of one camera, kept with SimCamera::ext<SimUpgradeState>(). The installed
// firmware and the knobs persist across restarts; the sessions are reset each time the camera comes back.
struct SimUpgradeState {
    // ---- persistent
    QByteArray mainPackage;   // the installed main package, byte for byte
    QByteArray ugsysPackage;  // the installed upgrade-system package
    QByteArray ugfs;          // the updater file system
    QByteArray logArchive;    // what PACK_LOG produces
    SimUpgradeKnobs knobs;
    SimUpgradeCounters counters;
    QByteArray lastImage;           // the last image generated for a download
    bool lastImageDiffers = false;  // it differs from the package its head describes (MD5 over the payload)
    QStringList scenarioErrors;

    // ---- volatile (reset by sync() on a new generation)
    int generation = -1;
    struct Upload {
        uint8_t state = 0;  // 0 none, 1 receiving, 2 complete, 3 failed
        uint8_t flags = 0;
        uint32_t length = 0;
        QString path;
        QByteArray data;
        uint32_t done = 0;
        uint32_t reported = 0;             // done_seq as the last state read gave it
        QMap<uint32_t, QByteArray> ahead;  // packets above done+1, kept until their turn
        QSet<uint32_t> seen;
    } upload;
    struct Download {
        uint8_t state = 0;  // 0 idle, 7 generating, 1 sending, 2 finished, 3 failed
        QByteArray path;
        uint32_t fileLength = 0;
        uint32_t packLength = 0;
        qint64 readyAtUs = 0;
        QByteArray bytes;
        QByteArray request;       // the start request; resume and end must carry the same bytes 5-59
        uint32_t lastResume = 0;  // bytes 1-4 an end request must carry
    } download;
    uint8_t lastCode = 0;
    std::optional<uint8_t> streamType;
    bool transferReset = false;  // code 8 came since the last transfer start
    bool freed = false;          // FREE_SOURCE came since the last upload, download or patch
    struct Patch {
        bool started = false;  // a BSPATCH came in this session
        bool running = false;
        qint64 readyAtUs = 0;
        uint8_t outcome = 0;  // 2 or 3 once ready
        QString newPath;
        QByteArray result;
    } patch;
    struct Pack {
        bool requested = false;
        qint64 readyAtUs = 0;
    } pack;
    struct Leave {
        bool pending = false;
        qint64 atUs = 0;
        bool toMain = false;
        QByteArray image;
        uint32_t version = 0;
        uint8_t buildType = 0;
    } leave;
    std::shared_ptr<SimDownloadStream> stream = std::make_shared<SimDownloadStream>();
};

}  // namespace sim
}  // namespace zava
