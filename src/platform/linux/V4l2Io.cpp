/*
 * Forwards the V4l2Io calls to the operating system and supplies the shared instance and the
 * retrying ioctl.
 */
#include "platform/linux/V4l2Io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zava {
namespace pc {
namespace platform {

namespace {

class SystemV4l2Io : public V4l2Io {
public:
    // O_CLOEXEC is added to whatever the caller asks for, so a program started by this process
    // does not inherit the video node.
    int open(const QByteArray& path, int flags) override {
        return ::open(path.constData(), flags | O_CLOEXEC);
    }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    void* mmap(size_t length, int fd, off_t offset) override {
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    }
    int munmap(void* address, size_t length) override { return ::munmap(address, length); }
};

}  // namespace

// Built on first use; initialization of a local static is thread-safe, and later calls share the
// same object.
std::shared_ptr<V4l2Io> V4l2Io::system() {
    static const std::shared_ptr<V4l2Io> io = std::make_shared<SystemV4l2Io>();
    return io;
}

int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = io.ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace platform
}  // namespace pc
}  // namespace zava
