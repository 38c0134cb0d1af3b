#pragma once

#include <QMessageBox>
#include <QPoint>
#include <QWidget>

class QEventLoop;

namespace Ui {
class MsgInfoUi;
}

// The window's frameless message dialog with a title, a text and up to two buttons (No on the left, Yes on
// the right). exec() blocks in a local loop until a button or a close ends it.
class MsgInfoUi : public QWidget {
    Q_OBJECT

public:
    static constexpr int kNoResult = -1;

    explicit MsgInfoUi(QWidget* parent = nullptr);
    MsgInfoUi(const QString& title, const QString& text, QWidget* parent = nullptr);
    ~MsgInfoUi() override;

    void setTitle(const QString& title);
    void setText(const QString& text);
    // Rich text with links that open in the desktop's browser.
    void setLinkText(const QString& text);
    void hideTitle();

    void addButton(QMessageBox::StandardButtons buttons);
    void removeButton(QMessageBox::StandardButtons buttons);
    void setButtonState(QMessageBox::StandardButtons buttons, bool enabled);
    void setButtonText(QMessageBox::StandardButtons buttons, const QString& text);

    // QMessageBox::Yes, QMessageBox::No, or kNoResult for any other way out.
    int exec();
    int result() const { return result_; }
    // A visible button is enabled: the dialog waits for the user, not for a job.
    bool anyButtonUsable() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private slots:
    void on_pbYes_clicked();
    void on_pbNo_clicked();

private:
    void init(const QString& title, const QString& text);

    Ui::MsgInfoUi* ui;
    QEventLoop* loop;
    int result_ = kNoResult;
    bool dragging_ = false;
    QPoint pressPos_;
    QPoint windowPos_;
};
