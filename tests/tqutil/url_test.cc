// Text the library parses: URLs, UTF-8, formats, and the checked decimal parser every reader of
// numbers in headers and URLs goes through.
#include "tqutil/url.h"

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tqutil/decimal.h"
#include "tqutil/strings.h"

namespace {

TEST(UrlTest, PartsDefaultPortsAndNormalisedText) {
  TqUURL u(L"https://user:p%40ss@Example.COM:8443/a/b%20c?x=1#frag", false);
  ASSERT_TRUE(u.IsValid());
  EXPECT_STREQ(u.GetScheme(), L"https");
  EXPECT_STREQ(u.GetHostName(), L"Example.COM");
  EXPECT_EQ(u.GetPort(), 8443);
  EXPECT_STREQ(u.GetPassword(), L"p@ss");
  EXPECT_STREQ(u.GetResource(), L"/a/b%20c?x=1");

  for (const auto& [url, port] : std::vector<std::pair<const wchar_t*, int>>{
           {L"http://h/", 80}, {L"https://h/", 443}, {L"http://h:/", 80}, {L"qvcache://name", 0}}) {
    EXPECT_EQ(TqUURL(url, false).GetPort(), port) << qv::WideToUtf8(url);
  }
  EXPECT_STREQ(TqUURL(L"http://h/caf\u00E9", false).GetResource(), L"/caf%C3%A9");
  // A stray "%" in a new query had the whole text encoded again: "\u00E9" became "%25C3%25A9".
  TqUURL queried(L"http://h/p?old#f", false);
  queried.SetQuery(L"\u00E9%%41");
  EXPECT_STREQ(queried.GetString(), L"http://h/p?%C3%A9%25%41#f");
  // The URL library decoded every percent-encoding that its component allows, and read an
  // encoded "/" as a separator when it removed dot segments: "a%2Fb" (one segment) became "a/b"
  // (two) and "?q=a%26b" a query of two fields, so a normalised URL named another resource.
  const std::pair<const wchar_t*, const wchar_t*> normalised[] = {
      {L"HTTP://X.ORG/a/./b/../c", L"http://x.org/a/c"},
      {L"http://h/a%2Fb", L"http://h/a%2Fb"},
      {L"http://h/a%2fb/c", L"http://h/a%2Fb/c"},
      {L"http://h/a?b=%26c&d=%3D#x%2Fy", L"http://h/a?b=%26c&d=%3D#x%2Fy"},
      {L"http://h/a%2F..%2Fb", L"http://h/a%2F..%2Fb"},
      {L"http://h/a/b/%2F../c", L"http://h/a/b/%2F../c"},
      {L"http://h/a/%2F/../b", L"http://h/a/b"},
      {L"HTTP://H%41/%7e/x/%2e%2E/%41?%7E", L"http://ha/~/A?~"},
      {L"http://h/..", L"http://h/"},
      {L"x:/.//c", L"x:/.//c"},
      {L".//c", L".//c"},
      // A port written as the scheme's own, or empty, is that default port, and leading zeros
      // are no part of a port: the same resource was kept under two cache keys.
      {L"http://h:80/x", L"http://h/x"},
      {L"http://h:08080/x", L"http://h:8080/x"},
      {L"HTTPS://h:0443", L"https://h"},
      {L"http://h:/x", L"http://h/x"},
  };
  for (const auto& [text, expected] : normalised) {
    EXPECT_STREQ(TqUURL(text, true).GetString(), expected) << qv::WideToUtf8(text);
  }
}

// The last rows are a regression found by the URL fuzzer: the URL library's normalisation kept
// "./" before an empty segment with a wrong count of segments, and resolving against such a
// reference read past the end of its path (garbage in the result, or a crash).
TEST(UrlTest, ResolvesRelativeReferencesToWhatTheirTextSays) {
  struct Case {
    const wchar_t *base, *relative;
    bool normalised;
    const wchar_t* expected;  // null: not resolved, the result left alone
  };
  const Case cases[] = {
      {L"http://a/b/c/d;p?q", L"g:h", false, L"g:h"},
      {L"http://a/b/c/d;p?q", L"./g", false, L"http://a/b/c/g"},
      {L"http://a/b/c/d;p?q", L"//g", false, L"http://g"},
      {L"http://a/b/c/d;p?q", L"", false, L"http://a/b/c/d;p?q"},
      {L"http://a/b/c/d;p?q", L"../../../../g", false, L"http://a/g"},
      {L"b/c", L"g", false, nullptr},  // a relative base
      {L"x:a/b", L".//c", true, L"x:a//c"},
      {L"x:/a//b", L".//c", true, L"x:/a///c"},
      {L"x:a", L".//c", true, L"x:/c"},
      {L"httpm:80\xFFFD" L"0.//b", L".//ac?q1=1#drjg", true, L"httpm:80%EF%BF%BD0.///ac?q1=1#drjg"},
      // An encoded "/" or "&" stays encoded, and is no separator (as in normalised text).
      {L"http://h/a%2Fb/c", L"../x", false, L"http://h/x"},
      {L"http://h/a/b", L"x%2F?y=%26", false, L"http://h/a/x%2F?y=%26"},
      {L"http://h/a/b", L"%2e%2e/x%2F", false, L"http://h/x%2F"},
  };
  for (const Case& c : cases) {
    TqUURL result(L"http://kept/", false);
    EXPECT_EQ(TqUURL::ResolveRelative(TqUURL(c.base, c.normalised),
                                      TqUURL(c.relative, c.normalised), result),
              c.expected != nullptr);
    EXPECT_STREQ(result.GetString(), c.expected ? c.expected : L"http://kept/")
        << qv::WideToUtf8(c.base) << " + " << qv::WideToUtf8(c.relative);
  }
}

// A port out of range was read as the scheme's default port, port 0 means the default port to
// the transport, a host or user name decoded to text with a NUL ended at it, a host decoded to
// a URL's delimiter ("#", "@", "/") ended there where the transport wrote it into a URL again,
// and an IP literal of a future version was looked up as a name: each URL named one server and
// reached another.
// None of them names a host now, so no connection is made.
TEST(UrlTest, UrlsThatWouldReachAnotherServerNameNoHost) {
  for (const wchar_t* text : {L"http://h:65536/x", L"http://h:65616/x", L"http://h:0/x",
                              L"http://h:00/x", L"http://evil.example%00.h/x",
                              L"http://u%00x:p@h/x", L"http://u:p%00x@h/x",
                              L"http://[v1.example.com]/x", L"http://evil.example%23.h/x",
                              L"http://h%40evil.example/x", L"http://evil.example%2F.h/x",
                              L"http://evil.example%3A1.h/x", L"http://a%20b/x",
                              L"http://evil.example%5C.h/x", L"http://h%2540evil/x"}) {
    for (const bool normalise : {false, true}) {
      const TqUURL u(text, normalise);
      EXPECT_FALSE(u.IsValid()) << qv::WideToUtf8(text);
      EXPECT_STREQ(u.GetHostName(), L"") << qv::WideToUtf8(text);
      EXPECT_EQ(u.GetUserNameW(), nullptr) << qv::WideToUtf8(text);
      EXPECT_EQ(u.GetPassword(), nullptr) << qv::WideToUtf8(text);
      EXPECT_STREQ(u.GetString(), text);
    }
  }
  for (const wchar_t* text : {L"", L"relative/path", L"http://", L"http://a b/",
                              L"http://h:99999/", L"http://[::1/", L"http://h/%zz"}) {
    EXPECT_FALSE(TqUURL(text, true).IsValid()) << qv::WideToUtf8(text);
  }
  EXPECT_FALSE(TqUURL(nullptr, false).IsValid());
  const TqUURL top(L"http://h:65535/", false);
  EXPECT_TRUE(top.IsValid());
  EXPECT_EQ(top.GetPort(), 65535);
  EXPECT_EQ(TqUURL(L"http://h:0080/", false).GetPort(), 80);
  EXPECT_STREQ(TqUURL(L"http://u%41:p%40@h/", false).GetPassword(), L"p@");
}

using qv::Utf8ToWide;
using qv::WideToUtf8;

std::wstring Wide(char32_t c) {
  if (sizeof(wchar_t) == 4 || c < 0x10000) return std::wstring(1, static_cast<wchar_t>(c));
  return {static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)),
          static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
}

