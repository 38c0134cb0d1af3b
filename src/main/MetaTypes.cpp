#include "main/MetaTypes.h"

#include <QMetaType>

#include "uvc/UvcRecords.h"

void registerMetaTypes() {
    // TODO(downloader): qRegisterMetaType<zava::pc::PkgDownloader::InfoType>("PkgDownloader::InfoType");
    qRegisterMetaType<zava::pc::CameraStatus>("CameraStatus");
}
