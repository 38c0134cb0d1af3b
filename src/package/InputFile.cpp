#include "package/InputFile.h"

#include <algorithm>
#include <limits>
#include <sys/mman.h>
#include <unistd.h>

InputFile::Result InputFile::open(const QString& path, bool map) {
    file_.setFileName(path);
    if (!file_.open(QIODevice::ReadOnly)) {
        return Result::OpenFailed;
    }
    const qint64 size = file_.size();
    if (size > std::numeric_limits<int>::max()) {
        return Result::TooLarge;
    }
    size_ = size;
    if (map && size_ > 0) {
        map_ = file_.map(0, size_);
    }
    if (map_ == nullptr && size_ > 0) {
        // One allocation of the file's size: reading in growing pieces would hold two copies at the end.
        bytes_.resize(int(size_));
        if (file_.read(bytes_.data(), size_) != size_) {
            return Result::ReadFailed;
        }
    }
    return Result::Ok;
}

const uint8_t* InputFile::data() const {
    return map_ != nullptr ? map_ : reinterpret_cast<const uint8_t*>(bytes_.constData());
}

QByteArray InputFile::bytes() const {
    return map_ != nullptr ? QByteArray::fromRawData(reinterpret_cast<const char*>(map_), int(size_))
                           : bytes_;
}

void InputFile::keepOnly(int64_t from, int64_t to) {
    if (map_ == nullptr) {
        return;
    }
    static const int64_t page = sysconf(_SC_PAGESIZE);
    const int64_t low = from / page * page, high = std::min(size_, (to + page - 1) / page * page);
#ifdef MADV_DONTDUMP
    // A fault maps as much of its page-cache folio (up to 2 MiB) as the area around it holds, so one touch
    // would bring megabytes back. An area of its own for the window (a flag that only core dumps read sets
    // it apart) bounds that to the window.
    if (windowEnd_ > windowStart_) {
        madvise(map_ + windowStart_, size_t(windowEnd_ - windowStart_), MADV_DODUMP);
    }
    if (high > low) {
        madvise(map_ + low, size_t(high - low), MADV_DONTDUMP);
    }
    windowStart_ = low;
    windowEnd_ = high;
#endif
    if (low > 0) {
        madvise(map_, size_t(low), MADV_DONTNEED);
    }
    if (high < size_) {
        madvise(map_ + high, size_t(size_ - high), MADV_DONTNEED);
    }
}

void InputFile::close() {
    if (map_ != nullptr) {
        file_.unmap(map_);
        map_ = nullptr;
        windowStart_ = windowEnd_ = 0;
    }
    file_.close();
    bytes_ = QByteArray();
    size_ = 0;
}
