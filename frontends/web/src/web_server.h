// The HTTP server of kvx web: cpp-httplib's request handling behind a
// watcher of its own, so that clients that connect and send nothing, or send
// a request a byte at a time, hold no worker and stall nobody else.
//
// Accepted connections wait in one thread (poll) until a whole request has
// arrived: its head, and its body when it has a length the server takes (a
// body without a length is refused, one that waits for "100 Continue" gets
// it from the watcher).
// Only then a worker runs it through cpp-httplib; afterwards a connection
// kept alive goes back to waiting. A connection that stays silent for
// `idle`, takes longer than `head` for its head or `body` for its body is
// closed. Each client address may hold `per_client` connections and all of
// them `total`: a new connection beyond that ends the client's (or anyone's)
// connection that has waited longest without a request in progress, and is
// refused only when none waits.
#ifndef KVX_WEB_SERVER_H_
#define KVX_WEB_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvx::web {

struct ServerLimits {
  std::chrono::milliseconds idle{5000};   // a kept-alive connection without a request
  std::chrono::milliseconds head{10000};  // from a request's first byte to the end of its head
  std::chrono::milliseconds body{30000};  // from the end of the head to the end of the body
  std::chrono::milliseconds write{10000};  // one wait for the client to take more of an answer
  size_t per_client = 32;                 // open connections of one address
  size_t total = 512;                     // open connections in all
  size_t workers = 8;
  size_t requests_per_connection = 100;
  size_t max_head = 64 * 1024;  // a longer head is refused (431)
  size_t max_body = 256 * 1024;  // a longer body is left to the server's own limit
};

// What the bytes of a request received so far allow.
enum class RequestBytes {
  kMore,      // the head, or a body of known length, is not complete yet
  kComplete,  // ready for a worker (a body beyond max_body: the worker refuses it)
  kTooLarge,  // the head is longer than allowed
  kNoLength,  // a body in a transfer coding instead of with its length: refused
  kContinue,  // the client waits for "100 Continue" before it sends the body
};
// `head_done` is set once the head is complete.
RequestBytes ScanRequest(std::string_view bytes, size_t max_head, size_t max_body,
                         bool* head_done);
// Removes the header line `name` (any case) from the head in `bytes`.
void RemoveHeader(std::string* bytes, std::string_view name);

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ServerLimits limits = ServerLimits());
  ~GuardedServer() override;

  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Open connections now (waiting and at work).
  size_t Connections();

 private:
  struct Connection;
  using Clock = std::chrono::steady_clock;
  class Stream;
  class Queue;

  bool process_and_close_socket(socket_t sock) override;
  void Start();
  void Stop();
  void Watch();
  void Work();
  // Runs the request waiting in `c`'s bytes; true when the connection stays.
  bool Serve(Connection* c);
  // Hands a connection to the watcher (new or kept alive).
  void Wait(std::unique_ptr<Connection> c);
  void Close(std::unique_ptr<Connection> c);
  // Makes room for `c` under the limits by ending connections that wait;
  // false when there is none to end.
  bool MakeRoom(const Connection& c, std::vector<std::unique_ptr<Connection>>* waiting);
  void Wake();

  ServerLimits limits_;
  std::mutex stop_mutex_;      // one Stop at a time (the accept loop's end, the destructor)
  std::atomic<bool> halt_{false};  // answers in progress break off
  std::mutex mutex_;
  std::condition_variable work_ready_;
  bool stopping_ = false;
  bool started_ = false;
  std::vector<std::unique_ptr<Connection>> incoming_;  // for the watcher
  std::deque<std::unique_ptr<Connection>> ready_;       // for the workers
  std::map<std::string, size_t> per_client_;            // open connections by address
  size_t open_ = 0;
  int wake_fd_ = -1;
  std::thread watcher_;
  std::vector<std::thread> workers_;
};

}  // namespace kvx::web

#endif  // KVX_WEB_SERVER_H_
