// The HTTP parser glue on untrusted bytes: requests (the local service's side) and answers (the cloud
// jobs' side), cut into two reads at a point the input chooses, so header pieces split across reads too.
#include "platform/http/HttpParser.h"

#include <cstddef>
#include <cstdint>

using zava::pc::http::HttpParser;

namespace {
struct Sink : HttpParser::Events {
    size_t body = 0;
    size_t headerValues = 0;
    int messages = 0;
    bool onHeadersComplete(HttpParser& parser) override {
        // What the client and the server read at this point.
        headerValues += parser.headers().value("content-length").size() + parser.httpVersion().size() +
                        parser.statusText().size() + parser.target().size();
        return true;
    }
    bool onBody(const char*, size_t length) override {
        body += length;
        return true;
    }
    bool onMessageComplete(HttpParser&) override {
        ++messages;
        return messages < 2;  // lets an interim answer be followed by one more message
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const bool request = (data[0] & 1) != 0;
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;
    const size_t cut = length == 0 ? 0 : data[1] % (length + 1);

    Sink sink;
    HttpParser parser(request ? HTTP_REQUEST : HTTP_RESPONSE, &sink, !request);
    parser.setMaxHeaderBytes(16 * 1024);
    if (parser.feed(bytes, cut) && parser.feed(bytes + cut, length - cut)) {
        parser.feedEof();
    }
    // A body can never be longer than the bytes that came in.
    if (sink.body > length) {
        __builtin_trap();
    }
    return 0;
}
