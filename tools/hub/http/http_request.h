// One HTTP/1.x request head, read with hard limits before anything else looks at it. The hub serves
// GET and HEAD only, so a head is all a request may carry: a body is refused, not read.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What a head may be; beyond any of these the connection gets a 4xx and is closed.
struct HttpLimits {
    size_t head_bytes = 8192;   // request line and header lines together, CRLFs included
    size_t url_bytes = 2048;    // the request target
    size_t header_count = 64;   // header lines
};

struct HttpRequest {
    std::string method;
    std::string target;       // as sent: path and query
    std::string path;         // percent-decoded, without the query
    std::string query;        // raw, without '?'
    int minor = 1;            // HTTP/1.minor
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    size_t head_bytes = 0;    // bytes the head took in the input, the blank line included

    // The first value of a header (name in lower case), null without it.
    const std::string* header(std::string_view name) const;
    // Keep the connection after the reply: HTTP/1.1 unless "Connection: close", 1.0 only with keep-alive.
    bool keep_alive() const;
};

// The outcome of looking at the bytes received so far.
struct HttpParse {
    enum Kind { NeedMore, Done, Refused } kind = NeedMore;
    int status = 0;           // with Refused: the 4xx to send
    std::string reason;       // with Refused: said in the reply's body and the log
};

// Parses the head at the start of buf[0, len). NeedMore while the blank line has not come and the
// limits still allow it; Refused as soon as the bytes break a limit or the grammar.
HttpParse httpreq_parse(const char* buf, size_t len, const HttpLimits& lim, HttpRequest* out);

// Splits a query into its decoded name=value pairs; false for a bad percent escape.
bool httpreq_query_params(std::string_view query, std::multimap<std::string, std::string>* out);

// The host part of a Host header value ("name", "name:port", "[v6]:port"), in lower case; empty
// when the value is malformed.
std::string httpreq_host_name(std::string_view value);
