// The old-camera road: a camera whose upgrade program cannot take the new upgrade system gets a transfer
// program through its main system's shell, typed in as hex text one short line at a time.

#include "upgrade/UvcPatchUpgrade.h"
#include "upgrade/UvcUpgradeBlocks.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QtDebug>

#include <algorithm>
#include <cstring>

namespace zava {
namespace pc {

using namespace UpgradeBlocks;

namespace {

constexpr int kChunkSleepMs = 20;
constexpr int kChunksPerProgress = 100;
constexpr int kMarkerReads = 3;
constexpr char kTransferTarget[] = "/log/tf";
constexpr char kUpdaterVolume[] = "/app/updater/ug";
constexpr uint8_t kUpdaterVolumeId = 6;

// The three lines that unpack the joined transfer program and start it.
const char* const kStartLines[] = {
    "cd /log&&mv tf tfx.lzma&&lzma -d tfx.lzma",
    "cd /log&&mv tfx tfu&&chmod +x tfu&",
    "cd /log&&mv tfu t&&sleep 2&& ./t&",
};

}  // namespace

QString UvcPatchUpgrade::transferProgramPath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/..") +
           QStringLiteral("/ugpatch/zvtfu.lzma");
}

QStringList UvcPatchUpgrade::textUploadWriterLines() {
    return {QStringLiteral(R"(echo "echo -n \$1 > /log/\$2" > /log/r)"), QStringLiteral("chmod +x /log/r")};
}

// Chunk k: "/log/r " + hex of the next bytes + " " + k, as many bytes as fit in one line.
bool UvcPatchUpgrade::textUploadChunks(const QByteArray& data, QStringList* lines) {
    lines->clear();
    const QString head = QStringLiteral("/log/r ");
    for (int at = 0, k = 1; at < data.size(); ++k) {
        if (k > kTextUploadMaxChunks) {
            lines->clear();
            return false;
        }
        const QString tail = QStringLiteral(" %1").arg(k);
        const int room = (kShellTextMax - (head.size() + tail.size())) / 2;
        const int n = std::min(room, int(data.size()) - at);
        lines->append(head + QString::fromLatin1(data.mid(at, n).toHex()) + tail);
        at += n;
    }
    return true;
}

QStringList UvcPatchUpgrade::textUploadJoinLines(int count, const QString& target) {
    return {
        QString::asprintf(R"(echo -n "for i in \$(seq %d); do " > /log/m1)", count),
        QStringLiteral(R"(echo -n "cat \$i | while read -n 2 " > /log/m2)"),
        QStringLiteral(R"(echo -n "j; do echo -en \"\\x\$j\"" > /log/m3)"),
        QString::asprintf(R"(echo -n " >> %s; done; done" > /log/m4)", target.toLatin1().constData()),
        QStringLiteral("cd /log&&mv m1 m&&cat m2>>m&&cat m3>>m"),
        QStringLiteral("cd /log&&mv m n&&cat m4>>n&&rm m*&&/bin/sh n&"),
    };
}

// A line the camera would cut changes what it runs: every line must fit whole.
bool UvcPatchUpgrade::textUploadPlan(const QByteArray& data, const QString& target, QStringList* lines) {
    QStringList chunks;
    if (!textUploadChunks(data, &chunks)) {
        return false;
    }
    *lines = textUploadWriterLines() + chunks + textUploadJoinLines(chunks.size(), target);
    for (const QString& line : *lines) {
        if (line.size() > kShellTextMax || line.toLatin1() != line.toUtf8()) {
            lines->clear();
            return false;
        }
    }
    return true;
}

// The camera is not touched when the old road cannot be taken.
bool UvcPatchUpgrade::oldRoadPossible() {
    QFile file(transferProgramPath());
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical() << "transfer program missing:" << transferProgramPath();
        return false;
    }
    QStringList lines;
    if (!textUploadPlan(file.readAll(), QString::fromLatin1(kTransferTarget), &lines)) {
        qCritical() << "file too large for text upload" << transferProgramPath();
        return false;
    }
    return true;
}

bool UvcPatchUpgrade::sendShellText(const QString& line) {
    const QByteArray text = line.toLatin1();
    if (text.size() > kShellTextMax) {
        qCritical() << "shell line too long" << text;
        return false;
    }
    ProtocolMsg::FrmPacket frame;
    frame.head = 0xAA;
    frame.setVersion(0);
    frame.setLength(kBlockLen);
    frame.flags = 0x12;
    frame.addr = 0xE1;
    frame.setCmd(1, 0x1CD);
    frame.payload[0] = 0x14;
    std::memcpy(frame.payload + 1, text.constData(), size_t(text.size()));
    if (!curDev || curDev->sendMsgAsyncDirectly(frame) != UvcDevice::NoError) {
        qCritical() << "sendMsgAsyncDirectly failed";
        return false;
    }
    return true;
}

bool UvcPatchUpgrade::sendShellTextLogged(const QString& line) {
    if (!sendShellText(line)) {
        return false;
    }
    qInfo().noquote() << line;
    return true;
}

