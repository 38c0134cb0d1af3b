#pragma once

#include <QMainWindow>

// The main window.
class MainUserUi : public QMainWindow {
    Q_OBJECT

public:
    explicit MainUserUi(QWidget* parent = nullptr);
    ~MainUserUi() override;
};
