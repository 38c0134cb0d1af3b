#pragma once

#include "platform/linux/V4l2Io.h"

#include <QByteArray>
#include <QList>
#include <QMap>

#include <functional>
#include <mutex>

// A video node behind the backend's system-call seam: V4L2 controls with ranges and flags (values clamped
// as the driver does), extension-unit queries handed to a callback, and a log of every ioctl.
class FakeV4l2Io : public zava::pc::platform::V4l2Io {
public:
    struct Control {
        int32_t minimum = 0;
        int32_t maximum = 0;
        int32_t step = 1;
        int32_t defaultValue = 0;
        int32_t value = 0;
        uint32_t flags = 0;
    };
    static constexpr int kFd = 42;

    QMap<uint32_t, Control> controls;
    std::function<int(uint8_t unit, uint8_t selector, uint8_t query, uint16_t size, uint8_t* data)>
        extensionUnit;
    int failNextErrno = 0;
    QList<unsigned long> requests;
    QList<QList<uint32_t>> extSets;  // the control ids of each S_EXT_CTRLS call

    int open(const QByteArray& path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int fd, off_t offset) override;
    int munmap(void* address, size_t length) override;

    int opens = 0;
    int closes = 0;
};
