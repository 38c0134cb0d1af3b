#pragma once

#include "telemetry/TelemetryJobs.h"

#include <QJsonObject>
#include <QString>
#include <QVariant>

namespace zava {
namespace pc {

// One action of the user on a camera; values below 21 are main events, the others extended events.
enum ActionType : int {
    ToSleep = 0,
    ToPrivacy = 1,
    ToWake = 2,
    TrackingTapped = 3,
    Zooming = 4,
    GimbalControl = 5,
    GimbalReset = 6,
    AddPresetPosition = 7,
    UpdatePresetPosition = 8,
    RenamePresetPosition = 9,
    DeletePresetPosition = 10,
    TriggerPresetPosition = 11,
    SetViewMode = 12,
    SetAutoFraming = 13,
    SetCropArea = 14,
    ResetCropArea = 15,
    SetBackgroundModeEnabled = 16,
    SetBackgroundModeOption = 17,
    SetBackgroundBlurLevel = 18,
    SetBackgroundGreenScreenColor = 19,
    SetBackgroundReplacementImageIndex = 20,
    ActionDividerLine = 21,
    SetAutoSleep = 22,
    SetGestureControlTargetLockEnabled = 23,
    SetGestureControlZoomingEnabled = 24,
    SetGestureZoomingRatio = 25,
    GestureZoomingRatioSetUiOpened = 26,
    SetTrackingMode = 27,
    ConfigureVideoOpened = 28,
    ConfigureVideoReset = 29,
    SetAutoWhiteBalanceEnabled = 30,
    SetBrightness = 31,
    SetContrast = 32,
    SetSaturation = 33,
    SetSharpness = 34,
    SetHue = 35,
    SetAntiFlickerMode = 36,
    SetFaceAeEnabled = 37,
    SetInitBootPosition = 38,
    SetNoiseCancellationEnabled = 39,
    SetPresetPositionEnabled = 40,
    SetHdrEnabled = 41,
    SetToLandscapeMode = 42,
    SetToPortraitMode = 43,
    SetAutoFocusEnabled = 44,
    SetManualFocusValue = 45,
    SetFaceFocusEnabled = 46,
    SetButtonWorkMode = 47,
    SetButtonCustomizedDefaultState = 48,
    SetButtonCustomizedClickOnce = 49,
    SetButtonCustomizedClickTwice = 50,
    ActionButt = 51
};

// Where an action came from; SourceButt carries no text.
enum ActionSourceType : int { Mouse = 0, Key = 1, Remote = 2, Device = 3, SourceButt = 4 };

// The state records of the camera with this serial number, and the type to post them under (NoRecord when
// there is none). The type follows the product even when the record is empty (a camera being upgraded).
PushDevUsageState::DevUsageStateType getMainStateInfo(const QString& sn, QJsonObject& out);
PushDevUsageState::DevUsageStateType getExtStateInfo(const QString& sn, QJsonObject& out);

// The builders; empty when the camera is not open or not in its USB mode.
QJsonObject duloMainStateInfo(const QString& sn);
QJsonObject sarnMainStateInfo(const QString& sn);
QJsonObject duloExtStateInfo(const QString& sn);
QJsonObject sarnExtStateInfo(const QString& sn);

PushDevUsageState::DevUsageStateType getActionType(const QString& sn, ActionType action);

// The action-event record; false (and nothing built) when the camera is not open or the action is unknown.
bool actionEventRecord(const QString& sn, ActionType action, ActionSourceType source, const QString& comment,
                       const QVariant& v1, const QVariant& v2, const QVariant& v3, const QVariant& v4,
                       QJsonObject& out);
// Builds the record and hands its post to the global thread pool.
void devActionToServer(QString sn, ActionType action, ActionSourceType source, QString comment, QVariant v1,
                       QVariant v2, QVariant v3, QVariant v4, QVariant v5);

}  // namespace pc
}  // namespace zava
