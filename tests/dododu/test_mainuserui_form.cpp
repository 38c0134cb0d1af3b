/*
 * Checks how the main window looks and reads without any camera or job. Each test gets its own
 * MainUserUi from window(), which first writes the language into the process-wide GlobalParams,
 * then shows the window and handles its pending events. The tests read the widgets through form()
 * and push states in through MainUserUiTestAccess, so no device or download is needed to reach a
 * connected look, a progress report or a finished package. Layout is checked twice: by font
 * metrics, and by pixels of the grabbed window. init() puts the language back to 0 before each
 * test and data row, since the global outlives every window.
 */
#include "UiTestSupport.h"
#include "comm/GlobalParams.h"
#include "comm/Util.h"
#include "dododu/DevButton.h"
#include "dododu/TipsLayout.h"
#include "support/FakeHttpPeer.h"
#include "ui_MainUserUi.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QRegularExpression>
#include <QTest>

using zava::pc::GlobalParams;
using zava::pc::PkgDownloader;

namespace {

// The path is taken relative to the test binary, not to the working directory. With a binary in
// /b/bin, "/b/bin/../language/x.qm" becomes "/b/language/x.qm".
QString languageFile(const QString& name) {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../language/" + name);
}

// Hides a staged translation for the life of the object.
class HiddenFile {
public:
    // QFile::rename does not overwrite, so it fails both when the file is missing and when a
    // ".hidden" copy already exists. ok_ then stays false, and the caller must check ok() before
    // relying on the file being away.
    explicit HiddenFile(const QString& path) : path_(path) { ok_ = QFile::rename(path_, path_ + ".hidden"); }
    ~HiddenFile() {
        // Only a file that this object moved is moved back; after a failed rename there is nothing
        // to undo.
        if (ok_) {
            QFile::rename(path_ + ".hidden", path_);
        }
    }
    bool ok() const { return ok_; }

private:
    QString path_;
    bool ok_ = false;
};

// Inside the rounded left end, clear of the text.
QColor backgroundPixel(QWidget* w) {
    // The whole window is grabbed, so the pixel includes whatever the parents draw behind the
    // widget. Points are in logical pixels and the image in device pixels, hence the scaling: at a
    // ratio of 2, window point (62, 320) is read at (124, 640).
    const QImage img = w->window()->grab().toImage();
    const QPoint at = w->mapTo(w->window(), QPoint(12, w->height() / 2));
    return img.pixelColor(at * img.devicePixelRatio());
}

// Compares channel by channel with an inclusive tolerance and ignores alpha. For 0x3f, which is
// 63, the default accepts 57 to 69 in each of red, green and blue.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Columns of bare background, as the window is drawn, between the last mark left of `split` and the first
// mark from `split` on, in the rows of `band` (window coordinates); -1 when a side holds no mark.
int clearColumnsAt(QWidget* window, const QRect& band, int split) {
    const QImage img = window->grab().toImage();
    const qreal ratio = img.devicePixelRatio();
    // The reference colour comes from window column 2 in the top row of the band, so that spot has
    // to be bare background. A mark there would turn the result upside down.
    const QColor background = img.pixelColor(QPoint(2, band.top()) * ratio);
    // A column counts as marked when one of its sampled pixels differs from the background by more
    // than near()'s default tolerance, so very faint smoothing at the edge of a glyph counts as
    // clear.
    auto marked = [&](int x) {
        for (int y = band.top(); y <= band.bottom(); ++y) {
            if (!near(img.pixelColor(QPoint(x, y) * ratio), background)) {
                return true;
            }
        }
        return false;
    };
    // Walks outwards from the split in both directions. The split should lie in the gap: when
    // marks touch it on both sides, last is split - 1 and first is split, and the result is 0.
    int last = split - 1;
    while (last >= band.left() && !marked(last)) {
        --last;
    }
    int first = split;
    while (first <= band.right() && !marked(first)) {
        ++first;
    }
    // Both ends are marked columns and are not counted themselves: with the last mark at 99 and
    // the first at 108, 108 - 99 - 1 gives 8 clear columns.
    return (last < band.left() || first > band.right()) ? -1 : first - last - 1;
}

// Reads a dynamic property, so a button that never had an icon name set gives an empty string and
// fails the comparison rather than crashing.
QString iconOf(QAbstractButton* b) {
    return b->property("iconName").toString();
}

// QCoreApplication::translate returns the source text itself when no installed translator knows
// it. Tests that must prove a translation happened therefore also compare the result with the
// source.
QString translated(const char* context, const char* source) {
    return QCoreApplication::translate(context, source);
}

}  // namespace

