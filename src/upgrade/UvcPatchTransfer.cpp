/*
 * Moves files to and from the camera in UVC control blocks and packs files with LZMA. An upload
 * sends a reset, a start block and numbered packets, then polls the camera and fills gaps until it
 * reports the file complete. A download asks for a file by path, collects it from video frames
 * into slots_, ends the transfer and saves the result. Frames reach slots_ through a queued slot
 * while the job's thread polls, so the slots must be set up before the stream starts. Setting
 * aborted_ cuts the waits short and makes the transfer loops give up.
 */
#include "comm/TimeScale.h"
#include "lzma/LZMA.h"
#include "lzma/UploadHeader.h"
#include "package/PackageIo.h"
#include "upgrade/UvcPatchUpgrade.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QElapsedTimer>
#include <QFile>
#include <QtDebug>

#include <cstring>

namespace zava {
namespace pc {

using namespace UpgradeBlocks;

namespace {

// Counted in packets: at 52 bytes each, the camera's state is read about once per 52000 bytes
// sent.
constexpr uint32_t kStateReadEvery = 1000;
// The phase fails when the count goes above this, so 20 errors are tolerated and the 21st ends the
// upload. Failed sends and failed state reads share one count, which a success does not reset.
constexpr int kSendPhaseErrors = 20;
constexpr int kCheckPhaseErrors = 10;
constexpr int kSendStateSleepMs = 20;
constexpr int kStartSleepMs = 10;
constexpr int kCheckPollMs = 10;
// The camera's done_seq must move within this while packets are missing, and the check phase as a whole
// must end within the second limit (an LZMA head is unpacked inside it).
constexpr qint64 kCheckStallMs = 10000;
constexpr qint64 kCheckLimitMs = 60000;

constexpr int kDownloadStartSleepMs = 500;
// 60 polls of 500 ms give the camera about 30 s to generate a file, before TimeScale is applied.
constexpr int kGeneratePolls = 60;
constexpr int kGeneratePollMs = 500;
constexpr int kStreamCycleMs = 50;
// From this time on the missing part is asked for even if the last packet never came, which leaves
// about 12 s until kDownloadLimitMs for it to arrive.
constexpr qint64 kResumeAllMs = 18001;
constexpr qint64 kDownloadLimitMs = 30001;
constexpr int kEndPolls = 100;
constexpr int kEndPollMs = 30;

// The camera's name field may be filled to its last byte with no terminator, so its length is
// bounded by the array. The requested path is cut to kDownloadPathMax before comparing, so a
// longer path matches on its first part only.
bool sameName(const UpgradeFileDownloadState& st, const QByteArray& path) {
    const size_t n = strnlen(st.file_name, sizeof st.file_name);
    return QByteArray(st.file_name, int(n)) == path.left(kDownloadPathMax);
}

}  // namespace

// Unlike sleepMs, this does not add to fixedWaitMs_, so waits that depend on the camera stay out
// of that figure. The scaled time is slept in slices of at most 50 ms, for example 120 ms as 50,
// 50 and 20, and aborted_ is looked at before each slice.
void UvcPatchUpgrade::pollSleep(int ms) {
    int left = TimeScale::ms(ms);
    while (left > 0 && !aborted_) {
        const int slice = std::min(left, 50);
        QThread::msleep(static_cast<unsigned long>(slice));
        left -= slice;
    }
}

// ---- upload -------------------------------------------------------------------------------------------

bool UvcPatchUpgrade::fileUploadByUvc(QString& local, QString& target, bool compressed, int share) {
    // The clock covers the whole upload. uploadCheck gets it too and measures its limits from the
    // reading at its own start.
    QElapsedTimer clock;
    clock.start();
    qInfo() << "start tick: " << 0;
    if (!curDev) {
        qCritical() << "device cannot be null";
        return false;
    }
    QFile file(local);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        qCritical() << "open file failed" << local << file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    file.close();
    const uint32_t len = uint32_t(data.size());

    // One block is reused for the reset and the start command, so the first must be sent before
    // the second is built. A failure of either ends the upload before any data goes out.
    uint8_t block[kBlockLen];
    command(block, UG_UVC_UP_CMD_RESET_TRANS_STATE);
    if (!curDev->ugUpCmd(block)) {
        qCritical() << "UG_UVC_UP_CMD_RESET_TRANS_STATE failed";
        return false;
    }
    transferStart(block, compressed, len, target.toUtf8());
    // The count is rounded up to whole packets of 52 bytes: 105 bytes give (105 + 51) / 52 = 3.
    qInfo() << "send file len =" << len << "pack_cnt =" << (uint64_t(len) + 51) / 52;
    if (!curDev->transFileStart(block)) {
        qCritical() << "transFileStart failed" << local;
        return false;
    }
    pollSleep(kStartSleepMs);

    uint32_t lastDone = 0;
    uint32_t nextSeq = 1;
    // uploadSend hands over the last done_seq it read and the next unused packet number, and
    // uploadCheck starts from both. The || keeps the check from running after a failed send.
    if (!uploadSend(data, share, &lastDone, &nextSeq) || !uploadCheck(data, lastDone, nextSeq, clock)) {
        return false;
    }
    qInfo() << "transfer check finished";
    const qint64 ms = clock.elapsed();
    qInfo() << "upload" << local << "end tick: " << ms << " duration: " << ms;
    // Only a completed upload enters the statistics, and its time includes the check phase.
    uploadMs_ += ms;
    uploadBytes_ += len;
    return true;
}

// Sends the packets in order from 1 without waiting for each to be confirmed. Offset and number
// move on only after a successful call, so a failed packet is built and sent again. An empty file
// leaves the loop at once with nextSeq 1, which uploadCheck reads as zero packets.
bool UvcPatchUpgrade::uploadSend(const QByteArray& data, int share, uint32_t* lastDone, uint32_t* nextSeq) {
    const qint64 len = data.size();
    // A progress step falls due after this many packets: 1000 packets and a share of 10 give 100,
    // so steps come at packets 100, 200 and so on. A share of 0 or less turns progress off and
    // avoids a division by zero.
    const uint32_t step = share > 0 ? uploadPackets(uint64_t(len)) / uint32_t(share) : 0;
    uint32_t seq = 1;
    uint32_t mark = 1;
    qint64 offset = 0;
    int errors = 0;
    UpgradeFileUpState state;
    uint8_t block[kBlockLen];
    for (;;) {
        if (aborted_) {
            return false;
        }
        // A failed read comes back here through continue with seq unchanged, so the read is tried
        // again before that packet goes out. Once the camera reports the file complete it is not
        // asked again in this phase.
        if (seq % kStateReadEvery == 0 && state.state != kUploadComplete) {
            state = UpgradeFileUpState();
            if (curDev->transFileTransStateGet(&state) != 0) {
                if (++errors > kSendPhaseErrors) {
                    qCritical() << "Too many data transmission errors";
                    return false;
                }
                continue;
            }
            if (!sendStateFits(state, len, *lastDone)) {
                return false;
            }
            pollSleep(kSendStateSleepMs);
            *lastDone = state.done_seq;
        }
        if (offset >= len) {
            break;
        }
        const int n = dataPacket(block, seq, data);
        if (share > 0 && seq >= mark * step) {
            addProgress();
            ++mark;
        }
        // This call and transFileTransStateGet return 0 for success, while ugUpCmd and
        // transFileStart return true.
        if (curDev->transFileTrans(block) == 0) {
            offset += n;
            ++seq;
            if (seq % 10000 == 0) {
                qInfo() << "send len " << offset << seq;
            }
        } else {
            qCritical() << "transFileTrans failed";
            ++errors;
        }
        if (errors > kSendPhaseErrors) {
            qCritical() << "Too many data transmission errors";
            return false;
        }
    }
    *nextSeq = seq;
    return true;
}

// Polls until the camera has the whole file. Lost packets are sent again from the camera's own done_seq + 1:
// as soon as done_seq stood still for one poll with nothing sent since, and then one packet a poll in
// order for as long as the camera takes exactly the one sent last, so a camera that drops what comes ahead
// of a gap costs one poll per packet behind the loss. A camera that moves on by itself has the packets
// already and gets none until it stands still. A camera that stops moving altogether ends the upload.
bool UvcPatchUpgrade::uploadCheck(const QByteArray& data, uint32_t lastDone, uint32_t nextSeq,
                                  const QElapsedTimer& clock) {
    qInfo() << "send finished";
    // nextSeq is one past the last packet sent, so 101 means 100 packets. With a count of 0
    // nothing is resent and the stall limit does not apply.
    const uint32_t count = nextSeq - 1;
    const qint64 stall = TimeScale::ms64(kCheckStallMs);
    const qint64 limit = clock.elapsed() + TimeScale::ms64(kCheckLimitMs);
    qint64 lastAdvance = clock.elapsed();
    uint32_t prevDone = lastDone;
    bool sentSincePoll = true;  // the send phase just ended
    uint32_t resent = 0;        // the packet sent again last; 0 while none was
    int errors = 0;
    uint8_t block[kBlockLen];
    for (;;) {
        if (aborted_) {
            return false;
        }
        pollSleep(kCheckPollMs);
        const qint64 tick = clock.elapsed();
        // The stall test holds only while packets are missing. Once done_seq equals count the
        // camera may still be working on the file, so from then on just the overall limit applies.
        if (tick >= limit || (prevDone < count && tick - lastAdvance >= stall)) {
            qCritical() << "Timeout for upload file";
            return false;
        }
        UpgradeFileUpState state;
        // A failed read leaves prevDone and sentSincePoll as they were, so the next good read is
        // compared with the last good one. It does not restart the stall time.
        if (curDev->transFileTransStateGet(&state) != 0) {
            if (++errors > kCheckPhaseErrors) {
                qCritical() << "Too many data transmission errors";
                return false;
            }
            continue;
        }
        if (state.state == kUploadComplete) {
            return true;
        }
        if (state.state != kUploadReceiving) {
            qCritical() << "invalid transfer state: " << state.state;
            return false;
        }
        // Example with 100 packets and number 41 lost: the first poll sees done_seq go from 0 to
        // 40, the second sees it stand at 40 and sends 41. If the next poll reads 41, 42 follows
        // at once; if it reads 100, nothing more is sent. If it still reads 40, that poll sends
        // nothing, and the one after it sends 41 again.
        const uint32_t done = state.done_seq;
        const bool moved = done != prevDone;
        if (moved) {
            lastAdvance = tick;
        }
        // Stood still with nothing in flight, or took exactly the packet sent last: send done + 1.
        const bool resend =
            done < count && ((!moved && !sentSincePoll) || (moved && resent != 0 && done == resent));
        // Cleared by each good read and set again only by a successful send, which gives a packet
        // just sent one poll to arrive before it is repeated.
        sentSincePoll = false;
        if (resend) {
            qInfo() << "need resend seq " << done + 1;
            dataPacket(block, done + 1, data);
            if (curDev->transFileTrans(block) != 0) {
                qCritical() << "transFileTrans failed";
                if (++errors > kCheckPhaseErrors) {
                    qCritical() << "Too many data transmission errors";
                    return false;
                }
            } else {
                sentSincePoll = true;
                resent = done + 1;
            }
        } else {
            qDebug() << done << prevDone;
        }
        prevDone = done;
    }
}

// ---- download -----------------------------------------------------------------------------------------

bool UvcPatchUpgrade::fileDownloadByUvc(const QString& target, const QString& local, int len, bool generate) {
    if (!curDev) {
        qCritical() << "device cannot be null";
        return false;
    }
    // The same block serves the start, resume and end requests. downloadStart fills it and the
    // later steps overwrite only the leading bytes, so the rest must stay as it was.
    uint8_t request[kBlockLen];
    UpgradeFileDownloadState state;
    if (!downloadStart(target, len, generate, request, &state)) {
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    if (!downloadStream(request)) {
        slots_.setState(0);
        return false;
    }
    downloadMs_ += clock.elapsed();
    // The length the camera reported is counted, because len may be 0 when the size is not known
    // beforehand.
    downloadBytes_ += state.file_len;
    if (!downloadEnd(request) || !downloadSave(target, local)) {
        return false;
    }
    return true;
}

// Applied to the first state read and again once the camera is ready to send. A len of 0 accepts
// whatever length the camera reports, except 0 itself and values above kMaxFileLen.
bool UvcPatchUpgrade::checkDownloadState(const UpgradeFileDownloadState& st, int len,
                                         const QByteArray& path) {
    if (st.state != kDownloadSending && st.state != kDownloadGenerating) {
        qCritical() << "Invalid state: " << st.state;
        return false;
    }
    // The length decides an allocation: it must be the expected one and within what a download can carry.
    if ((len != 0 && st.file_len != uint32_t(len)) || st.file_len == 0 ||
        st.file_len > UvcDownloadSlots::kMaxFileLen) {
        qCritical() << "Invalid state file_len" << st.file_len << ", expect" << len;
        return false;
    }
    if (st.offset != 0) {
        qCritical() << "Invalid state offset" << st.offset << ", expect" << 0;
        return false;
    }
    if (st.pack_len != kDownloadPackLen) {
        qCritical() << "Invalid state pack_len" << st.pack_len << ", expect" << kDownloadPackLen;
        return false;
    }
    if (!sameName(st, path)) {
        qCritical() << "Invalid state file_name:"
                    << QByteArray(st.file_name, int(strnlen(st.file_name, sizeof st.file_name)));
        return false;
    }
    return true;
}

bool UvcPatchUpgrade::downloadStart(const QString& target, int len, bool generate, uint8_t* request,
                                    UpgradeFileDownloadState* state) {
    const QByteArray path = target.toUtf8();
    downloadRequest(request, generate ? DownloadStartGenerated : DownloadStart, 0, uint32_t(len), path);
    if (!curDev->fileDownloadReq(request)) {
        qCritical() << "fileDownloadReq failed for start request";
        return false;
    }
    qInfo() << "start download:" << target << ", offset =" << 0 << ", len =" << len
            << ", pack_len =" << kDownloadPackLen;
    sleepMs(kDownloadStartSleepMs);
    UpgradeFileDownloadState& st = *state;
    st = UpgradeFileDownloadState();
    if (!curDev->fileDownloadStateGet(&st)) {
        qCritical() << "fileDownloadStateGet failed";
        return false;
    }
    if (!checkDownloadState(st, len, path)) {
        return false;
    }
    for (int polls = 0; st.state == kDownloadGenerating; ++polls) {
        // The count is tested before the sleep, so the 60th wait is still followed by a read. An
        // abort ends the wait with the same message as the timeout.
        if (polls == kGeneratePolls || aborted_) {
            qCritical() << "wait fw generate timeout";
            return false;
        }
        pollSleep(kGeneratePollMs);
        st = UpgradeFileDownloadState();
        if (!curDev->fileDownloadStateGet(&st)) {
            qCritical() << "fileDownloadStateGet failed";
            return false;
        }
    }
    if (st.state != kDownloadSending) {
        qCritical() << "Invalid file download state" << st.state;
        return false;
    }
    // What was checked while generating must still hold for the state the slots are made from.
    if (!checkDownloadState(st, len, path)) {
        return false;
    }
    addProgress();
    // This has to come before the stream starts: downloadStream takes the packet count from the
    // slots, and incoming frames are stored in them.
    if (!slots_.begin(st.state, st.file_len, st.offset, st.pack_len)) {
        qCritical() << "Invalid state file_len" << st.file_len;
        return false;
    }
    qInfo() << "start successfully, state" << st.state << ", offset" << st.offset << ", len" << st.file_len
            << ", pack_len" << st.pack_len;
    return true;
}

// Watches the slots fill and asks for missing packets until all are there. On success the stream
// is still running, and downloadEnd stops it.
bool UvcPatchUpgrade::downloadStream(uint8_t* request) {
    if (!streamActivate()) {
        qCritical() << "streamActivate failed";
        return false;
    }
    const uint32_t count = slots_.packCount();
    const qint64 resumeAll = TimeScale::ms64(kResumeAllMs);
    const qint64 limit = TimeScale::ms64(kDownloadLimitMs);
    QElapsedTimer clock;
    clock.start();
    uint32_t lastSeen = 0;
    for (;;) {
        if (slots_.doneSeq() == count) {
            return true;
        }
        if (aborted_) {
            curDev->streamDeactivate();
            return false;
        }
        const uint32_t done = slots_.scan();
        pollSleep(kStreamCycleMs);
        // The last packet has come but a gap remains, so the camera is asked to go on from the
        // first missing one. With 200 packets and done at 120, the request names 121.
        if (slots_.recvSeq() == count && done < count) {
            qDebug() << "Require restart" << done + 1;
            request[0] = DownloadResume;
            putLe32(request + 1, done + 1);
            if (!curDev->fileDownloadReq(request)) {
                qCritical() << "fileDownloadReq failed";
                curDev->streamDeactivate();
                return false;
            }
        }
        // The camera's state is read only in cycles where done has moved. While it stands still
        // there is no read, and the time limit below bounds the wait.
        if (done != lastSeen) {
            UpgradeFileDownloadState st;
            if (!curDev->fileDownloadStateGet(&st)) {
                qCritical() << "fileDownloadStateGet failed";
                curDev->streamDeactivate();
                return false;
            }
            if (st.state != kDownloadSending) {
                qCritical("Invalid file download state %d", int(st.state));
                curDev->streamDeactivate();
                return false;
            }
            lastSeen = done;
        }
        const qint64 elapsed = clock.elapsed();
        // If the tail is lost, recvSeq does not reach count by itself and the resume above would
        // not fire. Setting it to count lets the next cycle ask from the first gap on.
        if (elapsed > resumeAll) {
            slots_.setRecvSeq(count);
        }
        if (elapsed > limit) {
            // The capture is stopped by the job's clean-up.
            qCritical() << "Unexpected timeout";
            return false;
        }
    }
}

bool UvcPatchUpgrade::downloadEnd(uint8_t* request) {
    // downloadStream leaves the stream running on success, so it is stopped here before the end
    // request goes out.
    curDev->streamDeactivate();
    addProgress();
    request[0] = DownloadEnd;
    if (!curDev->fileDownloadReq(request)) {
        qCritical() << "fileDownloadReq failed";
        slots_.setState(0);
        return false;
    }
    // begin gave the slots the state kDownloadSending, so the loop polls until the camera reports
    // another one. 100 polls of 30 ms allow about 3 s for that.
    for (int polls = 0; slots_.state() == kDownloadSending; ++polls) {
        if (polls == kEndPolls || aborted_) {
            qCritical() << "req filedownload state failed";
            slots_.setState(0);
            return false;
        }
        pollSleep(kEndPollMs);
        UpgradeFileDownloadState st;
        if (!curDev->fileDownloadStateGet(&st)) {
            qCritical() << "req filedownload state failed";
            slots_.setState(0);
            return false;
        }
        slots_.setState(st.state);
    }
    // Leaving the sending state is not enough: any state but finished fails the download, and the
    // slots keep the value the camera gave.
    if (slots_.state() != kDownloadFinished) {
        qCritical("Invalid filedownload state %d", int(slots_.state()));
        return false;
    }
    return true;
}

// Written under a temporary name and moved into place only when complete, so a failed write never
// leaves a truncated file under the final name, and a link planted at that name is refused, not followed.
bool UvcPatchUpgrade::downloadSave(const QString& target, const QString& local) {
    bool ok = false;
    const QByteArray data = slots_.fileData(&ok);
    if (!ok) {
        slots_.setState(kDownloadFailed);
        return false;
    }
    ReplacingFile file(local);
    if (!file.open()) {
        qCritical() << "open file failed" << local << file.errorString();
        slots_.setState(kDownloadFailed);
        return false;
    }
    if (file.write(data) != data.size() || !file.commit()) {
        qCritical() << "write file failed: i =" << 0 << ", len =" << data.size() << file.errorString();
        slots_.setState(kDownloadFailed);
        return false;
    }
    qInfo() << "download " << target << "successfully";
    qInfo() << "save to " << local;
    return true;
}

// Called through a queued connection, so it runs in the thread the job object lives in and not in
// run(). That thread's event loop has to keep turning during a download, or no frame reaches the
// slots.
void UvcPatchUpgrade::onStreamVideoData(QByteArray frame) {
    slots_.store(frame);
}

bool UvcPatchUpgrade::streamActivate() {
    if (!curDev) {
        return false;
    }
    if (!curDev->streamActivate(streamFormat)) {
        qCritical() << "stream Active failed";
        // A failed start is followed by a deactivation here, so callers need not stop the stream
        // themselves when this returns false.
        curDev->streamDeactivate();
        return false;
    }
    return true;
}

void UvcPatchUpgrade::streamDeactivate() {
    if (curDev) {
        curDev->streamDeactivate();
    }
}

// ---- compression --------------------------------------------------------------------------------------

bool UvcPatchUpgrade::fileCompress(const QString& in, const QString& out) {
    QFile input(in);
    if (!input.exists() || !input.open(QIODevice::ReadOnly)) {
        qCritical() << "open file failed:" << in << input.errorString();
        return false;
    }
    const QByteArray data = input.readAll();
    input.close();
    qDebug() << "start to encode, file size =" << data.size();
    QByteArray packed;
    unsigned char prop = 0;
    // Both packed and prop are outputs: the property byte has to reach the file head, since the
    // decoder needs it to unpack the data.
    const int rc = LZMA::encode2(data, &packed, &prop, LZMA::kDefaultLevel);
    if (rc != LZMA::SzOk) {
        qCritical() << "lzma ecode2 failed, error code =" << rc;
        return false;
    }
    ReplacingFile output(out);
    if (!output.open()) {
        qCritical() << "open file failed:" << out << output.errorString();
        return false;
    }
    // The head goes in front of the packed data and carries the size before packing, not the
    // packed size.
    const QByteArray head = LZMA::UploadHeader::make(prop, quint32(data.size()));
    if (output.write(head) != head.size() || output.write(packed) != packed.size() || !output.commit()) {
        qCritical() << "Write file failed:" << output.errorString();
        return false;
    }
    qInfo() << "compress successfully" << in << data.size() << "-->" << head.size() + packed.size();
    return true;
}

}  // namespace pc
}  // namespace zava
