#include "platform/bsdiff/bsdiff.h"

#include "platform/bsdiff/offt.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zava {
namespace pc {

namespace {

// Old positions are kept as 32-bit numbers.
constexpr int64_t kMaxOldSize = INT32_MAX - 1;
constexpr int kOutChunk = 1 << 16;
// A new match counts as better than staying on the current alignment when it wins by more than this.
constexpr int64_t kMatchMargin = 8;
// Blocks that nearly repeat an earlier match keep the scan stepping one byte at a time with a long match at
// every step, which is quadratic. After this many such steps in a row the scan takes the current alignment
// over the whole match instead (the few differing bytes become diff bytes).
constexpr int kStuckSteps = 64;
constexpr int64_t kStuckMatchLen = 32;
// Long walks over the new data go in slices of this size; the sweep hears of the position every slice.
constexpr int64_t kSlice = 64 << 10;
static_assert(4 * kSlice <= kBsdiffSweepWindow, "the window told to the sweep is two slices either side");
static_assert(kOutChunk <= kSlice, "a record piece is written from within one slice");

// Tells the caller's sweep where in the new data the work goes on, whenever it has moved a slice or more:
// what is read until the next call lies within two slices of that position.
class Sweeper {
public:
    Sweeper(bsdiff_sweep* sweep, int64_t newSize) : sweep_(sweep), newSize_(newSize) {}

    void near(int64_t pos) {
        if (sweep_ != nullptr && (pos >= last_ + kSlice || pos <= last_ - kSlice)) {
            last_ = pos;
            sweep_->keep(sweep_, std::max<int64_t>(0, pos - 2 * kSlice),
                         std::min(newSize_, pos + 2 * kSlice));
        }
    }

private:
    bsdiff_sweep* sweep_;
    int64_t newSize_;
    int64_t last_ = -kSlice;
};

uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Runs slice(i, stop) over [first, end) in slices of at most kSlice, the sweeper told of newAt(i) before
// each; slice returns where it stopped, and a slice that stops short ends the walk there. Returns that
// position.
template <typename At, typename Slice>
int64_t walkSlices(Sweeper* sweeper, int64_t first, int64_t end, At newAt, Slice slice) {
    int64_t i = first;
    while (i < end) {
        sweeper->near(newAt(i));
        const int64_t stop = std::min(end, i + kSlice);
        i = slice(i, stop);
        if (i < stop) {
            break;
        }
    }
    return i;
}

// Runs step(i) for i = first, first + 1, ... up to end or until it returns false, slice by slice with the
// sweeper told of newAt(i) before each slice. Returns the i it stopped at.
template <typename At, typename Step>
int64_t walk(Sweeper* sweeper, int64_t first, int64_t end, At newAt, Step step) {
    return walkSlices(sweeper, first, end, newAt, [&](int64_t i, int64_t stop) {
        for (; i < stop; ++i) {
            if (!step(i)) {
                return i;
            }
        }
        return i;
    });
}

// How many of the n bytes from a and b are equal from the start on (forward) or from a[-1], b[-1] down.
template <bool kBackward>
int64_t equalRun(const uint8_t* a, const uint8_t* b, int64_t n) {
    int64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const int64_t at = kBackward ? -k - 8 : k;
        if (load64(a + at) != load64(b + at)) {
            break;
        }
    }
    for (; k < n; ++k) {
        const int64_t at = kBackward ? -k - 1 : k;
        if (a[at] != b[at]) {
            break;
        }
    }
    return k;
}

// Equal bytes among the n bytes from a and b.
int64_t countEqual(const uint8_t* a, const uint8_t* b, int64_t n) {
    int64_t count = 0, k = 0;
    for (; k + 8 <= n; k += 8) {
        if (load64(a + k) == load64(b + k)) {
            count += 8;
        } else {
            for (int64_t j = k; j < k + 8; ++j) {
                count += a[j] == b[j];
            }
        }
    }
    for (; k < n; ++k) {
        count += a[k] == b[k];
    }
    return count;
}

// Finds long matches of the new data in the old data in linear time: the 8-byte block at every 16th position
// of the old data is kept in a hash table, a block of the new data that is found there is stretched both
// ways as far as the bytes agree, and the positions inside such a match are answered from it. A match is seen
// from its first indexed block on, and the record choice below only takes a new match when it beats the
// current alignment by more than eight bytes, so matches of kStride + 8 bytes or more are always taken and
// shorter ones only sometimes; they rarely change a record (indexing every 8th position instead doubles the
// table and made no patch smaller).
class MatchFinder {
public:
    static constexpr int64_t kBlock = 8;
    static constexpr int64_t kStride = 16;
    // Equal blocks kept per content: enough to choose the longest of a few candidates, bounded so that
    // long runs of one byte value (padding) cost nothing.
    static constexpr int kSameContent = 4;
    static constexpr uint32_t kEmpty = UINT32_MAX;
    // An entry is the block's position over kStride (below 2^27 for old data under 2 GiB) and a few bits of
    // a second hash of its content: most blocks that only share a slot are told apart without reading the
    // old data, which would be a cache miss per probe.
    static constexpr int kTagBits = 5;
    static constexpr int64_t kPrefetch = 4;

