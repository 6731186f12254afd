#include "tqutil/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::wstring Resolve(const wchar_t* base, const wchar_t* relative) {
  TqUURL result;
  if (!TqUURL::ResolveRelative(TqUURL(base, false), TqUURL(relative, false), result)) {
    return L"<fail>";
  }
  return result.GetString();
}

TEST(UrlTest, PartsDefaultPortsAndCredentials) {
  TqUURL u(L"https://user:p%40ss@Example.COM:8443/a/b%20c?x=1&y=2#frag", false);
  ASSERT_TRUE(u.IsValid());
  EXPECT_STREQ(u.GetScheme(), L"https");
  EXPECT_STREQ(u.GetHostName(), L"Example.COM");  // kept as written without normalising
  EXPECT_EQ(u.GetPort(), 8443);
  EXPECT_STREQ(u.GetUserNameW(), L"user");
  EXPECT_STREQ(u.GetPassword(), L"p@ss");
  EXPECT_STREQ(u.GetResource(), L"/a/b%20c?x=1&y=2");
  EXPECT_STREQ(u.GetString(), L"https://user:p%40ss@Example.COM:8443/a/b%20c?x=1&y=2#frag");
  TqUWideStringBuffer full;
  u.GetFullURL(&full);
  EXPECT_EQ(full.View(), L"https://user:p%40ss@Example.COM:8443/a/b%20c?x=1&y=2");

  for (const auto& [url, port] : std::vector<std::pair<const wchar_t*, int>>{
           {L"http://h/", 80}, {L"https://h/", 443}, {L"ftp://h/", 21}, {L"http://h:/", 80},
           {L"HTTP://h:8080/", 8080}, {L"qvcache://name", 0}}) {
    EXPECT_EQ(TqUURL(url, false).GetPort(), port) << qv::WideToUtf8(url);
  }
  EXPECT_STREQ(TqUURL(L"HTTP://h/", false).GetScheme(), L"http");
  TqUURL v6(L"http://[::1]:9000/x", false);
  EXPECT_TRUE(v6.IsValid());
  EXPECT_STREQ(v6.GetHostName(), L"::1");
  EXPECT_EQ(v6.GetPort(), 9000);

  // Null (absent) and "" (present but empty) differ; EXPECT_STREQ tells them apart.
  const struct {
    const wchar_t *url, *user, *password;
  } cases[] = {{L"http://host/x", nullptr, nullptr}, {L"http://bob@host/x", L"bob", nullptr},
               {L"http://@host/x", L"", nullptr}, {L"http://bob:@host/x", L"bob", L""}};
  for (const auto& c : cases) {
    const TqUURL with(c.url, false);
    EXPECT_STREQ(with.GetUserNameW(), c.user) << qv::WideToUtf8(c.url);
    EXPECT_STREQ(with.GetPassword(), c.password) << qv::WideToUtf8(c.url);
  }
}