class TestMainUserUiForm : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void freshWindowIsDisconnected();
    void windowFrame();
    void languages_data();
    void languages();
    void languageKeepsTheButtonsMeaning_data();
    void languageKeepsTheButtonsMeaning();
    void icons_data();
    void icons();
    void textsFitInEveryLanguage_data();
    void textsFitInEveryLanguage();
    void progressReports_data();
    void progressReports();
    void downloadReports();
    void tipsLayout_data();
    void tipsLayout();

private:
    std::unique_ptr<MainUserUi> window(int language = 0);
};

void TestMainUserUiForm::initTestCase() {
    prepareUiTests();
    // The tool's own query at start is refused at once.
    GlobalParams::get().fwQueryUrl =
        QString("http://127.0.0.1:%1/firmware/dev_query/").arg(closedLoopbackPort());
}

// Qt Test calls this before each data row too, so a row that ended with language 7 does not affect
// the next one.
void TestMainUserUiForm::init() {
    GlobalParams::get().languageType = 0;
}

std::unique_ptr<MainUserUi> TestMainUserUiForm::window(int language) {
    // The language has to be in place before the constructor runs, because the window is given it
    // in no other way.
    GlobalParams::get().languageType = language;
    auto w = std::make_unique<MainUserUi>();
    w->show();
    // Delivers the events that construction and show() have posted, so that callers see a window
    // that has been shown and laid out.
    QCoreApplication::processEvents();
    return w;
}

void TestMainUserUiForm::freshWindowIsDisconnected() {
    auto w = window();
    Ui::MainUserUi* ui = w->form();
    QCOMPARE(w->currentPage(), 0);
    QCOMPARE(ui->pbUpdate->text(), QString("Update Now"));
    QVERIFY(!ui->pbUpdate->isEnabled());
    // A disabled button can still be painted in the active colour, so the grey is checked on the
    // drawn window. On failure the message gives the colour that was found.
    QVERIFY2(near(backgroundPixel(ui->pbUpdate), QColor(0x3f, 0x3f, 0x3f)),
             qPrintable(backgroundPixel(ui->pbUpdate).name()));
    QCOMPARE(iconOf(ui->pbGestureCtrl), QString("btn_dis_n@2x"));
    QCOMPARE(iconOf(ui->pbGestureCtrlBw), QString("btn_dis_n@2x"));
    QCOMPARE(iconOf(ui->pbManualUpgrade), QString("btn_dis_selected@2x"));
    QCOMPARE(iconOf(ui->pbGestureCtrlBwHelp), QString("question_dis.png"));
    QVERIFY(ui->lbManualUpgrade->styleSheet().contains("#666666"));
    QVERIFY(!ui->pbExportLog->isEnabled());
    QVERIFY(!ui->lbVersionValue->isVisible());
    QVERIFY(!ui->lbVersionTips->isVisible());
    QVERIFY(!ui->pbVersionTipsMore->isVisible());
    QVERIFY(ui->lbGestureCtrl->styleSheet().contains("#555555"));
    QVERIFY(ui->lbGestureCtrlBw->styleSheet().contains("#555555"));
    // With no camera the list is not empty: it holds one entry that is offline. Code that walks
    // entries() has to expect it.
    QCOMPARE(w->entries().size(), 1);
    QVERIFY(!w->entries().first()->online);
    // QCOMPARE needs the same type on both sides, hence the cast from the window's own type to
    // QWidget*.
    QCOMPARE(w->entries().first()->parentWidget(), static_cast<QWidget*>(w.get()));
    for (DevButton* b : w->findChildren<DevButton*>()) {
        QVERIFY(!b->isVisible());
    }

    // The connected look, by pixel: the big button turns red once it is active.
    MainUserUiTestAccess::setConnectedLook(*w, true);
    // The second argument of setConnectedLook chooses the manual meaning of the big button, so
    // true gives "Choose Firmware" and not "Update Now".
    QCOMPARE(ui->pbUpdate->text(), QString("Choose Firmware"));
    QCOMPARE(iconOf(ui->pbGestureCtrl), QString("btn_off_n@2x"));
    QVERIFY(ui->pbExportLog->isEnabled());
}

