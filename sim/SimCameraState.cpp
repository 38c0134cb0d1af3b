/*
 * Derives a camera's identity from its bus location and packs it into the 34-byte
 * device-information answer; personality names convert both ways through one switch.
 */
#include "sim/SimCameraState.h"

#include <QCryptographicHash>

namespace zava {
namespace sim {

QString personalityName(SimPersonality personality) {
    switch (personality) {
        case SimPersonality::MainSystem:
            return QStringLiteral("main");
        case SimPersonality::UpgradeSystem:
            return QStringLiteral("upgrade");
        case SimPersonality::TransferProgram:
            return QStringLiteral("transfer");
    }
    return QString();
}

std::optional<SimPersonality> personalityFromName(const QString& name) {
    // Searching through personalityName() keeps both directions in step; case matters, and an
    // unknown name gives nullopt.
    for (SimPersonality p :
         {SimPersonality::MainSystem, SimPersonality::UpgradeSystem, SimPersonality::TransferProgram}) {
        if (personalityName(p) == name) {
            return p;
        }
    }
    return std::nullopt;
}

int8_t SimCameraState::systype() const {
    if (systypeOverride) {
        return *systypeOverride;
    }
    // The transfer program also reports 1.
    return personality == SimPersonality::UpgradeSystem ? 2 : 1;
}

QByteArray SimCameraState::deviceInfo() const {
    QByteArray info;
    info.append(char(productIndex));
    info.append(char(branchIndex));
    info.append(char(platformIndex));
    info.append(char(buildIndex));
    for (int i = 0; i < 4; ++i) {
        // Low byte first: 0x03000010 goes out as 10 00 00 03.
        info.append(char(version >> (8 * i)));
    }
    // Pads or cuts to exactly 24 bytes, so systype stays at offset 32.
    info.append(seqid.leftJustified(24, '\0', true));
    info.append(char(systype()));
    info.append(char(socver));
    return info;
}

SimCameraState SimCameraState::forLocation(uint32_t location) {
    SimCameraState s;
    const QByteArray seed = QByteArray::number(location, 16);
    // Hashing makes the uuid repeatable for a location; 24 of the 32 bytes are kept.
    s.uuid = QCryptographicHash::hash("uuid" + seed, QCryptographicHash::Sha256).left(24);
    s.seqid = s.uuid;
    // Zero-padding to 12 hex digits fixes the length at 14: 0x01100000 gives QX000001100000.
    s.sn = QStringLiteral("QX%1").arg(location, 12, 16, QLatin1Char('0')).toUpper().toLatin1();
    return s;
}

}  // namespace sim
}  // namespace zava
