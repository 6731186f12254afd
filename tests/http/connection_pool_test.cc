#include "net/http/connection_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "net/http/http_api.h"
#include "tests/support/fake_http_api.h"
#include "tests/support/latch.h"

namespace qv::net {
namespace {

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { m_previous = SetHttpApi(&m_api); }
  void TearDown() override {
    HttpConnectionPool::Terminate();
    SetHttpApi(m_previous);
  }
  static void* Connect(const wchar_t* url) {
    return HttpConnectionPool::CreateConnection(TqUURL(url, false));
  }

  tq::test::FakeHttpApi m_api;
  IHttpApi* m_previous = nullptr;
};

// Concurrent first calls share one pool and one connection. The scheme is not part of a
// server's key; port, credentials and the host's case are.
TEST_F(ConnectionPoolTest, ConcurrentFirstCallsShareOneConnectionPerServerAndFailuresAreNotKept) {
  constexpr int kThreads = 8;
  tq::test::Latch start(kThreads);
  std::vector<std::future<void*>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&start] {
      start.arrive_and_wait();
      return Connect(L"http://example.com/one?x=1");
    }));
  }
  std::set<void*> handles;
  for (auto& result : results) handles.insert(result.get());
  ASSERT_EQ(handles.size(), 1u);
  void* a = *handles.begin();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Connect(L"https://example.com:80/two"), a);
  std::set<void*> distinct{a};
  for (const wchar_t* url : {L"http://example.com:8080/", L"http://user:pw@example.com/",
                             L"http://user:pw2@example.com/", L"http://EXAMPLE.com/"}) {
    EXPECT_TRUE(distinct.insert(Connect(url)).second) << qv::WideToUtf8(url);
  }
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 1);
  EXPECT_EQ(m_api.OpenHandles(), 6u);
  HttpConnectionPool::Terminate();
  HttpConnectionPool::Terminate();
  EXPECT_EQ(m_api.CloseCount(), 6);

  // A failed connect is not stored: the next call tries again.
  m_api.FailNextConnects(1);
  EXPECT_EQ(Connect(L"http://example.com/"), nullptr);
  void* handle = Connect(L"http://example.com/");
  EXPECT_NE(handle, nullptr);
  EXPECT_EQ(Connect(L"http://example.com/"), handle);
  EXPECT_EQ(m_api.CountCalls("Connect"), 7);
  HttpConnectionPool::Terminate();

  // A pool whose internet handle could not be opened gives no connection and does not try to
  // open one again until it is terminated.
  m_api.fail_call = [](const std::string& call) { return call == "OpenInternet"; };
  EXPECT_EQ(Connect(L"http://example.com/"), nullptr);
  m_api.fail_call = nullptr;
  EXPECT_EQ(Connect(L"http://example.com/"), nullptr);
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 3);
  EXPECT_EQ(m_api.CountCalls("Connect"), 7);
  HttpConnectionPool::Terminate();
  EXPECT_NE(Connect(L"http://example.com/"), nullptr);
}

// Without a transport no connection can be had: null, and nothing is created that would keep
// later calls failing once a transport is installed. A host that shuts down in the wrong order
// (the transport first) gets a pool that lets go of its record without closing handles through
// a transport that is gone. Both used to dereference the missing transport.
TEST_F(ConnectionPoolTest, WithoutATransportNoConnectionIsHadAndTerminateDoesNotCrash) {
  SetHttpApi(nullptr);
  EXPECT_EQ(Connect(L"http://example.com/"), nullptr);
  HttpConnectionPool::Terminate();  // no record was made

  SetHttpApi(&m_api);
  ASSERT_NE(Connect(L"http://example.com/"), nullptr);
  EXPECT_EQ(m_api.OpenHandles(), 2u);  // the internet handle and the connection
  SetHttpApi(nullptr);
  HttpConnectionPool::Terminate();
  EXPECT_EQ(m_api.CloseCount(), 0);

  // A later pool starts afresh through the transport then installed.
  SetHttpApi(&m_api);
  ASSERT_NE(Connect(L"http://example.com/"), nullptr);
  EXPECT_EQ(m_api.CountCalls("OpenInternet"), 2);
  HttpConnectionPool::Terminate();
  EXPECT_EQ(m_api.CloseCount(), 2);
}

}  // namespace
}  // namespace qv::net
