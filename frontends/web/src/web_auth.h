// Who may use the web administration: one-time login tokens, sessions held
// in cookies, the CSRF token of each session and the sysop's password.
//
// Secrets come from the kernel's random source (getrandom). Sessions are
// kept by the hash of their cookie value, so a lookup never compares the
// secret itself; tokens and passwords are compared in constant time. The
// password is stored only as libsodium's salted Argon2 string.
#ifndef KVX_WEB_AUTH_H_
#define KVX_WEB_AUTH_H_

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvx::web {

// `bytes` random bytes as lower-case hex; empty when the kernel gave none.
std::string RandomHex(size_t bytes);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); nothing when
// the header does not carry it.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// Equal texts, compared in time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b);

// The password file of an installation (DIR/web.passwd).
std::string PasswordPath(const std::string& dir);
// Hashes `password` (salted, Argon2id through libsodium) into the password
// file, readable by the owner only. False with a message.
bool StorePassword(const std::string& dir, const std::string& password, std::string* error);
// True when a password file exists and holds a hash.
bool HasPassword(const std::string& dir);
// True when `password` matches the stored hash.
bool CheckPassword(const std::string& dir, const std::string& password);

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sessions(std::chrono::seconds idle_limit = std::chrono::hours(12))
      : idle_limit_(idle_limit) {}

  // A new one-time login token (replacing any unused one).
  std::string NewLoginToken();
  // True once for the current token; it is gone afterwards.
  bool RedeemLoginToken(std::string_view token);

  // A new session: its cookie value; empty when no random bytes came.
  // `language`: the language chosen for it (empty: none chosen).
  std::string Open(const std::string& language = "");
  // The CSRF token of the session behind a cookie value; nothing when the
  // session is unknown or idle for too long (it is then dropped).
  std::optional<std::string> Csrf(std::string_view cookie);
  void Close(std::string_view cookie);
  // The language chosen for the session behind a cookie value (empty: none
  // chosen, or no such session); choosing it.
  std::string Language(std::string_view cookie);
  void SetLanguage(std::string_view cookie, const std::string& language);

 private:
  struct Session {
    std::string csrf;
    Clock::time_point last_use;
    std::string language;
  };
  static std::string Key(std::string_view cookie);

  std::mutex mutex_;
  std::chrono::seconds idle_limit_;
  std::string login_token_;
  std::map<std::string, Session> sessions_;  // by the hash of the cookie value
};

// Wrong passwords, per client address and in all. After a few wrong
// passwords a client waits longer and longer before the next try is
// checked; after more, it is locked out for a while, and so is every client
// when the wrong passwords of all of them reach a higher count. A lockout
// holds for the right password too, so that guessing ends with it.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    int free_tries = 3;                // wrong passwords without a wait
    std::chrono::seconds first_wait{1};  // then this, doubled with each one more
    std::chrono::seconds max_wait{30};  // the longest wait before a lockout
    int client_lockout = 10;           // wrong passwords of one client
    int total_lockout = 30;            // wrong passwords of all clients
    std::chrono::seconds window{15 * 60};   // wrong passwords older than this are forgotten
    std::chrono::seconds lockout{15 * 60};  // how long a lockout holds
  };
  LoginThrottle() = default;
  explicit LoginThrottle(Limits limits) : limits_(limits) {}
  void SetLimits(Limits limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
  }

  // Zero when `client` may try a password now, else how long it must wait.
  std::chrono::seconds Wait(const std::string& client, Clock::time_point now);
  // Counts a wrong password; the text of a lockout that begins with it
  // (for the log), else empty.
  std::string Failed(const std::string& client, Clock::time_point now);
  // The right password: the client's count starts again.
  void Succeeded(const std::string& client);

 private:
  struct Client {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point locked_until;
  };
  void Forget(Clock::time_point now);

  Limits limits_;
  std::mutex mutex_;
  std::map<std::string, Client> clients_;
  std::vector<Clock::time_point> recent_;  // wrong passwords of all clients, oldest first
  Clock::time_point all_locked_until_;
};

}  // namespace kvx::web

#endif  // KVX_WEB_AUTH_H_
