/*
 * Admits or refuses each request by its peer address, waits until the body is complete and then
 * picks a handler. POST goes to the progress handler whatever its path, while GET is chosen by the
 * start of the path.
 */
#include "httpserver/HttpServerReqMapper.h"

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerReqHandler.h"
#include "platform/http/HttpServerRequest.h"
#include "platform/http/HttpServerResponse.h"

#include <QDebug>

namespace zava {
namespace pc {

HttpServerReqMapper::HttpServerReqMapper(http::HttpServerRequest* request, http::HttpServerResponse* response)
    : QObject(request) {
    // Refusing returns before the connection below is made, so route() never runs for such a
    // request and it gets no second response.
    if (!HttpServer::peerAllowed(request->remoteAddress())) {
        qWarning() << "Request refused, peer outside the camera networks:" << request->remoteAddress();
        response->setStatusCode(403);
        response->end("Forbidden");
        return;
    }
    // The layer caps the body, so collecting all of it is bounded.
    request->collectData(-1);
    // The lambda captures no mapper, and with the request as context the connection ends when the
    // request is destroyed.
    connect(
        request, &http::HttpServerRequest::end, request, [request, response] { route(request, response); },
        Qt::DirectConnection);
}

void HttpServerReqMapper::route(http::HttpServerRequest* request, http::HttpServerResponse* response) {
    const QString path = request->url().path(QUrl::FullyDecoded);
    const http::HttpMethod method = request->method();
    if (method == http::HttpMethod::Post) {
        HttpServerReqHandler::postServiceRespTask(request, response);
        return;
    }
    if (method == http::HttpMethod::Get) {
        if (path.startsWith(QLatin1String("/download"))) {
            HttpServerReqHandler::getServiceDownload(request, response);
            return;
        }
        if (path.startsWith(QLatin1String("/query"))) {
            HttpServerReqHandler::getServiceQuery(request, response);
            return;
        }
        if (path.startsWith(QLatin1String("/common"))) {
            HttpServerReqHandler::getServiceCommon(request, response);
            return;
        }
    }
    // Reached by other methods and by GET paths that match no prefix.
    response->setStatusCode(501);
    response->end("Method is not support at present");
}

}  // namespace pc
}  // namespace zava
