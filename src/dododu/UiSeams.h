#pragma once

#include "dododu/UiJob.h"

#include <QString>

#include <functional>

class QWidget;

// What the window asks of the desktop and of the camera jobs, in one place so tests can stand in for the
// modal file dialogs, the system opener and the worker. Production uses defaults().
struct UiSeams {
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)>
        openFile;
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir)> chooseFolder;
    // Opens `path` with the desktop's handler and waits (bounded) for the opener's answer; false when it
    // could not be started or reported a failure.
    std::function<bool(const QString& path)> openPath;
    UiJobFactory createJob;

    static UiSeams defaults();
    // What a window built now takes; tests replace it before building one.
    static UiSeams& current();
};
