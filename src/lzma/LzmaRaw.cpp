/*
 * Pumps data through a liblzma raw coder in pieces of up to 64 KiB, so memory use does not grow
 * with the stream length. Callers first get options from levelOptions or decoderOptions, put them
 * in a filter chain and then call encode or decode. Both loops refill the input when it is used
 * up, run one step, write what it produced and only then look at the step's result.
 */
#include "lzma/LzmaRaw.h"

#include "lzma/LZMA.h"

#include <vector>

namespace LZMA {
namespace raw {

namespace {

constexpr qint64 kBufferSize = 1 << 16;

int mapError(lzma_ret ret) {
    switch (ret) {
        case LZMA_OK:
        case LZMA_STREAM_END:
            return SzOk;
        case LZMA_MEM_ERROR:
            return SzErrorMem;
        case LZMA_OPTIONS_ERROR:
        case LZMA_PROG_ERROR:
            return SzErrorParam;
        case LZMA_DATA_ERROR:
        case LZMA_FORMAT_ERROR:
        // liblzma returns this when it can make no more progress, which in decoding means a stream
        // cut short.
        case LZMA_BUF_ERROR:
            return SzErrorData;
        default:
            return SzErrorFail;
    }
}

// One liblzma stream, ended on every path.
class Coder {
public:
    Coder() = default;
    // Valid even when the initialisation failed, because strm_ starts as LZMA_STREAM_INIT. Copying
    // is disabled since two copies would free the same coder state.
    ~Coder() { lzma_end(&strm_); }
    Coder(const Coder&) = delete;
    Coder& operator=(const Coder&) = delete;
    lzma_stream* operator->() { return &strm_; }
    lzma_stream* get() { return &strm_; }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

}  // namespace

bool levelOptions(int level, lzma_options_lzma* options) {
    if (level < 0) {
        level = kDefaultLevel;
    }
    if (level > 9) {
        level = 9;
    }
    // lzma_lzma_preset returns true on failure, unlike this function.
    if (lzma_lzma_preset(options, uint32_t(level))) {
        return false;
    }
    // Replaces the preset's own dictionary size: level 3 gives 1 << 22, which is 4 MiB, and level
    // 5 gives 1 << 24, which is 16 MiB.
    if (level <= 3) {
        options->dict_size = 1u << (2 * level + 16);
    } else if (level <= 6) {
        options->dict_size = 1u << (level + 19);
    } else if (level == 7) {
        options->dict_size = 1u << 25;
    } else {
        options->dict_size = 1u << 26;
    }
    return true;
}

bool decoderOptions(lzma_vli filterId, const uint8_t* props, size_t propsSize, quint64 size,
                    lzma_options_lzma* options) {
    lzma_filter filter{filterId, nullptr};
    if (lzma_properties_decode(&filter, nullptr, props, propsSize) != LZMA_OK) {
        return false;
    }
    *options = *static_cast<lzma_options_lzma*>(filter.options);
    // With no allocator passed, liblzma got this block from malloc; the caller keeps only the
    // copy.
    free(filter.options);
    // A 16 MiB dictionary with a size of 1 MiB becomes 1 MiB; a size of 100 gives the 4096 bytes
    // liblzma requires as a minimum.
    if (size != kSizeUnknown && size < options->dict_size) {
        options->dict_size = size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : uint32_t(size);
    }
    return true;
}

int encode(const lzma_filter* filters, QIODevice* in, QIODevice* out, const Progress& progress) {
    Coder coder;
    lzma_ret ret = lzma_raw_encoder(coder.get(), filters);
    if (ret != LZMA_OK) {
        return mapError(ret);
    }
    std::vector<uint8_t> inBuf(kBufferSize), outBuf(kBufferSize);
    lzma_action action = LZMA_RUN;
    for (;;) {
        if (coder->avail_in == 0 && action == LZMA_RUN) {
            const qint64 n = in->read(reinterpret_cast<char*>(inBuf.data()), kBufferSize);
            if (n < 0) {
                return SzErrorRead;
            }
            // A read of 0 bytes counts as the end of input. From then on the action stays
            // LZMA_FINISH, as liblzma demands, and the loop runs on until the coder has handed out
            // everything it still holds.
            if (n == 0) {
                action = LZMA_FINISH;
            }
            coder->next_in = inBuf.data();
            coder->avail_in = size_t(n);
        }
        coder->next_out = outBuf.data();
        coder->avail_out = outBuf.size();
        ret = lzma_code(coder.get(), action);
        const qint64 produced = qint64(outBuf.size() - coder->avail_out);
        // Has to precede the checks of ret, because the last bytes arrive together with
        // LZMA_STREAM_END. A partial write counts as a failure.
        if (produced > 0 && out->write(reinterpret_cast<const char*>(outBuf.data()), produced) != produced) {
            return SzErrorWrite;
        }
        if (ret == LZMA_STREAM_END) {
            return SzOk;
        }
        if (ret != LZMA_OK) {
            return mapError(ret);
        }
        if (progress) {
            progress(coder->total_in);
        }
    }
}

int decode(const lzma_filter* filters, QIODevice* in, QIODevice* out, quint64 size,
           const Progress& progress) {
    // Also without a given size: a few bytes of properties must not reserve gigabytes.
    const auto* options = static_cast<const lzma_options_lzma*>(filters[0].options);
    const uint64_t need = lzma_raw_decoder_memusage(filters);
    // The dictionary has its own limit because the memory limit is 8 MiB higher: one of 70 MiB
    // could otherwise pass under the total of 72 MiB.
    if (options == nullptr || options->dict_size > kMaxDictionary || need == UINT64_MAX ||
        need > kMaxDecoderMemory) {
        return SzErrorMem;
    }
    Coder coder;
    lzma_ret ret = lzma_raw_decoder(coder.get(), filters);
    if (ret != LZMA_OK) {
        return mapError(ret);
    }
    std::vector<uint8_t> inBuf(kBufferSize), outBuf(kBufferSize);
    const bool sized = size != kSizeUnknown;
    bool inputEnded = false;
    for (;;) {
        if (coder->avail_in == 0 && !inputEnded) {
            const qint64 n = in->read(reinterpret_cast<char*>(inBuf.data()), kBufferSize);
            if (n < 0) {
                return SzErrorRead;
            }
            inputEnded = n == 0;
            coder->next_in = inBuf.data();
            coder->avail_in = size_t(n);
        }
        // One byte more than the rest of a given size, so that an over-long stream shows.
        size_t room = outBuf.size();
        // With size 10 and 4 bytes out, room is 7. The subtraction cannot wrap, since a total
        // above size has already returned, and the extra byte fits because the rest is smaller
        // than the buffer here.
        if (sized && size - coder->total_out < room) {
            room = size_t(size - coder->total_out) + 1;
        }
        coder->next_out = outBuf.data();
        coder->avail_out = room;
        ret = lzma_code(coder.get(), inputEnded ? LZMA_FINISH : LZMA_RUN);
        const qint64 produced = qint64(room - coder->avail_out);
        // Checked before the write, so nothing from the step that overran reaches the device;
        // output of earlier steps is already there.
        if (sized && coder->total_out > size) {
            return SzErrorData;
        }
        if (produced > 0 && out->write(reinterpret_cast<const char*>(outBuf.data()), produced) != produced) {
            return SzErrorWrite;
        }
        if (ret == LZMA_STREAM_END) {
            // An early end is an error too: 8 bytes for a size of 10 gives SzErrorData. Input
            // behind the stream's end is ignored, though part of it may already have been read
            // from the device.
            return (sized && coder->total_out != size) ? SzErrorData : SzOk;
        }
        if (ret != LZMA_OK) {
            return mapError(ret);
        }
        if (progress) {
            progress(coder->total_in);
        }
    }
}

}  // namespace raw
}  // namespace LZMA
