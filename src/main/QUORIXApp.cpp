#include "main/QUORIXApp.h"

#include "comm/AppPaths.h"
#include "dododu/MainUserUi.h"

#include <QFontDatabase>
#include <QThreadPool>

namespace {

QFont firstFamilyOf(const QString& path) {
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QFont() : QFont(families.first());
}

}  // namespace

QUORIXApp::QUORIXApp(int& argc, char** argv) : QApplication(argc, argv) {}

QFont QUORIXApp::fontFrom(const QString& fontDir) {
    const QFont chinese = firstFamilyOf(fontDir + "/SourceHanSansCN-Bold.otf");
    const QFont latin = firstFamilyOf(fontDir + "/Montserrat-Regular.ttf");
    return QFont(latin.family() + ", " + chinese.family());
}

void QUORIXApp::loadFont() {
    setFont(fontFrom(zava::pc::AppPaths::installDir() + "/font"));
}

void QUORIXApp::init() {
    loadFont();

    QThreadPool::globalInstance()->setExpiryTimeout(300000);
    QThreadPool::globalInstance()->setMaxThreadCount(3);

    mainUi = new MainUserUi;
    mainUi->setAttribute(Qt::WA_DeleteOnClose);
    connect(mainUi.data(), &QObject::destroyed, this, &QCoreApplication::quit);
    mainUi->show();
}
