/*
 * Feeds raw bytes to http-parser and turns its C callbacks into Events calls. feed() and feedEof()
 * drive the parse; the static callbacks gather text in per-message fields and report when the
 * headers, a piece of body or the whole message is in. Those fields are cleared at each message
 * start. An Events method returning false ends the parse, as an error for headers and body but as
 * a pause for a completed message.
 */
#include "platform/http/HttpParser.h"

namespace zava {
namespace pc {
namespace http {

// Relies on HttpMethod using the same numbers as http-parser's http_method; method() casts the
// other way.
const char* methodName(HttpMethod method) {
    return http_method_str(static_cast<http_method>(method));
}

HttpParser::HttpParser(http_parser_type type, Events* events, bool lowerValues)
    : events_(events), lowerValues_(lowerValues) {
    http_parser_init(&parser_, type);
    // The static callbacks find their object through this pointer, so a copied parser would report
    // to the wrong one.
    parser_.data = this;
    http_parser_settings_init(&settings_);
    settings_.on_message_begin = &HttpParser::onMessageBegin;
    settings_.on_url = &HttpParser::onUrl;
    settings_.on_status = &HttpParser::onStatus;
    settings_.on_header_field = &HttpParser::onHeaderField;
    settings_.on_header_value = &HttpParser::onHeaderValue;
    settings_.on_headers_complete = &HttpParser::onHeadersCompleteCb;
    settings_.on_body = &HttpParser::onBodyCb;
    settings_.on_message_complete = &HttpParser::onMessageCompleteCb;
}

bool HttpParser::feed(const char* data, size_t length) {
    if (isStopped()) {
        return true;
    }
    if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
        return false;
    }
    const size_t done = http_parser_execute(&parser_, &settings_, data, length);
    // A pause can leave done short of length, so it is tested first; otherwise all bytes must have
    // been consumed.
    return isStopped() || (HTTP_PARSER_ERRNO(&parser_) == HPE_OK && done == length);
}

bool HttpParser::feedEof() {
    if (isStopped()) {
        return true;
    }
    if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
        return false;
    }
    // A zero length signals the end of input: it completes a body that runs until the close, but
    // is an error in the middle of a message.
    http_parser_execute(&parser_, &settings_, nullptr, 0);
    return isStopped() || HTTP_PARSER_ERRNO(&parser_) == HPE_OK;
}

// Counts only the text of target, status, names and values, not the separators between them.
bool HttpParser::countHeaderBytes(size_t length) {
    headerBytes_ += int(length);
    if (maxHeaderBytes_ > 0 && headerBytes_ > maxHeaderBytes_) {
        headerOverflow_ = true;
        return false;
    }
    return true;
}

QByteArray HttpParser::httpVersion() const {
    return QByteArray::number(parser_.http_major) + '.' + QByteArray::number(parser_.http_minor);
}

bool HttpParser::hasContentLength() const {
    return headers_.contains("content-length");
}

QByteArray HttpParser::errorText() const {
    const auto err = HTTP_PARSER_ERRNO(&parser_);
    return QByteArray(http_errno_name(err)) + ": " + http_errno_description(err);
}

void HttpParser::clearMessage() {
    field_.clear();
    value_.clear();
    target_.clear();
    statusText_.clear();
    headers_.clear();
    inValue_ = false;
    headerBytes_ = 0;
}

void HttpParser::storeHeader() {
    if (!field_.isEmpty()) {
        QByteArray value = value_.trimmed();
        if (lowerValues_) {
            value = value.toLower();
        }
        // With "a" stored, a repeat carrying "b" gives "a, b"; an empty stored value is simply
        // replaced.
        QByteArray& slot = headers_[field_.toLower()];
        // Repeated fields fold into one list, as HTTP allows.
        slot = slot.isEmpty() ? value : slot + ", " + value;
    }
    field_.clear();
    value_.clear();
    inValue_ = false;
}

int HttpParser::onMessageBegin(http_parser* p) {
    static_cast<HttpParser*>(p->data)->clearMessage();
    return 0;
}

int HttpParser::onUrl(http_parser* p, const char* at, size_t length) {
    auto* self = static_cast<HttpParser*>(p->data);
    self->target_.append(at, int(length));
    return self->countHeaderBytes(length) ? 0 : -1;
}

int HttpParser::onStatus(http_parser* p, const char* at, size_t length) {
    auto* self = static_cast<HttpParser*>(p->data);
    self->statusText_.append(at, int(length));
    return self->countHeaderBytes(length) ? 0 : -1;
}

int HttpParser::onHeaderField(http_parser* p, const char* at, size_t length) {
    auto* self = static_cast<HttpParser*>(p->data);
    // Names and values may arrive in pieces, so only a name piece after a value shows that the
    // previous header is finished.
    if (self->inValue_) {
        self->storeHeader();
    }
    self->field_.append(at, int(length));
    return self->countHeaderBytes(length) ? 0 : -1;
}

int HttpParser::onHeaderValue(http_parser* p, const char* at, size_t length) {
    auto* self = static_cast<HttpParser*>(p->data);
    self->inValue_ = true;
    self->value_.append(at, int(length));
    return self->countHeaderBytes(length) ? 0 : -1;
}

int HttpParser::onHeadersCompleteCb(http_parser* p) {
    auto* self = static_cast<HttpParser*>(p->data);
    // No further name follows the last header, so it is stored here, before the events read
    // headers().
    self->storeHeader();
    // skipBody_ is read only after this call, so onHeadersComplete() can still set it for the
    // current message.
    if (self->events_ == nullptr || !self->events_->onHeadersComplete(*self)) {
        return -1;
    }
    // 1 tells http-parser that this message has no body (the answer to a HEAD request).
    return self->skipBody_ ? 1 : 0;
}

int HttpParser::onBodyCb(http_parser* p, const char* at, size_t length) {
    auto* self = static_cast<HttpParser*>(p->data);
    // After detach() there is nobody to report to, and the error makes http-parser stop.
    return self->events_ != nullptr && self->events_->onBody(at, length) ? 0 : -1;
}

int HttpParser::onMessageCompleteCb(http_parser* p) {
    auto* self = static_cast<HttpParser*>(p->data);
    if (self->events_ == nullptr) {
        return -1;
    }
    if (!self->events_->onMessageComplete(*self)) {
        // Pausing stops http-parser right after this message; any pipelined bytes are ignored.
        http_parser_pause(p, 1);
    }
    return 0;
}

}  // namespace http
}  // namespace pc
}  // namespace zava