    // Entries of the table for an old size: a quarter more than there are blocks.
    static size_t tableEntries(int64_t oldSize) {
        const size_t blocks = size_t(oldSize / kStride + 1);
        return blocks + blocks / 4 + 1;
    }

    // `table` is work space of tableEntries(oldSize) entries.
    MatchFinder(const uint8_t* old, int64_t oldSize, const uint8_t* neu, int64_t newSize, uint32_t* table,
                Sweeper* sweeper)
        : old_(old),
          oldSize_(oldSize),
          new_(neu),
          newSize_(newSize),
          table_(table),
          entries_(tableEntries(oldSize)),
          sweeper_(sweeper) {
        std::fill(table_, table_ + entries_, kEmpty);
        for (int64_t p = 0; p + kBlock <= oldSize_; p += kStride) {
            insert(p);
        }
    }

    // Length of a long match of the new data at [text, text + size); its old position in *pos. Called with
    // increasing positions.
    int64_t longest(const uint8_t* text, int64_t size, int64_t* pos) {
        const int64_t at = text - new_;
        if (!(at >= matchNew_ && at < matchEnd_)) {
            if (!lookup(at)) {
                *pos = 0;
                return 0;
            }
        }
        *pos = matchOld_ + (at - matchNew_);
        return std::min(matchEnd_ - at, size);
    }

private:
    size_t slot(uint64_t content) const {
        const uint64_t h = content * 0x9E3779B97F4A7C15ull;
        return size_t((static_cast<unsigned __int128>(h) * entries_) >> 64);
    }

    size_t next(size_t k) const { return k + 1 == entries_ ? 0 : k + 1; }

    static uint32_t tag(uint64_t content) {
        return uint32_t((content * 0xC2B2AE3D27D4EB4Full) >> (64 - kTagBits));
    }
    static uint32_t entryTag(uint32_t entry) { return entry & ((1u << kTagBits) - 1); }
    static int64_t position(uint32_t entry) { return int64_t(entry >> kTagBits) * kStride; }

    void insert(int64_t p) {
        const uint64_t content = load64(old_ + p);
        const uint32_t t = tag(content);
        const uint32_t entry = uint32_t(p / kStride) << kTagBits | t;
        int same = 0;
        size_t k = slot(content);
        for (; table_[k] != kEmpty; k = next(k)) {
            if (entryTag(table_[k]) == t && load64(old_ + position(table_[k])) == content &&
                ++same == kSameContent) {
                return;
            }
        }
        if (entry != kEmpty) {  // only the last block below 2 GiB could look empty; it goes unindexed
            table_[k] = entry;
        }
    }