TEST(UrlTest, ResourceQueryAndOtherSchemes) {
  EXPECT_STREQ(TqUURL(L"http://h", false).GetResource(), L"/");
  EXPECT_STREQ(TqUURL(L"http://h?q=1", false).GetResource(), L"/?q=1");
  EXPECT_STREQ(TqUURL(L"http://h/p?", false).GetResource(), L"/p?");

  TqUURL u(L"http://h/p?old=1#f", false);
  u.SetQuery(L"");
  EXPECT_STREQ(u.GetString(), L"http://h/p#f");
  EXPECT_STREQ(u.GetResource(), L"/p");
  u.SetQuery(L"a=1&b=%20");
  EXPECT_STREQ(u.GetString(), L"http://h/p?a=1&b=%20#f");
  u.SetQuery(L"x y%");
  EXPECT_STREQ(u.GetResource(), L"/p?x%20y%25");

  TqUURL file(L"file:///tmp/x.txt", false);
  EXPECT_TRUE(file.IsValid());
  EXPECT_STREQ(file.GetScheme(), L"file");
  EXPECT_STREQ(file.GetHostName(), L"");
  EXPECT_STREQ(file.GetResource(), L"/tmp/x.txt");
  TqUURL cache(L"qvcache://name", false);
  EXPECT_TRUE(cache.IsValid());
  EXPECT_STREQ(cache.GetHostName(), L"name");

  // Non-ASCII text is carried as percent-encoded UTF-8; getters decode it.
  TqUURL iri(L"http://h/caf\u00E9?q=\u00E9", false);
  ASSERT_TRUE(iri.IsValid());
  EXPECT_STREQ(iri.GetResource(), L"/caf%C3%A9?q=%C3%A9");
  TqUURL idn(L"http://b\u00FCcher.example/", false);
  ASSERT_TRUE(idn.IsValid());
  EXPECT_STREQ(idn.GetHostName(), L"b\u00FCcher.example");

  EXPECT_TRUE(TqUSysURL::IsSecureProtocol(L"HTTPS"));
  EXPECT_FALSE(TqUSysURL::IsSecureProtocol(L"http"));
  EXPECT_FALSE(TqUSysURL::IsSecureProtocol(nullptr));
}

TEST(UrlTest, Normalisation) {
  TqUURL a(L"HTTP://Example.COM:80/a/./b/../c/%7euser?Q=%4a", true);
  ASSERT_TRUE(a.IsValid());
  EXPECT_STREQ(a.GetScheme(), L"http");
  EXPECT_STREQ(a.GetHostName(), L"example.com");
  EXPECT_STREQ(a.GetResource(), L"/a/c/~user?Q=J");

  TqUURL b(L"http://example.com:80/a/c/~user?Q=J", true);
  EXPECT_STREQ(a.GetString(), b.GetString());

  TqUURL later(L"HTTP://X.ORG/a/../b", false);
  EXPECT_STREQ(later.GetHostName(), L"X.ORG");
  EXPECT_TRUE(later.Normalize());
  EXPECT_STREQ(later.GetString(), L"http://x.org/b");

  // Dot segments above the root disappear.
  EXPECT_STREQ(TqUURL(L"http://a/../../b", true).GetString(), L"http://a/b");

  TqUURL bad(L"http://a b/", false);
  EXPECT_FALSE(bad.Normalize());
}

