#include "tqutil/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(UrlTest, PartsAndDefaultPorts) {
  TqUURL u(L"https://user:p%40ss@Example.COM:8443/a/b%20c?x=1#frag", false);
  ASSERT_TRUE(u.IsValid());
  EXPECT_STREQ(u.GetScheme(), L"https");
  EXPECT_STREQ(u.GetHostName(), L"Example.COM");
  EXPECT_EQ(u.GetPort(), 8443);
  EXPECT_STREQ(u.GetUserNameW(), L"user");
  EXPECT_STREQ(u.GetPassword(), L"p@ss");
  EXPECT_STREQ(u.GetResource(), L"/a/b%20c?x=1");
  TqUWideStringBuffer full;
  u.GetFullURL(&full);
  EXPECT_EQ(full.View(), L"https://user:p%40ss@Example.COM:8443/a/b%20c?x=1");

  for (const auto& [url, port] : std::vector<std::pair<const wchar_t*, int>>{
           {L"http://h/", 80}, {L"https://h/", 443}, {L"http://h:/", 80}, {L"qvcache://name", 0}}) {
    EXPECT_EQ(TqUURL(url, false).GetPort(), port) << qv::WideToUtf8(url);
  }
  TqUURL v6(L"http://[::1]:9000/x", false);
  EXPECT_STREQ(v6.GetHostName(), L"::1");
  EXPECT_EQ(v6.GetPort(), 9000);
  EXPECT_STREQ(TqUURL(L"http://h", false).GetResource(), L"/");
  EXPECT_STREQ(TqUURL(L"http://h/caf\u00E9", false).GetResource(), L"/caf%C3%A9");
  EXPECT_STREQ(TqUURL(L"HTTP://X.ORG/a/./b/../c", true).GetString(), L"http://x.org/a/c");
}

TEST(UrlTest, ResolvesRelativeReferences) {
  const std::vector<std::pair<const wchar_t*, const wchar_t*>> cases = {
      {L"g:h", L"g:h"}, {L"./g", L"http://a/b/c/g"}, {L"/g", L"http://a/g"},
      {L"//g", L"http://g"}, {L"?y", L"http://a/b/c/d;p?y"}, {L"#s", L"http://a/b/c/d;p?q#s"},
      {L"", L"http://a/b/c/d;p?q"}, {L"../../../../g", L"http://a/g"},
      {L"g;x=1/../y", L"http://a/b/c/y"}, {L"g?y/../x", L"http://a/b/c/g?y/../x"},
  };
  for (const auto& [relative, expected] : cases) {
    TqUURL result;
    ASSERT_TRUE(TqUURL::ResolveRelative(TqUURL(L"http://a/b/c/d;p?q", false),
                                        TqUURL(relative, false), result));
    EXPECT_STREQ(result.GetString(), expected) << qv::WideToUtf8(relative);
  }
  // A relative base cannot be resolved against; the result is left alone.
  TqUURL result(L"http://kept/", false);
  EXPECT_FALSE(TqUURL::ResolveRelative(TqUURL(L"b/c", false), TqUURL(L"g", false), result));
  EXPECT_STREQ(result.GetString(), L"http://kept/");
}

// Regression, found by the URL fuzzer: the URL library's normalisation kept "./" before an empty
// segment with a wrong count of segments, and resolving against such a reference read past the
// end of its path (garbage in the result, or a crash).
TEST(UrlTest, NormalisedDotSlashSlashReferencesResolveToWhatTheirTextSays) {
  auto resolve_normalised = [](const wchar_t* base, const wchar_t* relative) {
    TqUURL result;
    if (!TqUURL::ResolveRelative(TqUURL(base, true), TqUURL(relative, true), result)) {
      return std::wstring(L"<fail>");
    }
    return std::wstring(result.GetString());
  };
  EXPECT_STREQ(TqUURL(L".//c", true).GetString(), L".//c");
  EXPECT_EQ(resolve_normalised(L"x:a/b", L".//c"), L"x:a//c");
  EXPECT_EQ(resolve_normalised(L"x:/a//b", L".//c"), L"x:/a///c");
  EXPECT_EQ(resolve_normalised(L"x:a", L".//c"), L"x:/c");
  EXPECT_EQ(resolve_normalised(L"httpm:80\xFFFD" L"0.//b", L".//ac?q1=1#drjg"),
            L"httpm:80%EF%BF%BD0.///ac?q1=1#drjg");
}

TEST(UrlTest, InvalidTextsAreNotValid) {
  for (const wchar_t* text : {L"", L"relative/path", L"http://", L"http://a b/",
                              L"http://h:99999/", L"http://[::1/", L"http://h/%zz"}) {
    TqUURL u(text, true);
    EXPECT_FALSE(u.IsValid()) << qv::WideToUtf8(text);
    TqUWideStringBuffer full;
    u.GetFullURL(&full);
  }
  EXPECT_FALSE(TqUURL(nullptr, false).IsValid());
}

}  // namespace