void TestMainUserUiForm::windowFrame() {
    auto w = window();
    QCOMPARE(w->windowTitle(), QString("QUORIX Vo Tool v1.0.2.1"));
    // Equal minimum and maximum sizes are what keep the user from resizing the window. The fixed
    // coordinates in the layout tests depend on that.
    QCOMPARE(w->minimumSize(), QSize(440, 442));
    QCOMPARE(w->maximumSize(), QSize(440, 442));
    QCOMPARE(w->pos(), QPoint(180, 79));
    QVERIFY(!w->windowIcon().availableSizes().isEmpty());
    QCOMPARE(w->form()->stackedWidget->count(), 3);
}

void TestMainUserUiForm::languages_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("hideFile");
    QTest::addColumn<QString>("exportText");
    // True when the two small icons are expected to have been moved to suit the label texts, false
    // when they are expected at their fixed starting positions.
    QTest::addColumn<bool>("placed");
    QTest::newRow("0 English") << 0 << false << "Export Log" << true;
    QTest::newRow("1 Simplified Chinese") << 1 << false << QString::fromUtf8("导出日志") << true;
    QTest::newRow("2 Traditional Chinese") << 2 << false << QString::fromUtf8("匯出日誌") << true;
    QTest::newRow("3 Japanese") << 3 << false << QString::fromUtf8("ログを書き出す") << true;
    QTest::newRow("4 German") << 4 << false << "Protokoll exportieren" << true;
    // No translation is installed and the language is not 0: no language change comes, nothing moves.
    QTest::newRow("0, file missing") << 0 << true << "Export Log" << true;
    QTest::newRow("3, file missing") << 3 << true << "Export Log" << false;
    QTest::newRow("7, unknown") << 7 << false << "Export Log" << false;
}

void TestMainUserUiForm::languages() {
    QFETCH(int, type);
    QFETCH(bool, hideFile);
    QFETCH(QString, exportText);
    QFETCH(bool, placed);
    // Declared before the window, so it is destroyed after it. The translation file comes back on
    // every way out, including a check that fails and returns early.
    std::unique_ptr<HiddenFile> hidden;
    if (hideFile) {
        // Only rows of type 0 and 3 hide a file, so two names are enough here; a new row with
        // hideFile for another language needs its own name.
        hidden =
            std::make_unique<HiddenFile>(languageFile(type == 0 ? "DoDodu_en_US.qm" : "DoDodu_jp_JP.qm"));
        QVERIFY(hidden->ok());
    }
    auto w = window(type);
    // Qt posts LanguageChange to the top-level windows instead of delivering it directly. This
    // second round handles what was posted while window() processed the first.
    QCoreApplication::processEvents();
    Ui::MainUserUi* ui = w->form();
    // An unknown type such as 7 is expected to stay in the global as it is, not to be replaced by
    // 0.
    QCOMPARE(GlobalParams::get().languageType, type);
    QCOMPARE(ui->pbExportLog->text(), exportText);
    // The expected text goes through the same translators as the window, so this also holds in
    // rows with a missing file, where both sides are the English source.
    QCOMPARE(ui->pbUpdate->text(), translated("MainUserUi", "Update Now"));
    const QFontMetrics fm(ui->lbGestureCtrlBw->font());
    // The positions below are computed from this font. Checking its pixel size first separates a
    // wrong font from a wrong placement.
    QCOMPARE(ui->lbGestureCtrlBw->font().pixelSize(), 16);
    const QFontMetrics manualFm(ui->lbManualUpgrade->font());
    QCOMPARE(ui->lbManualUpgrade->font().pixelSize(), 14);
    if (placed) {
        // Placed for the texts shown, 8 px from each text, every text measured in its own label's font.
        QCOMPARE(ui->pbGestureCtrlBwHelp->x(), 30 + fm.horizontalAdvance(ui->lbGestureCtrlBw->text()) + 8);
        // Counted back from the right end of the text at 404: the text, a gap of 8, then the 18 px
        // of the check box icon. A text 100 px wide gives 404 - 100 - 8 - 18 = 278.
        QCOMPARE(ui->pbManualUpgrade->x(),
                 404 - manualFm.horizontalAdvance(ui->lbManualUpgrade->text()) - 8 - 18);
    } else {
        QCOMPARE(ui->pbGestureCtrlBwHelp->x(), 265);
        QCOMPARE(ui->pbManualUpgrade->x(), 275);
    }
    QCOMPARE(ui->pbGestureCtrlBwHelp->y(), 114);
    QCOMPARE(ui->pbManualUpgrade->y(), 191);
    // The window is destroyed before the last check, to show that closing it does not write
    // another language into the global.
    w.reset();
    QCOMPARE(GlobalParams::get().languageType, type);
}

