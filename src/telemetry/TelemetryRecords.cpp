/*
 * Turns a camera's current settings and a user's actions into flat JSON records, and picks the
 * type under which each is posted. For a state record, a shared step finds the camera, maps its
 * product type to a base number and calls one of two family builders; the builder finds the camera
 * again, requires USB mode, reads one status block and lets a filler decode it by byte position.
 * For an action, two tables indexed by the action number give its text and the rule for its data,
 * and the finished record is queued as a job on the global thread pool. No record is kept here
 * between calls.
 */
#include "telemetry/TelemetryRecords.h"

#include "comm/GlobalParams.h"
#include "uvc/UvcDevices.h"

#include <QSharedPointer>
#include <QThreadPool>

#include <cstring>

namespace zava {
namespace pc {

namespace {

using StateType = PushDevUsageState::DevUsageStateType;
using DevicePtr = UvcDevices::DevicePtr;

// Indexed directly by the ActionType value, so the order must follow the enum: entry 22 is
// SetAutoSleep's text.
const char* const kActionTexts[] = {
    "to_sleep",
    "to_privacy",
    "to_wake",
    "tracking_tapped",
    "zooming",
    "gimbal_control",
    "gimbal_reset",
    "add_preset_position",
    "update_preset_position",
    "rename_preset_position",
    "delete_preset_position",
    "trigger_preset_position",
    "set_view_mode",
    "set_auto_framing",
    "set_crop_area",
    "reset_crop_area",
    "set_background_mode_enabled",
    "set_background_mode_option",
    "set_background_blur_level",
    "set_background_green_screen_color",
    "set_background_replacement_image_index",
    "action_divider_line",
    "set_auto_sleep",
    "set_gesture_control_target_lock_enabled",
    "set_gesture_control_zooming_enabled",
    "set_gesture_zooming_ratio",
    "gesture_zooming_ratio_set_ui_opened",
    "set_tracking_mode",
    "configure_video_opened",
    "configure_video_reset",
    "set_auto_white_balance_enabled",
    "set_brightness",
    "set_contrast",
    "set_saturation",
    "set_sharpness",
    "set_hue",
    "set_anti_flicker_mode",
    "set_face_ae_enabled",
    "set_init_boot_position",
    "set_noise_cancellation_enabled",
    "set_preset_position_enabled",
    "set_hdr_enabled",
    "set_to_landscape_mode",
    "set_to_portrait_mode",
    "set_auto_focus_enabled",
    "set_manual_focus_value",
    "set_face_focus_enabled",
    "set_button_work_mode",
    "set_button_customized_default_state",
    "set_button_customized_click_once",
    "set_button_customized_click_twice",
    "action_butt",
};
constexpr int kActionCount = int(sizeof kActionTexts / sizeof kActionTexts[0]);
// ActionButt is the last enum value, 51, so 52 texts are required. This catches a missing or extra
// text, but not two texts that changed places.
static_assert(kActionCount == ActionButt + 1, "one text per action");

// Indexed by ActionSourceType 0 to 3. SourceButt (4) has no entry, so a reader must check the
// range first.
const char* const kSourceTexts[] = {"MOUSE", "KEY", "REMOTE", "DEVICE"};

// How an action's first values become its "data".
enum class Rule {
    // Rules mostly read the first value, v1. Power turns 1 into WAKE, 3 into SLEEP and any other
    // number into PRIVACY.
    Power,
    Lock,
    Text,
    Gimbal,
    Empty,
    Preset,
    Switch,
    Sleep,
    Number,
    NotImplemented,
    AntiFlicker,
    Boot,
    // Leaves the record without a "data" key, whereas Empty writes the key with an empty string.
    None
};

// The caller must have checked that the action lies in 0 to kActionCount - 1; there is no check
// here.
Rule ruleOf(int action) {
    using R = Rule;
    // Four actions per row in enum order: action 36 is the first entry of the tenth row,
    // AntiFlicker. Too few entries would still compile, and the missing ones at the end would
    // become Power, the enum's zero value.
    static const Rule kRules[kActionCount] = {
        R::Power,          R::Power,          R::Power,          R::Lock,
        R::Text,           R::Gimbal,         R::Empty,          R::Preset,
        R::Preset,         R::Text,           R::Text,           R::Text,
        R::Text,           R::Switch,         R::Text,           R::Empty,
        R::Switch,         R::Text,           R::Text,           R::Text,
        R::Text,           R::None,           R::Sleep,          R::Switch,
        R::Switch,         R::Number,         R::Empty,          R::None,
        R::Empty,          R::Empty,          R::NotImplemented, R::NotImplemented,
        R::NotImplemented, R::NotImplemented, R::NotImplemented, R::NotImplemented,
        R::AntiFlicker,    R::Switch,         R::Boot,           R::Switch,
        R::Switch,         R::Switch,         R::Empty,          R::Empty,
        R::Switch,         R::Text,           R::Switch,         R::Text,
        R::Text,           R::Text,           R::Text,           R::None};
    return kRules[action];
}

// The divider, 21, already counts as extended: action 20 is a main event, 21 and above are
// extended events.
constexpr int kFirstExtendedAction = ActionDividerLine;

// Record types of product types 0 to 3; -1 for cameras without telemetry.
int productBase(const DevicePtr& dev) {
    // Indexed by product type and equal to the bases in DevUsageStateType; a kind from 0 to 3 is
    // added later, which is why the bases lie at least 4 apart.
    static const int kBases[] = {0, 4, 100, 104};
    const int product = dev->getProductType();
    return product >= 0 && product <= 3 ? kBases[product] : -1;
}

// Must agree with the table in productBase: types 0 and 1 have the bases 0 and 4. stateType asks
// this after a valid base was found, so a false there means type 2 or 3.
bool isDulo(const DevicePtr& dev) {
    const int product = dev->getProductType();
    return product == 0 || product == 1;
}

// Low byte first: the bytes 0x2C, 0x01 give 300. It also reads the byte after the given position,
// so that one must lie inside the block too.
uint16_t u16(const CameraStatus& s, int at) {
    return uint16_t(s.bytes[at] | (s.bytes[at + 1] << 8));
}

// Any value other than 3 and 4 counts as normal, including the zero of a status block that could
// not be read.
QString stateText(uint8_t value) {
    return value == 4   ? QStringLiteral("PRIVACY")
           : value == 3 ? QStringLiteral("Sleep")
                        : QStringLiteral("NORMAL");
}

QString flickerText(int value) {
    return value == 0 ? QStringLiteral("OFF") : value == 1 ? QStringLiteral("50Hz") : QStringLiteral("60Hz");
}

// Six significant digits without trailing zeros: 2.0 becomes "2" and 12.5 stays "12.5".
QString number(double value) {
    return QString::number(value, 'g', 6);
}

// The camera looked up for a builder: open and in its USB mode, else null.
DevicePtr usbCamera(const QString& sn) {
    DevicePtr dev = UvcDevices::get().getDevBySn(sn);
    return !dev.isNull() && dev->devMode() == UvcDevice::DevModeUvc ? dev : DevicePtr();
}

// The start every state record shares: identity keys, the 4K flag and a fresh status block (all zeros when
// the camera does not deliver one).
QJsonObject commonStart(const DevicePtr& dev, bool& is4k, CameraStatus& status) {
    is4k = dev->is4K();
    const QJsonObject info = dev->getDevInfoForServer();
    QJsonObject out;
    for (const char* key : {"sn", "platform", "version"}) {
        // A key missing from the device info gives an empty string, so all three keys are present
        // in every record.
        out.insert(key, info.value(key).toString());
    }
    status = CameraStatus();
    if (!dev->getCameraStatus(status)) {
        // Cleared a second time so that a failed read cannot leave a half-filled block behind.
        status = CameraStatus();
    }
    return out;
}

QString zoomRatio(const DevicePtr& dev, int raw, bool is4k) {
    const int n = dev->normalizedZoom(raw);
    // The normalised zoom counts in hundredths and spans three times as much on a 4K camera: 50
    // gives "1.5" normally and "2.5" on 4K.
    return number(n / 100.0 * (is4k ? 3.0 : 1.0) + 1.0);
}

void panTilt(const DevicePtr& dev, QString& pan, QString& tilt) {
    int32_t p = 0;
    int32_t t = 0;
    // Zero means success. After a failure both texts are "0", which a reader of the record cannot
    // tell from a camera that really stands at 0.
    if (dev->uvcPanTiltAbsoluteControlGet(p, t) == 0) {
        pan = QString::number(p);
        tilt = QString::number(t);
    } else {
        pan = tilt = QStringLiteral("0");
    }
}

// The keys both families' extended records carry, besides the family's own status bytes.
void imageKeys(const DevicePtr& dev, bool is4k, QJsonObject& out) {
    // The two focus keys exist in 4K records alone; other cameras' records lack them rather than
    // carrying false.
    if (is4k) {
        uint8_t autoFocus = 0;
        dev->cameraGetFocusRatio(&autoFocus);
        out.insert("auto_focus", autoFocus != 0);
        // The camera is asked about face focus just when auto focus is on; otherwise the && ends
        // early, the blocking query is skipped and the key is false.
        const bool faceFocus =
            autoFocus != 0 &&
            dev->cameraGetFaceFocus(QSharedPointer<QString>::create(), nullptr, UvcDevice::GetBlocking) != 0;
        out.insert("face_focus", faceFocus);
    }
    // The results of these reads are not checked. The variables are therefore reset before each
    // read, so that a control that delivers nothing shows a neutral value and not the previous
    // control's.
    bool autoMode = false;
    int value = 0;
    dev->uvcWhiteBalanceTemperatureControlGet(autoMode, value);
    // A manual 4600 becomes "4600K"; in automatic mode the number is ignored.
    out.insert("white_balance",
               autoMode ? QStringLiteral("AUTO") : QString::number(value) + QLatin1Char('K'));
    value = 0;
    dev->uvcBrightnessControlGet(value);
    out.insert("brightness", QString::number(value));
    autoMode = false;
    value = 0;
    dev->uvcContrastControlGet(autoMode, value);
    out.insert("contrast", autoMode ? QStringLiteral("AUTO") : QString::number(value));
    value = 0;
    dev->uvcSaturationControlGet(value);
    out.insert("saturation", QString::number(value));
    value = 0;
    dev->uvcSharpnessControlGet(value);
    out.insert("sharpness", QString::number(value));
    autoMode = false;
    value = 0;
    dev->uvcHueControlGet(autoMode, value);
    out.insert("hue", autoMode ? QStringLiteral("AUTO") : QString::number(value));
}

// Tries the camera's own presets first and falls back to the remembered ones as a whole, so one
// record never mixes the two sources.
void presetKeys(const DevicePtr& dev, const QString& sn, bool is4k, QJsonObject& out) {
    // Slots count from 0 but keys from 1: slot 0 becomes "preset_1_pos_p" and so on. Inserting an
    // existing key replaces it, which lets the fallback overwrite what was written before a failed
    // read.
    auto put = [&out](int n, double pan, double tilt, double zoom, bool used) {
        const QString key = QStringLiteral("preset_%1").arg(n);
        out.insert(key + "_pos_p", number(pan));
        out.insert(key + "_pos_t", number(tilt));
        out.insert(key + "_pos_z", number(zoom));
        out.insert(key + "_used", used);
    };
    bool failed = false;
    for (int i = 0; i < GlobalParams::kPresetCount; ++i) {
        UvcPreSetPosInfo info;
        if (dev->presetPositionGet(uint8_t(i), &info) != 0) {
            failed = true;
            break;
        }
        // The camera's values are in hundredths, so 1250 becomes "12.5". A slot counts as used
        // when the camera returns the slot's own number as its id.
        put(i + 1, info.p / 100.0, info.t / 100.0, info.z / 100.0, info.id == i);
    }
    if (!failed) {
        return;
    }
    // One failed read: the remembered presets stand in for all three.
    for (int i = 0; i < GlobalParams::kPresetCount; ++i) {
        const GlobalParams::PrePosParam p = GlobalParams::get().getPreposParam(sn, i);
        // The remembered zoom is stretched for 4K cameras to the scale zoomRatio uses: 2.0 becomes
        // (2.0 - 1.0) * 3 + 1 = 4. Pan and tilt are divided by 100 just as above.
        put(i + 1, p.x / 100.0, p.y / 100.0, is4k ? (p.zoom - 1.0) * 3.0 + 1.0 : p.zoom, p.used);
    }
}

using Filler = void (*)(const DevicePtr& dev, const QString& sn, bool is4k, const CameraStatus& status,
                        QJsonObject& out);

// A state record: empty for a camera that is not open in its USB mode, else the common start and the
// family's own keys.
QJsonObject buildRecord(const QString& sn, Filler fill) {
    const DevicePtr dev = usbCamera(sn);
    if (dev.isNull()) {
        return QJsonObject();
    }
    bool is4k = false;
    CameraStatus status;
    // Must come before the filler, which relies on the 4K flag and the status block set here.
    QJsonObject out = commonStart(dev, is4k, status);
    fill(dev, sn, is4k, status, out);
    return out;
}

// Gives the record and its type for one kind, 0 for main and 1 for extended. With product type 3
// and kind 1 the type is 104 + 1 = 105.
StateType stateType(const QString& sn, int kind, QJsonObject& out, QJsonObject (*dulo)(const QString&),
                    QJsonObject (*sarn)(const QString&)) {
    // Cleared first, so a caller that gets NoRecord never keeps an older record.
    out = QJsonObject();
    const DevicePtr dev = UvcDevices::get().getDevBySn(sn);
    if (dev.isNull()) {
        return PushDevUsageState::NoRecord;
    }
    const int base = productBase(dev);
    // Must be tested before the family is chosen, because isDulo would send an unsupported product
    // to the other family's builder.
    if (base < 0) {
        return PushDevUsageState::NoRecord;
    }
    out = isDulo(dev) ? dulo(sn) : sarn(sn);
    return StateType(base + kind);
}

}  // namespace

StateType getMainStateInfo(const QString& sn, QJsonObject& out) {
    return stateType(sn, 0, out, duloMainStateInfo, sarnMainStateInfo);
}

StateType getExtStateInfo(const QString& sn, QJsonObject& out) {
    return stateType(sn, 1, out, duloExtStateInfo, sarnExtStateInfo);
}

QJsonObject duloMainStateInfo(const QString& sn) {
    // The filler captures nothing and so converts to the plain function pointer buildRecord takes;
    // whatever it needs has to arrive through the parameters.
    return buildRecord(
        sn, [](const DevicePtr& dev, const QString&, bool is4k, const CameraStatus& s, QJsonObject& out) {
            out.insert("state", stateText(s.bytes[9]));
            out.insert("tracking", s.bytes[0] != 0 ? QStringLiteral("YES") : QStringLiteral("NO"));
            // Bytes 4 and 5 hold the raw zoom, low byte first.
            out.insert("pos_z", zoomRatio(dev, u16(s, 4), is4k));
            QString pan, tilt;
            panTilt(dev, pan, tilt);
            out.insert("pos_p", pan);
            out.insert("pos_t", tilt);
            // A fixed text in this family, while the other family's record carries a real true or
            // false under the same key.
            out.insert("auto_framing", QStringLiteral("OFF"));
        });
}

QJsonObject sarnMainStateInfo(const QString& sn) {
    return buildRecord(
        sn, [](const DevicePtr& dev, const QString&, bool is4k, const CameraStatus& s, QJsonObject& out) {
            // Byte 0 selects one mode at a time: 1 is the background mode, 2 is auto framing. The
            // two flags in the record can therefore not both be true.
            const uint8_t framing = s.bytes[0];
            // One byte names the background option, so at most one of blur (18), green or blue (1
            // or 3) and replacement image (17) is reported as on. Byte 6, the blur level, is read
            // for 18 alone.
            const uint8_t option = s.bytes[5];
            out.insert("state", stateText(s.bytes[2]));
            out.insert("background_enabled", framing == 1);
            out.insert("background_blur", option == 18 ? QString::number(s.bytes[6]) : QStringLiteral("OFF"));
            out.insert("background_green_color", option == 1   ? QStringLiteral("GREEN")
                                                 : option == 3 ? QStringLiteral("BLUE")
                                                               : QStringLiteral("OFF"));
            out.insert("background_replacement_image_index",
                       option == 17 ? QStringLiteral("ON") : QStringLiteral("OFF"));
            out.insert("auto_framing", framing == 2);
            out.insert("view", framing == 2 ? QStringLiteral("OFF") : QStringLiteral("1"));
            out.insert("zoom_ratio", zoomRatio(dev, u16(s, 8), is4k));
            QString pan = QStringLiteral("OFF");
            QString tilt = QStringLiteral("OFF");
            // Under auto framing the position is not read at all and both keys keep the text
            // "OFF".
            if (framing != 2) {
                panTilt(dev, pan, tilt);
            }
            out.insert("crop_cx", pan);
            out.insert("crop_cy", tilt);
        });
}

QJsonObject duloExtStateInfo(const QString& sn) {
    return buildRecord(sn, [](const DevicePtr& dev, const QString& serial, bool is4k, const CameraStatus& s,
                              QJsonObject& out) {
        // Read as signed: 60 gives "60s", while 0xFFFF is -1 and gives "OFF".
        const int16_t sleep = int16_t(u16(s, 10));
        out.insert("auto_sleep",
                   sleep <= 0 ? QStringLiteral("OFF") : QString::number(sleep) + QLatin1Char('s'));

        // A failed read leaves the neutral values.
        AiStatus ai;
        dev->aiGetAiStatus(&ai, QSharedPointer<QString>::create(), nullptr, UvcDevice::GetBlocking);
        QString tracking = ai.trackingMode == 0   ? QStringLiteral("NORMAL")
                           : ai.trackingMode == 1 ? QStringLiteral("HEADROOM")
                                                  : QStringLiteral("MOTION");
        // On a 4K camera a non-zero byte 12 means portrait, and the second mode then replaces the
        // first. HEADROOM cannot appear in that case.
        if (is4k && s.bytes[12] != 0) {
            tracking = ai.secondMode == 0 ? QStringLiteral("NORMAL") : QStringLiteral("MOTION");
        }
        out.insert("tracking_mode", tracking);
        out.insert("face_ae", s.bytes[7] != 0);
        out.insert("anti_flicker", flickerText(s.bytes[3]));
        out.insert("noise_cancellation", s.bytes[8] != 0);
        if (is4k) {
            out.insert("hdr", s.bytes[6] != 0);
            out.insert("landscape_or_portrait",
                       s.bytes[12] == 0 ? QStringLiteral("LANDSCAPE") : QStringLiteral("PORTRAIT"));
        }
        imageKeys(dev, is4k, out);

        float a = 0.0f, b = 0.0f, c = 0.0f, d = 0.0f;
        // The third value is recorded as pan, the second as tilt and the fourth as zoom; the first
        // is not recorded. The result is not checked, so values left untouched appear as "0.00".
        dev->aiGetGimbalBootPos(a, b, c, d);
        out.insert("init_pos_p", QString::number(c, 'f', 2));
        out.insert("init_pos_t", QString::number(b, 'f', 2));
        out.insert("init_pos_z", QString::number(d, 'f', 2));
        // The serial number is passed along because the remembered presets are stored under it.
        presetKeys(dev, serial, is4k, out);
    });
}

QJsonObject sarnExtStateInfo(const QString& sn) {
    return buildRecord(
        sn, [](const DevicePtr& dev, const QString&, bool is4k, const CameraStatus& s, QJsonObject& out) {
            // Unsigned here, unlike the other family's record: just 0 means off, and 0xFFFF would
            // give "65535s".
            const uint16_t sleep = u16(s, 15);
            out.insert("auto_sleep",
                       sleep == 0 ? QStringLiteral("OFF") : QString::number(sleep) + QLatin1Char('s'));
            // The byte positions belong to this family. Byte 3 is face_ae and byte 7 anti_flicker
            // here, exactly the reverse of duloExtStateInfo, so decoding lines cannot be shared.
            out.insert("face_ae", s.bytes[3] != 0);
            out.insert("anti_flicker", flickerText(s.bytes[7]));
            out.insert("noise_cancellation", s.bytes[14] != 0);
            if (is4k) {
                out.insert("hdr", s.bytes[1] != 0);
            }
            imageKeys(dev, is4k, out);
        });
}

// Does not ask for USB mode, unlike the state builders. For product type 1, TrackingTapped (3)
// gives 4 + 2 = 6 and SetAutoSleep (22) gives 4 + 3 = 7.
StateType getActionType(const QString& sn, ActionType action) {
    const DevicePtr dev = UvcDevices::get().getDevBySn(sn);
    if (dev.isNull()) {
        return PushDevUsageState::NoRecord;
    }
    const int base = productBase(dev);
    if (base < 0) {
        return PushDevUsageState::NoRecord;
    }
    return StateType(base + (int(action) < kFirstExtendedAction ? 2 : 3));
}

// v1 is the action's value and v2 to v4 are pan, pitch and zoom for the actions that carry a
// position. A camera outside USB mode still gets a record.
bool actionEventRecord(const QString& sn, ActionType action, ActionSourceType source, const QString& comment,
                       const QVariant& v1, const QVariant& v2, const QVariant& v3, const QVariant& v4,
                       QJsonObject& out) {
    out = QJsonObject();
    const DevicePtr dev = UvcDevices::get().getDevBySn(sn);
    // An action outside the table has no text and no rule: no record.
    if (dev.isNull() || int(action) < 0 || int(action) >= kActionCount) {
        return false;
    }
    out.insert("sn", sn);
    out.insert("platform", dev->devInfo().value("platform"));
    out.insert("version", dev->version());
    out.insert("action", QLatin1String(kActionTexts[action]));
    out.insert("comment", comment);
    out.insert("trigger",
               int(source) >= 0 && int(source) < 4 ? QLatin1String(kSourceTexts[source]) : QLatin1String(""));
    // Built for every action but used by Preset and by a Boot that sets. All three values are
    // filled in at once, so a "%1" inside one of them is not replaced again.
    const QString position =
        QStringLiteral("pan=%1,pitch=%2,zoom=%3").arg(v2.toString(), v3.toString(), v4.toString());
    switch (ruleOf(action)) {
        case Rule::Power: {
            const int n = v1.toInt();
            out.insert("data", n == 1 ? "WAKE" : n == 3 ? "SLEEP" : "PRIVACY");
            break;
        }
        case Rule::Lock:
            out.insert("data", v1.toBool() ? "LOCK" : "UNLOCK");
            break;
        case Rule::Text:
            out.insert("data", v1.toString());
            break;
        case Rule::Gimbal: {
            int32_t pan = 0;
            int32_t tilt = 0;
            // The data comes from the camera's present position, not from the caller's values. The
            // result is not checked; the zeros above stand if nothing is delivered.
            dev->uvcPanTiltAbsoluteControlGet(pan, tilt);
            out.insert("data", QStringLiteral("pan=%1,pitch=%2").arg(pan).arg(tilt));
            break;
        }
        case Rule::Empty:
            out.insert("data", QString(""));
            break;
        case Rule::Preset:
            out.insert("data", v1.toString());
            // Replaces the caller's comment inserted earlier, since inserting the same key
            // overwrites it.
            out.insert("comment", position);
            break;
        case Rule::Switch:
            out.insert("data", v1.toBool() ? "ON" : "OFF");
            break;
        case Rule::Sleep: {
            const int n = v1.toInt();
            // Zero, negative numbers and values that are not numbers (toInt gives 0) all become
            // "OFF"; 30 becomes "30s".
            out.insert("data", n < 1 ? QStringLiteral("OFF") : QString::number(n) + QLatin1Char('s'));
            break;
        }
        case Rule::Number:
            // The one rule that writes a JSON number instead of text. Passing through float shows
            // in the digits: 0.1 becomes about 0.10000000149.
            out.insert("data", double(v1.toFloat()));
            break;
        case Rule::NotImplemented:
            out.insert("data", "Not implemented at Present");
            break;
        case Rule::AntiFlicker:
            out.insert("data", flickerText(v1.toInt()));
            break;
        case Rule::Boot:
            out.insert("data", v1.toBool() ? "SET" : "RESET");
            // A reset has no position to report and keeps the caller's comment.
            if (v1.toBool()) {
                out.insert("comment", position);
            }
            break;
        case Rule::None:
            break;
    }
    return true;
}

// The record is built on the calling thread, including any camera query a rule makes; just the
// post runs on the pool. The last argument is ignored.
void devActionToServer(QString sn, ActionType action, ActionSourceType source, QString comment, QVariant v1,
                       QVariant v2, QVariant v3, QVariant v4, QVariant) {
    QJsonObject record;
    if (!actionEventRecord(sn, action, source, comment, v1, v2, v3, v4, record)) {
        return;
    }
    // Posted even under NoRecord: the job then sends nothing.
    QThreadPool::globalInstance()->start(new PushDevUsageState(record, getActionType(sn, action)), 0);
}

}  // namespace pc
}  // namespace zava
