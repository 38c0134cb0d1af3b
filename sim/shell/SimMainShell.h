#pragma once

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace zava {
namespace sim {

class SimCamera;

// Knobs of the main system's shell (camera ms are scaled by SimTime).
struct SimMainShellKnobs {
    int joinMs = 5000;                 // the joined script runs this long in the background
    bool lzmaFails = false;            // "lzma -d" fails
    bool programDoesNotStart = false;  // ./t runs but its service never answers
    int programStartDownMs = 2000;     // the program takes the bus over: the camera is away this long
    QByteArray transferProgram;        // what /log/t must be to start the transfer service
};

// The main system's shell as the old-camera road uses it, on a virtual file system (the camera state's
// files). Lines are matched by their exact texts and patterns; anything else is recorded and refused.
struct SimMainShellState {
    SimMainShellKnobs knobs;
    QSet<QString> executable;
    QStringList lines;  // recognised lines, in order
    struct Join {
        bool pending = false;
        qint64 doneAtUs = 0;
        int count = 0;
        QString target;
    } join;
    struct Start {
        bool pending = false;
        qint64 atUs = 0;
    } start;
    QMap<QString, QByteArray> joined;  // what each join wrote to its target, kept after later moves
    int programsStarted = 0;
    QStringList failures;  // lines that were known but failed as the real shell would
};

class SimMainShell {
public:
    SimMainShell() = delete;

    // The joined script the camera expects after the six join lines.
    static QByteArray joinScript(int count, const QString& target);
    // One line on the camera (under its lock); false for a line it does not know.
    static bool run(SimCamera& camera, const QString& line);
    // Finishes background work that is due (under the camera's lock).
    static void settle(SimCamera& camera);
    static void modify(SimCamera& camera, const std::function<void(SimMainShellState&)>& change);
    static SimMainShellState snapshot(SimCamera& camera);
};

}  // namespace sim
}  // namespace zava
