#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gantry/web/http_message.h"
#include "gantry/web/url.h"

namespace Gantry::Web {

void PrintTo(ReadStatus status, std::ostream* out) {
    *out << to_string(status);
}

namespace {

// Each body ends where its framing says: what is left in the stream is the next message.
TEST(HTTPMessageReadTest, HeadersAndBodiesEndWhereTheirFramingSays) {
    const struct {
        bool request;
        std::string text, message, rest;
    } cases[] = {
        {true, "GET /c?id=7 HTTP/1.1\r\nHost: h\r\nX-Long:   a\r\n\t  b\r\nConnection:close\n\r\nX",
         "GET /c?id=7 HTTP/1.1|host: h|x-long: a b|connection: close|", "X"},
        {true, "\r\n\r\nPOST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
         "POST /x HTTP/1.0|content-length: 5|hello", "EXTRA"},
        // Extensions after ';', upper-case hex, several chunks, and trailers that are dropped.
        {true,
         "PUT /x HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n4;n=v\r\nabcd\r\nA\r\n0123456789"
         "\r\n0\r\nX-Trailer: t\r\n\r\nGET /next",
         "PUT /x HTTP/1.1|transfer-encoding: Chunked|abcd0123456789", "GET /next"},
        {false, "HTTP/1.1 404 Not found\r\nContent-Length: 3\r\n\r\nabcdef",
         "HTTP/1.1 404 Not found|content-length: 3|abc", "def"},
        {false, "HTTP/1.0 200 OK\r\n\r\nall of the rest", "HTTP/1.0 200 OK|all of the rest", ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        HTTPMessage message;
        ASSERT_EQ(message.read(in, c.request), ReadStatus::OK) << c.text;
        std::string seen = message.start_line() + "|";
        for (const auto& header : message.headers.children())
            seen += header->name() + ": " + header->content() + "|";
        EXPECT_EQ(seen + message.body, c.message);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.rest) << c.text;
    }
}

// A message cut short fails; nothing at all is a closed connection. Malformed input and the
// limits are checked on the wire by the server tests.
TEST(HTTPMessageReadTest, EndsAndTruncation) {
    const std::pair<std::string, ReadStatus> cases[] = {
        {"\r\n", ReadStatus::CLOSED},
        {"GET / HT", ReadStatus::FAILED},
        {"GET / HTTP/1.1\r\nHost: x\r\n", ReadStatus::FAILED},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", ReadStatus::FAILED},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", ReadStatus::FAILED},
    };
    for (const auto& [text, status] : cases) {
        std::istringstream in(text);
        EXPECT_EQ(HTTPMessage().read(in, true), status) << text;
    }
}

TEST(HTTPMessageWriteTest, HeadersOnOneLineNoInjectionFramingKept) {
    HTTPMessage response;
    response.version = "HTTP/1.0";
    response.code = 404;
    response.reason = "Not found";
    response.headers.put_header("server", "one");
    response.headers.put_header("Server", "gantry");
    // No field of its own smuggled in, and no folding however long (some clients reject it).
    response.headers.add_header("x-injected", "a\r\nSet-Cookie: b" + std::string(80, 'c'));
    response.body = "nothing";
    const std::string head =
        "HTTP/1.0 404 Not found\r\nServer: gantry\r\nX-injected: a  Set-Cookie: b" +
        std::string(80, 'c') + "\r\nContent-Length: 7\r\n\r\n";
    EXPECT_EQ(response.to_string(), head + "nothing");
    EXPECT_EQ(response.to_string(false), head);  // HEAD: the length of the body not sent

    // A length or chunked framing the caller set is kept, not doubled; lookups ignore case.
    HTTPMessage request;
    request.method = "POST";
    request.url = "/soap";
    request.headers.add_header("Transfer-Encoding", "chunked");
    request.body = "0\r\n\r\n";
    EXPECT_EQ(request.to_string(),
              "POST /soap HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    request.headers.remove_header("TRANSFER-encoding");
    request.headers.add_header("content-length", "5");
    EXPECT_EQ(request.to_string(), "POST /soap HTTP/1.1\r\nContent-length: 5\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(request.headers.get_header("Content-Length") + request.headers.get_header("y", "d"),
              "5d");

    std::ostringstream log;
    log << request;
    request.body = std::string("\x01\x02\x03", 3);
    log << request;
    EXPECT_EQ(log.str(),
              "POST /soap HTTP/1.1\ncontent-length: 5\n0\r\n\r\n"
              "POST /soap HTTP/1.1\ncontent-length: 5\n[Binary data, 3 bytes]\n");
}

TEST(URLTest, SplitsIntoThePartsPresent) {
    const struct {
        const char* text;
        const char* parts;
        int port;
    } cases[] = {
        {"http://joe:secret@example.com:8080/a/b.xml?x=1&y=2#top",
         "scheme=http user=joe password=secret host=example.com port=8080 path=/a/b.xml "
         "query=x=1&y=2 fragment=top",
         8080},
        {"/capture?id=3", "path=/capture query=id=3", 0},
        {"http://host", "scheme=http host=host", 0},
        {"/x?", "path=/x query=", 0},
        {"http://h:99999/", "scheme=http host=h port=99999 path=/", 0},
        {"http://h:8x/", "scheme=http host=h port=8x path=/", 0},
    };
    for (const auto& c : cases) {
        URL url("/before");
        EXPECT_EQ(url.path(), "/before");
        url = URL(c.text);  // splits its own text, not the one split before
        const URL copy(url);
        std::string parts;
        for (const auto& part : copy.split().children())
            parts += (parts.empty() ? "" : " ") + part->name() + "=" + part->content();
        EXPECT_EQ(parts, c.parts) << c.text;
        EXPECT_EQ(url.port(), c.port) << c.text;
    }
}

// Threads reading one URL share one split, whichever of them makes it (run under TSan).
TEST(URLTest, ThreadsShareOneSplit) {
    for (int round = 0; round < 20; ++round) {
        const URL url("http://host:81/path?q=1");
        std::vector<const XML::Element*> seen(4);
        std::vector<std::thread> readers;
        for (size_t i = 0; i < seen.size(); ++i)
            readers.emplace_back([&url, &seen, i] { seen[i] = &url.split(); });
        for (auto& reader : readers)
            reader.join();
        for (const XML::Element* parts : seen)
            EXPECT_EQ(parts, seen[0]);
    }
}

TEST(URLTest, EncodingAndDecodingInBothModes) {
    EXPECT_EQ(URL::encode("a b!~\x7f") + URL::encode("a b", true), "a%20b%21~%7Fa+b");
    EXPECT_EQ(URL::decode("a%20b+c%C3%a9") + "|" + URL::decode("a+b", true), "a b+c\xc3\xa9|a b");
    for (const char* malformed : {"100%", "%4", "%zz"})  // kept as they are, read no further
        EXPECT_EQ(URL::decode(malformed), malformed);
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    EXPECT_EQ(URL::decode(URL::encode(all)), all);
    EXPECT_EQ(URL::decode(URL::encode(all, true), true), all);
}

}  // namespace
}  // namespace Gantry::Web
