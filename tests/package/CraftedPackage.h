#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

// Hand-laid packages whose headers may claim any layout. Every checksum the layout allows is right, so a
// test reaches the checks of the layout itself, as a hostile service could.
class CraftedPackage {
public:
    struct Module {
        quint32 id;
        qint64 offset;  // from the start of the package (of the sub-package for camera modules)
        qint64 size;
    };

    static qint64 headerArea(int count) { return 256 * (qint64(count) + 1); }
    // A camera sub-package: its header, the module headers as given, then `data`.
    static QByteArray camera(const QList<Module>& modules, const QByteArray& data);
    // A package "P_B_Hi3516DV300_1.0.2.6_release": its header, the module headers as given, then `data`.
    static QByteArray package(const QList<Module>& modules, const QByteArray& data);
    static QString name() { return QStringLiteral("P_B_Hi3516DV300_1.0.2.6_release.bin"); }
    // Bytes that differ from place to place, so a copy from a wrong offset shows.
    static QByteArray filler(int size, int seed);
};
