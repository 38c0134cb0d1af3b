/*
 * Points the standard error descriptor at a temporary file and keeps a duplicate of the old one in
 * saved_ for take() to restore.
 */
#include "support/StderrCapture.h"

#include <QFile>

#include <cstdio>
#include <unistd.h>

StderrCapture::StderrCapture() {
    if (!file_.open()) {
        return;
    }
    // Flushed first, so that text buffered earlier still goes to the real standard error.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_.handle(), STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    take();
}

QByteArray StderrCapture::text() {
    std::fflush(stderr);
    QFile reader(file_.fileName());
    if (!reader.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return reader.readAll();
}

QByteArray StderrCapture::take() {
    const QByteArray all = text();
    if (saved_ >= 0) {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        // With -1 a second take(), such as the destructor's, leaves the descriptor alone.
        saved_ = -1;
    }
    return all;
}
