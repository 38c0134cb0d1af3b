#pragma once

#include <QIODevice>

#include <functional>
#include <lzma.h>

// The streaming core shared by the LZMA functions and LZMACoder: one liblzma raw coder between two devices.
namespace LZMA {
namespace raw {

// Called after each step with the input consumed so far.
using Progress = std::function<void(quint64 consumed)>;

// LZMA options for an LZMA level (0 to 9, negative = 5): liblzma's preset of that number with the level's
// dictionary, 1 << (2 * level + 16) up to level 3, 1 << (level + 19) up to level 6, 32 MiB at 7, 64 MiB
// above.
bool levelOptions(int level, lzma_options_lzma* options);

// Both return a Result code of LZMA.h. The decoder stops with SzErrorData as soon as the output would pass a
// given size, and requires the stream's end exactly at that size; a decoder needing more than
// kMaxDecoderMemory is SzErrorMem.
int encode(const lzma_filter* filters, QIODevice* in, QIODevice* out, const Progress& progress);
int decode(const lzma_filter* filters, QIODevice* in, QIODevice* out, quint64 size, const Progress& progress);

// Decoder options from the property bytes of a filter (LZMA_FILTER_LZMA1 or LZMA_FILTER_LZMA2). A dictionary
// larger than a given size is cut to it, since no match can reach further back than the output; so a hostile
// property byte cannot make a small upload allocate gigabytes.
bool decoderOptions(lzma_vli filterId, const uint8_t* props, size_t propsSize, quint64 size,
                    lzma_options_lzma* options);

}  // namespace raw
}  // namespace LZMA