TEST(UrlTest, ResolvesTheReferenceExamples) {
  const wchar_t* base = L"http://a/b/c/d;p?q";
  // The usual normal and abnormal reference examples.
  const std::vector<std::pair<const wchar_t*, const wchar_t*>> cases = {
      {L"g:h", L"g:h"}, {L"g", L"http://a/b/c/g"}, {L"./g", L"http://a/b/c/g"},
      {L"g/", L"http://a/b/c/g/"}, {L"/g", L"http://a/g"}, {L"//g", L"http://g"},
      {L"?y", L"http://a/b/c/d;p?y"}, {L"g?y", L"http://a/b/c/g?y"},
      {L"#s", L"http://a/b/c/d;p?q#s"}, {L"g#s", L"http://a/b/c/g#s"},
      {L"g?y#s", L"http://a/b/c/g?y#s"}, {L";x", L"http://a/b/c/;x"}, {L"g;x", L"http://a/b/c/g;x"},
      {L"g;x?y#s", L"http://a/b/c/g;x?y#s"}, {L"", L"http://a/b/c/d;p?q"}, {L".", L"http://a/b/c/"},
      {L"./", L"http://a/b/c/"}, {L"..", L"http://a/b/"}, {L"../", L"http://a/b/"},
      {L"../g", L"http://a/b/g"}, {L"../..", L"http://a/"}, {L"../../", L"http://a/"},
      {L"../../g", L"http://a/g"}, {L"../../../g", L"http://a/g"},
      {L"../../../../g", L"http://a/g"}, {L"/./g", L"http://a/g"}, {L"/../g", L"http://a/g"},
      {L"g.", L"http://a/b/c/g."}, {L".g", L"http://a/b/c/.g"}, {L"g..", L"http://a/b/c/g.."},
      {L"..g", L"http://a/b/c/..g"}, {L"./../g", L"http://a/b/g"}, {L"./g/.", L"http://a/b/c/g/"},
      {L"g/./h", L"http://a/b/c/g/h"}, {L"g/../h", L"http://a/b/c/h"},
      {L"g;x=1/./y", L"http://a/b/c/g;x=1/y"}, {L"g;x=1/../y", L"http://a/b/c/y"},
      {L"g?y/./x", L"http://a/b/c/g?y/./x"}, {L"g?y/../x", L"http://a/b/c/g?y/../x"},
      {L"g#s/./x", L"http://a/b/c/g#s/./x"}, {L"g#s/../x", L"http://a/b/c/g#s/../x"},
      {L"http:g", L"http:g"},
  };
  for (const auto& [relative, expected] : cases) {
    EXPECT_EQ(Resolve(base, relative), expected) << "reference: " << qv::WideToUtf8(relative);
  }

  // A relative base cannot be resolved against; the result is left alone.
  TqUURL result(L"http://kept/", false);
  EXPECT_FALSE(TqUURL::ResolveRelative(TqUURL(L"b/c", false), TqUURL(L"g", false), result));
  EXPECT_STREQ(result.GetString(), L"http://kept/");
  EXPECT_FALSE(TqUURL::ResolveRelative(TqUURL(L"http://a/", false), TqUURL(L"a b", false), result));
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

TEST(UrlTest, InvalidTextsAreNotValidAndNeverThrow) {
  for (const wchar_t* text : {L"", L"relative/path", L"/abs/path", L"http:", L"http://",
                              L"http:///x", L"https://:80/", L"http://a b/", L"http://h:99999/",
                              L"http://h:80x/", L"http://[::1/", L"://x", L"1http://h/",
                              L"%zz", L"http://h/%zz"}) {
    SCOPED_TRACE(qv::WideToUtf8(text));
    TqUURL u(text, true);
    EXPECT_FALSE(u.IsValid());
    TqUWideStringBuffer full;
    u.GetFullURL(&full);
    (void)u.GetPort();
    (void)u.GetResource();
  }
  EXPECT_FALSE(TqUURL(nullptr, false).IsValid());
  EXPECT_STREQ(TqUURL(L"http://a b/", false).GetString(), L"http://a b/");

  // Crash-safety on arbitrary text is the URL fuzzer's; lone surrogates and non-characters stay.
  std::wstring odd = L"http://h/";
  odd.push_back(static_cast<wchar_t>(0xD800));
  odd.push_back(static_cast<wchar_t>(0xFFFF));
  EXPECT_TRUE(TqUURL(odd.c_str(), true).IsValid());
}

TEST(UrlTest, CopiesAndMovesKeepTheirOwnParts) {
  TqUURL a(L"http://u@h:81/p?q", false);
  TqUURL copy(a);
  a.SetQuery(L"z");
  EXPECT_STREQ(copy.GetResource(), L"/p?q");
  EXPECT_STREQ(a.GetResource(), L"/p?z");

  TqUURL moved(std::move(a));
  EXPECT_STREQ(moved.GetHostName(), L"h");
  EXPECT_FALSE(a.IsValid());  // NOLINT(bugprone-use-after-move): moved-from reads as empty
  EXPECT_STREQ(a.GetString(), L"");
  EXPECT_EQ(a.GetUserNameW(), nullptr);
  a = copy;
  EXPECT_STREQ(a.GetString(), L"http://u@h:81/p?q");
  copy = std::move(moved);
  EXPECT_STREQ(copy.GetResource(), L"/p?z");
}

}  // namespace
