/*
 * Runs a modal dialog on a nested event loop: exec() shows the window and waits in loop, a button
 * slot stores its answer in result_ and calls close(), and closeEvent() ends the loop so that
 * exec() can return that answer. Both constructors go through init(), which leaves Yes as the one
 * usable button; texts and buttons can be changed afterwards. The visible and enabled state of the
 * two buttons also decides whether the window manager may close the dialog.
 */
#include "dododu/MsgInfoUi.h"

#include "ui_MsgInfoUi.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QEventLoop>
#include <QMouseEvent>
#include <QPainter>

MsgInfoUi::MsgInfoUi(QWidget* parent) : QWidget(parent), ui(new Ui::MsgInfoUi), loop(new QEventLoop) {
    ui->setupUi(this);
    init(QString(), QString());
}

MsgInfoUi::MsgInfoUi(const QString& title, const QString& text, QWidget* parent)
    : QWidget(parent), ui(new Ui::MsgInfoUi), loop(new QEventLoop) {
    ui->setupUi(this);
    init(title, text);
}

MsgInfoUi::~MsgInfoUi() {
    loop->exit(0);
    delete loop;
    delete ui;
}

void MsgInfoUi::init(const QString& title, const QString& text) {
    result_ = kNoResult;
    ui->lbContent->setEnabled(false);
    ui->lbContent->setFocusPolicy(Qt::NoFocus);
    // Texts can come from the update service: shown as they are, never as markup.
    ui->lbContent->setTextFormat(Qt::PlainText);
    ui->lbTitle->setText(title);
    ui->lbContent->setText(text);
    ui->pbYes->show();
    ui->pbYes->setEnabled(true);
    ui->pbNo->hide();
    ui->pbNo->setEnabled(false);
    // Done while the dialog is still hidden: setWindowFlags() hides a shown widget, and a new
    // modality takes effect only at the next show.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setWindowModality(Qt::ApplicationModal);
}

void MsgInfoUi::setTitle(const QString& title) {
    ui->lbTitle->setText(title);
}

void MsgInfoUi::setText(const QString& text) {
    ui->lbContent->setTextFormat(Qt::PlainText);
    ui->lbContent->setText(text);
    adjustSize();
}

void MsgInfoUi::setLinkText(const QString& text) {
    // The label reads its text as markup until setText() puts it back to plain. Enabling it undoes
    // init(), since a disabled label gets no clicks for its links.
    ui->lbContent->setTextFormat(Qt::RichText);
    ui->lbContent->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    ui->lbContent->setOpenExternalLinks(true);
    ui->lbContent->setEnabled(true);
    ui->lbContent->setText(text);
}

void MsgInfoUi::hideTitle() {
    ui->lbTitle->hide();
}

void MsgInfoUi::addButton(QMessageBox::StandardButtons buttons) {
    if (buttons & QMessageBox::Yes) {
        ui->pbYes->show();
        ui->pbYes->setEnabled(true);
    }
    if (buttons & QMessageBox::No) {
        ui->pbNo->show();
        ui->pbNo->setEnabled(true);
    }
}

// The flags may be combined. With Yes and No both removed, anyButtonUsable() is false and a window
// manager's close is refused, while close() from code still ends exec().
void MsgInfoUi::removeButton(QMessageBox::StandardButtons buttons) {
    if (buttons & QMessageBox::Yes) {
        ui->pbYes->hide();
        ui->pbYes->setEnabled(false);
    }
    if (buttons & QMessageBox::No) {
        ui->pbNo->hide();
        ui->pbNo->setEnabled(false);
    }
}

void MsgInfoUi::setButtonState(QMessageBox::StandardButtons buttons, bool enabled) {
    if (buttons & QMessageBox::Yes) {
        ui->pbYes->setEnabled(enabled);
    }
    if (buttons & QMessageBox::No) {
        ui->pbNo->setEnabled(enabled);
    }
}

void MsgInfoUi::setButtonText(QMessageBox::StandardButtons buttons, const QString& text) {
    if (buttons & QMessageBox::Yes) {
        ui->pbYes->setText(text);
    }
    if (buttons & QMessageBox::No) {
        ui->pbNo->setText(text);
    }
}

int MsgInfoUi::exec() {
    // Drops the answer of an earlier exec(), so a reused dialog closed without a button gives
    // kNoResult.
    result_ = kNoResult;
    adjustSize();
    show();
    if (parentWidget()) {
        // Centre on centre: a parent at (100,100) of 800x600 has its centre at (499,399), a
        // 300x200 dialog at (149,99), so the dialog goes to (350,300).
        move(parentWidget()->geometry().center() - rect().center());
    }
    loop->exec();
    return result_;
}

bool MsgInfoUi::anyButtonUsable() const {
    // isVisibleTo() ignores whether the dialog itself is shown, so the answer also holds before
    // exec().
    return (ui->pbYes->isVisibleTo(this) && ui->pbYes->isEnabled()) ||
           (ui->pbNo->isVisibleTo(this) && ui->pbNo->isEnabled());
}

void MsgInfoUi::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = true;
        pressPos_ = event->globalPos();
        windowPos_ = frameGeometry().topLeft();
    }
    QWidget::mousePressEvent(event);
}

void MsgInfoUi::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        dragging_ = false;
    }
    QWidget::mouseReleaseEvent(event);
}

void MsgInfoUi::mouseMoveEvent(QMouseEvent* event) {
    if (dragging_) {
        // Measured from the press, not the last move, so no error adds up: pressed at (500,300)
        // with the window at (400,250), a cursor at (520,310) puts it at (420,260).
        move(event->globalPos() - pressPos_ + windowPos_);
    }
    QWidget::mouseMoveEvent(event);
}

void MsgInfoUi::paintEvent(QPaintEvent* event) {
    QBitmap bitmap(size());
    bitmap.fill(Qt::color0);
    QPainter painter(&bitmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::color1);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(bitmap.rect(), 10, 10);
    painter.end();
    // Pixels left at color0 are cut off the window, which rounds its corners; the mask is rebuilt
    // at each paint to follow the current size.
    setMask(bitmap);
    QWidget::paintEvent(event);
}

void MsgInfoUi::closeEvent(QCloseEvent* event) {
    // A window manager can close a frameless dialog too; while no button may be used (a job still running
    // behind the dialog), that close would pull the dialog from under the job.
    if (event->spontaneous() && !anyButtonUsable()) {
        event->ignore();
        return;
    }
    loop->exit(0);
    QWidget::closeEvent(event);
}

void MsgInfoUi::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        ui->retranslateUi(this);
        return;
    }
    QWidget::changeEvent(event);
}

void MsgInfoUi::on_pbYes_clicked() {
    // Stored before close(), whose closeEvent() lets exec() return result_.
    result_ = QMessageBox::Yes;
    close();
}

void MsgInfoUi::on_pbNo_clicked() {
    result_ = QMessageBox::No;
    close();
}
