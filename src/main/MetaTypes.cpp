/*
 * Hands two types to Qt's meta-type registry before runApplication creates the main window.
 */
#include "main/MetaTypes.h"

#include "download/PkgDownloader.h"
#include "uvc/UvcRecords.h"

#include <QMetaType>

void registerMetaTypes() {
    qRegisterMetaType<zava::pc::PkgDownloader::InfoType>("PkgDownloader::InfoType");
    qRegisterMetaType<zava::pc::CameraStatus>("CameraStatus");
}