    // Takes the longest match through the block at `at`, if its content is in the old data.
    bool lookup(int64_t at) {
        if (at + kBlock > newSize_) {
            return false;
        }
        // The scan asks next about the following positions while it finds nothing: start loading their slots.
        if (at + kPrefetch + kBlock <= newSize_) {
            __builtin_prefetch(table_ + slot(load64(new_ + at + kPrefetch)));
        }
        const uint64_t content = load64(new_ + at);
        const uint32_t t = tag(content);
        int64_t bestNew = 0, bestOld = 0, bestEnd = -1;
        for (size_t k = slot(content); table_[k] != kEmpty; k = next(k)) {
            if (entryTag(table_[k]) != t) {
                continue;
            }
            const int64_t p = position(table_[k]);
            if (load64(old_ + p) != content) {
                continue;
            }
            const int64_t back = walkSlices(
                sweeper_, 0, std::min(at - floor_, p), [&](int64_t i) { return at - i; },
                [&](int64_t i, int64_t stop) {
                    return i + equalRun<true>(old_ + p - i, new_ + at - i, stop - i);
                });
            const int64_t s = at - back, q = p - back;
            const int64_t tail = at + kBlock, oldTail = p + kBlock;
            const int64_t e =
                tail + walkSlices(
                           sweeper_, 0, std::min(newSize_ - tail, oldSize_ - oldTail),
                           [&](int64_t i) { return tail + i; },
                           [&](int64_t i, int64_t stop) {
                               return i + equalRun<false>(old_ + oldTail + i, new_ + tail + i, stop - i);
                           });
            if (e - s > bestEnd - bestNew) {
                bestNew = s;
                bestOld = q;
                bestEnd = e;
            }
        }
        if (bestEnd < 0) {
            return false;
        }
        matchNew_ = bestNew;
        matchOld_ = bestOld;
        matchEnd_ = bestEnd;
        floor_ = bestEnd;
        return true;
    }

    const uint8_t* old_;
    int64_t oldSize_;
    const uint8_t* new_;
    int64_t newSize_;
    uint32_t* table_;
    size_t entries_;
    Sweeper* sweeper_;
    // The current match [matchNew_, matchEnd_) of the new data, at matchOld_ in the old data; a later match
    // never stretches back into it.
    int64_t matchNew_ = 0, matchOld_ = 0, matchEnd_ = 0;
    int64_t floor_ = 0;
};

// Puts records through the caller's write function in slices of a fixed buffer.
class RecordWriter {
public:
    RecordWriter(bsdiff_stream* stream, uint8_t* buffer, const uint8_t* newData, Sweeper* sweeper)
        : stream_(stream), buf_(buffer), new_(newData), sweeper_(sweeper) {}

    bool control(int64_t diffLen, int64_t extraLen, int64_t oldMove) {
        uint8_t rec[24];
        offtout(diffLen, rec);
        offtout(extraLen, rec + 8);
        offtout(oldMove, rec + 16);
        return put(rec, sizeof rec);
    }

    bool diff(const uint8_t* newBytes, const uint8_t* oldBytes, int64_t len) {
        while (len > 0) {
            sweeper_->near(newBytes - new_);
            const int part = int(std::min<int64_t>(len, kOutChunk));
            for (int i = 0; i < part; ++i) {
                buf_[i] = uint8_t(newBytes[i] - oldBytes[i]);
            }
            if (!put(buf_, part)) {
                return false;
            }
            newBytes += part;
            oldBytes += part;
            len -= part;
        }
        return true;
    }

    bool extra(const uint8_t* bytes, int64_t len) {
        while (len > 0) {
            sweeper_->near(bytes - new_);
            const int part = int(std::min<int64_t>(len, kOutChunk));
            if (!put(bytes, part)) {
                return false;
            }
            bytes += part;
            len -= part;
        }
        return true;
    }

private:
    bool put(const void* data, int len) { return len == 0 || stream_->write(stream_, data, len) == 0; }

