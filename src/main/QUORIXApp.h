#pragma once

#include <QApplication>
#include <QFont>
#include <QPointer>

class MainUserUi;
class QSocketNotifier;

class QUORIXApp : public QApplication {
    Q_OBJECT

public:
    QUORIXApp(int& argc, char** argv);
    ~QUORIXApp() override;

    // Fonts, the global thread pool, then the main window, shown.
    void init();
    // Registers the installed fonts and makes "<latin>, <chinese>" the application font.
    void loadFont();

    // The application font made from the two font files of fontDir; a missing file gives the default family.
    static QFont fontFrom(const QString& fontDir);

    // SIGTERM, SIGINT and SIGHUP close the window as the user would (after a running job).
    void watchTerminationSignals();

private:
    void onTerminationSignal();

    QPointer<MainUserUi> mainUi;
    QSocketNotifier* signalNotifier = nullptr;
};
