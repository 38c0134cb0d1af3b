/*
 * Fills a camera's upgrade state, files and fault knobs from a JSON object. Reader wraps the
 * object and the caller's error string, and its getters leave their target alone when the key is
 * absent. The first error is the one kept, and it turns the reads after it into no-ops, so read()
 * can list its keys without checking each result. Values stored before an error are not rolled
 * back. The getters also record the keys they ask for, and the closing check for unknown keys
 * relies on that.
 */
#include "sim/upgrade/SimUpgradeScenario.h"

#include <QFile>
#include <QJsonArray>
#include <QStringList>

namespace zava {
namespace sim {

namespace {

class Reader {
public:
    // The object is copied but the error string is not: it must outlive the reader and be empty at
    // the start, since ok() takes text in it as a failure.
    Reader(const QJsonObject& o, QString* error) : o_(o), error_(error) {}

    bool ok() const { return error_->isEmpty(); }

    // False means either absent or failed; ok() tells the two apart.
    bool file(const char* key, QByteArray* out) {
        if (!has(key)) {
            return false;
        }
        const QJsonValue v = o_.value(QLatin1String(key));
        return v.isString() ? load(key, v.toString(), out) : fail(key, QStringLiteral("a file path"));
    }
    bool load(const QString& what, const QString& path, QByteArray* out) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            return fail(what, QStringLiteral("a readable file (%1: %2)").arg(path, f.errorString()));
        }
        *out = f.readAll();
        return true;
    }
    // Only a JSON true or false is taken; 1 or "true" is an error.
    void flag(const char* key, bool* out) {
        if (has(key)) {
            const QJsonValue v = o_.value(QLatin1String(key));
            v.isBool() ? void(*out = v.toBool()) : void(fail(key, QStringLiteral("true or false")));
        }
    }
    template <class T>
    bool number(const char* key, T* out, double min, double max) {
        if (!has(key)) {
            return false;
        }
        const QJsonValue v = o_.value(QLatin1String(key));
        const double d = v.toDouble();
        if (!v.isDouble() || d != double(qint64(d)) || d < min || d > max) {
            return fail(key, QStringLiteral("a whole number from %1 to %2").arg(min).arg(max));
        }
        *out = T(d);
        return true;
    }
    template <class T>
    void optionalNumber(const char* key, std::optional<T>* out, double min, double max) {
        // An explicit 0 sets the knob, which differs from leaving the key out.
        T value{};
        if (number(key, &value, min, max)) {
            *out = value;
        }
    }
    void numbers(const char* key, QSet<uint32_t>* out) {
        if (!has(key)) {
            return;
        }
        const QJsonValue v = o_.value(QLatin1String(key));
        // toArray() gives an empty list for other JSON types, so the loop is skipped and the
        // isArray() test below reports the error. Packet numbers start at 1, so 0 is refused.
        for (const QJsonValue& k : v.toArray()) {
            if (!k.isDouble() || k.toDouble() < 1 || k.toDouble() > 4294967295.0) {
                fail(key, QStringLiteral("a list of packet numbers"));
                return;
            }
            out->insert(uint32_t(k.toDouble()));
        }
        if (!v.isArray()) {
            fail(key, QStringLiteral("a list of packet numbers"));
        }
    }
    void version(const char* key, uint32_t* out) {
        if (!has(key)) {
            return;
        }
        const QStringList parts = o_.value(QLatin1String(key)).toString().split(QLatin1Char('.'));
        uint32_t v = 0;
        for (const QString& p : parts) {
            bool isNumber = false;
            const uint n = p.toUInt(&isNumber);
            if (!isNumber || n > 255 || parts.size() != 4) {
                fail(key, QStringLiteral("a version a.b.c.d"));
                return;
            }
            v = v << 8 | n;
        }
        *out = v;
    }
    bool has(const char* key) {
        // Recorded before the test, so a key counts as known even when it is absent or skipped
        // after an error.
        known_.append(QLatin1String(key));
        return ok() && o_.contains(QLatin1String(key));
    }
    // Returns false in every case so that a getter can return the call directly.
    bool fail(const QString& key, const QString& what) {
        if (ok()) {
            *error_ = QStringLiteral("upgrade: \"%1\" must be %2").arg(key, what);
        }
        return false;
    }
    void unknownKeys() {
        for (const QString& key : o_.keys()) {
            if (!known_.contains(key)) {
                fail(key, QStringLiteral("a known key"));
            }
        }
    }
    const QJsonObject& object() const { return o_; }

private:
    const QJsonObject o_;
    QString* error_;
    QStringList known_;
};

}  // namespace

