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
  std::string Open();
  // The CSRF token of the session behind a cookie value; nothing when the
  // session is unknown or idle for too long (it is then dropped).
  std::optional<std::string> Csrf(std::string_view cookie);
  void Close(std::string_view cookie);

 private:
  struct Session {
    std::string csrf;
    Clock::time_point last_use;
  };
  static std::string Key(std::string_view cookie);

  std::mutex mutex_;
  std::chrono::seconds idle_limit_;
  std::string login_token_;
  std::map<std::string, Session> sessions_;  // by the hash of the cookie value
};

}  // namespace kvx::web

#endif  // KVX_WEB_AUTH_H_
