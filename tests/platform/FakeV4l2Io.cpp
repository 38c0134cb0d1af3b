/*
 * Answers the backend's system calls from memory, so tests can stage control values, failures and
 * extension-unit replies. ioctl logs the request first, then rejects a foreign descriptor, then
 * serves a staged failure, and only then looks at the request itself, so refused calls are logged
 * too.
 */
#include "FakeV4l2Io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

int FakeV4l2Io::open(const QByteArray&, int) {
    ++opens;
    return kFd;
}

int FakeV4l2Io::close(int) {
    ++closes;
    return 0;
}

int FakeV4l2Io::ioctl(int fd, unsigned long request, void* arg) {
    requests.append(request);
    if (fd != kFd) {
        errno = EBADF;
        return -1;
    }
    // One-shot: cleared here, so the next call is served normally. A call with the wrong
    // descriptor returned earlier and leaves it armed.
    if (failNextErrno) {
        errno = failNextErrno;
        failNextErrno = 0;
        return -1;
    }
    if (request == VIDIOC_QUERYCTRL) {
        auto* q = static_cast<v4l2_queryctrl*>(arg);
        if (!controls.contains(q->id)) {
            errno = EINVAL;
            return -1;
        }
        const Control& c = controls[q->id];
        q->minimum = c.minimum;
        q->maximum = c.maximum;
        q->step = c.step;
        q->default_value = c.defaultValue;
        q->flags = c.flags;
        return 0;
    }
    if (request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS) {
        auto* list = static_cast<v4l2_ext_controls*>(arg);
        QList<uint32_t> ids;
        // All ids are checked before a value changes, so one unknown id fails the whole call and
        // leaves controls and extSets untouched.
        for (uint32_t i = 0; i < list->count; ++i) {
            if (!controls.contains(list->controls[i].id)) {
                list->error_idx = i;
                errno = EINVAL;
                return -1;
            }
            ids.append(list->controls[i].id);
        }
        for (uint32_t i = 0; i < list->count; ++i) {
            Control& c = controls[list->controls[i].id];
            if (request == VIDIOC_S_EXT_CTRLS) {
                // The caller gets the clamped value back: 150 against a range of 0 to 100 returns
                // 100.
                c.value = std::clamp(list->controls[i].value, c.minimum, c.maximum);
            }
            list->controls[i].value = c.value;
        }
        if (request == VIDIOC_S_EXT_CTRLS) {
            extSets.append(ids);
        }
        return 0;
    }
    if (request == UVCIOC_CTRL_QUERY && extensionUnit) {
        auto* q = static_cast<uvc_xu_control_query*>(arg);
        const int r = extensionUnit(q->unit, q->selector, q->query, q->size, q->data);
        if (r != 0) {
            errno = r;
            return -1;
        }
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

void* FakeV4l2Io::mmap(size_t, int, off_t) {
    errno = ENODEV;
    return MAP_FAILED;
}

int FakeV4l2Io::munmap(void*, size_t) {
    return 0;
}
