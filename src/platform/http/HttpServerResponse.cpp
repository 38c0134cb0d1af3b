/*
 * Gathers the status and headers of an answer and turns them, with the body, into one block of
 * bytes. Nothing reaches the connection before end(), which serialises and hands everything to
 * send(); a status or header set after that has no effect.
 */
#include "platform/http/HttpServerResponse.h"

#include "platform/http/HttpServerConnection.h"

#include <http_parser.h>

namespace zava {
namespace pc {
namespace http {

HttpServerResponse::HttpServerResponse(HttpServerConnection* connection, bool head)
    : QObject(connection), connection_(connection), head_(head) {}

void HttpServerResponse::addHeader(const QByteArray& name, const QByteArray& value) {
    headers_.set(name, value);
}

void HttpServerResponse::addHeaderValue(const QByteArray& name, qint64 value) {
    headers_.set(name, QByteArray::number(value));
}

QByteArray HttpServerResponse::serialise(const QByteArray& body) const {
    // http_status_str() answers "<unknown>" for a code it does not list, which the test for '<'
    // catches.
    QByteArray reason = http_status_str(static_cast<http_status>(status_));
    if (reason.startsWith('<')) {
        reason = "Unknown";
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status_) + ' ' + reason + "\r\n";
    bool hasLength = false;
    for (const auto& header : headers_.items()) {
        // The framing is fixed to a content length and a close, so a handler's own values would
        // contradict it.
        if (header.first == "connection" || header.first == "transfer-encoding") {
            continue;
        }
        hasLength = hasLength || header.first == "content-length";
        out += header.first + ": " + header.second + "\r\n";
    }
    if (!hasLength) {
        out += "content-length: " + QByteArray::number(body.size()) + "\r\n";
    }
    out += "connection: close\r\n\r\n";
    const bool noBody = head_ || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (!noBody) {
        out += body;
    }
    return out;
}

void HttpServerResponse::end(const QByteArray& body) {
    if (ended_) {
        return;
    }
    // Set before send(), since closing may run the handler again and a nested end() must find it
    // set.
    ended_ = true;
    connection_->send(serialise(body));
}

}  // namespace http
}  // namespace pc
}  // namespace zava
