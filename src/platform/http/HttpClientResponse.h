#pragma once

#include "platform/http/HttpInput.h"

namespace zava {
namespace pc {
namespace http {

class HttpClient;

// One answer as the client received it: status line and headers complete, the body following.
// Header names and values are lower case. Owned by the client.
class HttpClientResponse : public HttpInput {
    Q_OBJECT
public:
    int status() const { return status_; }
    const QByteArray& statusString() const { return statusString_; }

private:
    friend class HttpClient;
    explicit HttpClientResponse(QObject* parent) : HttpInput(parent) {}

    int status_ = 0;
    QByteArray statusString_;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
