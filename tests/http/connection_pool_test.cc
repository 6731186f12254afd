#include "net/http/connection_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>
#include <vector>

#include "net/http/http_api.h"
#include "tests/support/fake_http_api.h"

namespace qv::net {
namespace {

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { m_previous = SetHttpApi(&m_api); }
  void TearDown() override {
    HttpConnectionPool::Terminate();
    SetHttpApi(m_previous);
  }
  static void* Connect(const wchar_t* url) { return HttpConnectionPool::CreateConnection(TqUURL(url, false)); }

  tq::test::FakeHttpApi m_api;
  IHttpApi* m_previous = nullptr;
};

TEST_F(ConnectionPoolTest, OneConnectionPerServerAndCredentials) {
  void* a = Connect(L"http://example.com/one?x=1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Connect(L"http://example.com/two"), a);
  EXPECT_EQ(Connect(L"https://example.com:80/"), a);  // the scheme is not part of the key
  EXPECT_EQ(m_api.CountCalls("Connect"), 1);
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 1);
  EXPECT_EQ(m_api.LastUserAgent(), L"Torvik-Quillstone/23.1");

  std::set<void*> distinct{a};
  for (const wchar_t* url :
       {L"http://example.com:8080/", L"http://user@example.com/", L"http://user:pw@example.com/",
        L"http://user:pw2@example.com/", L"http://EXAMPLE.com/", L"https://example.com/"}) {
    void* handle = Connect(url);
    ASSERT_NE(handle, nullptr) << qv::WideToUtf8(url);
    EXPECT_TRUE(distinct.insert(handle).second) << qv::WideToUtf8(url);
  }
  EXPECT_EQ(m_api.CountCalls("Connect"), 7);
}

TEST_F(ConnectionPoolTest, FailedConnectIsNotStoredAndIsRetried) {
  m_api.FailNextConnects(1);
  EXPECT_EQ(Connect(L"http://example.com/"), nullptr);
  void* handle = Connect(L"http://example.com/");
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(Connect(L"http://example.com/"), handle);
  EXPECT_EQ(m_api.CountCalls("Connect"), 2);
}

TEST_F(ConnectionPoolTest, FailedOpenInternetDisablesThePoolUntilTerminate) {
  m_api.FailOpenInternet(true);
  EXPECT_EQ(Connect(L"http://example.com/"), nullptr);
  EXPECT_EQ(Connect(L"http://other.com/"), nullptr);
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 1);
  EXPECT_EQ(m_api.CountCalls("Connect"), 0);

  HttpConnectionPool::Terminate();
  m_api.FailOpenInternet(false);
  EXPECT_NE(Connect(L"http://example.com/"), nullptr);
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 2);
}

TEST_F(ConnectionPoolTest, TerminateClosesEveryHandleOnce) {
  HttpConnectionPool::Terminate();  // no pool: nothing happens
  EXPECT_EQ(m_api.CloseCount(), 0);

  Connect(L"http://a.example/");
  Connect(L"http://b.example/");
  Connect(L"http://a.example/again");
  EXPECT_EQ(m_api.OpenHandles(), 3u);  // internet handle and two connections
  HttpConnectionPool::Terminate();
  EXPECT_EQ(m_api.CloseCount(), 3);
  EXPECT_EQ(m_api.OpenHandles(), 0u);
  HttpConnectionPool::Terminate();
  EXPECT_EQ(m_api.CloseCount(), 3);
}

TEST_F(ConnectionPoolTest, ConcurrentFirstCallsShareOnePoolAndOneConnection) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::future<void*>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&start] {
      start.arrive_and_wait();
      return Connect(L"http://example.com/");
    }));
  }
  std::set<void*> handles;
  for (auto& result : results) handles.insert(result.get());
  EXPECT_EQ(handles.size(), 1u);
  EXPECT_NE(*handles.begin(), nullptr);
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 1);
  EXPECT_EQ(m_api.CountCalls("Connect"), 1);
}

TEST(ConnectionKeyHashTest, Fnv1aOverUtf16CodeUnits) {
  detail::ConnectionKeyHash hash;
  // Empty strings hash to the offset basis; a port of 0 is two zero bytes.
  constexpr std::uint64_t kBasis = 0xcbf29ce484222325ull;
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  const std::uint64_t zero_port = ((kBasis ^ 0) * kPrime ^ 0) * kPrime;
  EXPECT_EQ(hash({L"", 0, L"", L""}), ((((kBasis << 1) ^ kBasis) << 1 ^ zero_port) << 1) ^ kBasis);

  // Known values: "a" as the bytes 61 00.
  const std::uint64_t host_a = ((kBasis ^ 0x61) * kPrime ^ 0x00) * kPrime;
  const std::uint64_t port_80 = ((kBasis ^ 80) * kPrime ^ 0) * kPrime;
  EXPECT_EQ(hash({L"a", 80, L"", L""}), ((((kBasis << 1) ^ kBasis) << 1 ^ port_80) << 1) ^ host_a);

  // A character outside the BMP hashes as its surrogate pair on every system.
  const std::uint64_t pair = [&] {
    std::uint64_t h = kBasis;
    for (unsigned char byte : {0x3D, 0xD8, 0x00, 0xDE}) h = (h ^ byte) * kPrime;  // U+1F600
    return h;
  }();
  EXPECT_EQ(hash({L"\U0001F600", 0, L"", L""}),
            ((((kBasis << 1) ^ kBasis) << 1 ^ zero_port) << 1) ^ pair);
  EXPECT_NE(hash({L"a", 80, L"u", L""}), hash({L"a", 80, L"", L"u"}));
}

}  // namespace
}  // namespace qv::net
