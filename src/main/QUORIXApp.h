#pragma once

#include <QApplication>
#include <QFont>
#include <QPointer>

class MainUserUi;

class QUORIXApp : public QApplication {
    Q_OBJECT

public:
    QUORIXApp(int& argc, char** argv);

    // Fonts, the global thread pool, then the main window, shown.
    void init();
    // Registers the installed fonts and makes "<latin>, <chinese>" the application font.
    void loadFont();

    // The application font made from the two font files of fontDir; a missing file gives the default family.
    static QFont fontFrom(const QString& fontDir);

private:
    QPointer<MainUserUi> mainUi;
};
