#include "dododu/MainUserUi.h"

MainUserUi::MainUserUi(QWidget* parent) : QMainWindow(parent) {}

MainUserUi::~MainUserUi() = default;
