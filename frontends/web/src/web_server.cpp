/*
 * Puts a watcher thread and a set of workers behind cpp-httplib's accept loop, so that a client
 * still sending its request holds no worker. An accepted socket is counted and queued in
 * incoming_; the watcher polls it, scans its bytes and moves it to ready_ once a worker can
 * answer. The worker serves one request, then queues the connection in incoming_ again or closes
 * it. mutex_ guards the queues, the counts and the stop flag, and an eventfd wakes the watcher.
 * Stop joins the threads before it closes what the queues still hold.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kvx::web {
namespace {

// Header names are compared without regard to ASCII case, so "Content-Length" matches
// "content-length".
bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    const char x = (a[k] >= 'A' && a[k] <= 'Z') ? char(a[k] - 'A' + 'a') : a[k];
    const char y = (b[k] >= 'A' && b[k] <= 'Z') ? char(b[k] - 'A' + 'a') : b[k];
    if (x != y) return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Milliseconds from now to `deadline`, at least 0.
int MillisTo(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The upper bound of one hour keeps the count within an int, which is what poll takes.
  return int(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
}

// Waits until `fd` is ready for `events` or `deadline` passed.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, MillisTo(deadline));
    // A signal does not use up the wait: the time left is computed anew from the fixed deadline. A
    // result above 0 may also mean an error or a hangup, which the caller's next recv or send
    // reports.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// A short answer written without waiting: one before the connection is
// closed, or an interim one without `text`.
void Answer(int fd, const char* status, const char* text) {
  std::string bytes = std::string("HTTP/1.1 ") + status + "\r\n";
  if (text == nullptr) {
    bytes += "\r\n";
  } else {
    const std::string body = std::string("kvx web: ") + text + "\n";
    bytes += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // MSG_DONTWAIT keeps a client that does not read from stalling the watcher, and MSG_NOSIGNAL
  // turns a broken connection into an error instead of SIGPIPE. What does not fit the socket
  // buffer is dropped.
  [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

namespace {

// Calls `line(start, length, name, value)` for each header line of the
// complete head in `bytes` (ending at `end`, its blank line).
template <typename Line>
void EachHeader(std::string_view bytes, size_t end, Line&& line) {
  // The head keeps the CRLF of its last line, so each search for a line end below succeeds. The
  // loop starts after the request line; with no headers that is already the end of the head.
  const std::string_view head = bytes.substr(0, end + 2);
  for (size_t k = head.find("\r\n") + 2; k < head.size();) {
    const size_t e = head.find("\r\n", k);
    const std::string_view text = head.substr(k, e - k);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      // The length covers the CRLF, so a caller can erase the whole line with it. A callback
      // returning false ends the walk.
      if (!line(k, e + 2 - k, text.substr(0, colon), Trimmed(text.substr(colon + 1)))) return;
    }
    k = e + 2;
  }
}

}  // namespace

// Judges the bytes from their start on each call and keeps no state between calls, so it may be
// repeated as more arrive. It reads no body content, just compares the byte count with the
// declared length.
RequestBytes ScanRequest(std::string_view bytes, size_t max_head, size_t max_body,
                         bool* head_done) {
  const size_t end = bytes.find("\r\n\r\n");
  // A complete head over the limit ends as kTooLarge as well, because bytes then hold at least end
  // + 4, which is more than max_head.
  if (end == std::string_view::npos || end + 4 > max_head) {
    *head_done = false;
    return bytes.size() > max_head ? RequestBytes::kTooLarge : RequestBytes::kMore;
  }
  *head_done = true;
  const size_t head_len = end + 4;
  size_t length = 0;
  bool has_length = false, bad_length = false, coded = false, expect = false;
  EachHeader(bytes, end, [&](size_t, size_t, std::string_view name, std::string_view value) {
    if (SameWord(name, "transfer-encoding")) coded = true;
    if (SameWord(name, "expect")) expect = SameWord(value, "100-continue");
    if (SameWord(name, "content-length")) {
      // Twelve digits at most keep std::stoull from throwing. A second Content-Length marks the
      // length as bad even if both agree.
      if (has_length || value.empty() || value.size() > 12 ||
          value.find_first_not_of("0123456789") != std::string_view::npos) {
        bad_length = true;
      } else {
        has_length = true;
        length = std::stoull(std::string(value));
      }
    }
    return true;
  });
  // This comes before the length tests: a body with a transfer coding has no end that a byte count
  // could find.
  if (coded) return RequestBytes::kNoLength;
  // A length the server refuses anyway: the worker says so at once.
  if (bad_length || !has_length || length > max_body) return RequestBytes::kComplete;
  // With a head of 100 bytes and a length of 50, the request is complete at 150 bytes. Bytes
  // beyond that belong to the next request and stay in the buffer.
  if (bytes.size() - head_len >= length) return RequestBytes::kComplete;
  return expect ? RequestBytes::kContinue : RequestBytes::kMore;
}

void RemoveHeader(std::string* bytes, std::string_view name) {
  const size_t end = bytes->find("\r\n\r\n");
  if (end == std::string::npos) return;
  size_t at = 0, count = 0;
  EachHeader(*bytes, end, [&](size_t start, size_t length, std::string_view n, std::string_view) {
    if (!SameWord(n, name)) return true;
    at = start;
    count = length;
    return false;
  });
  // EachHeader hands out views into this string, so the erase waits until the walk has ended. Just
  // the first header of that name goes.
  if (count > 0) bytes->erase(at, count);
}

// Owned by one unique_ptr that moves between the queues, the watcher's list and a worker, so one
// thread at a time touches it. The descriptor is not closed by destruction: a connection must end
// through GuardedServer::Close, which also lowers the counts.
struct GuardedServer::Connection {
  int fd = -1;
  std::string peer;
  int port = 0;
  bool fresh = true;      // not yet counted against the limits by the watcher
  bool head_done = false;
  std::string bytes;      // received and not yet used
  size_t requests = 0;
  Clock::time_point since;     // began to wait
  Clock::time_point deadline;  // of the wait
};

// The task queue of cpp-httplib's accept loop: the accepted socket goes to
// the watcher at once; the queue ends with the loop.
class GuardedServer::Queue : public httplib::TaskQueue {
 public:
  explicit Queue(GuardedServer* server) : server_(server) {}
  // Runs the task on the accept thread itself. That is quick, since process_and_close_socket
  // merely queues the connection.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server_->Stop(); }

 private:
  GuardedServer* server_;
};

// A connection's bytes for cpp-httplib: first those the watcher received,
// then the socket's, until the request's deadline.
class GuardedServer::Stream : public httplib::Stream {
 public:
  Stream(Connection* c, const ServerLimits& limits, const std::atomic<bool>& halt)
      : c_(c), limits_(limits), halt_(halt), deadline_(Clock::now() + limits.head) {}

  // Gives the body a time of its own, so that time spent on the head is not taken from it.
  void BodyStarts() { deadline_ = Clock::now() + limits_.body; }
  size_t used() const { return used_; }

  bool is_readable() const override {
    return used_ < c_->bytes.size() || WaitFor(c_->fd, POLLIN, deadline_);
  }
  bool is_writable() const override {
    return WaitFor(c_->fd, POLLOUT, Clock::now() + limits_.write);
  }
  ssize_t read(char* ptr, size_t size) override {
    // The socket is read only when the buffer is used up. Up to 16384 bytes are then appended to
    // the connection, so what exceeds the caller's size remains there for later reads or the next
    // request.
    if (used_ == c_->bytes.size()) {
      if (halt_) return -1;
      if (!WaitFor(c_->fd, POLLIN, deadline_)) return -1;
      char buf[16384];
      const ssize_t got = ::recv(c_->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) return -1;
      c_->bytes.append(buf, size_t(got));
    }
    const size_t n = std::min(size, c_->bytes.size() - used_);
    std::memcpy(ptr, c_->bytes.data() + used_, n);
    used_ += n;
    return ssize_t(n);
  }
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
    if (halt_) return -1;  // the server stops: a long answer breaks off
    size_t done = 0;
    while (done < size) {
      const ssize_t k = ::send(c_->fd, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        done += size_t(k);
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The limit starts anew whenever the socket buffer is full: it bounds one stall of the
        // client, not the time of the whole answer.
        if (!WaitFor(c_->fd, POLLOUT, Clock::now() + limits_.write)) return -1;
      } else {
        return -1;
      }
    }
    return ssize_t(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_->peer;
    port = c_->port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (::getsockname(c_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }
  socket_t socket() const override { return c_->fd; }

 private:
  Connection* c_;
  const ServerLimits& limits_;
  const std::atomic<bool>& halt_;
  Clock::time_point deadline_;
  size_t used_ = 0;
};

GuardedServer::GuardedServer(ServerLimits limits) : limits_(limits) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // What the answers' Keep-Alive header tells the client.
  set_keep_alive_timeout(std::max<time_t>(1, time_t(limits.idle.count() / 1000)));
  set_keep_alive_max_count(limits.requests_per_connection);
  new_task_queue = [this] {
    // cpp-httplib listens with a backlog of 5: a burst of connections would
    // have the kernel drop the next ones, the sysop's among them, for a
    // second or more. The accept loop takes them at once, so room is cheap.
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
    // cpp-httplib makes its queue before it accepts, so the threads are running when the first
    // socket arrives.
    Start();
    return new Queue(this);
  };
}

// stop() ends cpp-httplib's loop; Stop() joins the threads, and returns at once if the queue's
// shutdown has done so. The eventfd is closed last because the watcher polls it.
GuardedServer::~GuardedServer() {
  stop();
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

size_t GuardedServer::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

void GuardedServer::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  stopping_ = false;
  watcher_ = std::thread([this] { Watch(); });
  // At least one worker is started, even with a limit of 0, or complete requests would wait in
  // ready_ for ever.
  for (size_t k = 0; k < std::max<size_t>(limits_.workers, 1); ++k) {
    workers_.emplace_back([this] { Work(); });
  }
}

void GuardedServer::Stop() {
  // Held throughout, so a second caller waits and then finds started_ false instead of joining the
  // same threads again.
  std::lock_guard<std::mutex> one(stop_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    // Set under mutex_, so a worker cannot miss it between testing its condition and going to
    // sleep. The lock is released before the joins, because the threads need it to finish.
    stopping_ = true;
  }
  halt_ = true;
  Wake();
  work_ready_.notify_all();
  watcher_.join();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  // Collected first and closed after the lock is released, since Close takes mutex_ itself.
  std::vector<std::unique_ptr<Connection>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : incoming_) left.push_back(std::move(c));
    for (auto& c : ready_) left.push_back(std::move(c));
    incoming_.clear();
    ready_.clear();
  }
  for (auto& c : left) Close(std::move(c));
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
  halt_ = false;
}

// Called by cpp-httplib for an accepted socket. Contrary to its name it serves nothing: the
// connection goes to the watcher, and is closed here only when the server is stopping.
bool GuardedServer::process_and_close_socket(socket_t sock) {
  auto c = std::make_unique<Connection>();
  c->fd = sock;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      c->port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
      } else {
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      }
      c->port = ntohs(v6->sin6_port);
    }
    c->peer = text;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted even when the server is stopping, because Close lowers both counts again.
    ++open_;
    ++per_client_[c->peer];
    if (!stopping_) {
      c->since = Clock::now();
      incoming_.push_back(std::move(c));
    }
  }
  // Still set only if it was not moved into the queue, which means the server is stopping.
  if (c) {
    Close(std::move(c));
    return false;
  }
  Wake();
  return true;
}

void GuardedServer::Wake() {
  const uint64_t one = 1;
  // An eventfd adds up what is written, so several wakes before the watcher looks are cleared by
  // its single read.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// Takes a connection back from a worker for its next request. It stayed open and counted
// meanwhile, so the counts are left alone.
void GuardedServer::Wait(std::unique_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      c->since = Clock::now();
      incoming_.push_back(std::move(c));
    }
  }
  if (c) {
    Close(std::move(c));
    return;
  }
  Wake();
}

// The caller must not hold mutex_. A client's entry is erased at 0, so per_client_ does not grow
// with each address seen.
void GuardedServer::Close(std::unique_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    auto it = per_client_.find(c->peer);
    if (it != per_client_.end() && --it->second == 0) per_client_.erase(it);
  }
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
}

// The new connection is already counted, so the limits are compared with ">": with 8 per client,
// the ninth makes 9 and the client's oldest waiting one is closed. Connections queued for or held
// by a worker are not in the list; if no candidate is left, the result is false and the newcomer
// is refused.
bool GuardedServer::MakeRoom(const Connection& c,
                             std::vector<std::unique_ptr<Connection>>* waiting) {
  // The connection that has waited longest, of `peer` or of anyone.
  auto end_oldest = [&](const std::string* peer) {
    auto oldest = waiting->end();
    for (auto it = waiting->begin(); it != waiting->end(); ++it) {
      if (peer != nullptr && (*it)->peer != *peer) continue;
      if (oldest == waiting->end() || (*it)->since < (*oldest)->since) oldest = it;
    }
    if (oldest == waiting->end()) return false;
    std::unique_ptr<Connection> gone = std::move(*oldest);
    waiting->erase(oldest);
    Close(std::move(gone));
    return true;
  };
  for (;;) {
    size_t mine = 0, all = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = per_client_.find(c.peer);
      mine = it == per_client_.end() ? 0 : it->second;
      all = open_;
    }
    // The client's own share comes first, so a client over it loses its own connections before
    // anyone else's are considered.
    if (mine > limits_.per_client) {
      if (!end_oldest(&c.peer)) return false;
    } else if (all > limits_.total) {
      if (!end_oldest(nullptr)) return false;
    } else {
      return true;
    }
  }
}

void GuardedServer::Watch() {
  // Belongs to this thread alone and therefore needs no lock.
  std::vector<std::unique_ptr<Connection>> waiting;
  std::vector<pollfd> fds;
  auto ready = [this](std::unique_ptr<Connection> c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_.push_back(std::move(c));
    }
    work_ready_.notify_one();
  };
  // Takes what the bytes of `c` allow: a worker, a refusal, or more waiting.
  auto judge = [&](std::unique_ptr<Connection> c, Clock::time_point now) {
    // Remembered so that the body deadline is set once, when the head becomes complete; later
    // pieces of the body do not extend it.
    const bool had_head = c->head_done;
    switch (ScanRequest(c->bytes, limits_.max_head, limits_.max_body, &c->head_done)) {
      case RequestBytes::kComplete:
        ready(std::move(c));
        return;
      case RequestBytes::kTooLarge:
        Answer(c->fd, "431 Request Header Fields Too Large", "request: the head is too long");
        Close(std::move(c));
        return;
      case RequestBytes::kNoLength:
        Answer(c->fd, "411 Length Required", "request: a body needs its Content-Length");
        Close(std::move(c));
        return;
      case RequestBytes::kContinue:
        // Asked here, so that the body is waited for here too.
        RemoveHeader(&c->bytes, "expect");
        Answer(c->fd, "100 Continue", nullptr);
        c->deadline = now + limits_.body;
        waiting.push_back(std::move(c));
        return;
      case RequestBytes::kMore:
        if (c->head_done && !had_head) c->deadline = now + limits_.body;
        waiting.push_back(std::move(c));
        return;
    }
  };
  for (;;) {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Leaves incoming_ untouched; Stop closes those connections after the join.
      if (stopping_) break;
      arrived.swap(incoming_);
    }
    Clock::time_point now = Clock::now();
    for (auto& c : arrived) {
      if (c->fresh) {
        c->fresh = false;
        if (!MakeRoom(*c, &waiting)) {
          Answer(c->fd, "503 Service Unavailable", "too many connections; try again later");
          Close(std::move(c));
          continue;
        }
      }
      c->head_done = false;
      if (c->bytes.empty()) {
        c->deadline = now + limits_.idle;
        waiting.push_back(std::move(c));
      } else {
        // Bytes left over from the last request may already hold a whole one, for which poll would
        // report nothing new, so they are judged at once.
        c->deadline = now + limits_.head;
        judge(std::move(c), now);
      }
    }

    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const auto& c : waiting) {
      fds.push_back(pollfd{c->fd, POLLIN, 0});
      next = std::min(next, c->deadline);
    }
    // MillisTo cuts off fractions of a millisecond; the extra one keeps poll from returning just
    // short of the deadline and looping.
    const int r = ::poll(fds.data(), fds.size(), MillisTo(next) + 1);
    if (r < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    now = Clock::now();
    std::vector<std::unique_ptr<Connection>> before;
    // before keeps the order in which fds was filled, so before[k] matches fds[k + 1], while judge
    // puts connections back into waiting.
    before.swap(waiting);
    for (size_t k = 0; k < before.size(); ++k) {
      std::unique_ptr<Connection> c = std::move(before[k]);
      if (r > 0 && fds[k + 1].revents != 0) {
        char buf[16384];
        const ssize_t got = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          Close(std::move(c));
          continue;
        }
        if (got > 0) {
          // The first byte ends the idle wait and starts the time for the head; later bytes leave
          // that deadline as it is.
          if (c->bytes.empty()) c->deadline = now + limits_.head;
          c->bytes.append(buf, size_t(got));
          judge(std::move(c), now);
          continue;
        }
      }
      if (now >= c->deadline) {
        // A connection without bytes was merely idle, so it is closed without an answer.
        if (!c->bytes.empty()) Answer(c->fd, "408 Request Timeout", "request: not complete in time");
        Close(std::move(c));
        continue;
      }
      waiting.push_back(std::move(c));
    }
  }
  for (auto& c : waiting) Close(std::move(c));
}

void GuardedServer::Work() {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
      // Stopping goes before queued work; what remains in ready_ is closed by Stop.
      if (stopping_) return;
      c = std::move(ready_.front());
      ready_.pop_front();
    }
    if (Serve(c.get())) {
      Wait(std::move(c));
    } else {
      Close(std::move(c));
    }
  }
}

bool GuardedServer::Serve(Connection* c) {
  Stream stream(c, limits_, halt_);
  // With a limit of 100, the hundredth request is the last, and cpp-httplib is told so before it
  // writes the answer.
  const bool last = ++c->requests >= limits_.requests_per_connection;
  bool closed = false;
  const bool ok =
      process_request(stream, last, closed, [&stream](httplib::Request&) { stream.BodyStarts(); });
  // Drops just what was read, so the start of a following request survives for the watcher.
  c->bytes.erase(0, stream.used());
  return ok && !closed && !last;
}

}  // namespace kvx::web
