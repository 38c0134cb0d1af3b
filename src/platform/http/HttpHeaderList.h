#pragma once

#include "platform/http/HttpTypes.h"

#include <QByteArray>
#include <QList>
#include <QPair>

namespace zava {
namespace pc {
namespace http {

// Headers being written: names in lower case, kept in the order first set.
class HttpHeaderList {
public:
    // Setting a name again replaces its value. A name or value with a line break is dropped, since it
    // would let the text start a header of its own.
    void set(const QByteArray& name, const QByteArray& value);
    bool contains(const QByteArray& name) const;
    HttpHeaders toHash() const;
    const QList<QPair<QByteArray, QByteArray>>& items() const { return items_; }

private:
    QList<QPair<QByteArray, QByteArray>> items_;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
