#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gantry/web/url.h"

namespace Gantry::Web {
namespace {

// The parts of the split in order, as "name=content" separated by spaces.
std::string parts(const URL& url) {
    std::string out;
    for (const auto& part : url.split().children())
        out += (out.empty() ? "" : " ") + part->name() + "=" + part->content();
    return out;
}

// Only the parts that are there appear; copies and assignments split their own text.
TEST(URLTest, SplitsIntoThePartsPresent) {
    const struct {
        const char* text;
        const char* parts;
    } cases[] = {
        {"http://joe:secret@example.com:8080/a/b.xml?x=1&y=2#top",
         "scheme=http user=joe password=secret host=example.com port=8080 path=/a/b.xml "
         "query=x=1&y=2 fragment=top"},
        {"/capture?id=3", "path=/capture query=id=3"},
        {"http://host", "scheme=http host=host"},
        {"/x?", "path=/x query="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parts(URL(c.text)), c.parts) << c.text;
    EXPECT_EQ(URL("http://joe:secret@example.com:8080/").port(), 8080);
    EXPECT_EQ(URL("/capture").port(), 0);
    EXPECT_EQ(URL("http://h:99999/").port(), 0);
    EXPECT_EQ(URL("http://h:8x/").port(), 0);

    URL url("/first");
    EXPECT_EQ(url.path(), "/first");
    url = URL("/second?q");
    EXPECT_EQ(url.path(), "/second");
    EXPECT_EQ(URL(url).query(), "q");
}

// Threads reading one URL share one split, whichever of them makes it.
TEST(URLTest, ThreadsShareOneSplit) {
    for (int round = 0; round < 20; ++round) {
        const URL url("http://host:81/path?q=1");
        std::vector<const XML::Element*> seen(4);
        std::vector<std::thread> readers;
        for (size_t i = 0; i < seen.size(); ++i)
            readers.emplace_back([&url, &seen, i] {
                seen[i] = &url.split();
                EXPECT_EQ(url.port(), 81);
            });
        for (auto& reader : readers)
            reader.join();
        for (const XML::Element* parts : seen)
            EXPECT_EQ(parts, seen[0]);
    }
}

TEST(URLTest, EncodingAndDecodingInBothModes) {
    EXPECT_EQ(URL::encode("a b"), "a%20b");
    EXPECT_EQ(URL::encode("a b", true), "a+b");
    EXPECT_EQ(URL::encode("!#$%&'()*+,/:;=?@[]"),
              "%21%23%24%25%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D");
    EXPECT_EQ(URL::encode("safe-_.~\"<>{}|\\^`"), "safe-_.~\"<>{}|\\^`");
    EXPECT_EQ(URL::encode(std::string("\x01\x7f\xc3\xa9", 4)), "%01%7F%C3%A9");

    EXPECT_EQ(URL::decode("a%20b+c"), "a b+c");
    EXPECT_EQ(URL::decode("a%20b+c", true), "a b c");
    EXPECT_EQ(URL::decode("%C3%a9"), "\xc3\xa9");
    // Malformed escapes stay as they are; nothing reads past the end.
    for (const char* malformed : {"100%", "%4", "%zz"})
        EXPECT_EQ(URL::decode(malformed), malformed);
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    EXPECT_EQ(URL::decode(URL::encode(all)), all);
    EXPECT_EQ(URL::decode(URL::encode(all, true), true), all);
}

}  // namespace
}  // namespace Gantry::Web