bool UvcPatchUpgrade::fileUploadSyscallV0(QString& local, QString& target) {
    QFile file(local);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        qCritical() << "open file failed" << local << file.errorString();
        return false;
    }
    const QByteArray data = file.readAll();
    file.close();
    qInfo() << "send file len =" << data.size();
    QStringList lines;
    if (!textUploadPlan(data, target, &lines)) {
        qCritical() << "file too large for text upload" << local << data.size() << target;
        return false;
    }
    const QStringList writer = textUploadWriterLines();
    const int chunkCount = lines.size() - writer.size() - textUploadJoinLines(0, target).size();
    if (!sendShellTextLogged(writer[0])) {
        return false;
    }
    sleepMs(100);
    if (!sendShellTextLogged(writer[1])) {
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    qInfo() << "Start to upload file:" << local;
    qint64 sent = 0;
    for (int k = 1; k <= chunkCount; ++k) {
        sleepMs(kChunkSleepMs);
        const QString& line = lines[writer.size() + k - 1];
        if (!sendShellText(line) || aborted_) {
            return false;
        }
        sent += (line.size() - 8 - QString::number(k).size()) / 2;
        if (k % kChunksPerProgress == 0) {
            addProgress();
            qInfo() << "send len =" << sent;
            sleepMs(500);
        }
    }
    qInfo() << "send finished";
    qInfo() << "send len =" << sent;
    qInfo() << "Upload end, time spent:" << clock.elapsed() << "ms";
    sleepMs(2500);
    addProgress();
    sleepMs(2500);
    addProgress();
    qInfo() << "Start to trans join shell and join all seq string";
    if (transFileJoinSeqString(chunkCount, target) != 0) {
        qCritical() << "trans join shell and join all seq string failed";
        return false;
    }
    return true;
}

int UvcPatchUpgrade::transFileJoinSeqString(int count, QString& target) {
    const QStringList lines = textUploadJoinLines(count, target);
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            sleepMs(100);
        }
        if (!sendShellTextLogged(lines[i])) {
            return -1;
        }
    }
    return 0;
}

bool UvcPatchUpgrade::updateUgSysForOldDev(const QString& ugfsPath) {
    QElapsedTimer clock;
    clock.start();
    const QString platformName = curDev->devInfo().value(QLatin1String("platform")).toString();
    qInfo() << "platform type:" << platformName << ugfsPath;
    QString program = transferProgramPath();
    QString target = QString::fromLatin1(kTransferTarget);
    if (!fileUploadSyscallV0(program, target)) {
        qCritical() << "fileUploadSyscallV0" << program << "failed";
        return false;
    }
    qCritical() << "fileUploadSyscallV0 done";
    qDebug() << "===============" << progress.load();
    for (int i = 0; i < 4; ++i) {
        sleepMs(3750);
        addProgress();
    }
    qDebug() << "===============" << progress.load();
    for (int i = 0; i < 3; ++i) {
        if (!sendShellTextLogged(QString::fromLatin1(kStartLines[i]))) {
            sleepMs(1000);
            return false;
        }
        if (i < 2) {
            sleepMs(1000);
        }
    }
    addProgress();
    qDebug() << "===============" << progress.load();
    if (!reopenWithDelay(4, 1)) {
        qCritical() << "reopenWithDelay failed";
        return false;
    }
    qDebug() << "===============" << progress.load();
    sleepMs(4500);
    uint8_t block[kBlockLen] = {};
    for (int read = 1;; ++read) {
        if (curDev->transFileMagicGet(block) && marker(block) == Marker::TransferService) {
            break;
        }
        if (read == kMarkerReads || aborted_) {
            qCritical() << "run tfu failed, will quit";
            return false;
        }
        qCritical() << "run tfu failed, will try again";
        sleepMs(2000);
    }
    addProgress();
    qDebug() << "===============" << progress.load();
    QString ugfs = ugfsPath;
    QString volume = QString::fromLatin1(kUpdaterVolume);
    if (!fileUploadByUvc(ugfs, volume, false, -1)) {
        qCritical() << "fileUploadUvcTrans failed" << ugfs;
        return false;
    }
    const QByteArray volumePath(kUpdaterVolume);
    std::memset(block, 0, kBlockLen);
    block[0] = UG_UVC_UP_CMD_FORMAT_UPDATER;
    block[1] = kUpdaterVolumeId;
    std::memcpy(block + 2, volumePath.constData(), size_t(volumePath.size()));
    if (!sendCommand(block, "ubi format failed")) {
        return false;
    }
    qInfo() << "format updater.ubi successfully";
    sleepMs(3000);
    addProgress();
    qDebug() << "===============" << progress.load();
    block[0] = UG_UVC_UP_CMD_FORMAT_UPDATER_2;
    if (!sendCommand(block, "ubi format failed")) {
        return false;
    }
    sleepMs(2000);
    addProgress();
    qDebug() << "===============" << progress.load();
    if (!reopenWithDelay(16, 4)) {
        qCritical() << "reopenWithDelay failed";
        return false;
    }
    qDebug() << "===============" << progress.load();
    if (curDev->transFileMagicGet(block) && marker(block) == Marker::UpgradeSystem) {
        qInfo() << "enter upgrade take" << clock.elapsed() << "ms";
        return true;
    }
    qCritical() << "run upgrade tfu failed";
    sleepMs(1000);
    return false;
}

}  // namespace pc
}  // namespace zava
