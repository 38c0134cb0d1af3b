#pragma once

#include <QFontMetrics>
#include <QString>

// The firmware tips under the version: the message whole, then as much of the release notes as fits the
// three-line label; `showMore` when the notes were cut (the "more" button offers the rest).
struct TipsLayout {
    QString text;
    bool showMore = false;

    static TipsLayout layout(const QString& msg, const QString& notes, const QFontMetrics& fm, int width);
};

// The lines of the download tips and its percentage.
struct DownloadTips {
    static constexpr qint64 kMiB = 1048576;

    // Running percentage: 0 for an unknown (0) total, never 100, which only the final reports give.
    static int percent(qint64 done, qint64 total);
    // bytes per millisecond over 1024, as the speed line shows it.
    static float speed(qint64 bytes, qint64 elapsedMs);
};
