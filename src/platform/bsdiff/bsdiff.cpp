#include "platform/bsdiff/bsdiff.h"

#include "platform/bsdiff/offt.h"

#include <algorithm>
#include <cstdint>
#include <divsufsort.h>

namespace zava {
namespace pc {

namespace {

// divsufsort indexes with int32.
constexpr int64_t kMaxOldSize = INT32_MAX - 1;
constexpr int kOutChunk = 1 << 16;
// A new match counts as better than staying on the current alignment when it wins by more than this.
constexpr int64_t kMatchMargin = 8;
// Blocks that nearly repeat an earlier match keep the scan stepping one byte at a time with a long match at
// every step, which is quadratic. After this many such steps in a row the scan takes the current alignment
// over the whole match instead (the few differing bytes become diff bytes).
constexpr int kStuckSteps = 64;
constexpr int64_t kStuckMatchLen = 32;

// Longest matches of new data in the old data through its suffix array.
class MatchFinder {
public:
    // Entries of the table of where each two-byte prefix starts in the suffix array (one past the last key).
    static constexpr size_t kBuckets = 65536 + 1;

    // Bytes of the table of which three-byte strings occur in the old data (one bit each).
    static constexpr size_t kTripleBytes = (size_t(1) << 24) / 8;

    // `buckets` is work space of kBuckets entries, `triples` of kTripleBytes.
    MatchFinder(const uint8_t* old, int64_t oldSize, const saidx_t* sa, saidx_t* buckets, uint8_t* triples)
        : old_(old), oldSize_(oldSize), sa_(sa), buckets_(buckets), triples_(triples) {
        fillBuckets();
        fillTriples();
    }

    // Length of the longest prefix of [text, text + size) found in the old data; its old position in *pos.
    int64_t longest(const uint8_t* text, int64_t size, int64_t* pos) const {
        *pos = 0;
        if (oldSize_ == 0 || size == 0) {
            return 0;
        }
        // Starting inside the bucket of the first two bytes saves most of the cache misses of the search.
        if (size >= 2) {
            const unsigned key = unsigned(text[0]) << 8 | text[1];
            const int64_t first = buckets_[key], last = buckets_[key + 1];
            if (first < last) {
                // Most positions of changed data match only their first two bytes; the table answers
                // those without the search and its cache misses.
                if (size >= 3 && !hasTriple(text)) {
                    *pos = sa_[first];
                    return 2;
                }
                return search(text, size, first - 1, last, 2, pos);
            }
        }
        return search(text, size, -1, oldSize_, 0, pos);
    }

private:
    // Suffixes are sorted, so those starting with the key k lie together; the one-byte suffix at the very end
    // comes just before every suffix that starts with its byte.
    void fillBuckets() {
        std::fill(buckets_, buckets_ + kBuckets, 0);
        for (int64_t i = 0; i + 1 < oldSize_; ++i) {
            ++buckets_[unsigned(old_[i]) << 8 | old_[i + 1]];
        }
        const unsigned lastByte = oldSize_ > 0 ? old_[oldSize_ - 1] : 256;
        saidx_t before = 0;
        for (unsigned key = 0; key < kBuckets; ++key) {
            if (key == (lastByte << 8)) {
                ++before;
            }
            const saidx_t count = key < kBuckets - 1 ? buckets_[key] : 0;
            buckets_[key] = before;
            before += count;
        }
    }

    static unsigned tripleKey(const uint8_t* p) { return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]; }

    void fillTriples() {
        std::fill(triples_, triples_ + kTripleBytes, uint8_t(0));
        for (int64_t i = 0; i + 2 < oldSize_; ++i) {
            const unsigned key = tripleKey(old_ + i);
            triples_[key >> 3] |= uint8_t(1u << (key & 7));
        }
    }

    bool hasTriple(const uint8_t* text) const {
        const unsigned key = tripleKey(text);
        return (triples_[key >> 3] >> (key & 7)) & 1;
    }

    // Binary search for where the text sorts among the suffixes in (lo, hi), all of which share `common`
    // bytes with it; the best match is a neighbour of that place. Every suffix between lo and hi shares
    // min(lcpLo, lcpHi) bytes with the text already.
    int64_t search(const uint8_t* text, int64_t size, int64_t lo, int64_t hi, int64_t common,
                   int64_t* pos) const {
        const int64_t loBound = lo, hiBound = hi;
        int64_t lcpLo = common, lcpHi = common;
        while (hi - lo > 1) {
            const int64_t mid = lo + (hi - lo) / 2;
            const int64_t start = sa_[mid];
            int64_t k = std::min(lcpLo, lcpHi);
            const int64_t limit = std::min(size, oldSize_ - start);
            while (k < limit && old_[start + k] == text[k]) {
                ++k;
            }
            if (k == size) {
                *pos = start;
                return k;
            }
            if (k == limit || old_[start + k] < text[k]) {
                lo = mid;
                lcpLo = k;
            } else {
                hi = mid;
                lcpHi = k;
            }
        }
        const bool loValid = lo > loBound, hiValid = hi < hiBound;
        if (loValid && (!hiValid || lcpLo > lcpHi)) {
            *pos = sa_[lo];
            return lcpLo;
        }
        if (hiValid) {
            *pos = sa_[hi];
            return lcpHi;
        }
        return 0;
    }