bool SimUpgradeScenario::read(const QJsonObject& o, SimUpgradeState* s, SimCameraState* camera,
                              QString* error) {
    // Must come first, because old text in the string would make the reader skip everything.
    error->clear();
    Reader r(o, error);
    SimUpgradeKnobs& k = s->knobs;
    r.file("mainPackage", &s->mainPackage);
    r.file("ugsysPackage", &s->ugsysPackage);
    r.file("ugfs", &s->ugfs);
    r.file("logArchive", &s->logArchive);
    // The names inside are camera paths, not scenario keys, so load() is called directly and they
    // are not recorded as known keys. An entry that is not text gives an empty path, which fails
    // to open and is reported under its camera path.
    if (r.has("files")) {
        const QJsonObject files = o.value(QStringLiteral("files")).toObject();
        for (auto it = files.begin(); it != files.end() && r.ok(); ++it) {
            QByteArray bytes;
            if (r.load(it.key(), it.value().toString(), &bytes)) {
                camera->files.insert(it.key(), bytes);
            }
        }
    }
    r.version("upgradeProgramVersionAfter", &k.upgradeProgramVersionAfter);
    // The default of -2, meaning the camera state's own value, lies below the minimum and is had
    // only by leaving the key out.
    r.number("upgradeDownMs", &k.upgradeDownMs, -1, 600000);
    r.number("installMs", &k.installMs, 0, 600000);
    r.number("restartMs", &k.restartMs, -1, 600000);
    r.number("generateMs", &k.generateMs, 0, 600000);
    r.number("patchMs", &k.patchMs, 0, 600000);
    r.number("packMs", &k.packMs, 0, 600000);
    r.flag("ignoreUpgradeRequest", &k.ignoreUpgradeRequest);
    r.flag("strictOrder", &k.strictOrder);
    r.flag("badLzma", &k.badLzma);
    r.flag("generateForever", &k.generateForever);
    r.flag("noFrames", &k.noFrames);
    r.flag("stuckAfterEnd", &k.stuckAfterEnd);
    r.flag("corruptPatchResult", &k.corruptPatchResult);
    r.flag("rejectRename", &k.rejectRename);
    r.flag("emptyLog", &k.emptyLog);
    r.numbers("dropPackets", &k.dropPackets);
    r.numbers("corruptPackets", &k.corruptPackets);
    r.numbers("losePackets", &k.losePackets);
    r.numbers("duplicatePackets", &k.duplicatePackets);
    r.numbers("reorderPackets", &k.reorderPackets);
    r.optionalNumber("uploadState", &k.uploadState, 0, 255);
    r.optionalNumber("uploadFileLength", &k.uploadFileLength, 0, 4294967295.0);
    r.optionalNumber("fileLength", &k.fileLength, 0, 4294967295.0);
    r.optionalNumber("packLength", &k.packLength, 0, 4294967295.0);
    r.optionalNumber("bspatchState", &k.bspatchState, 0, 255);
    r.number("lastPacketDelta", &k.lastPacketDelta, -262144, 262144);
    r.number("shortFrames", &k.shortFrames, 0, 262144);
    if (r.has("fileName")) {
        k.fileName = o.value(QStringLiteral("fileName")).toString().toLatin1();
    }
    // A new key must be read above this call, or it is reported as unknown.
    r.unknownKeys();
    return r.ok();
}

}  // namespace sim
}  // namespace zava
