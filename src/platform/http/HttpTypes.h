#pragma once

#include <QByteArray>
#include <QHash>

namespace zava {
namespace pc {
namespace http {

// Numbered as http-parser numbers its methods, so values read from the wire map one to one.
enum class HttpMethod : int {
    Delete = 0,
    Get = 1,
    Head = 2,
    Post = 3,
    Put = 4,
    Connect = 5,
    Options = 6,
    Trace = 7,
    Patch = 28,
};

// Header names are always lower case; the order on the wire is the layer's own.
using HttpHeaders = QHash<QByteArray, QByteArray>;

const char* methodName(HttpMethod method);

}  // namespace http
}  // namespace pc
}  // namespace zava
