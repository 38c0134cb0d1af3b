/*
 * Checks the camera button on its own, without a main window: its first look, its reaction to a
 * click, the shortening of long names, renaming through the input dialog, and the change of
 * language. The data functions supply the rows, and each row builds a fresh button on a parent of
 * its own. Only the entries in GlobalParams outlive a row, so rename sets its entry back before it
 * begins. initTestCase prepares settings, font and bus before the first button is made.
 */
#include "UiTestSupport.h"
#include "comm/GlobalParams.h"
#include "dododu/DevButton.h"

#include <QAction>
#include <QApplication>
#include <QInputDialog>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTranslator>

using zava::pc::GlobalParams;

class TestDevButton : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void construction();
    void click_data();
    void click();
    void lengthLimit_data();
    void lengthLimit();
    void rename_data();
    void rename();
    void styleAndLanguage();
};

namespace {
// Looks the action up by its object name and gives null when there is none; construction checks
// for that, the other tests use the result directly.
QAction* renameAction(DevButton& b) {
    return b.findChild<QAction*>("ActionRename");
}
// The expected cut, computed the way the rule reads, whole code points.
QString expectedCut(QString text, const QFontMetrics& fm) {
    // A text below 5 UTF-8 bytes is left alone however wide it is. At 40 pixels "abcdef" therefore
    // goes from 6 to 5 to 4 bytes and stops at "abcd", while three Chinese characters go from 9 to
    // 6 to 3 bytes and leave one.
    while (fm.horizontalAdvance(text) > DevButton::kMaxNameWidth && text.toUtf8().size() >= 5) {
        const QVector<uint> points = text.toUcs4();
        text = QString::fromUcs4(points.constData(), points.size() - 1);
    }
    return text;
}
}  // namespace

void TestDevButton::initTestCase() {
    prepareUiTests();
}

void TestDevButton::construction() {
    QWidget parent;
    DevButton b(2, &parent);
    QCOMPARE(b.text(), QString("3"));
    QCOMPARE(b.minimumSize(), QSize(60, 60));
    QCOMPARE(b.maximumSize(), QSize(60, 60));
    QCOMPARE(b.btnStyle(), int(DevButton::BtnDisconnected));
    QCOMPARE(b.contextMenuPolicy(), Qt::CustomContextMenu);
    QVERIFY(renameAction(b));
    QCOMPARE(renameAction(b)->text(), QString("Rename"));
    QCOMPARE(b.focusPolicy(), Qt::NoFocus);
    // The number shown is the index given at construction plus one; a later change of the index
    // leaves the text as it was.
    b.modifyIndex(5);
    QCOMPARE(b.index, 5);
    QCOMPARE(b.text(), QString("3"));
}

void TestDevButton::click_data() {
    QTest::addColumn<bool>("online");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<int>("style");
    QTest::addColumn<bool>("emitted");
    // The two flags act separately: `online` alone decides the style after the click, and
    // `selected` alone decides the signal, which an already selected button does not send.
    QTest::newRow("online selected") << true << true << int(DevButton::BtnSelected) << false;
    QTest::newRow("offline unselected") << false << false << int(DevButton::BtnDisconnected) << true;
    QTest::newRow("online unselected") << true << false << int(DevButton::BtnSelected) << true;
    QTest::newRow("offline selected") << false << true << int(DevButton::BtnDisconnected) << false;
}

void TestDevButton::click() {
    QFETCH(bool, online);
    QFETCH(bool, selected);
    QFETCH(int, style);
    QFETCH(bool, emitted);
    QWidget parent;
    DevButton b(0, &parent);
    b.online = online;
    b.selected = selected;
    // No row expects this style, so a click that left the style untouched would fail in each of
    // them.
    b.setBtnStyle(DevButton::BtnConnected);
    QSignalSpy spy(&b, &DevButton::devBtnSelected);
    b.click();
    QCOMPARE(b.btnStyle(), style);
    QCOMPARE(spy.count(), emitted ? 1 : 0);
}

