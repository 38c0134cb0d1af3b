#pragma once

#include <QString>

namespace zava {
namespace pc {
namespace platform {

// Opens a file or folder with the desktop's handler, through xdg-open. xdg-open returns once the handler
// has started and exits non-zero when the desktop has none (3: no handler, 4: the handler failed).
class DesktopOpener {
public:
    DesktopOpener() = delete;

    // How long open() waits for the opener's exit status.
    static constexpr int kBoundMs = 10000;

    // Runs the opener with `path` as its only argument (no shell, so no name becomes a command) and waits
    // for it, keeping the thread's events flowing. True when it exited with status 0, or still runs after
    // `boundMs` (some handlers run in its place until they close; it is left running). False when it could
    // not be started, crashed or exited non-zero.
    static bool open(const QString& path, int boundMs = kBoundMs);
};

}  // namespace platform
}  // namespace pc
}  // namespace zava
