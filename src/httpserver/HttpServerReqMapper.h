#pragma once

#include <QObject>

namespace zava {
namespace pc {

namespace http {
class HttpServerRequest;
class HttpServerResponse;
}  // namespace http

// One per request, a child of it: collects the body and, once the request is complete, hands it to the
// handler its method and path name.
class HttpServerReqMapper : public QObject {
    Q_OBJECT
public:
    HttpServerReqMapper(http::HttpServerRequest* request, http::HttpServerResponse* response);

private:
    static void route(http::HttpServerRequest* request, http::HttpServerResponse* response);
};

}  // namespace pc
}  // namespace zava
