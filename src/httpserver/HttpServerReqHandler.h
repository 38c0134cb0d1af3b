#pragma once

#include <QByteArray>
#include <QString>

namespace zava {
namespace pc {

namespace http {
class HttpServerRequest;
class HttpServerResponse;
}  // namespace http

// The four request handlers of the local firmware service. Each sets the status and headers and ends the
// response with one body, at once or when the package check it waits for is done (off the service's thread,
// so other connections go on meanwhile); no state survives a request beyond the remembered checks.
class HttpServerReqHandler {
public:
    HttpServerReqHandler() = delete;

    static void getServiceDownload(http::HttpServerRequest* request, http::HttpServerResponse* response);
    static void getServiceQuery(http::HttpServerRequest* request, http::HttpServerResponse* response);
    static void getServiceCommon(http::HttpServerRequest* request, http::HttpServerResponse* response);
    static void postServiceRespTask(http::HttpServerRequest* request, http::HttpServerResponse* response);

    // The store folder the service serves from.
    static QString storeFolder();
    // A path the service may serve: a regular file directly inside the store folder, also once symbolic
    // links are resolved.
    static bool servable(const QString& path);
};

}  // namespace pc
}  // namespace zava