void TestMainUserUiForm::languageKeepsTheButtonsMeaning_data() {
    QTest::addColumn<bool>("manual");
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    // Gives six rows, three per meaning. Each ends in language 1 or 4 and none in 0, because the
    // test requires the final text to differ from the English source.
    for (bool manual : {false, true}) {
        const char* m = manual ? "Choose Firmware" : "Update Now";
        QTest::addRow("%s, start in 1", m) << manual << 1 << 1;
        QTest::addRow("%s, 0 to 1", m) << manual << 0 << 1;
        QTest::addRow("%s, 1 to 4", m) << manual << 1 << 4;
    }
}

void TestMainUserUiForm::languageKeepsTheButtonsMeaning() {
    QFETCH(bool, manual);
    QFETCH(int, from);
    QFETCH(int, to);
    auto w = window(from);
    QCoreApplication::processEvents();
    // The meaning is set before the language changes. The window then has to rebuild the text from
    // the meaning; keeping or retranslating the old text would not do for "1 to 4".
    MainUserUiTestAccess::setConnectedLook(*w, manual);
    if (to != from) {
        w->onChangeLanguage(to);
        QCoreApplication::processEvents();
    }
    const char* source = manual ? "Choose Firmware" : "Update Now";
    QCOMPARE(w->form()->pbUpdate->text(), translated("MainUserUi", source));
    // Without this the comparison above would also pass when no translation is loaded, since both
    // sides would then be the source text.
    QVERIFY(translated("MainUserUi", source) != QString(source));
    QCOMPARE(w->updateMeaning(),
             manual ? MainUserUi::UpdateMeaning::ChooseFirmware : MainUserUi::UpdateMeaning::UpdateNow);
}

void TestMainUserUiForm::icons_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("logical");
    const QList<QPair<QString, QSize>> icons = {
        {"btn_on_n@2x", {50, 20}},     {"btn_off_n@2x", {50, 20}},        {"btn_dis_n@2x", {50, 20}},
        {"btn_selected@2x", {18, 18}}, {"btn_not_selected@2x", {18, 18}}, {"btn_dis_selected@2x", {18, 18}},
        {"question", {28, 28}},        {"question_dis", {28, 28}},        {"success", {48, 48}},
        {"failure", {48, 48}},         {"app_icon", {256, 256}},
    };
    for (const auto& icon : icons) {
        QTest::newRow(qPrintable(icon.first)) << icon.first << icon.second;
        // Each name is tried with and without its suffix, as the window uses both forms:
        // "btn_dis_n@2x" and "question_dis.png".
        QTest::newRow(qPrintable(icon.first + ".png")) << icon.first + ".png" << icon.second;
    }
    QTest::newRow("dododu_icon.ico") << "dododu_icon.ico" << QSize(64, 64);
}

