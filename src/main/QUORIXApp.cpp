#include "main/QUORIXApp.h"

#include "comm/AppPaths.h"
#include "dododu/MainUserUi.h"

#include <QFontDatabase>
#include <QSocketNotifier>
#include <QThreadPool>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Index 0 is the end the handler writes, index 1 the end the notifier reads. Global, because a
// signal handler is handed no object.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here; the GUI thread reads the byte.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[0], &byte, 1);
}

// The family of the font file; in a collection the one whose name ends in `preferred` (the collection's
// first face is not necessarily the simplified-Chinese one).
QFont familyOf(const QString& path, const QString& preferred = QString()) {
    // A font that cannot be loaded gives id -1, for which Qt lists no families, so the default
    // font is returned below.
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        return QFont();
    }
    if (!preferred.isEmpty()) {
        for (const QString& f : families) {
            if (f.endsWith(preferred)) {
                return QFont(f);
            }
        }
    }
    return QFont(families.first());
}

}  // namespace

QUORIXApp::QUORIXApp(int& argc, char** argv) : QApplication(argc, argv) {}

QUORIXApp::~QUORIXApp() = default;

QFont QUORIXApp::fontFrom(const QString& fontDir) {
    const QFont chinese = familyOf(fontDir + "/SourceHanSansCN-Bold.otf", QStringLiteral(" SC"));
    const QFont latin = familyOf(fontDir + "/Montserrat-Regular.ttf");
    return QFont(latin.family() + ", " + chinese.family());
}

void QUORIXApp::loadFont() {
    setFont(fontFrom(zava::pc::AppPaths::installDir() + "/font"));
}

void QUORIXApp::init() {
    loadFont();

    // Idle pool threads live for 300000 ms, five minutes, before they end.
    QThreadPool::globalInstance()->setExpiryTimeout(300000);
    QThreadPool::globalInstance()->setMaxThreadCount(3);

    mainUi = new MainUserUi;
    mainUi->setAttribute(Qt::WA_DeleteOnClose);
    // WA_DeleteOnClose makes closing delete the window, and that ends the event loop. The QPointer
    // then turns null by itself, which onTerminationSignal relies on.
    connect(mainUi.data(), &QObject::destroyed, this, &QCoreApplication::quit);
    watchTerminationSignals();
    mainUi->show();
}

void QUORIXApp::watchTerminationSignals() {
    // A second call does nothing. If no socket pair can be made, the handlers are not installed
    // and the signals keep their former effect.
    if (signalNotifier || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) {
        return;
    }
    // The reader exists before the handlers are installed, so a byte written by the first signal
    // is already watched.
    signalNotifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(signalNotifier, &QSocketNotifier::activated, this, &QUORIXApp::onTerminationSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls that a signal interrupts are resumed instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
}

void QUORIXApp::onTerminationSignal() {
    char byte = 0;
    // One byte is taken per activation; if more are waiting, the notifier fires again.
    [[maybe_unused]] const ssize_t n = ::read(signalPipe[1], &byte, 1);
    if (mainUi) {
        mainUi->requestClose();
    } else {
        quit();
    }
}