    const uint8_t* old_;
    int64_t oldSize_;
    const saidx_t* sa_;
    saidx_t* buckets_;
    uint8_t* triples_;
};

// Puts records through the caller's write function in slices of a fixed buffer.
class RecordWriter {
public:
    RecordWriter(bsdiff_stream* stream, uint8_t* buffer) : stream_(stream), buf_(buffer) {}

    bool control(int64_t diffLen, int64_t extraLen, int64_t oldMove) {
        uint8_t rec[24];
        offtout(diffLen, rec);
        offtout(extraLen, rec + 8);
        offtout(oldMove, rec + 16);
        return put(rec, sizeof rec);
    }

    bool diff(const uint8_t* newBytes, const uint8_t* oldBytes, int64_t len) {
        while (len > 0) {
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
};

class Differ {
public:
    Differ(const uint8_t* old, int64_t oldSize, const uint8_t* neu, int64_t newSize, const saidx_t* sa,
           saidx_t* buckets, uint8_t* triples, RecordWriter* out)
        : old_(old),
          oldSize_(oldSize),
          new_(neu),
          newSize_(newSize),
          finder_(old, oldSize, sa, buckets, triples),
          out_(out) {}

    bool run() {
        int64_t scan = 0, len = 0, pos = 0;
        while (scan < newSize_) {
            // Aligned matches (old at offset lastOffset_) inside [scan, scoreEnd).
            int64_t alignedScore = 0;
            scan += len;
            int64_t scoreEnd = scan;
            int stuck = 0;
            for (; scan < newSize_; ++scan) {
                len = finder_.longest(new_ + scan, newSize_ - scan, &pos);
                for (; scoreEnd < scan + len; ++scoreEnd) {
                    alignedScore += alignedEqual(scoreEnd);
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

    // Closes the record that started at lastScan_ and now ends where the match at (scan, pos) begins.
    bool emit(int64_t scan, int64_t pos) {
        // Stretch the previous match forward while it matches at least half of the bytes.
        int64_t lenFwd = 0;
        {
            int64_t same = 0, bestSame = 0;
            for (int64_t i = 0; lastScan_ + i < scan && lastPos_ + i < oldSize_;) {
                same += old_[lastPos_ + i] == new_[lastScan_ + i];
                ++i;
                if (same * 2 - i > bestSame * 2 - lenFwd) {
                    bestSame = same;
                    lenFwd = i;
                }
            }
        }
        // Stretch the new match backward the same way.
        int64_t lenBack = 0;
        if (scan < newSize_) {
            int64_t same = 0, bestSame = 0;
            for (int64_t i = 1; scan >= lastScan_ + i && pos >= i; ++i) {
                same += old_[pos - i] == new_[scan - i];
                if (same * 2 - i > bestSame * 2 - lenBack) {
                    bestSame = same;
                    lenBack = i;
                }
            }
        }
        // Where the two stretches overlap, split at the point that keeps the most matching bytes.
        if (lastScan_ + lenFwd > scan - lenBack) {
            const int64_t overlap = (lastScan_ + lenFwd) - (scan - lenBack);
            int64_t score = 0, bestScore = 0, split = 0;
            for (int64_t i = 0; i < overlap; ++i) {
                score += new_[lastScan_ + lenFwd - overlap + i] == old_[lastPos_ + lenFwd - overlap + i];
                score -= new_[scan - lenBack + i] == old_[pos - lenBack + i];
                if (score > bestScore) {
                    bestScore = score;
                    split = i + 1;
                }
            }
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
    if (stream == nullptr || stream->malloc == nullptr || stream->free == nullptr ||
        stream->write == nullptr) {
        return -1;
    }
    if (oldSize < 0 || newSize < 0 || oldSize > kMaxOldSize || (oldSize > 0 && oldData == nullptr) ||
        (newSize > 0 && newData == nullptr)) {
        return -1;
    }
    StreamBuffer sa(stream, size_t(oldSize + 1) * sizeof(saidx_t));
    StreamBuffer out(stream, kOutChunk);
    StreamBuffer buckets(stream, MatchFinder::kBuckets * sizeof(saidx_t));
    StreamBuffer triples(stream, MatchFinder::kTripleBytes);
    if (sa.as<saidx_t>() == nullptr || out.as<uint8_t>() == nullptr || buckets.as<saidx_t>() == nullptr ||
        triples.as<uint8_t>() == nullptr) {
        return -1;
    }
    if (oldSize > 0 && divsufsort(oldData, sa.as<saidx_t>(), saidx_t(oldSize)) != 0) {
        return -1;
    }
    RecordWriter writer(stream, out.as<uint8_t>());
    Differ differ(oldData, oldSize, newData, newSize, sa.as<saidx_t>(), buckets.as<saidx_t>(),
                  triples.as<uint8_t>(), &writer);
    return differ.run() ? 0 : -1;
}

}  // namespace pc
}  // namespace zava
