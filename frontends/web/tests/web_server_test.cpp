// The server's watcher of connections on loopback, with a trivial page:
// deadlines, the limit of connections per client, and requests that come
// in pieces or several at once.
#include <gtest/gtest.h>

#include <thread>

#include "loopback_socket.h"
#include "web_listen.h"
#include "web_server.h"

namespace kvx::web {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::Exchange;
using testing::ReadUntilClosed;
using testing::SendText;

// ScanRequest judges the bytes received so far, and its answer tells whether to wait, to send the
// go-ahead, or to pass the request on.
TEST(ScanRequestTest, AHeadAndABodyOfKnownLengthAreWaitedFor) {
  struct Case {
    std::string bytes;
    RequestBytes want;
    bool head_done;
  };
  const std::string post = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
  // kComplete does not mean valid: a malformed, repeated or too large Content-Length also gives
  // it, since waiting for more bytes would not help. The go-ahead is wanted only while the body is
  // missing: with length 9 and no body the answer is kContinue, with length 2 and "ab" already
  // there it is kComplete. A head beyond the limit is kTooLarge even when its blank line has
  // arrived, and does not count as done.
  const Case cases[] = {
      {"", RequestBytes::kMore, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", RequestBytes::kMore, false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", RequestBytes::kComplete, true},
      {post + "abc", RequestBytes::kMore, true},
      {post + "abcde", RequestBytes::kComplete, true},
      {post + "abcdeGET", RequestBytes::kComplete, true},  // the next request begins
      {"POST /x HTTP/1.1\r\ncontent-length:  2 \r\n\r\nab", RequestBytes::kComplete, true},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", RequestBytes::kNoLength, true},
      {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 9\r\n\r\n",
       RequestBytes::kContinue, true},
      {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab",
       RequestBytes::kComplete, true},
      // The worker refuses these at once.
      {"POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n",
       RequestBytes::kComplete, true},
      {"POST /x HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", RequestBytes::kComplete, true},
      {"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n",
       RequestBytes::kComplete, true},
      {"POST /x HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", RequestBytes::kComplete, true},
      {"GET /" + std::string(200, 'a'), RequestBytes::kTooLarge, false},
      {"GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n", RequestBytes::kTooLarge, false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of what is expected, so a scan that forgets to set it fails.
    bool head_done = !c.head_done;
    // The head may have 128 bytes and the body 1000, which is why the 200 letters and the length
    // 5000 in the table are too much.
    EXPECT_EQ(ScanRequest(c.bytes, 128, 1000, &head_done), c.want) << c.bytes;
    EXPECT_EQ(head_done, c.head_done) << c.bytes;
  }
}

// Runs a real server on a thread of its own. Each test calls Start itself, because the limits
// differ from test to test and are fixed when the server is constructed.
class GuardTest : public ::testing::Test {
 protected:
  void Start(ServerLimits limits) {
    server = std::make_unique<GuardedServer>(limits);
    server->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fine", "text/plain");
    });
    // The answer is the number of body bytes that reached the handler, so a test can tell a whole
    // body from a cut one.
    server->Post("/size", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    // The system picks a free port, so tests running side by side do not collide. Binding comes
    // before the thread starts because the tests need the port number to connect.
    port = server->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
  }
  // The stop has to come before the join, which would otherwise wait for a listening loop that
  // does not end. A test that never called Start has no server and nothing to undo.
  void TearDown() override {
    if (!server) return;
    server->stop();
    thread.join();
  }

  std::unique_ptr<GuardedServer> server;
  std::thread thread;
  int port = 0;
};

TEST_F(GuardTest, SilentAndSlowConnectionsAreClosedAtTheirDeadlines) {
  ServerLimits limits;
  // The idle limit is for a connection that has sent nothing; the two others are for a request
  // that has begun but stays unfinished.
  limits.idle = 300ms;
  limits.head = 600ms;
  limits.body = 600ms;
  Start(limits);
  const int silent = Connect(port), slow_head = Connect(port), slow_body = Connect(port);
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow_head, 0);
  ASSERT_GE(slow_body, 0);
  // The blank line that ends the head is left out, so this request remains in its head.
  ASSERT_TRUE(SendText(slow_head, "GET / HTTP/1.1\r\nHost: a\r\n"));
  // The head is whole but 3 of the 10 announced bytes are sent, so the deadline for the body
  // applies.
  ASSERT_TRUE(SendText(slow_body, "POST /size HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  bool closed = false;
  // A client that asked nothing gets no answer, just the end of the connection.
  EXPECT_EQ(ReadUntilClosed(silent, 5s, &closed), "");
  EXPECT_TRUE(closed);
  for (int fd : {slow_head, slow_body}) {
    const std::string answer = ReadUntilClosed(fd, 5s, &closed);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_TRUE(closed);
  }
  for (int fd : {silent, slow_head, slow_body}) ::close(fd);
  // Connections ended by a deadline must also leave the server's count, or they would go on using
  // up its limits.
  EXPECT_EQ(server->Connections(), 0u);
}

TEST_F(GuardTest, ABodyIsWaitedForByTheWatcherNotByAWorker) {
  ServerLimits limits;
  // With a single worker, the plain GET below could not be answered if that worker were held by
  // either unfinished request.
  limits.workers = 1;
  // Long enough to outlast the one second of reading and the exchange below, so the deadline does
  // not end the asking client first.
  limits.body = 5s;
  Start(limits);
  // A client that asks before sending its body gets the go-ahead from the
  // watcher, while the one worker serves others; a body without a length
  // is refused.
  const int asking = Connect(port), coded = Connect(port);
  ASSERT_GE(asking, 0);
  ASSERT_GE(coded, 0);
  ASSERT_TRUE(SendText(asking, "POST /size HTTP/1.1\r\nHost: a\r\nConnection: close\r\nExpect: 100-continue\r\n"
                               "Content-Length: 4\r\n\r\n"));
  ASSERT_TRUE(SendText(coded, "POST /size HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1\r\na\r\n"));
  bool closed = false;
  // The connection stays open, so this read runs its full second and returns what came until then:
  // the go-ahead and nothing else.
  EXPECT_EQ(ReadUntilClosed(asking, 1s), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_NE(Exchange(port, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n").find("fine"),
            std::string::npos);
  ASSERT_TRUE(SendText(asking, "abcd"));
  // The request said "Connection: close", so the read ends with the answer and need not use up its
  // two seconds.
  const std::string answer = ReadUntilClosed(asking, 2s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << "asked once";
  // The last three bytes are the end of the blank line and the whole body "4", the size of "abcd".
  EXPECT_EQ(answer.substr(answer.size() - 3), "\r\n4");
  // The refusal was sent while the other client was being served; it waits in the socket until it
  // is read here.
  EXPECT_EQ(ReadUntilClosed(coded, 2s, &closed).rfind("HTTP/1.1 411", 0), 0u);
  EXPECT_TRUE(closed);
  ::close(asking);
  ::close(coded);
}

TEST_F(GuardTest, RequestsInPiecesOrSeveralAtOnceAreAnsweredInOrder) {
  Start(ServerLimits());
  const int fd = Connect(port);
  ASSERT_GE(fd, 0);
  // A head in three pieces, then a body in two.
  for (const char* piece : {"POST /size HT", "TP/1.1\r\nHost: a\r\nContent-Len", "gth: 6\r\n\r\nabc"}) {
    ASSERT_TRUE(SendText(fd, piece));
    // The pause makes it likely that the pieces arrive in separate reads instead of being merged
    // on the way.
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(SendText(fd, "def"));
  // Two more requests in one write, the second closing the connection.
  ASSERT_TRUE(SendText(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
                           "POST /size HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nConnection: close\r\n\r\nxy"));
  bool closed = false;
  const std::string answers = ReadUntilClosed(fd, 5s, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  // Each search string is the blank line and the start of a body, so a digit in a header cannot be
  // taken for an answer: 6 for "abcdef", then "fine", then 2 for "xy".
  const size_t first = answers.find("\r\n\r\n6"), second = answers.find("\r\n\r\nfine"),
               third = answers.find("\r\n\r\n2");
  ASSERT_NE(first, std::string::npos) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  ASSERT_NE(third, std::string::npos) << answers;
  // Answers on one connection do not name their request, so their order is the client's sole way
  // to match them.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(GuardTest, AClientBeyondItsLimitEndsItsLongestWaitingConnection) {
  ServerLimits limits;
  // Connections from the loopback address count as one client here, so the four silent ones below
  // fill the limit.
  limits.per_client = 4;
  Start(limits);
  std::vector<int> waiting;
  for (int k = 0; k < 4; ++k) {
    waiting.push_back(Connect(port));
    ASSERT_GE(waiting.back(), 0);
    std::this_thread::sleep_for(20ms);  // an order of age
  }
  // The fifth connection is not turned away: it is served, and room is made by ending the one that
  // has waited longest.
  const std::string answer = Exchange(port, "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("fine"), std::string::npos) << answer;
  bool closed = false;
  ReadUntilClosed(waiting[0], 2s, &closed);
  EXPECT_TRUE(closed) << "the oldest waiting connection stays";
  // The flag is still true from the read before, so the helper has to clear it when its time runs
  // out with the connection open.
  ReadUntilClosed(waiting[3], 200ms, &closed);
  EXPECT_FALSE(closed) << "the youngest was ended";
  for (int fd : waiting) ::close(fd);
}

TEST(ListenTest, TheListenAddressCountsAsLoopbackByWhatItResolvesTo) {
  struct Case {
    std::string text;
    bool loopback;
    std::string numeric;  // empty: not compared
  };
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1"},
      {"127.1:8080", true, "127.0.0.1"},  // the short form of the same address
      {"localhost:8080", true, ""},
      {"[::1]:0", true, "::1"},
      {"0:8080", false, "0.0.0.0"},  // every interface, though its text is short
      {"0.0.0.0:8080", false, "0.0.0.0"},
      {"[::]:8080", false, "::"},
  };
  for (const Case& c : cases) {
    ListenAddress l;
    std::string error;
    ASSERT_TRUE(ParseListen(c.text, &l, &error)) << error;
    // Parsing comes first and splits the text; the loopback flag and the numeric form are checked
    // after resolving, because they follow from the address and not from its spelling.
    ASSERT_TRUE(ResolveListen(&l, &error)) << c.text << ": " << error;
    EXPECT_EQ(l.loopback, c.loopback) << c.text;
    if (!c.numeric.empty()) {
      EXPECT_EQ(l.numeric, c.numeric) << c.text;
    }
  }
  // A name that merely begins like a loopback address is no loopback
  // address: it does not resolve here, and would count by its addresses.
  for (const char* text : {"127.evil:8080", "127.0.0.1.evil.invalid:8080"}) {
    ListenAddress l;
    std::string error;
    ASSERT_TRUE(ParseListen(text, &l, &error)) << error;
    // Both outcomes pass, a name that does not resolve and one that resolves elsewhere, so a
    // resolver that answers for unknown names does not break the test.
    EXPECT_FALSE(ResolveListen(&l, &error) && l.loopback) << text;
  }
}

TEST(ListenTest, HostNamesAreComparedWholeWithTheirPort) {
  // The extra names are taken as written apart from their case: "Admin.Example.org" is accepted
  // without a port and refused with 8080, while "proxy:8443" needs its port.
  const auto names = OwnHostNames("127.0.0.1", 8080, {"Admin.Example.org", "proxy:8443"});
  for (const char* ok : {"127.0.0.1:8080", "localhost:8080", "LOCALHOST:8080", "[::1]:8080",
                         "admin.example.org", "proxy:8443"}) {
    EXPECT_TRUE(HostAccepted(ok, names)) << ok;
  }
  for (const char* refused : {"", "127.0.0.1", "127.0.0.1:80", "localhost", "evil.example:8080",
                              "127.0.0.1:8080.evil", "admin.example.org:8080", "proxy"}) {
    EXPECT_FALSE(HostAccepted(refused, names)) << refused;
  }
  // 80 is the default port of HTTP and browsers leave it out of the Host header, so the bare name
  // has to match there.
  EXPECT_TRUE(HostAccepted("localhost", OwnHostNames("127.0.0.1", 80, {})));
  for (const char* good : {"admin.example.org", "a-b.c:8443", "[::1]:80", "10.0.0.1"}) {
    EXPECT_TRUE(ValidHostName(good)) << good;
  }
  // A colon must be followed by a port number: "a:" has none and 123456 is beyond 65535. Brackets
  // must hold an IPv6 address, with nothing but a port behind them.
  for (const char* bad : {"", "a b", "a:", "a:port", "[zz]:1", "a/b", "a:123456", "[::1]x"}) {
    EXPECT_FALSE(ValidHostName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kvx::web
