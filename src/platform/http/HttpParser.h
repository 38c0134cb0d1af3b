#pragma once

#include "platform/http/HttpTypes.h"

#include <QByteArray>

#include <http_parser.h>

namespace zava {
namespace pc {
namespace http {

// Thin glue over http-parser: joins header pieces split across reads and hands whole messages on.
class HttpParser {
public:
    class Events {
    public:
        virtual ~Events() = default;
        // Return false to stop parsing (the message is then treated as failed).
        virtual bool onHeadersComplete(HttpParser& parser) = 0;
        virtual bool onBody(const char* at, size_t length) = 0;
        virtual bool onMessageComplete(HttpParser& parser) = 0;
    };

    // `lowerValues` lower-cases header values as well as names (the client's convention).
    HttpParser(http_parser_type type, Events* events, bool lowerValues);
    HttpParser(const HttpParser&) = delete;
    HttpParser& operator=(const HttpParser&) = delete;

    // Returns false once the stream is malformed or a callback refused it.
    bool feed(const char* data, size_t length);
    // The peer closed: completes a body delimited by the close.
    bool feedEof();

    // Stops all further reports, also from inside a report: the reader has gone.
    void detach() { events_ = nullptr; }

    // The next message has no body whatever its headers say (the answer to a HEAD request).
    void setSkipBody(bool skip) { skipBody_ = skip; }
    // Request line, status line and headers together may not exceed this (0: http-parser's own limit).
    void setMaxHeaderBytes(int bytes) { maxHeaderBytes_ = bytes; }
    // Also http-parser's own limit, which a single long line reaches before any callback sees it.
    bool headerOverflow() const {
        return headerOverflow_ || HTTP_PARSER_ERRNO(&parser_) == HPE_HEADER_OVERFLOW;
    }
    // True once a message completed and the events asked to stop there.
    bool isStopped() const { return HTTP_PARSER_ERRNO(&parser_) == HPE_PAUSED; }

    int statusCode() const { return int(parser_.status_code); }
    const QByteArray& statusText() const { return statusText_; }
    HttpMethod method() const { return HttpMethod(parser_.method); }
    const QByteArray& target() const { return target_; }
    const HttpHeaders& headers() const { return headers_; }
    QByteArray httpVersion() const;
    quint64 contentLength() const { return parser_.content_length; }
    bool hasContentLength() const;
    QByteArray errorText() const;
    // Resets the per-message fields so a following message (after an interim 1xx answer) starts clean.
    void clearMessage();

private:
    static int onMessageBegin(http_parser* p);
    static int onUrl(http_parser* p, const char* at, size_t length);
    static int onStatus(http_parser* p, const char* at, size_t length);
    static int onHeaderField(http_parser* p, const char* at, size_t length);
    static int onHeaderValue(http_parser* p, const char* at, size_t length);
    static int onHeadersCompleteCb(http_parser* p);
    static int onBodyCb(http_parser* p, const char* at, size_t length);
    static int onMessageCompleteCb(http_parser* p);
    void storeHeader();
    bool countHeaderBytes(size_t length);

    http_parser parser_;
    http_parser_settings settings_;
    Events* events_;
    bool lowerValues_;
    bool skipBody_ = false;
    bool inValue_ = false;
    bool headerOverflow_ = false;
    int headerBytes_ = 0;
    int maxHeaderBytes_ = 0;
    QByteArray field_;
    QByteArray value_;
    QByteArray target_;
    QByteArray statusText_;
    HttpHeaders headers_;
};

}  // namespace http
}  // namespace pc
}  // namespace zava
