// Draws the window's icons with QPainter and writes them as PNG (and the form icon as ICO) into the folder
// given on the command line. The output is committed under source/dododu/icon/; run this tool again only
// to change a drawing.
#include <QColor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <functional>

namespace {

// Builds each icon as a Drawing, a closure that paints into whatever pixel size it is handed, so
// shape and size stay separate. The factory functions capture colours and state and return such
// closures, while main pairs them with file names and sizes. render runs one closure on a fresh
// image, and main saves the result. The first image that cannot be saved ends the run with exit
// code 1, leaving the files already written in place.
const QColor kRed(0xE6, 0x00, 0x33);
const QColor kGreen(0x2E, 0xB8, 0x5C);
const QColor kWhite(0xFF, 0xFF, 0xFF);
const QColor kOffGrey(0x66, 0x66, 0x66);
const QColor kDimGrey(0x3A, 0x3A, 0x3A);
const QColor kDimKnob(0x55, 0x55, 0x55);

using Drawing = std::function<void(QPainter&, const QSizeF&)>;

QImage render(int w, int h, const Drawing& draw) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so this fill is what makes the area outside the
    // shapes transparent.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, QSizeF(w, h));
    return img;
}

// A pill with its knob on the right (on) or on the left.
Drawing pillSwitch(QColor track, QColor knob, bool on) {
    // Captures by value because the closure runs after the factory has returned and its parameters
    // are gone.
    return [=](QPainter& p, const QSizeF& s) {
        const qreal r = s.height() / 2;
        p.setPen(Qt::NoPen);
        p.setBrush(track);
        p.drawRoundedRect(QRectF(QPointF(0, 0), s), r, r);
        // At 100 by 40 the inset is 4 and the knob 32 wide, so its left edge is at 64 when on and
        // at 4 when off.
        const qreal inset = s.height() * 0.1;
        const qreal d = s.height() - 2 * inset;
        const qreal x = on ? s.width() - inset - d : inset;
        p.setBrush(knob);
        p.drawEllipse(QRectF(x, inset, d, d));
    };
}

// The path is open, and drawPath would fill it as if closed, so callers clear the brush before
// stroking it.
QPainterPath tick(const QSizeF& s) {
    QPainterPath path;
    path.moveTo(s.width() * 0.24, s.height() * 0.52);
    path.lineTo(s.width() * 0.43, s.height() * 0.70);
    path.lineTo(s.width() * 0.76, s.height() * 0.32);
    return path;
}

Drawing checkBox(QColor fill, QColor mark, bool checked) {
    return [=](QPainter& p, const QSizeF& s) {
        // A stroke is centred on its outline, so the box is pulled in by half the pen: at 36
        // pixels the pen is 3, the box runs from 1.5 to 34.5, and the unchecked outline just
        // reaches the image edge.
        const qreal pen = s.width() / 12;
        const QRectF box(pen / 2, pen / 2, s.width() - pen, s.height() - pen);
        if (checked) {
            p.setPen(Qt::NoPen);
            p.setBrush(fill);
            p.drawRoundedRect(box, s.width() / 6, s.width() / 6);
            p.setPen(QPen(mark, pen * 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick(s));
        } else {
            p.setPen(QPen(fill, pen));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box, s.width() / 6, s.width() / 6);
        }
    };
}

// A ring with a question mark built from an arc, a stem and a dot (no font involved).
Drawing question(QColor color) {
    return [=](QPainter& p, const QSizeF& s) {
        // Coordinates are on a 28-unit grid, so at 28 pixels u is 1.
        const qreal u = s.width() / 28;
        p.setPen(QPen(color, 1.6 * u));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(3 * u, 3 * u, 22 * u, 22 * u));
        QPainterPath hook;
        // Angles run counter-clockwise from three o'clock, so the hook starts at the upper left
        // and sweeps 250 degrees clockwise to -90, the bottom of the circle at (14, 14.5), where
        // the stem continues straight down. Without arcMoveTo, a line from the origin would join
        // the arc.
        hook.arcMoveTo(QRectF(10.5 * u, 7.5 * u, 7 * u, 7 * u), 160);
        hook.arcTo(QRectF(10.5 * u, 7.5 * u, 7 * u, 7 * u), 160, -250);
        hook.lineTo(14 * u, 16.5 * u);
        p.setPen(QPen(color, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(hook);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(14 * u, 20 * u), 1.3 * u, 1.3 * u);
    };
}

