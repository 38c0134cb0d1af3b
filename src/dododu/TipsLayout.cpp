/*
 * Fits the message and release notes into three label rows, and turns byte counts into the
 * percentage and speed of a download; nothing is kept between calls.
 */
#include "dododu/TipsLayout.h"

#include "comm/Util.h"

#include <QStringList>

#include <algorithm>

using zava::pc::Util;

TipsLayout TipsLayout::layout(const QString& msg, const QString& notes, const QFontMetrics& fm, int width) {
    const QString ellipsis(QChar(0x2026));
    const int m = Util::calculateTextHeight(msg, fm, width);
    const int n = Util::calculateTextHeight(notes, fm, width);
    const QStringList lines = notes.split(QLatin1Char('\n'));
    TipsLayout out;
    if (m == 2) {
        if (n >= 2) {
            out.showMore = true;
            out.text = msg + "\n" + fm.elidedText(lines.value(0) + ellipsis, Qt::ElideRight, width);
        } else {
            out.text = msg + "\n" + notes;
        }
    } else if (m == 1) {
        // One message row leaves two for notes. Longer notes give their first line and a cut
        // second one, or, if the first line itself wraps, that line cut to two widths. The added
        // ellipsis marks dropped lines even where the shown one fits.
        if (n < 3) {
            out.text = msg + "\n" + notes;
        } else if (Util::calculateTextHeight(lines.value(0), fm, width) <= 1) {
            out.showMore = true;
            out.text = msg + "\n" + lines.value(0) + "\n" +
                       fm.elidedText(lines.value(1) + ellipsis, Qt::ElideRight, width);
        } else {
            out.showMore = true;
            out.text = msg + "\n" + fm.elidedText(lines.value(0) + ellipsis, Qt::ElideRight, 2 * width);
        }
    } else {
        out.text = msg;
    }
    return out;
}

int DownloadTips::percent(qint64 done, qint64 total) {
    if (total <= 0) {
        return 0;
    }
    // Whole division, then the cap: 1000 of 1000 gives 100, returned as 99.
    return int(std::clamp<qint64>(done * 100 / total, 0, 99));
}

float DownloadTips::speed(qint64 bytes, qint64 elapsedMs) {
    if (elapsedMs <= 0) {
        return 0;
    }
    return float(double(bytes) / double(elapsedMs) / 1024.0);
}
