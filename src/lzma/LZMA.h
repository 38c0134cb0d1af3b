#pragma once

#include <QByteArray>

// Raw LZMA and LZMA2 streams as the camera unpacks them. Results are the usual LZMA result codes (Result);
// nothing here logs, the caller reports.
namespace LZMA {

enum Result {
    SzOk = 0,
    SzErrorData = 1,
    SzErrorMem = 2,
    SzErrorParam = 5,
    SzErrorRead = 8,
    SzErrorWrite = 9,
    SzErrorFail = 11,
};

// Unpacked size meaning "not given": the stream must then end with its end mark.
constexpr unsigned long long kSizeUnknown = ~0ULL;

// The largest dictionary the encoder writes (levels 8 and 9). A decoder that would need a larger one, or more
// memory than this plus the literal tables, is refused with SzErrorMem before anything is allocated.
constexpr unsigned kMaxDictionary = 64u << 20;
constexpr unsigned long long kMaxDecoderMemory = kMaxDictionary + (8ULL << 20);

// Level 5, the one the uploads use: 16 MiB dictionary, property byte 0x18 whatever the input.
constexpr int kDefaultLevel = 5;

// Compresses `in` into a raw LZMA2 stream (chunks ending with the byte 00), replacing *out, and stores the
// dictionary property byte in *prop. Levels 0 to 9 as usual for LZMA; a negative level means 5.
int encode2(const QByteArray& in, QByteArray* out, unsigned char* prop, int level);

// Raw LZMA2 decoding with the property byte. With a given size the stream must give exactly that many bytes
// and end there (a short or over-long stream is SzErrorData); output is never larger than the size.
int decode2(const QByteArray& in, QByteArray* out, unsigned long long size, unsigned char prop);

// Raw LZMA1 without end mark; `props` receives the 5 property bytes.
int encode(const QByteArray& in, QByteArray* out, QByteArray& props, int level);

// Raw LZMA1 with the 5 property bytes at the start of `props`. A given size need not be followed by an end
// mark; kSizeUnknown requires one.
int decode(const QByteArray& in, QByteArray* out, unsigned long long size, QByteArray props);

}  // namespace LZMA
