#pragma once

#include <QByteArray>

class QLocale;

// The pattern of Qt's own message output: everything that does not go through the file logger.
extern const char kMessagePattern[];

QByteArray helpText();
QByteArray versionText();

// The interface language a first run picks from the system locale (0 English, 1 simplified Chinese,
// 2 traditional Chinese, 3 Japanese, 4 German).
int languageFor(const QLocale& locale);

// The data directory with its folders and copies of the missing settings files; stops at the first failure.
int prepareBeforeRunning();

// One information message per host property.
void printSysInfo();

// "--help" and "--version" only print: on a machine without a display they run offscreen unless a platform
// was chosen.
void chooseHeadlessPlatform(int argc, char** argv);

// The whole program from start to exit; returns the event loop's exit code.
int runApplication(int& argc, char** argv);
