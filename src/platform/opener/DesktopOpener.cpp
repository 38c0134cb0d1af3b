#include "platform/opener/DesktopOpener.h"

#include <QDebug>
#include <QEventLoop>
#include <QList>
#include <QProcess>
#include <QTimer>

namespace zava {
namespace pc {
namespace platform {

namespace {

// Openers still running when their wait ended. Never deleted: deleting a QProcess kills its program, and
// the handler it runs must outlive this program.
QList<QProcess*>& stillRunning() {
    static auto* list = new QList<QProcess*>;
    return *list;
}

}  // namespace

bool DesktopOpener::open(const QString& path, int boundMs) {
    auto* opener = new QProcess;
    // Its messages go where ours go; a pipe nobody reads would stall a handler that outlives the wait.
    opener->setProcessChannelMode(QProcess::ForwardedChannels);
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({path});
    QEventLoop loop;
    QObject::connect(opener, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                     &QEventLoop::quit);
    QObject::connect(opener, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            loop.quit();
        }
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    opener->start();
    if (opener->error() != QProcess::FailedToStart) {
        bound.start(boundMs);
        loop.exec();
    }
    if (opener->state() != QProcess::NotRunning) {
        qInfo() << "xdg-open still runs after" << boundMs << "ms; taken as opened:" << path;
        stillRunning().append(opener);
        return true;
    }
    bool ok = false;
    if (opener->error() == QProcess::FailedToStart) {
        qWarning() << "xdg-open could not be started:" << opener->errorString();
    } else if (opener->exitStatus() != QProcess::NormalExit) {
        qWarning() << "xdg-open crashed opening" << path;
    } else if (opener->exitCode() != 0) {
        qWarning() << "xdg-open exited" << opener->exitCode() << "opening" << path;
    } else {
        ok = true;
    }
    delete opener;
    return ok;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