void TestDevButton::lengthLimit_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pixelSize");
    // A pixel size of 0 keeps the button's own font.
    QTest::newRow("long ascii") << QString("A camera with a long name") << 0;
    QTest::newRow("ascii at 40px") << QString("abcdef") << 40;
    QTest::newRow("chinese at 40px") << QString::fromUtf8("中文中") << 40;
    // Each emoji takes four UTF-8 bytes and two UTF-16 units, so a cut made by QChar could leave
    // half of one behind.
    QTest::newRow("emoji at the cut") << QString::fromUtf8("ab\xF0\x9F\x98\x80\xF0\x9F\x98\x80") << 40;
}

void TestDevButton::lengthLimit() {
    QFETCH(QString, name);
    QFETCH(int, pixelSize);
    QWidget parent;
    DevButton b(0, &parent);
    QFont f = b.font();
    if (pixelSize > 0) {
        f.setPixelSize(pixelSize);
    }
    const QFontMetrics fm(f);
    const QString cut = DevButton::limitName(name, fm);
    // Both sides measure with the same font metrics, so this comparison holds with whatever font
    // is installed; the literal results below pin the rule itself.
    QCOMPARE(cut, expectedCut(name, fm));
    // Never half a surrogate pair.
    QVERIFY(!cut.isEmpty() && !cut.back().isHighSurrogate());
    if (pixelSize == 40 && name == "abcdef") {
        QCOMPARE(cut, QString("abcd"));
    }
    if (pixelSize == 40 && name == QString::fromUtf8("中文中")) {
        QCOMPARE(cut, QString::fromUtf8("中"));
    }
}

void TestDevButton::rename_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("expected");
    QTest::newRow("accepted") << "CamA" << true << "CamA";
    QTest::newRow("cancelled") << "Cam B" << false << "Old";
    QTest::newRow("empty") << "" << true << "Old";
}

void TestDevButton::rename() {
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(QString, expected);
    // The rows share one serial and the first renames it to "CamA", so each row puts "Old" back
    // before the button reads the entry.
    GlobalParams::get().addOneDevInfo("Old", "SN-RENAME");
    GlobalParams::get().setDevName("Old", "SN-RENAME");
    QWidget parent;
    DevButton b(0, &parent);
    b.setDevInfo(GlobalParams::get().getDevInfo("SN-RENAME"));
    b.setText("Old");
    // Armed before the trigger, which returns only when the dialog is closed. The timer fires
    // inside the dialog's own event loop, while the locals captured by reference are still alive.
    QTimer::singleShot(50, &b, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QInputDialog*>(w)) {
                QCOMPARE(dialog->windowTitle(), QString("Rename"));
                QCOMPARE(dialog->labelText(), QString("Please input name"));
                dialog->setTextValue(typed);
                accept ? dialog->accept() : dialog->reject();
            }
        }
    });
    renameAction(b)->trigger();
    QCOMPARE(b.text(), expected);
    QCOMPARE(GlobalParams::get().getDevInfo("SN-RENAME").name, expected);
}

void TestDevButton::styleAndLanguage() {
    QWidget parent;
    DevButton b(0, &parent);
    b.setBtnStyle(DevButton::BtnSelected);
    const QString before = b.styleSheet();
    // Neither 3 nor -1 is a style the button knows, so both calls have to leave the style sheet
    // alone.
    b.setBtnStyle(3);
    b.setBtnStyle(-1);
    QCOMPARE(b.styleSheet(), before);
    QTranslator chinese;
    QVERIFY(chinese.load(QCoreApplication::applicationDirPath() + "/../language/DoDodu_zh_HK.qm"));
    QCoreApplication::installTranslator(&chinese);
    // Installing or removing a translator only posts the language change to the windows; the
    // action has its new text once the events have run.
    QCoreApplication::processEvents();
    QCOMPARE(renameAction(b)->text(), QString::fromUtf8("重新命名"));
    QCoreApplication::removeTranslator(&chinese);
    QCoreApplication::processEvents();
    QCOMPARE(renameAction(b)->text(), QString("Rename"));
}

QTEST_MAIN(TestDevButton)
#include "test_devbutton.moc"
