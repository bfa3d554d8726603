/*
 * Turns the bytes received so far on a connection into an HttpRequest, or says that more are
 * needed or why they are refused. httpreq_parse finds the end of the head, applies the limits,
 * then hands the first line to httpreq_request_line and the others to httpreq_header_line; the
 * first refusal ends the work. Nothing is kept between calls: the server passes its whole input
 * again when more comes, and drains head_bytes once the result is Done. The query stays raw until
 * httpreq_query_params splits it, and httpreq_host_name brings Host values and configured names to
 * one form so that they can be compared.
 */
#include "http_request.h"

#include <algorithm>
#include <cstring>

namespace {

// Used for methods, header names and hosts. Space and colon are not in the set, which is what
// makes a blank before a header's colon fail.
bool httpreq_is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string httpreq_lower(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for the negative values a plain char may hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result is a view into the caller's bytes, so it lives only as long as they do.
std::string_view httpreq_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns -1 for a non-digit, so that a bad digit differs from a real 0.
int httpreq_hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; '+' is a space only in queries.
bool httpreq_decode(std::string_view in, bool plusIsSpace, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%') {
            // Both digits must be present: "%4" at the end has i + 2 equal to the size and fails.
            if (i + 2 >= in.size()) return false;
            const int hi = httpreq_hex(in[i + 1]), lo = httpreq_hex(in[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // "%2F" gives 2 * 16 + 15 = 47, which is '/'. Output is not decoded again, so "%2541"
            // becomes "%41".
            out->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (in[i] == '+' && plusIsSpace) {
            out->push_back(' ');
        } else {
            out->push_back(in[i]);
        }
    }
    return true;
}

HttpParse httpreq_refuse(int status, std::string reason) {
    return {HttpParse::Refused, status, std::move(reason)};
}

// "GET /path?q HTTP/1.1"
HttpParse httpreq_request_line(std::string_view line, const HttpLimits& lim, HttpRequest* out) {
    // The first and last spaces delimit the target. Any further space falls inside it and is
    // refused by the byte check below.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return httpreq_refuse(400, "malformed request line");
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) {
            return httpreq_is_token_char(static_cast<unsigned char>(c));
        }))
        return httpreq_refuse(400, "malformed method");
    if (target.size() > lim.url_bytes)
        return httpreq_refuse(414, "URL of " + std::to_string(target.size()) + " bytes (at most " +
                                       std::to_string(lim.url_bytes) + ")");
    // Any minor digit of HTTP/1 is accepted. "HTTP/2.0" gets 505, while text that does not begin
    // with "HTTP/" gets 400.
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return httpreq_refuse(version.substr(0, 5) == "HTTP/" ? 505 : 400, "unsupported HTTP version");
    if (target.empty() || target.front() != '/') return httpreq_refuse(400, "the target must be a path");
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return httpreq_refuse(400, "control byte in the URL");
    out->method = std::string(method);
    out->target = std::string(target);
    out->minor = version[7] - '0';
    // The query is cut off before decoding, so an escaped "%3F" stays part of the path instead of
    // starting a query.
    const size_t q = target.find('?');
    out->query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    if (!httpreq_decode(target.substr(0, q), false, &out->path) || out->path.find('\0') != std::string::npos)
        return httpreq_refuse(400, "bad percent escape in the path");
    return {HttpParse::Done, 0, {}};
}

// One "Name: value" line into out->headers.
HttpParse httpreq_header_line(std::string_view line, HttpRequest* out) {
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return httpreq_refuse(400, "malformed header line");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return httpreq_is_token_char(static_cast<unsigned char>(c)); }))
        return httpreq_refuse(400, "malformed header name");  // also a folded line or a blank before ':'
    // Repeated names are kept as separate entries in the order sent, which lets the server count
    // Content-Length lines and find the last X-Forwarded-For.
    out->headers.emplace_back(httpreq_lower(name), std::string(httpreq_trim(line.substr(colon + 1))));
    return {HttpParse::Done, 0, {}};
}

}  // namespace

// The comparison is exact, so a name with capitals never matches. The pointer goes into headers
// and is invalid once that vector changes.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

bool HttpRequest::keep_alive() const {
    const std::string* c = header("connection");
    const std::string v = c ? httpreq_lower(*c) : std::string();
    if (minor == 0) return v.find("keep-alive") != std::string::npos;
    return v.find("close") == std::string::npos;
}

