/*
 * Turns the status, headers and body that a handler sets into HTTP/1.1 bytes and passes them to
 * the connection, which does the writing. Both forms of end() set ended_ before sending, so a
 * later call of either form does nothing. The head text is built inside end(), so headers and
 * status must be set before it.
 */
#include "platform/http/HttpServerResponse.h"

#include "platform/http/HttpServerConnection.h"

#include <QIODevice>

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

QByteArray HttpServerResponse::head(qint64 bodyLength) const {
    QByteArray reason = http_status_str(static_cast<http_status>(status_));
    // http-parser gives "<unknown>" for a code it has no text for, so 299 goes out as "HTTP/1.1
    // 299 Unknown".
    if (reason.startsWith('<')) {
        reason = "Unknown";
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status_) + ' ' + reason + "\r\n";
    bool hasLength = false;
    for (const auto& header : headers_.items()) {
        // The body goes out unchunked and the connection closes after it, so a handler's own
        // values for these two would contradict the framing.
        if (header.first == "connection" || header.first == "transfer-encoding") {
            continue;
        }
        hasLength = hasLength || header.first == "content-length";
        out += header.first + ": " + header.second + "\r\n";
    }
    if (!hasLength) {
        out += "content-length: " + QByteArray::number(bodyLength) + "\r\n";
    }
    out += "connection: close\r\n\r\n";
    return out;
}

bool HttpServerResponse::sendsBody() const {
    return !(head_ || status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200));
}

void HttpServerResponse::end(const QByteArray& body) {
    if (ended_) {
        return;
    }
    ended_ = true;
    // The length counts the body even when it is withheld: five bytes in answer to HEAD give
    // "content-length: 5" and nothing after the blank line.
    connection_->send(sendsBody() ? head(body.size()) + body : head(body.size()));
}

void HttpServerResponse::end(std::unique_ptr<QIODevice> body, qint64 length) {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (body == nullptr) {
        length = 0;
    }
    // Replaces a length the handler set, and must come before head() so that the header matches
    // the count given to sendStream().
    headers_.set("content-length", QByteArray::number(length));
    if (!sendsBody() || body == nullptr) {
        connection_->send(head(length));
        return;
    }
    connection_->sendStream(head(length), std::move(body), length);
}

}  // namespace http
}  // namespace pc
}  // namespace zava
