/*
 * Collects headers until end() writes the request line, headers and body to the socket in one go;
 * later end() calls do nothing.
 */
#include "platform/http/HttpClientRequest.h"

#include <QIODevice>

namespace zava {
namespace pc {
namespace http {

HttpClientRequest::HttpClientRequest(HttpMethod method, QByteArray target, QByteArray host, QIODevice* socket,
                                     QObject* parent)
    : QObject(parent), method_(method), target_(std::move(target)), host_(std::move(host)), socket_(socket) {}

void HttpClientRequest::addHeader(const QByteArray& name, const QByteArray& value) {
    headers_.set(name, value);
}

void HttpClientRequest::addHeaderValue(const QByteArray& name, qint64 value) {
    headers_.set(name, QByteArray::number(value));
}

void HttpClientRequest::end(const QByteArray& body) {
    if (ended_) {
        return;
    }
    ended_ = true;
    QByteArray head = QByteArray(methodName(method_)) + ' ' + target_ + " HTTP/1.1\r\n";
    // Stored names are lower case, so a caller's "Host" is found too and its value wins.
    if (!headers_.contains("host")) {
        head += "host: " + host_ + "\r\n";
    }
    // A caller's connection header is left out so that it cannot contradict the close appended
    // below.
    for (const auto& header : headers_.items()) {
        if (header.first != "connection") {
            head += header.first + ": " + header.second + "\r\n";
        }
    }
    // An empty POST still announces "content-length: 0", while a GET without a body gets no length
    // line.
    const bool bodyMethod =
        method_ == HttpMethod::Post || method_ == HttpMethod::Put || method_ == HttpMethod::Patch;
    if (!headers_.contains("content-length") && !headers_.contains("transfer-encoding") &&
        (!body.isEmpty() || bodyMethod)) {
        head += "content-length: " + QByteArray::number(body.size()) + "\r\n";
    }
    head += "connection: close\r\n\r\n";
    // Null once the client has dropped the socket; nothing is written then.
    if (socket_ != nullptr) {
        socket_->write(head + body);
    }
    emit sent();
}

}  // namespace http
}  // namespace pc
}  // namespace zava
