#pragma once

#include <QByteArray>
#include <QTemporaryFile>

// Redirects this process's standard error (the file descriptor, so C stdio and Qt's default output alike)
// into a temporary file until take() or destruction.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written so far; capturing goes on.
    QByteArray text();
    // Restores standard error and returns what was written.
    QByteArray take();

private:
    QTemporaryFile file_;
    int saved_ = -1;
};
