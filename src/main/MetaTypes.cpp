#include "main/MetaTypes.h"

#include <QMetaType>

#include "download/PkgDownloader.h"
#include "uvc/UvcRecords.h"

void registerMetaTypes() {
    qRegisterMetaType<zava::pc::PkgDownloader::InfoType>("PkgDownloader::InfoType");
    qRegisterMetaType<zava::pc::CameraStatus>("CameraStatus");
}
