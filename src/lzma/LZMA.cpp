#include "lzma/LZMA.h"

#include "lzma/LzmaRaw.h"

#include <QBuffer>

namespace LZMA {

namespace {

// What a byte array may be asked to hold.
constexpr unsigned long long kMaxArrayOutput = 1ULL << 30;

// An output device on the array, which it replaces. The appends stop when the array would grow past the cap.
class CappedArrayWriter : public QIODevice {
public:
    explicit CappedArrayWriter(QByteArray* target) : target_(target) {
        target_->clear();
        open(QIODevice::WriteOnly);
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override {
        if (quint64(target_->size()) + quint64(len) > kMaxArrayOutput) {
            return -1;
        }
        target_->append(data, int(len));
        return len;
    }

private:
    QByteArray* target_;
};

int runEncode(const lzma_filter* filters, const QByteArray& in, QByteArray* out) {
    QByteArray input = in;  // shares the data; QBuffer wants a non-const array
    QBuffer source(&input);
    source.open(QIODevice::ReadOnly);
    CappedArrayWriter sink(out);
    return raw::encode(filters, &source, &sink, {});
}

int runDecode(const lzma_filter* filters, const QByteArray& in, QByteArray* out, unsigned long long size) {
    if (size != kSizeUnknown && size > kMaxArrayOutput) {
        return SzErrorMem;
    }
    QByteArray input = in;
    QBuffer source(&input);
    source.open(QIODevice::ReadOnly);
    CappedArrayWriter sink(out);
    const int rc = raw::decode(filters, &source, &sink, size, {});
    // A write refused by the cap is an oversized result, not a device failure.
    return rc == SzErrorWrite ? SzErrorMem : rc;
}

}  // namespace

int encode2(const QByteArray& in, QByteArray* out, unsigned char* prop, int level) {
    lzma_options_lzma options;
    if (out == nullptr || prop == nullptr || !raw::levelOptions(level, &options)) {
        return SzErrorParam;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t propByte = 0;
    if (lzma_properties_encode(filters, &propByte) != LZMA_OK) {
        return SzErrorParam;
    }
    *prop = propByte;
    return runEncode(filters, in, out);
}

int decode2(const QByteArray& in, QByteArray* out, unsigned long long size, unsigned char prop) {
    lzma_options_lzma options;
    if (out == nullptr || !raw::decoderOptions(LZMA_FILTER_LZMA2, &prop, 1, size, &options)) {
        return SzErrorParam;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return runDecode(filters, in, out, size);
}

int encode(const QByteArray& in, QByteArray* out, QByteArray& props, int level) {
    lzma_options_lzma options;
    if (out == nullptr || !raw::levelOptions(level, &options)) {
        return SzErrorParam;
    }
    // No end mark: the size travels outside the stream.
    options.ext_flags = 0;
    options.ext_size_low = UINT32_MAX;
    options.ext_size_high = UINT32_MAX;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_filter plain[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t bytes[5];
    if (lzma_properties_encode(plain, bytes) != LZMA_OK) {
        return SzErrorParam;
    }
    props = QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
    return runEncode(filters, in, out);
}

int decode(const QByteArray& in, QByteArray* out, unsigned long long size, QByteArray props) {
    lzma_options_lzma options;
    if (out == nullptr || props.size() < 5 ||
        !raw::decoderOptions(LZMA_FILTER_LZMA1, reinterpret_cast<const uint8_t*>(props.constData()), 5, size,
                             &options)) {
        return SzErrorParam;
    }
    lzma_vli id = LZMA_FILTER_LZMA1;
    if (size != kSizeUnknown) {
        // The size ends the stream; an end mark right there is accepted too.
        id = LZMA_FILTER_LZMA1EXT;
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options.ext_size_low = uint32_t(size);
        options.ext_size_high = uint32_t(size >> 32);
    }
    lzma_filter filters[2] = {{id, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return runDecode(filters, in, out, size);
}

}  // namespace LZMA
