#include <gtest/gtest.h>

#include "gantry/web/url.h"

namespace Gantry::Web {
namespace {

TEST(URLTest, SplitsFullURL) {
    const URL url("http://joe:secret@example.com:8080/a/b.xml?x=1&y=2#top");
    EXPECT_EQ(url.scheme(), "http");
    EXPECT_EQ(url.part("user"), "joe");
    EXPECT_EQ(url.part("password"), "secret");
    EXPECT_EQ(url.host(), "example.com");
    EXPECT_EQ(url.port(), 8080);
    EXPECT_EQ(url.path(), "/a/b.xml");
    EXPECT_EQ(url.query(), "x=1&y=2");
    EXPECT_EQ(url.fragment(), "top");
    EXPECT_EQ(url.split().children().size(), 8u);
}

TEST(URLTest, PartsPresentOnlyWhenThere) {
    const URL target("/capture?id=3");
    const XML::Element& parts = target.split();
    ASSERT_EQ(parts.children().size(), 2u);
    EXPECT_EQ(parts.get_child(0).name(), "path");
    EXPECT_EQ(parts.get_child(1).name(), "query");
    EXPECT_EQ(target.path(), "/capture");
    EXPECT_EQ(target.port(), 0);

    const URL host_only("http://host");
    EXPECT_EQ(host_only.host(), "host");
    EXPECT_EQ(host_only.path(), "");
    EXPECT_EQ(&host_only.split().get_child("path"), &XML::Element::none);

    const URL empty_query("/x?");
    EXPECT_EQ(empty_query.split().get_child("query").name(), "query");
    EXPECT_EQ(URL("http://h:99999/").port(), 0);
    EXPECT_EQ(URL("http://h:8x/").port(), 0);

    // Assignment and copies split their own text, not a stale split.
    URL url("/first");
    EXPECT_EQ(url.path(), "/first");
    url = URL("/second?q");
    EXPECT_EQ(url.path(), "/second");
    EXPECT_EQ(URL(url).query(), "q");
}

TEST(URLTest, EncodingInBothModes) {
    EXPECT_EQ(URL::encode("a b"), "a%20b");
    EXPECT_EQ(URL::encode("a b", true), "a+b");
    EXPECT_EQ(URL::encode("!#$%&'()*+,/:;=?@[]"),
              "%21%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D");
    EXPECT_EQ(URL::encode("safe-_.~\"<>{}|\\^`"), "safe-_.~\"<>{}|\\^`");
    EXPECT_EQ(URL::encode(std::string("\x01\x7f\xc3\xa9", 4)), "%01%7F%C3%A9");
}

TEST(URLTest, DecodingInBothModes) {
    EXPECT_EQ(URL::decode("a%20b+c"), "a b+c");
    EXPECT_EQ(URL::decode("a%20b+c", true), "a b c");
    EXPECT_EQ(URL::decode("%C3%a9"), "\xc3\xa9");
    // Malformed escapes stay as they are; nothing reads past the end.
    EXPECT_EQ(URL::decode("100%"), "100%");
    EXPECT_EQ(URL::decode("%4"), "%4");
    EXPECT_EQ(URL::decode("%zz"), "%zz");
    const std::string all = [] {
        std::string s;
        for (int c = 0; c < 256; ++c)
            s += static_cast<char>(c);
        return s;
    }();
    EXPECT_EQ(URL::decode(URL::encode(all)), all);
    EXPECT_EQ(URL::decode(URL::encode(all, true), true), all);
}

}  // namespace
}  // namespace Gantry::Web
