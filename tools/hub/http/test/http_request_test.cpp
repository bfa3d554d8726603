// The request head reader: what it accepts, and each limit refused with its own status as soon as
// the bytes break it (not after the client has sent the rest).
#include <gtest/gtest.h>

#include "http_request.h"

namespace {

// A case keeps its bytes in a std::string so that it can hold a NUL; status is 0 unless kind is
// Refused.
struct HeadCase {
    const char* name;
    std::string bytes;
    HttpParse::Kind kind;
    int status;
};

// GoogleTest names a failing case with this; without it the struct would be dumped as raw bytes.
std::ostream& operator<<(std::ostream& os, const HeadCase& c) { return os << c.name; }

class HttpHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HttpHead, IsReadOrRefusedAsItShouldBe) {
    const HeadCase& c = GetParam();
    HttpRequest req;
    const HttpParse p = httpreq_parse(c.bytes.data(), c.bytes.size(), HttpLimits{}, &req);
    EXPECT_EQ(p.kind, c.kind) << p.reason;
    EXPECT_EQ(p.status, c.status) << p.reason;
}

// A complete head, blank line included. HalfAHead cuts it at 30 bytes, just after "window=", so
// even the request line is unfinished.
const std::string kOk = "GET /d/cam/stream.mjpg?window=0,0,8,8&step=2 HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";

// Cases with Before in their name stop short of the line's or head's end, so the refusal must come
// from what has arrived. UrlJustOverTheLimit sends a target of 2049 bytes, the slash and 2048
// letters. NulInHead gives its length, 23, because the string would otherwise stop at the NUL; the
// 23rd byte is the literal's own terminator.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpHead,
    ::testing::Values(
        HeadCase{"Plain", kOk, HttpParse::Done, 0},
        HeadCase{"LeadingBlankLines", "\r\n\r\n" + kOk, HttpParse::Done, 0},
        HeadCase{"HalfAHead", kOk.substr(0, 30), HttpParse::NeedMore, 0},
        HeadCase{"LongHeaderLineBeforeItEnds", "GET / HTTP/1.1\r\nX-A: " + std::string(8000, 'a') + "\r\nX-B: " + std::string(300, 'b'), HttpParse::Refused, 431},
        HeadCase{"ManyHeaderLines", [] {
                     // Lines X0 to X69 make a head of only 568 bytes, so it is their number, not
                     // their length, that draws the 431.
                     std::string s = "GET / HTTP/1.1\r\n";
                     for (int i = 0; i < 70; ++i) s += "X" + std::to_string(i) + ": v\r\n";
                     return s + "\r\n";
                 }(), HttpParse::Refused, 431},
        HeadCase{"LongUrlBeforeItEnds", "GET /" + std::string(3000, 'a'), HttpParse::Refused, 414},
        HeadCase{"UrlJustOverTheLimit", "GET /" + std::string(2048, 'a') + " HTTP/1.1\r\n\r\n", HttpParse::Refused, 414},
        HeadCase{"NulInHead", std::string("GET / HTTP/1.1\r\nX: a\0b", 23), HttpParse::Refused, 400},
        HeadCase{"BareLf", "GET / HTTP/1.1\nHost: x\r\n\r\n", HttpParse::Refused, 400},
        HeadCase{"BareLfBeforeTheHeadEnds", "GET / HTTP/1.1\nHost: x\n", HttpParse::Refused, 400},
        HeadCase{"CrAtTheEndOfWhatCame", "GET / HTTP/1.1\r", HttpParse::NeedMore, 0},
        HeadCase{"FoldedHeader", "GET / HTTP/1.1\r\nHost: x\r\n  folded\r\n\r\n", HttpParse::Refused, 400},
        HeadCase{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", HttpParse::Refused, 400},
        HeadCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\n", HttpParse::Refused, 505},
        HeadCase{"AbsoluteForm", "GET http://x/ HTTP/1.1\r\n\r\n", HttpParse::Refused, 400},
        HeadCase{"BadEscape", "GET /%zz HTTP/1.1\r\n\r\n", HttpParse::Refused, 400},
        HeadCase{"EscapedNul", "GET /a%00b HTTP/1.1\r\n\r\n", HttpParse::Refused, 400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpHeadFields, PathQueryHeadersAndKeepAliveAreReadAsSent) {
    HttpRequest req;
    const std::string s =
        "GET /d/a%20b/snapshot.jpg?window=1,2,3,4&quality=50 HTTP/1.0\r\nHOST: [::1]:80\r\nConnection: Keep-Alive\r\n\r\nrest";
    ASSERT_EQ(httpreq_parse(s.data(), s.size(), HttpLimits{}, &req).kind, HttpParse::Done);
    EXPECT_EQ(req.path, "/d/a b/snapshot.jpg");
    EXPECT_EQ(req.query, "window=1,2,3,4&quality=50");
    // The four bytes of "rest" follow the blank line and must not count: head_bytes is where the
    // head stops.
    EXPECT_EQ(req.head_bytes, s.size() - 4);
    ASSERT_NE(req.header("host"), nullptr);
    EXPECT_EQ(*req.header("host"), "[::1]:80");
    // HTTP/1.0 closes by default, so it takes the Connection header, matched whatever its case, to
    // make this true.
    EXPECT_TRUE(req.keep_alive());
    std::multimap<std::string, std::string> params;
    ASSERT_TRUE(httpreq_query_params(req.query, &params));
    EXPECT_EQ(params.size(), 2u);
    EXPECT_EQ(params.find("window")->second, "1,2,3,4");
}

TEST(HttpHostName, PortsBracketsCaseAndTrailingDotsAreIgnored) {
    EXPECT_EQ(httpreq_host_name("LocalHost:8080"), "localhost");
    EXPECT_EQ(httpreq_host_name("localhost."), "localhost");
    EXPECT_EQ(httpreq_host_name("[::1]:8080"), "[::1]");
    EXPECT_EQ(httpreq_host_name("127.0.0.1"), "127.0.0.1");
    // A malformed port, an unclosed bracket or a space gives the empty string, not the part of the
    // name that could be read.
    EXPECT_EQ(httpreq_host_name("evil.example:80x"), "");
    EXPECT_EQ(httpreq_host_name("[::1"), "");
    EXPECT_EQ(httpreq_host_name("a b"), "");
}

}  // namespace