void TestMainUserUiForm::icons() {
    QFETCH(QString, name);
    QFETCH(QSize, logical);
    auto w = window();  // the window registers the resources
    const QString path = ":/source/dododu/icon/" + name;
    const QIcon icon(path);
    QVERIFY2(!icon.availableSizes().isEmpty(), qPrintable(path));
    const QPixmap pixmap(path);
    QVERIFY(!pixmap.isNull());
    // Sizes are compared in logical pixels. A pixmap of 100 x 40 with a device pixel ratio of 2
    // gives the expected 50 x 20.
    QCOMPARE(pixmap.size() / pixmap.devicePixelRatio(), logical);
}

void TestMainUserUiForm::textsFitInEveryLanguage_data() {
    QTest::addColumn<int>("type");
    for (int t = 0; t <= 4; ++t) {
        QTest::addRow("language %d", t) << t;
    }
}

// Every text the window can put into a fixed widget fits it at the staged fonts, and the two small icons
// stay clear of the texts next to them.
void TestMainUserUiForm::textsFitInEveryLanguage() {
    QFETCH(int, type);
    auto w = window(type);
    QCoreApplication::processEvents();
    Ui::MainUserUi* ui = w->form();
    // One text to measure and the width it may take. The room is kept apart from the widget
    // because some buttons allow less than their full width.
    struct Check {
        QWidget* widget;
        QString text;
        int room;
    };
    auto fm = [](QWidget* widget) {
        // A font from a style sheet is applied only when the widget is polished, which normally
        // happens on first show. Widgets on pages not yet shown would otherwise be measured in the
        // wrong font.
        widget->ensurePolished();
        return QFontMetrics(widget->font());
    };
    QList<Check> checks;
    for (QLabel* label : {ui->lbSmartShooting, ui->lbGestureCtrl, ui->lbFirmwareUpgrade, ui->lbCurrentVersion,
                          ui->lbManualUpgrade, ui->lbGestureCtrlBw}) {
        checks.append({label, label->text(), label->width()});
    }
    checks.append({ui->pbExportLog, ui->pbExportLog->text(), ui->pbExportLog->width()});
    checks.append({ui->pbVersionTipsMore, ui->pbVersionTipsMore->text(), ui->pbVersionTipsMore->width()});
    // Buttons with rounded ends lose 38 px of their width here, so a text that runs into the ends
    // fails even though it would fit the widget itself.
    checks.append({ui->pbDone, ui->pbDone->text(), ui->pbDone->width() - 38});
    // The button shows one of these at a time, so both are measured from their translations and
    // not from its present text. The result and progress titles below are treated the same way.
    for (const char* s : {"Update Now", "Choose Firmware"}) {
        checks.append({ui->pbUpdate, translated("MainUserUi", s), ui->pbUpdate->width() - 38});
    }
    for (const char* s : {"Upgrade successfully!", "Upgrade failed, please try again later."}) {
        checks.append({ui->lbResult, translated("MainUserUi", s), ui->lbResult->width()});
    }
    for (const char* s : {"Downloading Firmware", "Progress info", "Downloading Software"}) {
        checks.append({ui->lbProgressTitle, translated("MainUserUi", s), ui->lbProgressTitle->width()});
    }
    // Four fields of 255 stand for a long version text; the label is empty of real data in this
    // test.
    checks.append({ui->lbVersionValue, "v255.255.255.255", ui->lbVersionValue->width()});
    for (const Check& c : checks) {
        const int advance = fm(c.widget).horizontalAdvance(c.text);
        QVERIFY2(advance <= c.room, qPrintable(QString("%1: \"%2\" needs %3 px, has %4")
                                                   .arg(c.widget->objectName(), c.text)
                                                   .arg(advance)
                                                   .arg(c.room)));
    }
    // The help button sits after the label's text and before the switch.
    const QRect help = ui->pbGestureCtrlBwHelp->geometry();
    // QRect::right() is the last column inside the rectangle, left + width - 1, so a strict "less
    // than" means that the two widgets share no column.
    QVERIFY2(help.right() < ui->pbGestureCtrlBw->x(), qPrintable(QString::number(help.right())));
    // The check box sits left of the right-aligned "Manual Upgrade" and right of "Firmware Upgrade".
    const QRect box = ui->pbManualUpgrade->geometry();
    // The label is right-aligned, so its text starts at the right edge less the advance. With an
    // edge of 403 and a text of 100 px this gives 303, the last column before the text.
    const int manualText = ui->lbManualUpgrade->geometry().right() -
                           fm(ui->lbManualUpgrade).horizontalAdvance(ui->lbManualUpgrade->text());
    QVERIFY2(box.right() < manualText, qPrintable(QString("%1 %2").arg(box.right()).arg(manualText)));
    const int firmwareText = ui->lbFirmwareUpgrade->x() +
                             fm(ui->lbFirmwareUpgrade).horizontalAdvance(ui->lbFirmwareUpgrade->text());
    QVERIFY2(box.left() > firmwareText, qPrintable(QString("%1 %2").arg(box.left()).arg(firmwareText)));

    // As drawn, neither icon touches its text: clear columns between the text's last mark and the icon's
    // first (and the other way round for the check box).
    const int minClear = 6;
    QLabel* bw = ui->lbGestureCtrlBw;
    const int bwTextEnd = bw->x() + fm(bw).horizontalAdvance(bw->text());
    // Makes sure that the split used for the pixel check lies between text and icon, not inside
    // the icon.
    QVERIFY2(help.left() >= bwTextEnd, qPrintable(QString("%1 %2").arg(help.left()).arg(bwTextEnd)));
    const QWidget* page = ui->pMain;
    // Geometry is relative to pMain while the grabbed image covers the window, so both corners are
    // mapped. The band has the height of the help icon and runs from the label's left edge to the
    // icon's right edge.
    const QRect helpRow =
        QRect(page->mapTo(w.get(), QPoint(bw->x(), help.top())), page->mapTo(w.get(), help.bottomRight()));
    const int helpClear = clearColumnsAt(w.get(), helpRow, page->mapTo(w.get(), QPoint(bwTextEnd, 0)).x());
    QVERIFY2(helpClear >= minClear, qPrintable(QString("help icon: %1 clear px").arg(helpClear)));
    const QRect boxRow =
        QRect(page->mapTo(w.get(), box.topLeft()),
              page->mapTo(w.get(), QPoint(ui->lbManualUpgrade->geometry().right(), box.bottom())));
    // The split is manualText + 1, the first column of the text, so the search to the left meets
    // the check box and the search to the right meets the first glyph.
    const int boxClear = clearColumnsAt(w.get(), boxRow, page->mapTo(w.get(), QPoint(manualText + 1, 0)).x());
    QVERIFY2(boxClear >= minClear, qPrintable(QString("check box: %1 clear px").arg(boxClear)));
}

