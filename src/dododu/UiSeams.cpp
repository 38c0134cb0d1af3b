#include "dododu/UiSeams.h"

#include "dododu/WorkerJob.h"

#include <QFileDialog>
#include <QProcess>

UiSeams UiSeams::defaults() {
    UiSeams s;
    s.openFile = [](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, dir, filter);
    };
    s.chooseFolder = [](QWidget* parent, const QString& caption, const QString& dir) {
        return QFileDialog::getExistingDirectory(
            parent, caption, dir, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    };
    // The path is xdg-open's only argument and no shell is involved, so no name can become a command.
    s.openPath = [](const QString& path) {
        return QProcess::startDetached(QStringLiteral("xdg-open"), {path});
    };
    s.createJob = &WorkerJob::create;
    return s;
}

UiSeams& UiSeams::current() {
    static UiSeams seams = defaults();
    return seams;
}