Drawing result(QColor color, bool success) {
    return [=](QPainter& p, const QSizeF& s) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(1, 1, s.width() - 2, s.height() - 2));
        p.setPen(QPen(kWhite, s.width() / 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        if (success) {
            p.drawPath(tick(s));
        } else {
            // Both axes use the width, so the cross is centred only on a square image; at 48
            // pixels it spans 15.36 to 32.64.
            const qreal a = s.width() * 0.32;
            const qreal b = s.width() * 0.68;
            p.drawLine(QPointF(a, a), QPointF(b, b));
            p.drawLine(QPointF(a, b), QPointF(b, a));
        }
    };
}

// The application mark: a camera head on a gimbal arm, white on a red rounded square.
Drawing appMark() {
    return [](QPainter& p, const QSizeF& s) {
        // The grid is 64 units: u is 4 for the 256-pixel PNG and 1 for the ICO. Later shapes cover
        // earlier ones, so the order matters.
        const qreal u = s.width() / 64;
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        p.drawRoundedRect(QRectF(2 * u, 2 * u, 60 * u, 60 * u), 14 * u, 14 * u);
        p.setBrush(kWhite);
        p.drawRoundedRect(QRectF(14 * u, 12 * u, 36 * u, 26 * u), 8 * u, 8 * u);
        p.setBrush(kRed);
        p.drawEllipse(QPointF(32 * u, 25 * u), 8 * u, 8 * u);
        p.setBrush(kWhite);
        p.drawEllipse(QPointF(32 * u, 25 * u), 4 * u, 4 * u);
        p.drawRect(QRectF(29 * u, 38 * u, 6 * u, 10 * u));
        // Starts at 47 while the post ends at 48, and the overlap leaves no seam.
        p.drawRoundedRect(QRectF(18 * u, 47 * u, 28 * u, 6 * u), 3 * u, 3 * u);
    };
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QGuiApplication, which picks its platform plugin during construction;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    // Checked after the application is built, since Qt removes the options it recognises from argc
    // and argv.
    if (argc != 2) {
        err << "usage: icondraw OUTPUT_DIR\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.exists() && !QDir().mkpath(out.path())) {
        err << "cannot create " << out.path() << "\n";
        return 1;
    }
    struct Item {
        const char* name;
        int w;
        int h;
        Drawing draw;
    };
    // "@2x" files are drawn at twice their logical size: Qt shows them at half their pixel size.
    const Item items[] = {
        {"btn_on_n@2x.png", 100, 40, pillSwitch(kRed, kWhite, true)},
        {"btn_off_n@2x.png", 100, 40, pillSwitch(kOffGrey, kWhite, false)},
        {"btn_dis_n@2x.png", 100, 40, pillSwitch(kDimGrey, kDimKnob, false)},
        {"btn_selected@2x.png", 36, 36, checkBox(kRed, kWhite, true)},
        {"btn_not_selected@2x.png", 36, 36, checkBox(kWhite, kWhite, false)},
        {"btn_dis_selected@2x.png", 36, 36, checkBox(kDimGrey, kDimKnob, true)},
        {"question.png", 28, 28, question(kWhite)},
        {"question_dis.png", 28, 28, question(kDimKnob)},
        {"success.png", 48, 48, result(kGreen, true)},
        {"failure.png", 48, 48, result(kRed, false)},
        {"app_icon.png", 256, 256, appMark()},
    };
    for (const Item& item : items) {
        const QString path = out.filePath(QString::fromLatin1(item.name));
        if (!render(item.w, item.h, item.draw).save(path, "PNG")) {
            err << "cannot write " << path << "\n";
            return 1;
        }
    }
    const QString ico = out.filePath(QStringLiteral("dododu_icon.ico"));
    // Drawn afresh at 64 pixels instead of scaled from the PNG. ICO writing comes from a Qt image
    // plugin, and save returns false if it is absent.
    if (!render(64, 64, appMark()).save(ico, "ICO")) {
        err << "cannot write " << ico << "\n";
        return 1;
    }
    return 0;
}