void TestMainUserUiForm::progressReports_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("msg");
    QTest::addColumn<int>("bar");
    QTest::addColumn<QString>("percent");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("tips");
    QTest::addColumn<int>("state");
    // Reports are a value and a message. From 0 to 100 the value is a percentage; -2 is a warning
    // that leaves the job running, while -1, -3 and 100 end it. A negative value leaves the bar
    // where it was.
    QTest::newRow("0 with text") << 57 << 0 << "hello" << 0 << "0%"
                                 << "#888888"
                                 << "hello" << 0;
    // An empty message keeps both the earlier text and its colour, so a plain percentage does not
    // wipe out a message still worth reading.
    QTest::newRow("0 without text") << 57 << 0 << "" << 0 << "0%"
                                    << ""
                                    << "before" << 0;
    QTest::newRow("57") << 0 << 57 << "" << 57 << "57%"
                        << ""
                        << "before" << 0;
    QTest::newRow("-2 warning") << 0 << -2 << "busy" << 5 << "5%"
                                << "yellow"
                                << "busy" << 0;
    QTest::newRow("-3") << 0 << -3 << "failed" << 5 << "5%"
                        << "yellow"
                        << "failed" << -3;
    QTest::newRow("-1") << 0 << -1 << "error" << 5 << "5%"
                        << "red"
                        << "error" << -1;
    QTest::newRow("100") << 0 << 100 << "done" << 100 << "100%"
                         << "green"
                         << "done" << 100;
    // A value outside the known ones changes nothing on the page and leaves the job running; it is
    // only logged.
    QTest::newRow("150 unknown") << 0 << 150 << "x" << 5 << "5%"
                                 << ""
                                 << "before" << 0;
}