// On NeedMore, out is untouched; after a refusal it may be partly filled, so use it only on Done.
HttpParse httpreq_parse(const char* buf, size_t len, const HttpLimits& lim, HttpRequest* out) {
    const std::string_view in(buf, len);
    // Empty lines before the request line are allowed (RFC 9112 2.2) but count against the limit.
    size_t begin = 0;
    while (begin + 1 < in.size() && in[begin] == '\r' && in[begin + 1] == '\n') begin += 2;
    // Searching from begin keeps leading empty lines from being taken for the end of the head.
    const size_t end = in.find("\r\n\r\n", begin);
    // Counted from the start of the buffer, so draining this many bytes also removes the leading
    // empty lines and stops where a pipelined request begins.
    const size_t headLen = end == std::string_view::npos ? in.size() : end + 4;
    // The request line alone may already be too long for the URL limit: say 414, not 431.
    const size_t firstEol = in.find("\r\n", begin);
    const size_t firstLen = (firstEol == std::string_view::npos ? in.size() : firstEol) - begin;
    // The extra 32 bytes leave room for method, spaces and version; httpreq_request_line checks
    // the target's exact size.
    if (firstLen > lim.url_bytes + 32) return httpreq_refuse(414, "request line too long");
    if (headLen > lim.head_bytes)
        return httpreq_refuse(431, "request head larger than " + std::to_string(lim.head_bytes) + " bytes");
    // A line must end in CRLF: a bare LF is refused as soon as it comes, not after the head's time-out.
    for (size_t lf = in.find('\n', begin); lf != std::string_view::npos && lf < headLen; lf = in.find('\n', lf + 1))
        if (lf == 0 || in[lf - 1] != '\r') return httpreq_refuse(400, "a line ends in a bare LF, not CRLF");
    if (end == std::string_view::npos) {
        // A bare LF or a NUL is refused at once, not after the client has filled the limit.
        if (in.find('\0') != std::string_view::npos) return httpreq_refuse(400, "NUL byte in the request head");
        return {};
    }
    *out = HttpRequest{};
    out->head_bytes = headLen;
    size_t pos = begin;
    size_t lines = 0;
    // The last line's CRLF starts at end, so pos becomes end + 2 after it. For "GET / HTTP/1.1"
    // and a blank line, end is 14 and pos goes from 0 to 16: one line.
    while (pos < end + 2) {
        const size_t eol = in.find("\r\n", pos);
        const std::string_view line = in.substr(pos, eol - pos);
        // The explicit length 3 is needed, as the set begins with a NUL that would otherwise end
        // the literal.
        if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
            return httpreq_refuse(400, "stray CR, LF or NUL in the request head");
        HttpParse r = lines == 0 ? httpreq_request_line(line, lim, out) : httpreq_header_line(line, out);
        if (r.kind == HttpParse::Refused) return r;
        if (lines > lim.header_count)
            return httpreq_refuse(431, "more than " + std::to_string(lim.header_count) + " header lines");
        ++lines;
        pos = eol + 2;
    }
    return {HttpParse::Done, 0, {}};
}

// Repeated names all stay in the multimap, and "a" without '=' gets an empty value. On false, out
// holds the pairs before the bad one.
bool httpreq_query_params(std::string_view query, std::multimap<std::string, std::string>* out) {
    out->clear();
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name, value;
        if (!httpreq_decode(pair.substr(0, eq), true, &name)) return false;
        if (eq != std::string_view::npos && !httpreq_decode(pair.substr(eq + 1), true, &value)) return false;
        out->emplace(std::move(name), std::move(value));
    }
    return true;
}

std::string httpreq_host_name(std::string_view value) {
    value = httpreq_trim(value);
    if (value.empty()) return {};
    std::string_view host = value;
    std::string_view port;
    if (value.front() == '[') {
        const size_t close = value.find(']');
        if (close == std::string_view::npos) return {};
        // The brackets stay in the name, matching the "[::1]" form of the server's own addresses.
        host = value.substr(0, close + 1);
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {};
            port = rest.substr(1);
        }
    } else {
        // An IPv6 address without brackets fails here: "::1" leaves ":1" as the port, which is not
        // all digits.
        const size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
            host = value.substr(0, colon);
            port = value.substr(colon + 1);
        }
    }
    // An empty port passes, so "name:" equals "name"; the port is then dropped.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    for (const char c : host)
        if (!(httpreq_is_token_char(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == ':')) return {};
    std::string h = httpreq_lower(host);
    while (h.size() > 1 && h.back() == '.') h.pop_back();  // "localhost." names the same host
    return h;
}
