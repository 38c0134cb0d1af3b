#pragma once

#include <QJsonObject>
#include <QRunnable>
#include <QString>

namespace zava {
namespace pc {

// Posts one record to one of five fixed paths of the telemetry service, with the host's country and system.
// Runs on the global thread pool; the answer is only checked and logged.
class PushToServer : public QRunnable {
public:
    enum PushInfoType : quint32 {
        DevSubmit = 0,
        DevStatusSubmit = 1,
        DevFunctionCount = 2,
        DulocamStatusSubmit = 3,
        DulocamDevnumStat = 4,
        PushInfoInvalid = 5
    };

    PushToServer();
    PushToServer(QJsonObject body, PushInfoType type);

    void run() override;

    // The telemetry service's base address ending in "/", or empty: telemetry is off (logged once per call).
    static QString baseUrl();
    static const char* pathOf(PushInfoType type);

private:
    QJsonObject body;
    PushInfoType type = PushInfoInvalid;
};

// Posts a camera's state or event record under a path chosen by its product and the record's kind. A type of
// 109 or more is a flag word: bit 16 asks for the camera's main state record, bit 17 for its extended one.
class PushDevUsageState : public QRunnable {
public:
    // A product base (0 dulo, 4 dulo 4K, 100 sarn, 104 sarn 4K) plus a kind (+0 main status, +1 extended
    // status, +2 main event, +3 extended event); other values name no path.
    enum DevUsageStateType : quint32 {
        DuloMainStatus = 0,
        Dulo4kMainStatus = 4,
        SarnMainStatus = 100,
        Sarn4kMainStatus = 104,
        NoRecord = 108,
        FlagWords = 109,
        MainStateFlag = 1u << 16,
        ExtStateFlag = 1u << 17
    };

    PushDevUsageState();
    PushDevUsageState(QString sn, unsigned int type);
    PushDevUsageState(QJsonObject body, DevUsageStateType type);

    void run() override;
    void pushInfoToServer(DevUsageStateType type);
    // The address to post a record of this type to; empty when the camera is not open or the type names no
    // path.
    QString getUrl(DevUsageStateType type);
    // "dev/<product>/<kind>/submit", or empty for a value that names no path.
    static QString pathOf(quint32 type);

private:
    QString sn;
    QJsonObject body;
    DevUsageStateType type = NoRecord;
};

}  // namespace pc
}  // namespace zava