TEST(Utf8Test, RoundTripsNonBmpAndReplacesIllFormedInput) {
  const std::pair<char32_t, const char*> cases[] = {
      {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [code, utf8] : cases) {
    EXPECT_EQ(WideToUtf8(Wide(code)), utf8) << static_cast<std::uint32_t>(code);
    EXPECT_EQ(Utf8ToWide(utf8), Wide(code)) << static_cast<std::uint32_t>(code);
  }
  const std::wstring r(1, static_cast<wchar_t>(0xFFFD));
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), r + r);                  // overlong
  EXPECT_EQ(Utf8ToWide("\xED\xA0\x80"), r + r + r);          // encoded surrogate
  EXPECT_EQ(Utf8ToWide("\xE2\x82z"), r + L"z");              // truncated in the middle
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98"), r);                  // truncated non-BMP
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"), "\xEF\xBF\xBDx");

  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char bytes[2] = {static_cast<char>(a), static_cast<char>(b)};
      const std::wstring w = Utf8ToWide(std::string_view(bytes, 2));
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(Utf8ToWide(WideToUtf8(w)), w);
    }
  }
}

TEST(WideStringBufferTest, FormatFollowsTheWindowsWideConvention) {
  TqUWideStringBuffer b;
  ASSERT_TRUE(b.Format(L"%hs|%ls|%S|%ws|%c%hc", "n\xC3\xA9", L"w", "N", L"W", L'\u00E9', 'x'));
  EXPECT_EQ(b.View(), L"n\u00E9|w|N|W|\u00E9x");
  ASSERT_TRUE(b.Format(L"%llu [%-5d][%05d][%.3f][%*d][%I64u][%zu] %%", 18446744073709551615ULL,
                       42, 42, 3.14159, 4, 9, std::uint64_t{1} << 40, std::size_t{7}));
  EXPECT_EQ(b.View(), L"18446744073709551615 [42   ][00042][3.142][   9][1099511627776][7] %");
  const std::wstring big(5000, L'z');
  ASSERT_TRUE(b.Format(L"<%s>", big.c_str()));
  EXPECT_EQ(b.View(), L"<" + big + L">");

  EXPECT_FALSE(b.Format(L"trailing %"));
  EXPECT_TRUE(b.IsEmpty());
  // A width or precision given as an argument is bounded as a written one is: it used to be
  // allocated (gigabytes of padding, or std::bad_alloc out of Format).
  EXPECT_FALSE(b.Format(L"%*s", INT_MAX, L"x"));
  EXPECT_FALSE(b.Format(L"%-*d", INT_MIN, 1));
  EXPECT_FALSE(b.Format(L"%.*f", INT_MAX, 1.0));
  EXPECT_FALSE(b.Format(L"%2000000000s", L"x"));
  // Nine digits passed the bound unchecked: the last digit was added after the test.
  EXPECT_FALSE(b.Format(L"%.999999999s", L"x"));
  EXPECT_FALSE(b.Format(L"%\u0164|%\u0173", 5, L"x")) << "no conversion, not %d and %s";
}

