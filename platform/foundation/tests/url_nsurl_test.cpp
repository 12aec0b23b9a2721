#include <gtest/gtest.h>

#include "platform/foundation/NSURL.h"

namespace {

TEST(NSURLParsing, KeepsTextVerbatimAndSplitsComponents) {
    auto url = NSURL::URLWithString("HTTP://user:p%40ss@Example.com:8080/a%20b/c/?q=1&r=%2F#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "HTTP://user:p%40ss@Example.com:8080/a%20b/c/?q=1&r=%2F#frag");
    EXPECT_EQ(url->scheme(), "HTTP");
    EXPECT_EQ(url->host(), "Example.com");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->user(), "user");
    EXPECT_EQ(url->password(), "p@ss");
    EXPECT_EQ(url->path(), "/a b/c");
    EXPECT_EQ(url->percentEncodedPath(), "/a%20b/c/");
    EXPECT_EQ(url->query(), "q=1&r=%2F");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->lastPathComponent(), "c");

    // Absent components.
    url = NSURL::URLWithString("http://h");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), "");
    EXPECT_FALSE(url->query() || url->fragment() || url->port());
    EXPECT_EQ(NSURL::URLWithString("http://h/")->path(), "/");
    EXPECT_EQ(NSURL::URLWithString("http://h/?")->query(), "");
    auto v6 = NSURL::URLWithString("http://[::1]:99/x");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "::1");
    EXPECT_EQ(v6->port(), 99);
}

TEST(NSURLParsing, RejectsIllegalText) {
    for (const char* text : {"", "http://h/a b", "http://h/<x>", "http://h/a\\b", "http://h/%", "http://h/%4",
                             "http://h/%zz", "http://h/#a#b", "http://h:99999/", "http://h:8x/", "1http://h/",
                             "http://h/\xc3\xa9", "http://h/\n", "http://[::1/", "http://h/[x]"})
        EXPECT_EQ(NSURL::URLWithString(text), nullptr) << text;
}

// The examples of RFC 3986 section 5.4 against "http://a/b/c/d;p?q".
TEST(NSURLRelative, ResolutionFollowsTheRFC) {
    auto base = NSURL::URLWithString("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"./g", "http://a/b/c/g"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {"..", "http://a/b/"},
        {"../../../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"g;x=1/../y", "http://a/b/c/y"},
    };
    for (auto [reference, expected] : cases) {
        auto url = NSURL::URLWithString(reference, base);
        ASSERT_TRUE(url) << reference;
        EXPECT_EQ(url->absoluteString(), expected) << reference;
        EXPECT_EQ(url->relativeString(), reference);
    }
}

TEST(NSURLRelative, BaseRuleOfTheSessionManagerAndAppending) {
    // A base URL gets its trailing slash by appending an empty component; then "users" lands under it.
    auto base = NSURL::URLWithString("http://h/api")->URLByAppendingPathComponent("");
    EXPECT_EQ(base->absoluteString(), "http://h/api/");
    EXPECT_EQ(NSURL::URLWithString("users", base)->path(), "/api/users");
    EXPECT_EQ(NSURL::URLWithString("http://other/x", base)->absoluteString(), "http://other/x");
    EXPECT_EQ(NSURL::URLWithString("users", nullptr)->path(), "users");
    EXPECT_EQ(NSURL::URLWithString("a b", base), nullptr);
    EXPECT_EQ(NSURL::URLWithString("users", base)->absoluteURL()->absoluteString(), "http://h/api/users");

    // A path that resolves to "//..." under a base without authority never turns into a host.
    auto resolved = NSURL::URLWithString("..//evil/x", NSURL::URLWithString("a:b/c"));
    EXPECT_EQ(resolved->absoluteString(), "a:/.//evil/x");
    EXPECT_EQ(NSURL::URLWithString(resolved->absoluteString())->host(), "");

    // Appending escapes the component and keeps the query.
    EXPECT_EQ(
        NSURL::URLWithString("http://h/api?x=1#f")->URLByAppendingPathComponent("a b?#%")->absoluteString(),
        "http://h/api/a%20b%3F%23%25?x=1#f");
    EXPECT_EQ(NSURL::URLWithString("http://h")->URLByAppendingPathComponent("")->absoluteString(),
              "http://h/");
}

TEST(NSURLFile, PathsRoundTripAndEqualityComparesTextAndBase) {
    auto url = NSURL::fileURLWithPath("/tmp/a b/c%.txt");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->isFileURL());
    EXPECT_EQ(url->absoluteString(), "file:///tmp/a%20b/c%25.txt");
    EXPECT_EQ(url->path(), "/tmp/a b/c%.txt");
    EXPECT_EQ(url->pathExtension(), "txt");
    EXPECT_EQ(NSURL::fileURLWithPath(""), nullptr);
    EXPECT_EQ(NSURL::fileURLWithPath("rel")->path().front(), '/');

    // Equality compares the text and the base.
    auto base = NSURL::URLWithString("http://h/");
    EXPECT_TRUE(NSURL::URLWithString("http://h/x")->isEqual(*NSURL::URLWithString("http://h/x")));
    EXPECT_FALSE(NSURL::URLWithString("x", base)->isEqual(*NSURL::URLWithString("http://h/x")));
    EXPECT_TRUE(NSURL::URLWithString("x", base)->isEqual(
        *NSURL::URLWithString("x", NSURL::URLWithString("http://h/"))));
}

}  // namespace
