#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

class MainUserUi;

// Files and packages for the job tests.
QByteArray readAll(const QString& path);
// Runs the package fixture generator (tests/fixtures/fwpkg.py) with `args`; true when it succeeded.
bool fwpkg(const QStringList& args);
// Names and digests of the firmware store's files.
QMap<QString, QByteArray> storeContents();
// Empties the firmware store.
void clearStore();
// Camera modules the upgrade-system twin of this platform takes, plus one more.
QString camIdsFor(const QString& platform);
// A package of the product `info` names at `version`, in `dir` under its store name (made once); empty
// when the generator failed.
QString packageFor(const QJsonObject& info, const QString& version, const QString& dir);
// Unplugs every simulated camera, waits until the window `w` shows none, and destroys it; true when it did.
bool unplugAllAndClose(std::unique_ptr<MainUserUi>& w);