    bsdiff_stream* stream_;
    uint8_t* buf_;
    const uint8_t* new_;
    Sweeper* sweeper_;
};

class Differ {
public:
    Differ(const uint8_t* old, int64_t oldSize, const uint8_t* neu, int64_t newSize, uint32_t* table,
           RecordWriter* out, Sweeper* sweeper)
        : old_(old),
          oldSize_(oldSize),
          new_(neu),
          newSize_(newSize),
          finder_(old, oldSize, neu, newSize, table, sweeper),
          out_(out),
          sweeper_(sweeper) {}

    bool run() {
        int64_t scan = 0, len = 0, pos = 0;
        while (scan < newSize_) {
            // Aligned matches (old at offset lastOffset_) inside [scan, scoreEnd).
            int64_t alignedScore = 0;
            scan += len;
            int64_t scoreEnd = scan;
            int stuck = 0;
            for (; scan < newSize_; ++scan) {
                sweeper_->near(scan);
                len = finder_.longest(new_ + scan, newSize_ - scan, &pos);
                if (scoreEnd < scan + len) {
                    alignedScore += alignedCount(scoreEnd, scan + len);
                    scoreEnd = scan + len;
                }
                if ((len == alignedScore && len != 0) || len > alignedScore + kMatchMargin) {
                    break;
                }
                if (len >= kStuckMatchLen && ++stuck >= kStuckSteps) {
                    alignedScore = len;  // keep the alignment across the match: no record here
                    break;
                }
                if (len < kStuckMatchLen) {
                    stuck = 0;
                }
                sweeper_->near(scan);
                alignedScore -= alignedEqual(scan);
            }
            if (len != alignedScore || scan == newSize_) {
                if (!emit(scan, pos)) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    int alignedEqual(int64_t i) const {
        const int64_t o = i + lastOffset_;
        return o >= 0 && o < oldSize_ && old_[o] == new_[i];
    }

    // alignedEqual added up over [from, to).
    int64_t alignedCount(int64_t from, int64_t to) {
        int64_t count = 0;
        walkSlices(
            sweeper_, std::max(from, -lastOffset_), std::min(to, oldSize_ - lastOffset_),
            [](int64_t i) { return i; },
            [&](int64_t i, int64_t stop) {
                count += countEqual(new_ + i, old_ + i + lastOffset_, stop - i);
                return stop;
            });
        return count;
    }

    // How far a match stretches (forward from a and b, or backward from a[-1] and b[-1]) over at most n
    // bytes: the length with the most equal bytes less the rest, the first such. newAt is the new position of
    // byte 0.
    template <bool kBackward>
    int64_t stretch(const uint8_t* a, const uint8_t* b, int64_t n, int64_t newAt) {
        int64_t same = 0, bestSame = 0, best = 0;
        walkSlices(
            sweeper_, 0, n, [&](int64_t k) { return kBackward ? newAt - k : newAt + k; },
            [&](int64_t k, int64_t stop) {
                while (k < stop) {
                    // Over 8 equal bytes the score only rises, so its best is at their end.
                    const int64_t word = kBackward ? -k - 8 : k;
                    if (k + 8 <= stop && load64(a + word) == load64(b + word)) {
                        same += 8;
                        k += 8;
                    } else {
                        const int64_t at = kBackward ? -k - 1 : k;
                        same += a[at] == b[at];
                        ++k;
                    }
                    if (same * 2 - k > bestSame * 2 - best) {
                        bestSame = same;
                        best = k;
                    }
                }
                return stop;
            });
        return best;
    }

    // Closes the record that started at lastScan_ and now ends where the match at (scan, pos) begins.
    bool emit(int64_t scan, int64_t pos) {
        // Stretch the previous match forward while it matches at least half of the bytes.
        int64_t lenFwd = stretch<false>(old_ + lastPos_, new_ + lastScan_,
                                        std::min(scan - lastScan_, oldSize_ - lastPos_), lastScan_);
        // Stretch the new match backward the same way.
        int64_t lenBack = 0;
        if (scan < newSize_) {
            lenBack = stretch<true>(old_ + pos, new_ + scan, std::min(scan - lastScan_, pos), scan - 1);
        }
        // Where the two stretches overlap, split at the point that keeps the most matching bytes.
        if (lastScan_ + lenFwd > scan - lenBack) {
            const int64_t overlap = (lastScan_ + lenFwd) - (scan - lenBack);
            int64_t score = 0, bestScore = 0, split = 0;
            walk(
                sweeper_, 0, overlap, [&](int64_t i) { return scan - lenBack + i; },
                [&](int64_t i) {
                    score += new_[lastScan_ + lenFwd - overlap + i] == old_[lastPos_ + lenFwd - overlap + i];
                    score -= new_[scan - lenBack + i] == old_[pos - lenBack + i];
                    if (score > bestScore) {
                        bestScore = score;
                        split = i + 1;
                    }
                    return true;
                });
            lenFwd += split - overlap;
            lenBack -= split;
        }

        const int64_t extraLen = (scan - lenBack) - (lastScan_ + lenFwd);
        const int64_t oldMove = (pos - lenBack) - (lastPos_ + lenFwd);
        if (!out_->control(lenFwd, extraLen, oldMove) ||
            !out_->diff(new_ + lastScan_, old_ + lastPos_, lenFwd) ||
            !out_->extra(new_ + lastScan_ + lenFwd, extraLen)) {
            return false;
        }
        lastScan_ = scan - lenBack;
        lastPos_ = pos - lenBack;
        lastOffset_ = pos - scan;
        return true;
    }

    const uint8_t* old_;
    int64_t oldSize_;
    const uint8_t* new_;
    int64_t newSize_;
    MatchFinder finder_;
    RecordWriter* out_;
    Sweeper* sweeper_;
    int64_t lastScan_ = 0;
    int64_t lastPos_ = 0;
    int64_t lastOffset_ = 0;
};

// Work space from the stream's allocator, returned on every path.
class StreamBuffer {
public:
    StreamBuffer(bsdiff_stream* stream, size_t size)
        : stream_(stream), ptr_(stream->malloc(size == 0 ? 1 : size)) {}
    ~StreamBuffer() {
        if (ptr_ != nullptr) {
            stream_->free(ptr_);
        }
    }
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;
    template <typename T>
    T* as() const {
        return static_cast<T*>(ptr_);
    }

private:
    bsdiff_stream* stream_;
    void* ptr_;
};

}  // namespace

int bsdiff(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
           bsdiff_stream* stream) {
    return bsdiff(oldData, oldSize, newData, newSize, stream, nullptr);
}

int bsdiff(const uint8_t* oldData, int64_t oldSize, const uint8_t* newData, int64_t newSize,
           bsdiff_stream* stream, bsdiff_sweep* sweep) {
    if (stream == nullptr || stream->malloc == nullptr || stream->free == nullptr ||
        stream->write == nullptr) {
        return -1;
    }
    if (oldSize < 0 || newSize < 0 || oldSize > kMaxOldSize || (oldSize > 0 && oldData == nullptr) ||
        (newSize > 0 && newData == nullptr)) {
        return -1;
    }
    StreamBuffer table(stream, MatchFinder::tableEntries(oldSize) * sizeof(uint32_t));
    StreamBuffer out(stream, kOutChunk);
    if (table.as<uint32_t>() == nullptr || out.as<uint8_t>() == nullptr) {
        return -1;
    }
    if (sweep != nullptr && sweep->keep == nullptr) {
        return -1;
    }
    Sweeper sweeper(sweep, newSize);
    RecordWriter writer(stream, out.as<uint8_t>(), newData, &sweeper);
    Differ differ(oldData, oldSize, newData, newSize, table.as<uint32_t>(), &writer, &sweeper);
    return differ.run() ? 0 : -1;
}

}  // namespace pc
}  // namespace zava
