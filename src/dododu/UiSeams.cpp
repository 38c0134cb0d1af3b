#include "dododu/UiSeams.h"

#include "dododu/WorkerJob.h"
#include "platform/opener/DesktopOpener.h"

#include <QFileDialog>

UiSeams UiSeams::defaults() {
    UiSeams s;
    s.openFile = [](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
    };
    s.chooseFolder = [](QWidget* parent, const QString& caption, const QString& dir) {
        return QFileDialog::getExistingDirectory(
            parent, caption, dir, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    };
    s.openPath = [](const QString& path) { return zava::pc::platform::DesktopOpener::open(path); };
    s.createJob = &WorkerJob::create;
    return s;
}

UiSeams& UiSeams::current() {
    static UiSeams seams = defaults();
    return seams;
}
