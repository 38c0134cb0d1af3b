#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

// A whole input file, read into memory, or mapped when asked and the file can be: a mapping is never copied,
// and pages of it can be let go while it is read. Callers log the failure in their own words.
class InputFile {
public:
    enum class Result { Ok, OpenFailed, TooLarge, ReadFailed };

    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    Result open(const QString& path, bool map);

    const uint8_t* data() const;
    int64_t size() const { return size_; }
    // The bytes as a QByteArray that points into this object; valid until close().
    QByteArray bytes() const;
    QString errorString() const { return file_.errorString(); }

    // Lets go of the mapped pages outside [from, to); they are read from the file again if touched.
    void keepOnly(int64_t from, int64_t to);
    void close();

private:
    QFile file_;  // holds the mapping
    uchar* map_ = nullptr;
    QByteArray bytes_;
    int64_t size_ = 0;
    int64_t windowStart_ = 0, windowEnd_ = 0;
};