using qv::ParseDecimal;
using qv::TakeDecimal;

constexpr std::uint64_t kMax = 18446744073709551615u;

TEST(DecimalTest, OnlyDigitsWithinTheLimitAreANumberAndReadBackAsWritten) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"007", kMax, 7},
      {"18446744073709551615", kMax, kMax},             // the largest
      {"18446744073709551616", kMax, std::nullopt},     // one past it
      {"99999999999999999999", kMax, std::nullopt},     // past it with a larger digit
      {"184467440737095516150", kMax, std::nullopt},    // ten times it
      {"4294967295", 4294967295u, 4294967295u},         // a smaller limit, reached
      {"4294967296", 4294967295u, std::nullopt},        // and passed
      {"9", 5, std::nullopt},                           // a single digit over the limit
      {"", kMax, std::nullopt},                         // empty
      {"-1", kMax, std::nullopt},                       // a sign
      {" 12", kMax, std::nullopt},                      // white space
      {"12abc", kMax, std::nullopt},                    // trailing junk
      {std::string_view("12\0", 3), kMax, std::nullopt},  // a terminator counted in
      {"\xD9\xA1", kMax, std::nullopt},                 // a digit of another script
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text, c.max), c.expected) << '"' << std::string(c.text) << '"';
    // Wide text gives the same answers.
    const std::wstring wide(c.text.begin(), c.text.end());
    EXPECT_EQ(ParseDecimal(std::wstring_view(wide), c.max), c.expected)
        << '"' << std::string(c.text) << "\" (wide)";
  }
  EXPECT_EQ(ParseDecimal(std::wstring_view(L"\x0661")), std::nullopt);  // ARABIC-INDIC ONE
  EXPECT_EQ(ParseDecimal(std::wstring_view(L"\xFF11")), std::nullopt);  // FULLWIDTH ONE
  // What the formatter appends reads back as the same number.
  for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{10}, kMax}) {
    std::wstring text = L"=";
    qv::AppendDecimal(value, &text);
    EXPECT_EQ(text, L"=" + std::to_wstring(value));
  }
  // Taking a number off the front leaves the rest, or everything on a refusal.
  const std::tuple<std::string_view, std::optional<std::uint64_t>, std::string_view> taken[] = {
      {"0-99/100", 0, "-99/100"},
      {"-1", std::nullopt, "-1"},
      {"", std::nullopt, ""},
      {"18446744073709551616-1", std::nullopt, "18446744073709551616-1"},  // too large
  };
  for (const auto& [text, expected, rest] : taken) {
    std::string_view left = text;
    EXPECT_EQ(TakeDecimal(left), expected) << std::string(text);
    EXPECT_EQ(left, rest) << std::string(text);
  }
}

}  // namespace
