#pragma once

#include "comm/GlobalParams.h"

#include <QPushButton>

class QMenu;

// One camera entry of the window: its remembered record, its place in the list, whether it is the selected
// and whether it is an online camera (the offline one is the "None" placeholder).
class DevButton : public QPushButton {
    Q_OBJECT

public:
    enum BtnStyleSheet { BtnDisconnected = 0, BtnSelected = 1, BtnConnected = 2 };
    Q_ENUM(BtnStyleSheet)

    // Longest name, in pixels of the button's font, unless it is already short in bytes.
    static constexpr int kMaxNameWidth = 40;
    static constexpr int kMinNameBytes = 5;

    DevButton(int index, QWidget* parent);
    ~DevButton() override;

    void setDevInfo(const zava::pc::GlobalParams::DevInfo& info) { devInfo = info; }
    void modifyIndex(int index);
    void setBtnStyle(int style);
    int btnStyle() const { return style_; }

    // The name after the length rule: whole characters are dropped from the end while the text is wider than
    // kMaxNameWidth in `fm` and at least kMinNameBytes long in UTF-8.
    static QString limitName(const QString& name, const QFontMetrics& fm);

    zava::pc::GlobalParams::DevInfo devInfo;
    int index = 0;
    bool selected = false;
    bool online = false;

signals:
    void devBtnSelected(DevButton* btn);

protected:
    void changeEvent(QEvent* event) override;

private slots:
    void onDevBtnClicked();
    void showMenu(const QPoint& point);
    void actionRename();

private:
    QMenu* menu = nullptr;
    int style_ = BtnDisconnected;
};
