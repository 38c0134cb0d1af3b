/*
 * Turns the JSON text of a scenario into a list of camera configurations, or into one error
 * message and no list at all. load() reads the file and hands it to parse(), which calls
 * readCamera() for the list elements in turn; that starts from the defaults for the location and
 * overwrites what the JSON gives. Values are read through a Reader, which keeps the first error
 * and turns later reads into no-ops, so a long run of reads needs a single check at the end. It
 * also notes the keys asked for, and what remains goes into the configuration's extra.
 */
#include "sim/SimScenario.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QStringList>

namespace zava {
namespace sim {

namespace {

// A number, or a text in decimal or 0x-hex.
std::optional<qint64> integer(const QJsonValue& v) {
    // JSON numbers arrive as doubles. The range test comes before the cast because converting a
    // double that does not fit is undefined; the comparison after it refuses fractions such as
    // 1.5.
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d >= -2147483648.0 && d <= 4294967295.0 && d == qint64(d)) {
            return qint64(d);
        }
        return std::nullopt;
    }
    if (v.isString()) {
        bool ok = false;
        // Base 0 lets the prefix choose the base, so "0x060" gives 96. The range is left to the
        // caller here.
        const qint64 n = v.toString().toLongLong(&ok, 0);
        if (ok) {
            return n;
        }
    }
    return std::nullopt;
}

// Typed access to one JSON object. An output is written only after its value has passed the check,
// so an absent or bad key leaves the caller's default in place. Messages start with where_, as in:
// camera 0, units: "camera" must be a number from 1 to 255.
class Reader {
public:
    Reader(const QJsonObject& o, const QString& where) : o_(o), where_(where) {}

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString where() const { return where_; }
    // Takes a finished message, such as one from a nested Reader that already names its own place,
    // so no prefix is added. An earlier error wins.
    void failWith(const QString& message) {
        if (ok()) {
            error_ = message;
        }
    }

    // The limits must fit T, because the cast at the end is not checked again: a uint8_t needs a
    // max of 255 or less.
    template <class T>
    void number(const char* key, T* out, qint64 min, qint64 max) {
        if (!take(key)) {
            return;
        }
        const std::optional<qint64> n = integer(o_.value(QLatin1String(key)));
        if (!n || *n < min || *n > max) {
            fail(key, QStringLiteral("a number from %1 to %2").arg(min).arg(max));
            return;
        }
        *out = T(*n);
    }

    void text(const char* key, QString* out) {
        if (!take(key)) {
            return;
        }
        const QJsonValue v = o_.value(QLatin1String(key));
        if (!v.isString()) {
            fail(key, QStringLiteral("a text"));
            return;
        }
        *out = v.toString();
    }

    void hex(const char* key, QByteArray* out) {
        QString t;
        text(key, &t);
        // Still null when the key is absent or text() has failed; out then keeps its value.
        if (!t.isNull()) {
            const QByteArray bytes = QByteArray::fromHex(t.toLatin1());
            // fromHex() skips characters that are not hex digits and does not report them, so the
            // bytes are turned back and compared. "a1 b2" comes back as "a1b2" and fails, as does
            // an odd count: "abc" becomes "0abc". Upper case is accepted.
            if (bytes.toHex() != t.toLower().toLatin1()) {
                fail(key, QStringLiteral("hex digits"));
                return;
            }
            *out = bytes;
        }
    }

    void version(const char* key, uint32_t* out) {
        QString t;
        text(key, &t);
        if (!t.isNull()) {
            const std::optional<uint32_t> v = SimScenario::parseVersion(t);
            if (!v) {
                fail(key, QStringLiteral("a version a.b.c.d"));
                return;
            }
            *out = *v;
        }
    }

    void flag(const char* key, bool* out) {
        if (!take(key)) {
            return;
        }
        const QJsonValue v = o_.value(QLatin1String(key));
        if (!v.isBool()) {
            fail(key, QStringLiteral("true or false"));
            return;
        }
        *out = v.toBool();
    }

    // Tells whether the key should be read now: it is present and nothing has failed before. The
    // key is noted as known in either case, which keeps it out of rest(). Taking a key twice does
    // no harm, and callers do so when they test for null before calling number().
    bool take(const char* key) {
        known_.append(QLatin1String(key));
        return ok() && o_.contains(QLatin1String(key));
    }
    void fail(const char* key, const QString& what) {
        if (ok()) {
            error_ = QStringLiteral("%1: \"%2\" must be %3").arg(where_, QLatin1String(key), what);
        }
    }
    // Returns the keys nobody has asked for, so it is complete only after the last read.
    QJsonObject rest() const {
        QJsonObject extra = o_;
        for (const QString& k : known_) {
            extra.remove(k);
        }
        return extra;
    }