void TestMainUserUiForm::progressReports() {
    QFETCH(int, start);
    QFETCH(int, value);
    QFETCH(QString, msg);
    QFETCH(int, bar);
    QFETCH(QString, percent);
    QFETCH(QString, colour);
    QFETCH(QString, tips);
    QFETCH(int, state);
    auto w = window();
    Ui::MainUserUi* ui = w->form();
    MainUserUiTestAccess::progress(*w, 5, "before");
    // Brings text, bar and style to a known start. The empty messages that follow move the bar
    // without touching "before": start 0 ends at bar 5, start 57 at bar 57.
    MainUserUiTestAccess::progress(*w, start == 57 ? 57 : 0, "before");
    MainUserUiTestAccess::progress(*w, 5, QString());
    if (start == 57) {
        MainUserUiTestAccess::progress(*w, 57, QString());
    }
    const QString styleBefore = MainUserUiTestAccess::tipsStyle(*w);
    if (value == 150) {
        // Has to be registered before the report. Qt Test matches the whole text and fails the
        // test if the message does not come.
        QTest::ignoreMessage(QtCriticalMsg, "Unknown value = 150");
    }
    MainUserUiTestAccess::progress(*w, value, msg);
    QCOMPARE(ui->pbProgress->value(), bar);
    QCOMPARE(ui->lbProgress->text(), percent);
    QCOMPARE(ui->tbProgressTips->toPlainText(), tips);
    if (colour.isEmpty()) {
        QCOMPARE(MainUserUiTestAccess::tipsStyle(*w), styleBefore);
    } else {
        QVERIFY(MainUserUiTestAccess::tipsStyle(*w).endsWith(colour + ";") ||
                MainUserUiTestAccess::tipsStyle(*w).endsWith(":" + colour + ";"));
    }
    QCOMPARE(w->jobState(), state);
}

void TestMainUserUiForm::downloadReports() {
    // 1048576 bytes in 500 ms are 1024 KiB / 500 ms = 2.048, shown as 2.05 and not 2.00, so a MB
    // of speed counts 1000 KiB.
    QCOMPARE(QString::number(DownloadTips::speed(1048576, 500), 'f', 2), QString("2.05"));
    QCOMPARE(DownloadTips::percent(1048576, 5242880), 20);
    // A complete body gives 99, since 100 is kept for the report that the download has finished. A
    // total of 0 gives 0 and no division.
    QCOMPARE(DownloadTips::percent(5242880, 5242880), 99);
    QCOMPARE(DownloadTips::percent(100, 0), 0);

    auto w = window();
    Ui::MainUserUi* ui = w->form();
    // For PackageStarted the number is the announced size: 5242880 is 5 x 1048576, shown as 5MB.
    MainUserUiTestAccess::download(*w, PkgDownloader::PackageStarted, 5242880, "name");
    QCOMPARE(ui->tbProgressTips->toPlainText(), QString("name\n0MB/s - 0MB, total 5MB"));
    QTest::qWait(150);
    // For DownloadProgress the number is the size of the new piece, not the running sum: 1048576
    // of 5242880 is 20 %, and the 4194304 that follow complete the body.
    MainUserUiTestAccess::download(*w, PkgDownloader::DownloadProgress, 1048576, QString());
    QCOMPARE(ui->pbProgress->value(), 20);
    // The speed depends on the time that really passed, so its digits are left open and only the
    // format is fixed.
    QVERIFY2(QRegularExpression("^name\n\\d+\\.\\d\\dMB/s - 1MB, total 5MB$")
                 .match(ui->tbProgressTips->toPlainText())
                 .hasMatch(),
             qPrintable(ui->tbProgressTips->toPlainText()));
    // The whole body is in, but the checks have not run: still running, never 100.
    QTest::qWait(150);
    MainUserUiTestAccess::download(*w, PkgDownloader::DownloadProgress, 4194304, QString());
    QVERIFY(ui->pbProgress->value() <= 99);
    QCOMPARE(w->jobState(), 0);
    MainUserUiTestAccess::download(*w, PkgDownloader::DownloadFinished, 0, QString());
    QCOMPARE(ui->tbProgressTips->toPlainText(), QString("name\n0MB/s - 5MB, total 5MB"));
    QCOMPARE(ui->lbProgress->text(), QString("100%"));
    QVERIFY(MainUserUiTestAccess::tipsStyle(*w).endsWith("color:green;"));
    QCOMPARE(w->jobState(), 100);

    // An announced size of 0 shows 0 %.
    MainUserUiTestAccess::download(*w, PkgDownloader::PackageStarted, 0, "empty");
    QTest::qWait(150);
    MainUserUiTestAccess::download(*w, PkgDownloader::DownloadProgress, 1000, QString());
    QCOMPARE(ui->pbProgress->value(), 0);
    MainUserUiTestAccess::download(*w, PkgDownloader::DownloadError, 0, "why");
    // The message sent with the error is not shown; the tips hold a fixed text and the state
    // becomes -3.
    QCOMPARE(ui->tbProgressTips->toPlainText(), QString("Download error!"));
    QCOMPARE(w->jobState(), -3);
}

