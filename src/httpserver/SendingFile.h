#pragma once

#include "httpserver/PackageCheck.h"

#include <QFile>

namespace zava {
namespace pc {

// A stored file opened for sending. Its stamp is taken at opening; the read that reaches the size seen then
// fails when the file changed meanwhile, so a file rewritten while it goes out is cut off instead of
// completing a body of mixed bytes.
class SendingFile : public QFile {
public:
    explicit SendingFile(const QString& path);

    // Read-only and unbuffered, so that every read reaches readData().
    bool openForSending();
    const FileStamp& stamp() const { return stamp_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    FileStamp stamp_;
    qint64 delivered_ = 0;
};

}  // namespace pc
}  // namespace zava
