/*
 * Runs one LZMA2 job between the two devices set beforehand and reports it through signals. Both
 * jobs build a filter chain on the stack, pass it to the raw coder and finish with either error or
 * progress(100) and done. The mutex is held for the whole job, so a setter called from another
 * thread waits until it ends.
 */
#include "lzma/LZMACoder.h"

#include "lzma/LzmaRaw.h"

#include <QMutexLocker>

namespace LZMA {

LZMACoder::LZMACoder(QObject* parent) : QObject(parent) {}

void LZMACoder::setIO(QIODevice* in, QIODevice* out) {
    QMutexLocker lock(&mutex_);
    in_ = in;
    out_ = out;
}

void LZMACoder::setLzmaProp(unsigned char prop) {
    QMutexLocker lock(&mutex_);
    lzmaProp_ = prop;
}

void LZMACoder::setUncompressedSize(unsigned long long size) {
    QMutexLocker lock(&mutex_);
    uncompressedSize_ = size;
}

int LZMACoder::percentOf(quint64 part) const {
    // An empty input gives 0 instead of dividing by zero; 50 of 200 bytes gives 25.
    const qint64 total = in_->size();
    return total > 0 ? int(part * 100 / quint64(total)) : 0;
}

void LZMACoder::decode2() {
    QMutexLocker lock(&mutex_);
    lzma_options_lzma options;
    if (in_ == nullptr || out_ == nullptr || uncompressedSize_ == kSizeUnknown) {
        emit error(SzErrorParam);
        return;
    }
    if (!raw::decoderOptions(LZMA_FILTER_LZMA2, &lzmaProp_, 1, uncompressedSize_, &options)) {
        emit error(SzErrorParam);
        return;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    raw::Progress report;
    // A sequential device has no usable total size, so it gets no progress until the final 100.
    if (!in_->isSequential()) {
        // Uses the device position, so a head skipped before the stream counts as done; encode2
        // counts only the bytes the encoder consumed.
        report = [this](quint64) { emit progress(percentOf(quint64(in_->pos()))); };
    }
    const int rc = raw::decode(filters, in_, out_, uncompressedSize_, report);
    if (rc != SzOk) {
        emit error(rc);
        return;
    }
    emit progress(100);
    emit done(0);
}

void LZMACoder::encode2(int compression_level) {
    QMutexLocker lock(&mutex_);
    lzma_options_lzma options;
    if (in_ == nullptr || out_ == nullptr || !raw::levelOptions(compression_level, &options)) {
        emit error(SzErrorParam);
        return;
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t prop = 0;
    if (lzma_properties_encode(filters, &prop) != LZMA_OK) {
        emit error(SzErrorParam);
        return;
    }
    raw::Progress report;
    if (!in_->isSequential()) {
        report = [this](quint64 consumed) { emit progress(percentOf(consumed)); };
    }
    const int rc = raw::encode(filters, in_, out_, report);
    if (rc != SzOk) {
        emit error(rc);
        return;
    }
    emit progress(100);
    // The receiver must keep this byte, since the raw stream does not contain it and setLzmaProp
    // needs it for decoding.
    emit done(prop);
}

void LZMACoder::encode2() {
    encode2(kDefaultLevel);
}

}  // namespace LZMA