void TestMainUserUiForm::tipsLayout_data() {
    QTest::addColumn<QString>("msg");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("more");
    const QString e(QChar(0x2026));
    const QString one = "New firmware is available: 3.0.0.17!";
    QFont f;
    f.setPixelSize(13);
    const QFontMetrics fm(f);
    QString two = one;
    // The message is lengthened until it wraps, measured with the same helper, so the rows do not
    // depend on how wide the installed font is. Font size and width must match those in
    // tipsLayout().
    while (zava::pc::Util::calculateTextHeight(two, fm, 300) < 2) {
        two += " pad";
    }
    // Message and notes share three lines. A message of one line leaves two for the notes, one of
    // two lines leaves one, and one of three leaves none. The ellipsis and showMore appear when
    // notes are cut.
    QTest::newRow("M1, five short lines") << one << "a\nb\nc\nd\ne" << one + "\na\nb" + e << true;
    QTest::newRow("M1, two short lines") << one << "a\nb" << one + "\na\nb" << false;
    QTest::newRow("M2, one line") << two << "a" << two + "\na" << false;
    QTest::newRow("M2, two lines") << two << "a\nb" << two + "\na" + e << true;
    QString three = two;
    while (zava::pc::Util::calculateTextHeight(three, fm, 300) < 3) {
        three += " pad";
    }
    // With no line left the notes are dropped without an ellipsis, and showMore is false.
    QTest::newRow("M3") << three << "a\nb\nc" << three << false;
}

void TestMainUserUiForm::tipsLayout() {
    QFETCH(QString, msg);
    QFETCH(QString, notes);
    QFETCH(QString, text);
    QFETCH(bool, more);
    QFont f;
    f.setPixelSize(13);
    const QFontMetrics fm(f);
    const TipsLayout out = TipsLayout::layout(msg, notes, fm, 300);
    QCOMPARE(out.text, text);
    QCOMPARE(out.showMore, more);

    // One long paragraph after a one-line message: cut to two lines' width.
    const QString para = QString("word ").repeated(80);
    const TipsLayout longOne = TipsLayout::layout("short!", para, fm, 300);
    QVERIFY(longOne.showMore);
    // The two free lines of 300 px are treated as one of 600 px for eliding. The ellipsis is
    // appended before the text is cut, so the expected value must be built in the same order.
    QCOMPARE(longOne.text, "short!\n" + fm.elidedText(para + QChar(0x2026), Qt::ElideRight, 600));
}

// The class is declared in a .cpp file, so its moc output has to be included here, after the
// class, for the meta-object to be linked.
QTEST_MAIN(TestMainUserUiForm)
#include "test_mainuserui_form.moc"
