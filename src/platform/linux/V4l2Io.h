#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>
#include <sys/types.h>

namespace zava {
namespace pc {
namespace platform {

// The system calls the Linux backend makes on a video node. The system's own calls in production; tests
// put a device of their own behind it. Failures return -1 (MAP_FAILED for mmap) with errno set.
class V4l2Io {
public:
    virtual ~V4l2Io() = default;

    virtual int open(const QByteArray& path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int fd, off_t offset) = 0;
    virtual int munmap(void* address, size_t length) = 0;

    static std::shared_ptr<V4l2Io> system();
};

// ioctl retried while a signal interrupts it.
int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg);

}  // namespace platform
}  // namespace pc
}  // namespace zava
