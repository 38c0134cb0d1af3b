#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Runs the Python package generator of tests/fixtures and small file helpers around it.
class PackageFixture {
public:
    static QString script();
    // python3 fwpkg.py ARGS; false (with the generator's error output as a warning) when it fails.
    static bool run(const QStringList& args, QByteArray* output = nullptr);
    static QByteArray readAll(const QString& path);
    static bool writeAll(const QString& path, const QByteArray& data);
    static QString md5Hex(const QString& path);
    // Every entry of a folder, hidden ones and dangling links included, by name, each with what it is:
    // "name", "name -> target" for a link, "name (other)" for a folder, pipe or device.
    static QStringList entries(const QString& folder);
};
