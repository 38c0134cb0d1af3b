/*
 * Draws one round camera button with a rename menu and reports a click as a selection request. The
 * button does not mark itself selected: it emits devBtnSelected() and leaves the flag to the owner
 * of the list. Renaming runs a dialog with its own event loop, during which the button may be
 * destroyed, and then writes the new name to devInfo, the label and GlobalParams under the
 * camera's serial.
 */
#include "dododu/DevButton.h"

#include <QAction>
#include <QEvent>
#include <QInputDialog>
#include <QMenu>
#include <QPointer>

#include <algorithm>

using zava::pc::GlobalParams;

namespace {

// Indexed by BtnStyleSheet, so the order has to follow the enum: disconnected, selected,
// connected.
const char* const kBtnStyles[] = {
    "QPushButton\n{\n\tcolor: rgb(124, 124, 124);\n\tborder: 2px solid rgb(50, 50, 50);\n\tbackground-color: "
    "rgb(50, 50, 50);\n\tborder-radius:30px;\n}",
    "QPushButton\n{\n\tcolor: rgb(255, 255, 255);\n\tborder: 2px solid rgb(230, 0, 51);\n\tbackground-color: "
    "rgb(221, 34, 34);\n\tborder-radius:30px;\n}",
    "QPushButton\n{\n\tcolor: rgb(255, 255, 255);\n\tborder: 2px solid gray;\n\tbackground-color: rgb(20, "
    "20, "
    "20);\n\tborder-radius:30px;\n}",
};

const char kMenuStyle[] =
    "QMenu\n{\n\tcolor:rgb(255, 255, 255);\n\tborder:rgb(240, 240, 240);\n\tbackground-color:rgb(30, 30, "
    "30);\n\tborder-color:rgb(240, 240, 240);\n}\nQMenu::item::selected\n{\n\tbackground-color:rgb(0, 0, "
    "0);\n}";

const char kRenameObject[] = "ActionRename";

// Drops the last character, a surrogate pair as a whole.
QString dropLast(const QString& text) {
    int cut = text.size() - 1;
    if (cut > 0 && text.at(cut).isLowSurrogate() && text.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    return text.left(std::max(cut, 0));
}

}  // namespace

DevButton::DevButton(int idx, QWidget* parent) : QPushButton(parent), index(idx) {
    setBtnStyle(BtnDisconnected);
    setFixedSize(60, 60);
    setText(QString::number(idx + 1));
    setFocusPolicy(Qt::NoFocus);
    connect(this, &QPushButton::clicked, this, &DevButton::onDevBtnClicked);
    connect(this, &QWidget::customContextMenuRequested, this, &DevButton::showMenu);
    setContextMenuPolicy(Qt::CustomContextMenu);

    menu = new QMenu(this);
    menu->setStyleSheet(QString::fromLatin1(kMenuStyle));
    auto* rename = new QAction(tr("Rename"), this);
    rename->setObjectName(QString::fromLatin1(kRenameObject));
    QFont f = rename->font();
    f.setPixelSize(15);
    rename->setFont(f);
    connect(rename, &QAction::triggered, this, &DevButton::actionRename);
    menu->addAction(rename);
    // A null rectangle puts the button at its parent's origin; the fixed size of 60 by 60 still
    // holds.
    setGeometry(QRect());
}

DevButton::~DevButton() {
    // The rename action is a child of the button, not of the menu. Only direct children are
    // deleted here, so whatever belongs to the menu itself is left to the menu's destructor.
    qDeleteAll(findChildren<QAction*>(QString(), Qt::FindDirectChildrenOnly));
    delete menu;
}

void DevButton::modifyIndex(int idx) {
    index = idx;
    setGeometry(QRect());
}

void DevButton::setBtnStyle(int style) {
    if (style < BtnDisconnected || style > BtnConnected) {
        return;
    }
    style_ = style;
    setStyleSheet(QString::fromLatin1(kBtnStyles[style]));
}

QString DevButton::limitName(const QString& name, const QFontMetrics& fm) {
    QString text = name;
    // Each pass removes a character, so the loop ends at the latest below five bytes. Three
    // Chinese characters take 9 bytes: if too wide they shrink to 6, then 3, and that single one
    // stays however wide it is.
    while (fm.horizontalAdvance(text) > kMaxNameWidth && text.toUtf8().size() >= kMinNameBytes) {
        text = dropLast(text);
    }
    return text;
}

void DevButton::onDevBtnClicked() {
    setBtnStyle(online ? BtnSelected : BtnDisconnected);
    if (!selected) {
        emit devBtnSelected(this);
    }
}

void DevButton::showMenu(const QPoint& point) {
    menu->exec(mapToGlobal(point));
}

void DevButton::actionRename() {
    QInputDialog dialog;
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setStyleSheet(QStringLiteral("color: rgb(200, 200, 200);background-color: rgb(20, 20, 20);"));
    dialog.setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    dialog.setTextValue(devInfo.name);
    dialog.setWindowTitle(tr("Rename"));
    dialog.setLabelText(tr("Please input name"));
    dialog.setOkButtonText(tr("OK"));
    dialog.setCancelButtonText(tr("Cancel"));
    const QFontMetrics fm = fontMetrics();
    // setTextValue() raises textValueChanged again; the second pass finds nothing to cut and
    // stops. The font metrics are captured by value, as the button may be gone by then.
    connect(&dialog, &QInputDialog::textValueChanged, &dialog, [&dialog, fm](const QString& text) {
        const QString limited = limitName(text, fm);
        if (limited != text) {
            dialog.setTextValue(limited);
        }
    });
    // The camera can leave while the dialog is open, and its entry with it.
    QPointer<DevButton> self(this);
    const int accepted = dialog.exec();
    if (!self || accepted != QDialog::Accepted) {
        return;
    }
    // The name set before the signal was connected has not been through the limit, so it is
    // applied once more here.
    const QString name = limitName(dialog.textValue(), fm);
    if (name.isEmpty()) {
        return;
    }
    devInfo.name = name;
    setText(name);
    GlobalParams::get().setDevName(name, devInfo.sn);
}

void DevButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        for (QAction* action : findChildren<QAction*>(QString::fromLatin1(kRenameObject))) {
            action->setText(tr("Rename"));
        }
        return;
    }
    QAbstractButton::changeEvent(event);
}
