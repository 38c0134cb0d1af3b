/*
 * Checks the MsgInfoUi message dialog by itself: its results, button states, placement, dragging,
 * shape, size, translation and handling of text. Since exec() blocks, those tests start a
 * single-shot timer first, whose lambda acts on the dialog from inside its event loop and either
 * clicks a button or closes it. The remaining tests use show() or read the widgets directly.
 */
#include "UiTestSupport.h"
#include "dododu/MsgInfoUi.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

class TestMsgInfoUi : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void execResult_data();
    void execResult();
    void buttonStates();
    void centresOnParent();
    void dragging();
    void roundedMask();
    void sizing();
    void languageChangeDuringExec();
    void windowManagerCloseWhileWaiting();
    void serviceTextIsPlain();
};

namespace {
// The buttons are looked up by object name, so renaming them in the dialog makes this return null.
QPushButton* yes(MsgInfoUi& d) {
    return d.findChild<QPushButton*>("pbYes");
}
QPushButton* no(MsgInfoUi& d) {
    return d.findChild<QPushButton*>("pbNo");
}
// Builds the event from a global position and sends it directly, so dragging does not depend on
// the real pointer. A release carries no held button, as with a real mouse.
void sendMouse(QWidget* w, QEvent::Type type, Qt::MouseButton button, const QPoint& global) {
    QMouseEvent e(type, w->mapFromGlobal(global), global, button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
}  // namespace

void TestMsgInfoUi::initTestCase() {
    prepareUiTests();
}

// The "close" row clicks nothing: a dialog closed by code must return kNoResult, not the value of
// a button.
void TestMsgInfoUi::execResult_data() {
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QString>("click");
    QTest::addColumn<int>("expected");
    QTest::newRow("yes only") << int(QMessageBox::Yes) << "yes" << int(QMessageBox::Yes);
    QTest::newRow("yes and no, no") << int(QMessageBox::Yes | QMessageBox::No) << "no"
                                    << int(QMessageBox::No);
    QTest::newRow("yes and no, yes") << int(QMessageBox::Yes | QMessageBox::No) << "yes"
                                     << int(QMessageBox::Yes);
    QTest::newRow("programmatic close") << int(QMessageBox::Yes) << "close" << MsgInfoUi::kNoResult;
}

void TestMsgInfoUi::execResult() {
    QFETCH(int, buttons);
    QFETCH(QString, click);
    QFETCH(int, expected);
    MsgInfoUi d;
    d.setTitle("T");
    d.setText("text");
    d.addButton(QMessageBox::StandardButtons(buttons));
    // The dialog is the timer's context object, so the lambda cannot run once the dialog is gone.
    QTimer::singleShot(50, &d, [&] {
        if (click == "close") {
            d.close();
            return;
        }
        if (buttons & QMessageBox::No) {
            QVERIFY(no(d)->x() < yes(d)->x());
        }
        QTest::mouseClick(click == "yes" ? yes(d) : no(d), Qt::LeftButton);
    });
    QCOMPARE(d.exec(), expected);
    QVERIFY(!d.isVisible());
}

// Visible and enabled are separate states. removeButton() clears both and addButton() sets both,
// but setButtonState() changes only the enabled one, so No stays hidden after it. Adding Yes must
// not bring No back.
void TestMsgInfoUi::buttonStates() {
    MsgInfoUi d;
    d.show();
    d.removeButton(QMessageBox::Yes);
    QVERIFY(!yes(d)->isVisible());
    QVERIFY(!yes(d)->isEnabled());
    d.setButtonState(QMessageBox::No, true);
    QVERIFY(no(d)->isEnabled());
    QVERIFY(!no(d)->isVisible());
    d.addButton(QMessageBox::Yes);
    QVERIFY(yes(d)->isVisible() && yes(d)->isEnabled());
    QVERIFY(!no(d)->isVisible());
    d.addButton(QMessageBox::Yes | QMessageBox::No);
    QVERIFY(yes(d)->isVisible() && no(d)->isVisible());
    d.setButtonText(QMessageBox::Yes | QMessageBox::No, "X");
    QCOMPARE(yes(d)->text(), QString("X"));
    QCOMPARE(no(d)->text(), QString("X"));
}

void TestMsgInfoUi::centresOnParent() {
    QWidget parent;
    parent.setGeometry(100, 100, 440, 442);
    parent.show();
    MsgInfoUi d(&parent);
    d.setText("short");
    QPoint at;
    QSize size;
    QTimer::singleShot(50, &d, [&] {
        at = d.pos();
        size = d.size();
        d.close();
    });
    d.exec();
    QCOMPARE(size, QSize(300, 160));
    QCOMPARE(at, parent.geometry().center() - QRect(QPoint(0, 0), size).center());
    // Worked out by hand: the parent's centre is (319, 320) and that of a 300 x 160 rectangle at
    // the origin is (149, 79), both rounded down. The difference is (170, 241).
    QCOMPARE(at, QPoint(170, 241));

    // Without a parent there is nothing to centre on, so the position set before exec() must be
    // kept.
    MsgInfoUi alone;
    alone.move(5, 7);
    QPoint aloneAt;
    QTimer::singleShot(50, &alone, [&] {
        aloneAt = alone.pos();
        alone.close();
    });
    alone.exec();
    QCOMPARE(aloneAt, QPoint(5, 7));
}

// The dialog follows the pointer only between a left press and its release. Moves after the
// release, or with the right button held, must leave it where it is.
void TestMsgInfoUi::dragging() {
    MsgInfoUi d;
    d.show();
    d.move(50, 60);
    const QPoint start = d.frameGeometry().topLeft();
    const QPoint grab = d.mapToGlobal(QPoint(20, 20));
    sendMouse(&d, QEvent::MouseButtonPress, Qt::LeftButton, grab);
    sendMouse(&d, QEvent::MouseMove, Qt::LeftButton, grab + QPoint(30, 20));
    QCOMPARE(d.frameGeometry().topLeft(), start + QPoint(30, 20));
    sendMouse(&d, QEvent::MouseButtonRelease, Qt::LeftButton, grab + QPoint(30, 20));
    const QPoint released = d.frameGeometry().topLeft();
    sendMouse(&d, QEvent::MouseMove, Qt::NoButton, grab + QPoint(80, 80));
    QCOMPARE(d.frameGeometry().topLeft(), released);

    sendMouse(&d, QEvent::MouseButtonPress, Qt::RightButton, grab);
    sendMouse(&d, QEvent::MouseMove, Qt::RightButton, grab + QPoint(40, 40));
    QCOMPARE(d.frameGeometry().topLeft(), released);
}

void TestMsgInfoUi::roundedMask() {
    MsgInfoUi d;
    d.show();
    // Renders the dialog, so its layout and painting are done before the mask is read.
    d.grab();
    const QRegion mask = d.mask();
    QVERIFY(!mask.isEmpty());
    QVERIFY(!mask.contains(QPoint(0, 0)));
    QVERIFY(!mask.contains(QPoint(d.width() - 1, d.height() - 1)));
    QVERIFY(mask.contains(d.rect().center()));
}

// With long text the width adjusts itself but stays between 300 and 600; a fixed width takes
// precedence over that.
void TestMsgInfoUi::sizing() {
    MsgInfoUi d;
    d.setText(QString("word ").repeated(200));
    d.show();
    QVERIFY2(d.width() >= 300 && d.width() <= 600, qPrintable(QString::number(d.width())));
    MsgInfoUi fixed;
    fixed.setFixedWidth(320);
    fixed.setText(QString("word ").repeated(200));
    fixed.show();
    QCOMPARE(fixed.width(), 320);
}

void TestMsgInfoUi::languageChangeDuringExec() {
    MsgInfoUi d;
    d.setTitle("Title stays");
    d.setText("Text stays");
    d.addButton(QMessageBox::Yes | QMessageBox::No);
    QTranslator german;
    QVERIFY(german.load(QCoreApplication::applicationDirPath() + "/../language/DoDodu_ge_GE.qm"));
    QString yesText, noText, title, text;
    QTimer::singleShot(50, &d, [&] {
        QCoreApplication::installTranslator(&german);
        // Delivers the language change to the dialog before its texts are read. The buttons are
        // translated again, while the title and text set by the caller stay.
        QCoreApplication::processEvents();
        yesText = yes(d)->text();
        noText = no(d)->text();
        title = dialogTitle(&d);
        text = dialogText(&d);
        d.close();
    });
    d.exec();
    // The translator is global to the application, so it must go before later tests run.
    QCoreApplication::removeTranslator(&german);
    QCOMPARE(yesText, QString("Ja"));
    QCOMPARE(noText, QString("Nein"));
    QCOMPARE(title, QString("Title stays"));
    QCOMPARE(text, QString("Text stays"));
}

void TestMsgInfoUi::windowManagerCloseWhileWaiting() {
    MsgInfoUi d;
    d.setTitle("Extracting Log");
    d.addButton(QMessageBox::Yes);
    // With its only button disabled the dialog is waiting, and a close from the window system must
    // be ignored. The lambda then enables the button and clicks it, since exec() would otherwise
    // not return.
    d.setButtonState(QMessageBox::Yes, false);
    bool stayed = false;
    QTimer::singleShot(50, &d, [&] {
        // The window system's close (as Alt+F4 gives it) is spontaneous.
        QVERIFY(d.windowHandle());
        d.windowHandle()->close();
        QCoreApplication::processEvents();
        stayed = d.isVisible();
        d.setButtonState(QMessageBox::Yes, true);
        QTest::mouseClick(yes(d), Qt::LeftButton);
    });
    QCOMPARE(d.exec(), int(QMessageBox::Yes));
    QVERIFY(stayed);

    // Once a button may be used, a window-manager close ends the dialog as before.
    MsgInfoUi open;
    open.addButton(QMessageBox::Yes);
    QTimer::singleShot(50, &open, [&] { open.windowHandle()->close(); });
    QCOMPARE(open.exec(), MsgInfoUi::kNoResult);
}

// Markup given to setText() must be shown as plain characters, so tags in it load no image and
// format nothing. Only setLinkText() switches the label to rich text.
void TestMsgInfoUi::serviceTextIsPlain() {
    MsgInfoUi d;
    d.setText("<b>x</b><img src=\"file:///etc/passwd\">");
    QLabel* content = d.findChild<QLabel*>("lbContent");
    QCOMPARE(content->textFormat(), Qt::PlainText);
    d.setLinkText("<a href=\"https://example.invalid\">link</a>");
    QCOMPARE(content->textFormat(), Qt::RichText);
}

QTEST_MAIN(TestMsgInfoUi)
#include "test_msginfoui.moc"
