// Where kvx web listens and under which names it may be asked.
//
// The listen address is resolved once; the server binds the address found,
// and counts as loopback only when every address of the name is a loopback
// address. A request must name the server in its Host header as the listen
// address, localhost, 127.0.0.1 or [::1] with the port, or as one of the
// names the sysop gives for a reverse proxy: a web page whose own name
// was made to point at 127.0.0.1 (DNS rebinding) gets nothing.
#ifndef KVX_WEB_LISTEN_H_
#define KVX_WEB_LISTEN_H_

#include <string>
#include <string_view>
#include <vector>

namespace kvx::web {

struct ListenAddress {
  std::string host;     // as given (brackets of an IPv6 address removed)
  int port = 0;
  std::string numeric;  // the address to bind: the first the name resolves to
  bool loopback = false;  // every address of the name is a loopback address
};

// "ADDRESS:PORT" ("[::1]:8080", "localhost:0"); false with a message.
bool ParseListen(const std::string& text, ListenAddress* out, std::string* error);
// Resolves `out->host`; false with a message when it names no address.
bool ResolveListen(ListenAddress* out, std::string* error);

// Whether a name for the Host header ("name", "name:port", "[v6]:port") is
// well formed; `allow_host` values are checked with it.
bool ValidHostName(std::string_view name);

// The Host values a server listening on `host`:`port` answers to, plus
// `extra` (compared as given, without regard to case).
std::vector<std::string> OwnHostNames(const std::string& host, int port,
                                      const std::vector<std::string>& extra);

// Whether the Host header value `host` is one of `names`.
bool HostAccepted(std::string_view host, const std::vector<std::string>& names);

}  // namespace kvx::web

#endif  // KVX_WEB_LISTEN_H_