    const QJsonObject& object() const { return o_; }

private:
    // Held by value: readFaults() passes the temporary result of toObject(), and a reference would
    // dangle after the constructor.
    const QJsonObject o_;
    const QString where_;
    // Empty means that nothing has failed; ok() rests on this, so messages must not be empty.
    QString error_;
    QStringList known_;
};

// Overwrites the unit ids given under "units" and leaves the others at their defaults. Returns
// false on failure, with the message already stored in r.
bool readUnits(Reader& r, SimDescriptors* d) {
    if (!r.take("units")) {
        // take() is also false after an earlier error, so ok() separates a missing key from a
        // failure.
        return r.ok();
    }
    const QJsonValue units = r.object().value(QLatin1String("units"));
    if (!units.isObject()) {
        r.fail("units", QStringLiteral("an object"));
        return false;
    }
    const QJsonObject u = units.toObject();
    Reader inner(u, r.where() + QStringLiteral(", units"));
    inner.number("camera", &d->cameraTerminalId, 1, 255);
    if (inner.take("processing")) {
        // An explicit null removes the processing unit, while a missing key keeps the default one.
        if (u.value(QLatin1String("processing")).isNull()) {
            d->processingUnitId.reset();
        } else {
            uint8_t pu = 0;
            inner.number("processing", &pu, 1, 255);
            d->processingUnitId = pu;
        }
    }
    if (inner.take("extension")) {
        const QJsonValue x = u.value(QLatin1String("extension"));
        // The list replaces the default ids and is not added to them; [6] leaves exactly one
        // extension unit.
        d->extensionUnitIds.clear();
        for (const QJsonValue& id : x.toArray()) {
            const std::optional<qint64> n = integer(id);
            if (!n || *n < 1 || *n > 255) {
                inner.fail("extension", QStringLiteral("a list of unit ids"));
                break;
            }
            d->extensionUnitIds.append(uint8_t(*n));
        }
    }
    if (!inner.ok()) {
        r.failWith(inner.error());
        return false;
    }
    return true;
}

// Looks a name up by exact, case-sensitive comparison. A name that was never read is null and
// matches no entry, so a missing "kind" ends in the same error as an unknown one.
template <class T>
std::optional<T> named(const QString& name, const QList<QPair<const char*, T>>& table) {
    for (const auto& entry : table) {
        if (name == QLatin1String(entry.first)) {
            return entry.second;
        }
    }
    return std::nullopt;
}

// Lists the accepted names for the error message from the table the parser uses, so the two cannot
// drift apart.
QString names(const QList<QPair<const char*, SimFrameFault::Kind>>& table) {
    QStringList all;
    for (const auto& entry : table) {
        all.append(QLatin1String(entry.first));
    }
    return all.join(QStringLiteral(", "));
}

// The scenario spelling of the fault kinds. A new kind needs an entry here before a scenario can
// use it.
const QList<QPair<const char*, SimFrameFault::Kind>>& frameFaultKinds() {
    using K = SimFrameFault::Kind;
    static const QList<QPair<const char*, K>> table = {
        {"status", K::Status},
        {"noAnswer", K::NoAnswer},
        {"answerOnlyResend", K::AnswerOnlyResend},
        {"delayGets", K::DelayGets},
        {"delayMs", K::DelayMs},
        {"wrongSeq", K::WrongSeq},
        {"requestFrame", K::RequestFrame},
        {"wrongReceiver", K::WrongReceiver},
        {"badCrc16", K::BadCrc16},
        {"badCrc8", K::BadCrc8},
        {"badHead", K::BadHead},
        {"lengthBeyond", K::LengthBeyond},
        {"lengthBelowHeader", K::LengthBelowHeader},
        {"headerOnly", K::HeaderOnly},
        {"truncateData", K::TruncateData},
        {"version2", K::Version2},
    };
    return table;
}

// "faults": [{"kind": "status", "value": 3, "set": 8, "id": "0x060", "times": 2}, ...]
// "transferFaults": [{"kind": "fail" | "shortCount" | "block", "direction": "any" | "set" | "get",
//                     "selector": 2, "skip": 0, "times": 1, "value": 0}, ...]
bool readFaults(Reader& r, SimCameraConfig* c) {
    if (r.take("faults")) {
        const QJsonValue list = r.object().value(QLatin1String("faults"));
        if (!list.isArray()) {
            r.fail("faults", QStringLiteral("a list"));
            return false;
        }
        const QJsonArray faults = list.toArray();
        for (int i = 0; i < faults.size(); ++i) {
            const QJsonValue v = faults[i];
            // toObject() gives an empty object when v is something else; the isObject() test below
            // then reports it.
            Reader f(v.toObject(), r.where() + QStringLiteral(", fault %1").arg(i));
            QString kind;
            f.text("kind", &kind);
            const std::optional<SimFrameFault::Kind> k = named(kind, frameFaultKinds());
            if (!v.isObject() || !k) {
                r.fail("faults", QStringLiteral("a list of faults of kind %1").arg(names(frameFaultKinds())));
                return false;
            }
            // Keys left out keep the defaults of the struct, so a fault with only a kind has set,
            // id and times at -1.
            SimFrameFault fault;
            fault.kind = *k;
            f.number("value", &fault.value, -1, 600000);
            f.number("set", &fault.set, -1, 15);
            f.number("id", &fault.id, -1, 0xFFF);
            f.number("times", &fault.times, -1, 1000000);
            if (!f.ok()) {
                r.failWith(f.error());
                return false;
            }
            c->frameFaults.append(fault);
        }
    }
    if (r.take("transferFaults")) {
        const QJsonValue list = r.object().value(QLatin1String("transferFaults"));
        if (!list.isArray()) {
            r.fail("transferFaults", QStringLiteral("a list"));
            return false;
        }
        using TK = SimTransferFault::Kind;
        using TD = SimTransferFault::Direction;
        const QJsonArray faults = list.toArray();
        for (int i = 0; i < faults.size(); ++i) {
            const QJsonValue v = faults[i];
            Reader f(v.toObject(), r.where() + QStringLiteral(", transfer fault %1").arg(i));
            QString kind;
            // Set before the read, so a missing direction means any; kind has no such default and
            // is therefore required.
            QString direction = QStringLiteral("any");
            f.text("kind", &kind);
            f.text("direction", &direction);
            const auto k =
                named<TK>(kind, {{"fail", TK::Fail}, {"shortCount", TK::ShortCount}, {"block", TK::Block}});
            const auto d = named<TD>(direction, {{"any", TD::Any}, {"set", TD::Set}, {"get", TD::Get}});
            if (!v.isObject() || !k || !d) {
                r.fail("transferFaults",
                       QStringLiteral(
                           "a list of faults of kind fail, shortCount or block, direction any, set or get"));
                return false;
            }
            SimTransferFault fault;
            fault.kind = *k;
            fault.direction = *d;
            f.number("selector", &fault.selector, -1, 255);
            f.number("skip", &fault.skip, 0, 1000000);
            f.number("times", &fault.times, -1, 1000000);
            f.number("value", &fault.value, 0, 600000);
            if (!f.ok()) {
                r.failWith(f.error());
                return false;
            }
            c->transferFaults.append(fault);
        }
    }
    QString mode;
    r.text("answerMode", &mode);
    // Without the key the mode already in the configuration stays.
    if (!mode.isNull()) {
        const auto m = named<SimAnswerMode>(
            mode, {{"fifo", SimAnswerMode::Fifo}, {"latestOnly", SimAnswerMode::LatestOnly}});
        if (!m) {
            r.fail("answerMode", QStringLiteral("\"fifo\" or \"latestOnly\""));
            return false;
        }
        c->answerMode = *m;
    }
    return r.ok();
}

// Builds one configuration, or sets error and returns nullopt. The reads do not stop at a failure:
// after the first one the Reader ignores the rest, and the half-filled configuration is dropped at
// the ok() test near the end.
std::optional<SimCameraConfig> readCamera(const QJsonObject& o, int index, QString* error) {
    uint32_t location = 0;
    Reader r(o, QStringLiteral("camera %1").arg(index));
    if (!o.contains(QLatin1String("location"))) {
        *error = QStringLiteral("camera %1: \"location\" is missing").arg(index);
        return std::nullopt;
    }
    r.number("location", &location, 0, 0xFFFFFFFFLL);
    // The location has to be read first because the defaults are built from it; the reads below
    // then replace single fields.
    SimCameraConfig c = SimCameraConfig::camera(location);
    r.number("vendorId", &c.vendorId, 0, 0xFFFF);
    if (r.take("productId")) {
        // Null means a camera without a product id, which differs from leaving the key out and
        // keeping the default.
        if (o.value(QLatin1String("productId")).isNull()) {
            c.productId.reset();
        } else {
            uint16_t product = 0;
            r.number("productId", &product, 0, 0xFFFF);
            c.productId = product;
        }
    }
    r.text("name", &c.name);
    r.flag("hasVideoControl", &c.hasVideoControl);
    r.number("interfaceNumber", &c.interfaceNumber, 0, 255);

    QString personality;
    r.text("personality", &personality);
    if (!personality.isNull()) {
        const std::optional<SimPersonality> p = personalityFromName(personality);
        if (!p) {
            r.fail("personality", QStringLiteral("\"main\", \"upgrade\" or \"transfer\""));
        } else {
            c.state.personality = *p;
        }
    }
    QString open;
    r.text("openResult", &open);
    if (!open.isNull()) {
        using OR = zava::pc::platform::UsbVideoControl::OpenResult;
        if (open == QLatin1String("success")) {
            c.openResult = OR::Success;
        } else if (open == QLatin1String("exclusive")) {
            c.openResult = OR::ExclusiveAccess;
        } else if (open == QLatin1String("failed")) {
            c.openResult = OR::Failed;
        } else {
            r.fail("openResult", QStringLiteral("\"success\", \"exclusive\" or \"failed\""));
        }
    }

    SimCameraState& s = c.state;
    r.version("version", &s.version);
    r.version("upgradeProgramVersion", &s.upgradeProgramVersion);
    r.hex("uuid", &s.uuid);
    r.hex("seqid", &s.seqid);
    QString sn;
    r.text("sn", &sn);
    if (!sn.isNull()) {
        s.sn = sn.toLatin1();
    }
    r.number("product", &s.productIndex, 0, 255);
    r.number("branch", &s.branchIndex, 0, 255);
    r.number("platform", &s.platformIndex, 0, 255);
    r.number("build", &s.buildIndex, 0, 255);
    r.number("socver", &s.socver, -128, 127);
    // The override is set only when the key is present, so that 0 remains a value a scenario can
    // ask for.
    if (r.take("systype")) {
        int8_t systype = 0;
        r.number("systype", &systype, -128, 127);
        s.systypeOverride = systype;
    }
    r.number("gestureControl", &s.gestureControl, 0, 255);
    r.number("buttonSwitch", &s.buttonSwitch, 0, 255);
    r.number("upgradeRequestDownMs", &s.upgradeRequestDownMs, -1, 600000);
    r.number("rebootDownMs", &s.rebootDownMs, -1, 600000);
    // The results can be ignored here because both functions record their failures in r, which is
    // tested next.
    readUnits(r, &c.descriptors);
    readFaults(r, &c);
    if (!r.ok()) {
        *error = r.error();
        return std::nullopt;
    }
    // Must follow all the reads above, or keys handled here would turn up in extra as unknown.
    c.extra = r.rest();
    return c;
}

}  // namespace

