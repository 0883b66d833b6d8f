/*
 * Decides who gets into the web administration and slows down password guessing. The password's
 * hash lives in a file under the installation directory, while login tokens, sessions and failure
 * counts live in memory and end with the process. Sessions and throttle guard their own state with
 * their own mutex. The throttle checks no password itself: it has to be asked for the wait before
 * a check and told the result after it.
 */
#include "web_auth.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "kvx_platform.h"

namespace kvx::web {
namespace {

// sodium_init() gives 1 when the library already runs, so only a negative result is a failure. The
// static keeps the first answer for the life of the process.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), p, n);
  out.pop_back();
  return out;
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  RandomBytes(buf.data(), bytes);
  return Hex(buf.data(), bytes);
}

// Cuts one pair per round off the front. For b in "a=1; b=2" the first round passes over "a=1",
// the second strips the blank and returns "2". The first pair of that name wins, and a value may
// itself hold '='.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    // The last pair has no ';' after it; npos + 1 would wrap to 0 and read the same header again
    // without end.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (key == name) return std::string(value);
  }
  return std::nullopt;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Empty texts never match, so once a login token is redeemed, or before one is made, an empty
  // token cannot pass.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string PasswordPath(const std::string& dir) { return InstallFile(dir, "web.passwd"); }

bool StorePassword(const std::string& dir, const std::string& password, std::string* error) {
  if (!SodiumReady()) {
    *error = "the cryptography library cannot be started";
    return false;
  }
  if (password.size() < 8) {
    *error = "password: at least 8 characters";
    return false;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    *error = "password: not enough memory to hash it";
    return false;
  }
  const std::string path = PasswordPath(dir);
  AtomicFile file;
  if (!file.Open(path, error)) return false;
  const std::string line = std::string(hash) + "\n";
  if (!file.Write(line.data(), line.size()) || !file.Commit(error)) {
    if (error->empty()) *error = path + ": cannot be written";
    return false;
  }
  ::chmod(path.c_str(), 0600);
  return true;
}

bool HasPassword(const std::string& dir) {
  std::string bytes;
  return ReadFileBytes(PasswordPath(dir), &bytes) && bytes.rfind("$argon2", 0) == 0;
}

bool CheckPassword(const std::string& dir, const std::string& password) {
  if (!SodiumReady() || password.empty()) return false;
  std::string bytes;
  if (!ReadFileBytes(PasswordPath(dir), &bytes)) return false;
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  if (bytes.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(bytes.c_str(), password.data(), password.size()) == 0;
}

std::string Sessions::Key(std::string_view cookie) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(cookie.data()),
                     cookie.size(), nullptr, 0);
  return Hex(digest, sizeof digest);
}

std::string Sessions::NewLoginToken() {
  std::lock_guard<std::mutex> lock(mutex_);
  login_token_ = RandomHex(24);
  return login_token_;
}

// Comparing and clearing happen under one lock, so two requests with the same token cannot both
// succeed. A wrong token leaves the current one usable.
bool Sessions::RedeemLoginToken(std::string_view token) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SameSecret(login_token_, token)) return false;
  login_token_.clear();
  return true;
}

std::string Sessions::Open(const std::string& language) {
  if (!SodiumReady()) return std::string();
  std::string cookie = RandomHex(32), csrf = RandomHex(32);
  if (cookie.empty() || csrf.empty()) return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  // Forget the sessions that ran out, so that the table cannot grow without end.
  const Clock::time_point now = Clock::now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = now - it->second.last_use > idle_limit_ ? sessions_.erase(it) : std::next(it);
  }
  sessions_[Key(cookie)] = Session{csrf, now, language};
  return cookie;
}

// This lookup keeps a session alive by setting last_use. With the limit of 12 hours, a session
// used after 11 hours holds until hour 23.
std::optional<std::string> Sessions::Csrf(std::string_view cookie) {
  if (cookie.empty() || !SodiumReady()) return std::nullopt;
  const std::string key = Key(cookie);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  const Clock::time_point now = Clock::now();
  if (now - it->second.last_use > idle_limit_) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_use = now;
  return it->second.csrf;
}

void Sessions::Close(std::string_view cookie) {
  if (!SodiumReady()) return;
  const std::string key = Key(cookie);
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(key);
}

// Unlike Csrf(), this neither renews last_use nor drops an idle session.
std::string Sessions::Language(std::string_view cookie) {
  if (cookie.empty() || !SodiumReady()) return std::string();
  const std::string key = Key(cookie);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? std::string() : it->second.language;
}

void Sessions::SetLanguage(std::string_view cookie, const std::string& language) {
  if (cookie.empty() || !SodiumReady()) return;
  const std::string key = Key(cookie);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) it->second.language = language;
}

// The caller holds mutex_. recent_ is in time order, so trimming its front is enough. A client's
// entry stays while its lockout runs, even when the window is shorter.
void LoginThrottle::Forget(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() > limits_.window) recent_.erase(recent_.begin());
  for (auto it = clients_.begin(); it != clients_.end();) {
    const bool stale = now - it->second.last > limits_.window && now >= it->second.locked_until;
    it = stale ? clients_.erase(it) : std::next(it);
  }
}

// The latest of three times counts: the lockout for all, the client's own lockout and its growing
// pause.
std::chrono::seconds LoginThrottle::Wait(const std::string& client, Clock::time_point now) {
  using std::chrono::seconds;
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(now);
  Clock::time_point until = all_locked_until_;
  auto it = clients_.find(client);
  if (it != clients_.end()) {
    const Client& c = it->second;
    until = std::max(until, c.locked_until);
    if (c.failures >= limits_.free_tries) {
      // 1, 2, 4, ... seconds after the last wrong password.
      const int doublings = std::min(c.failures - limits_.free_tries, 20);
      // With the default limits the 3rd wrong password gives 1 << 0 = 1 second, the 5th gives 4,
      // and the 8th 32, cut to 30. The bound of 20 doublings keeps the shift well inside 64 bits.
      const seconds pause = std::min<seconds>(limits_.first_wait * (int64_t(1) << doublings),
                                              limits_.max_wait);
      until = std::max(until, c.last + pause);
    }
  }
  if (now >= until) return seconds(0);
  // Rounded up, since 0.2 seconds left must not come out as 0, which means the client may try now.
  return std::chrono::ceil<seconds>(until - now);
}

std::string LoginThrottle::Failed(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Forget(now);
  Client& c = clients_[client];
  ++c.failures;
  c.last = now;
  recent_.push_back(now);
  const auto minutes = std::to_string(limits_.lockout.count() / 60);
  // The common lockout is tested first and returns, so one wrong password reports at most one
  // lockout. Clearing recent_ makes the next one need a full new count.
  if (int(recent_.size()) >= limits_.total_lockout) {
    all_locked_until_ = now + limits_.lockout;
    const size_t count = recent_.size();
    recent_.clear();
    return "kvx web: password login locked for everyone for " + minutes + " minutes after " +
           std::to_string(count) + " wrong passwords (the last from " + client + ")";
  }
  if (c.failures >= limits_.client_lockout) {
    c.locked_until = now + limits_.lockout;
    const int count = c.failures;
    // After the lockout the client has its free tries again.
    c.failures = 0;
    return "kvx web: password login from " + client + " locked for " + minutes +
           " minutes after " + std::to_string(count) + " wrong passwords";
  }
  return std::string();
}

// Leaves recent_ and the lockout for all alone, so one client's good login does not wipe out the
// wrong passwords counted for everyone.
void LoginThrottle::Succeeded(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(client);
}

}  // namespace kvx::web
