/*
 * Table-driven tests of parse_web_url. Each Case pairs an input with the serialised URL it must
 * give, or with nothing when it must be refused. The tables cover scheme and slashes, ports, IPv4
 * number forms, bracketed IPv6, IDNA domains, user information, paths, query and fragment, and the
 * exact length bound. Two further checks cover serialise_without_credentials and the length bound.
 */
#include "runtime/url_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace cq::http {
namespace {

struct Case {
    std::string text;
    std::optional<std::string> url;  // none: refused
};

// N is deduced from the array reference. Each failure message includes the input text, and the
// ASSERT stops the test at the first input that should parse but is refused.
template <std::size_t N>
void expect_all(const Case (&cases)[N]) {
    for (const auto& c : cases) {
        auto url = parse_web_url(c.text);
        if (c.url) {
            ASSERT_TRUE(url.has_value()) << c.text;
            EXPECT_EQ(url->serialise(), *c.url) << c.text;
        } else {
            EXPECT_FALSE(url.has_value()) << c.text << " -> " << url->serialise();
        }
    }
}

TEST(WebUrl, SchemeAndSlashes) {
    // The scheme is lowercased, and only http and https are accepted. Backslashes count as
    // slashes, and any number of them, or none, gives two. Outer controls and spaces are trimmed,
    // and inner tabs and newlines are dropped. A space in the authority refuses the URL, but in
    // the path it becomes %20.
    const Case cases[] = {
        {"http://h:8080", "http://h:8080/"},
        {"HTTP://H:8080/Api", "http://h:8080/Api"},
        {"https://h", "https://h/"},
        {"http:\\\\h:8080/api", "http://h:8080/api"},
        {"http:h:8080/api", "http://h:8080/api"},
        {"http:/h", "http://h/"},
        {"http:////h", "http://h/"},
        {"http:\\/\\h", "http://h/"},
        {"\x01 HTTP://EXAMPLE.com/a\tb\n \x1f", "http://example.com/ab"},
        {"ht\ntp://h:80\r80/x", "http://h:8080/x"},
        {"http://h:8080 /api/profile", std::nullopt},
        {"http://h:8080/ /api/profile", "http://h:8080/%20/api/profile"},
        {"ftp://h/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"wss://h/", std::nullopt},
        {"h:80/api", std::nullopt},
        {"127.0.0.1:80/api", std::nullopt},
        {"1http://h/", std::nullopt},
        {"http//h/", std::nullopt},
        {"ht tp://h/", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
        {" \t\r\n", std::nullopt},
        {"http:", std::nullopt},
        {"http://", std::nullopt},
        {"http:///", std::nullopt},
        {"http://?x", std::nullopt},
    };
    expect_all(cases);
}

TEST(WebUrl, Ports) {
    // The default port of the scheme is dropped, even after leading zeros, and an empty port means
    // the default. Ports above 65535, signs, non-digits, a second colon or a missing host refuse
    // the URL.
    const Case cases[] = {
        {"http://h:80/", "http://h/"},         {"http://h:0080", "http://h/"},
        {"https://h:443", "https://h/"},       {"https://h:80", "https://h:80/"},
        {"http://h:443", "http://h:443/"},     {"http://h:0", "http://h:0/"},
        {"http://h:65535", "http://h:65535/"}, {"http://h:", "http://h/"},
        {"http://h:65536", std::nullopt},      {"http://h:99999999999999999999", std::nullopt},
        {"http://h:8a", std::nullopt},         {"http://h:-1", std::nullopt},
        {"http://:8080/", std::nullopt},       {"http://h:1:2/", std::nullopt},
    };
    expect_all(cases);
}

TEST(WebUrl, Ipv4NumberForms) {
    const Case cases[] = {
        {"http://0x7f.1:8080", "http://127.0.0.1:8080/"},
        {"http://0177.0.0.1", "http://127.0.0.1/"},
        {"http://2130706433", "http://127.0.0.1/"},
        {"http://127.1", "http://127.0.0.1/"},
        {"http://127.0.0.1.", "http://127.0.0.1/"},
        {"http://0X7F.0.0.0x1", "http://127.0.0.1/"},
        {"http://1.2.65535", "http://1.2.255.255/"},
        {"http://4294967295", "http://255.255.255.255/"},
        {"http://0x", "http://0.0.0.0/"},
        {"http://%30x7f.1", "http://127.0.0.1/"},
        {"http://1.2.3.4x", "http://1.2.3.4x/"},
        {"http://foo.0xg", "http://foo.0xg/"},
        {"http://1.2.3.256", std::nullopt},
        {"http://256.1.1.1", std::nullopt},
        {"http://1.2.65536", std::nullopt},
        {"http://4294967296", std::nullopt},
        {"http://99999999999999999999999", std::nullopt},
        {"http://1.2.3.4.5", std::nullopt},
        {"http://1..2", std::nullopt},
        {"http://09.1", std::nullopt},
        {"http://foo.09", std::nullopt},
        {"http://foo.0x", std::nullopt},
        {"http://.", "http://./"},
    };
    expect_all(cases);
}

TEST(WebUrl, Ipv6InBrackets) {
    // Output is lowercased, and the longest run of two or more zero groups is compressed, with the
    // first run winning a tie. An IPv4 tail is rewritten as two hex groups. A wrong group count, a
    // second ::, a bad tail, an unclosed bracket or a zone id is refused.
    const Case cases[] = {
        {"http://[::1]:8080", "http://[::1]:8080/"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        {"http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]/"},
        {"http://[1:0:0:2::3:0]", "http://[1::2:0:0:3:0]/"},
        {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
        {"http://[2001:DB8::]", "http://[2001:db8::]/"},
        {"http://[::]", "http://[::]/"},
        {"http://[1:2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[1:0:3:4:5:6:7:8]", "http://[1:0:3:4:5:6:7:8]/"},
        {"http://[::1", std::nullopt},
        {"http://[]", std::nullopt},
        {"http://[", std::nullopt},
        {"http://[:1]", std::nullopt},
        {"http://[1:]", std::nullopt},
        {"http://[1:2:3:4:5:6:7:8:9]", std::nullopt},
        {"http://[1:2:3:4:5:6:7]", std::nullopt},
        {"http://[1::2::3]", std::nullopt},
        {"http://[12345::]", std::nullopt},
        {"http://[::1.2.3.256]", std::nullopt},
        {"http://[::1.2.3]", std::nullopt},
        {"http://[::01.2.3.4]", std::nullopt},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]", std::nullopt},
        {"http://[g::]", std::nullopt},
        {"http://[::1]x", std::nullopt},
        {"http://[::1%25eth0]", std::nullopt},
    };
    expect_all(cases);
}

TEST(WebUrl, DomainsThroughIdna) {
    // Hosts are percent-decoded, case-folded and width-folded, and the ideographic full stop
    // becomes a dot; the result is written as punycode, so ñ becomes xn--ida. Forbidden code
    // points, invalid UTF-8 or invalid punycode refuse the URL.
    const Case cases[] = {
        {"http://ñ.example", "http://xn--ida.example/"},
        {"http://Ñ.EXAMPLE", "http://xn--ida.example/"},
        {"http://%C3%B1.example", "http://xn--ida.example/"},
        {"http://faß.de", "http://xn--fa-hia.de/"},
        {"http://bücher.de:81", "http://xn--bcher-kva.de:81/"},
        {"http://ＬＯＣＡＬＨＯＳＴ", "http://localhost/"},
        {"http://localhost。", "http://localhost./"},
        {"http://XN--IDA.example", "http://xn--ida.example/"},
        {"http://a_b~", "http://a_b~/"},
        {"http://a..b", "http://a..b/"},
        {"http://xn--zz.com", std::nullopt},
        {"http://%FF.example", std::nullopt},
        {"http://a b", std::nullopt},
        {"http://a<b", std::nullopt},
        {"http://a^b", std::nullopt},
        {"http://a|b", std::nullopt},
        {"http://a%25b", std::nullopt},
        {"http://a%00b", std::nullopt},
        {"http://ñ%00b", std::nullopt},
        {"http://a%2Fb", std::nullopt},
        {"http://a\x7f", std::nullopt},
        {"http://\xC2\xAD", std::nullopt},
        {"http://\xEF\xBF\xBD.com", std::nullopt},
    };
    expect_all(cases);
}

TEST(WebUrl, OnlyLabelsThatNeedIdnaGoThroughIt) {
    const std::string long_label(70, 'a');
    // Plain ASCII labels such as ab--cd or -ab- are only lowercased, even next to an xn-- label.
    // xn-- and non-ASCII labels must be valid IDNA. Escaped dots split labels the way a plain dot
    // does.
    const Case cases[] = {
        {"http://xn--bcher-kva.ab--cd", "http://xn--bcher-kva.ab--cd/"},
        {"http://ab--cd.com", "http://ab--cd.com/"},
        {"http://xn--bcher-kva.com", "http://xn--bcher-kva.com/"},
        {"http://XN--BCHER-KVA.Ab--Cd", "http://xn--bcher-kva.ab--cd/"},
        {"http://-ab-.xn--ida.-", "http://-ab-.xn--ida.-/"},
        {"http://" + long_label + ".xn--ida", "http://" + long_label + ".xn--ida/"},
        {"http://xn--ida%2Eab--cd", "http://xn--ida.ab--cd/"},
        {"http://xn--ida\xEF\xBC\x8E"
         "ab--cd\xE3\x80\x82",
         "http://xn--ida.ab--cd./"},
        {"http://bücher.ab--cd", "http://xn--bcher-kva.ab--cd/"},
        {"http://AB--CD.Bücher", "http://ab--cd.xn--bcher-kva/"},
        {"http://xn--zz.ab--cd", std::nullopt},
        {"http://xn--a.com", std::nullopt},
        {"http://ab--cd.xn--", std::nullopt},
        {"http://xn--ida.a<b", std::nullopt},
        {"http://xn--ida.1.2", std::nullopt},
        {"http://bü--cher.com", std::nullopt},
        {"http://-bücher.ab--cd", std::nullopt},
    };
    expect_all(cases);
}

TEST(WebUrl, UserInformation) {
    // The userinfo set escapes space, @, :, ;, =, brackets, | and non-ASCII, while existing
    // escapes stay. The last @ ends the user information. An empty password drops its colon, and
    // an empty user and password drop the @.
    const Case cases[] = {
        {"http://user:pa ss@h", "http://user:pa%20ss@h/"},
        {"http://us@er:p:w@h", "http://us%40er:p%3Aw@h/"},
        {"http://u:@h", "http://u@h/"},
        {"http://:p@h", "http://:p@h/"},
        {"http://:@h", "http://h/"},
        {"http://u%40x:%zz@h", "http://u%40x:%zz@h/"},
        {"http://ñ;=[]|^@h", "http://%C3%B1%3B%3D%5B%5D%7C%5E@h/"},
        {"http://u@", std::nullopt},
        {"http://u@/x", std::nullopt},
        {"http://u@:80", std::nullopt},
    };
    expect_all(cases);
    // Removes the user, the password or both, and keeps the port, path, query and fragment.
    for (std::string text : {"http://corv-user:Pw-9f8e7d@h:81/a?b#c", "http://:secret@h:81/a?b#c",
                             "http://corv-user@h:81/a?b#c"}) {
        auto url = parse_web_url(text);
        ASSERT_TRUE(url.has_value()) << text;
        EXPECT_EQ(url->serialise_without_credentials(), "http://h:81/a?b#c") << text;
    }
}

TEST(WebUrl, PathDotSegmentsAndEncoding) {
    // Dot segments, including the %2e forms, are resolved after backslashes become slashes. ..
    // stops at the root, and a final . or .. leaves a trailing slash. Empty segments stay. | is
    // not escaped.
    const Case cases[] = {
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
        {"http://h/a/b/.%2E/.", "http://h/a/"},
        {"http://h/a/..", "http://h/"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/../../x", "http://h/x"},
        {"http://h/a/.?q", "http://h/a/?q"},
        {"http://h/a/..#f", "http://h/#f"},
        {"http://h/a/...", "http://h/a/..."},
        {"http://h/..%2f", "http://h/..%2f"},
        {"http://h/a\\b\\..\\c", "http://h/a/c"},
        {"http://h//api/profile", "http://h//api/profile"},
        {"http://h/a b\"<>^`{}|", "http://h/a%20b%22%3C%3E%5E%60%7B%7D|"},
        {"http://h/ñ/\x01\x7f", "http://h/%C3%B1/%01%7F"},
        {"http://h/%zz%41%2F", "http://h/%zz%41%2F"},
        {"http://h/api/analyses/a b/share", "http://h/api/analyses/a%20b/share"},
    };
    expect_all(cases);
}

TEST(WebUrl, QueryAndFragment) {
    // The query escapes space, quotes, < and >, but keeps ?, \, `, braces and +, and its dot
    // segments are not resolved. The fragment begins at the first # and keeps any later # or ?.
    const Case cases[] = {
        {"http://h/p?a b'\"<>#f g", "http://h/p?a%20b%27%22%3C%3E#f%20g"},
        {"http://h?x?y/../z", "http://h/?x?y/../z"},
        {"http://h/?ñ\\`{}#`\"<>", "http://h/?%C3%B1\\`{}#%60%22%3C%3E"},
        {"http://h/?#", "http://h/?#"},
        {"http://h/#a#b?c", "http://h/#a#b?c"},
        {"http://h/?cursor=a+b&limit=20", "http://h/?cursor=a+b&limit=20"},
    };
    expect_all(cases);
}

// The bound is inclusive: a text of exactly kMaxUrlTextBytes round-trips, and one more byte is
// refused.
TEST(WebUrl, TextLengthIsBounded) {
    const std::string prefix = "http://h/";
    std::string longest = prefix + std::string(kMaxUrlTextBytes - prefix.size(), 'a');
    auto url = parse_web_url(longest);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->serialise(), longest);
    EXPECT_FALSE(parse_web_url(longest + "a").has_value());
}

}  // namespace
}  // namespace cq::http