std::optional<uint32_t> SimScenario::parseVersion(const QString& text) {
    // Empty parts are kept by split(), so "1..2.3" has four parts and is refused below, where the
    // empty one fails to convert.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return std::nullopt;
    }
    uint32_t v = 0;
    for (const QString& part : parts) {
        bool ok = false;
        const uint n = part.toUInt(&ok, 10);
        if (!ok || n > 255) {
            return std::nullopt;
        }
        v = v << 8 | n;
    }
    return v;
}

// All or nothing: one bad camera discards the whole list. Cameras are counted from 0 in the
// messages.
std::optional<QList<SimCameraConfig>> SimScenario::parse(const QByteArray& json, QString* error) {
    QString dummy;
    // The caller may pass a null error; binding to a local string spares the code below, and
    // readCamera(), a test for it.
    QString& err = error ? *error : dummy;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Also true for text that did not parse, hence the two messages: the parser's own, or one for
    // valid JSON of another type.
    if (!doc.isObject()) {
        err = parseError.error != QJsonParseError::NoError
                  ? parseError.errorString()
                  : QStringLiteral("the scenario is not a JSON object");
        return std::nullopt;
    }
    const QJsonValue cameras = doc.object().value(QLatin1String("cameras"));
    if (!cameras.isArray()) {
        err = QStringLiteral("\"cameras\" must be a list");
        return std::nullopt;
    }
    QList<SimCameraConfig> configs;
    int index = 0;
    for (const QJsonValue& v : cameras.toArray()) {
        if (!v.isObject()) {
            err = QStringLiteral("camera %1 is not an object").arg(index);
            return std::nullopt;
        }
        std::optional<SimCameraConfig> c = readCamera(v.toObject(), index, &err);
        if (!c) {
            return std::nullopt;
        }
        // Locations must be unique on the bus. They are compared as numbers, so "0x10" and 16
        // collide.
        for (const SimCameraConfig& other : configs) {
            if (other.location == c->location) {
                err = QStringLiteral("camera %1: location 0x%2 is taken").arg(index).arg(c->location, 0, 16);
                return std::nullopt;
            }
        }
        configs.append(*c);
        ++index;
    }
    return configs;
}

// A file that cannot be opened gives the system's error text; after that the errors are those of
// parse().
std::optional<QList<SimCameraConfig>> SimScenario::load(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) {
            *error = file.errorString();
        }
        return std::nullopt;
    }
    return parse(file.readAll(), error);
}

}  // namespace sim
}  // namespace zava
