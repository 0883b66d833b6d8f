/*
 * Turns the listen option into an address to bind, and decides which Host values count as this
 * server's own. ParseListen fills host and port from the text; ResolveListen works on that host
 * and adds the numeric address and the loopback flag. OwnHostNames builds a lower-case list from
 * host, port and extra names, and HostAccepted lowers a request's value the same way before
 * looking it up. ValidHostName checks form alone and resolves nothing.
 */
#include "web_listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace kvx::web {
namespace {

// Lowers ASCII letters by hand, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A colon in the host means an IPv6 address, which needs brackets before a port can follow: "::1"
// becomes "[::1]".
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

bool ParseListen(const std::string& text, ListenAddress* out, std::string* error) {
  // The last colon is the separator, so "[::1]:8080" splits into "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "--listen: \"" + text + "\" is not ADDRESS:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Length and digits are tested before std::stoi runs, so it can neither throw nor overflow; five
  // digits reach 99999, which the last test refuses.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    *error = "--listen: \"" + port + "\" is not a port number (0 to 65535)";
    return false;
  }
  out->host = host;
  out->port = std::stoi(port);
  return true;
}

bool ResolveListen(ListenAddress* out, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(out->host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    *error = "--listen: \"" + out->host + "\" names no address (" + ::gai_strerror(rc) + ")";
    return false;
  }
  out->numeric.clear();
  // Starts true because each usable address is and-ed in below; one address that is not loopback
  // turns it false for good.
  out->loopback = true;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    bool loopback = false;
    if (a->ai_family == AF_INET) {
      const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
      loopback = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    } else {
      continue;
    }
    if (out->numeric.empty()) out->numeric = text;
    out->loopback = out->loopback && loopback;
  }
  ::freeaddrinfo(list);
  if (out->numeric.empty()) {
    *error = "--listen: \"" + out->host + "\" names no IPv4 or IPv6 address";
    out->loopback = false;
    return false;
  }
  return true;
}

bool ValidHostName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::string_view host = name, port;
  if (name.front() == '[') {
    const size_t close = name.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (name.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") !=
        std::string_view::npos) {
      return false;
    }
    host = name.substr(0, close + 1);
    if (close + 1 < name.size()) {
      if (name[close + 1] != ':') return false;
      // For "[::1]:8080" the bracket closes at 4, the colon is at 5 and the port starts at 6.
      port = name.substr(close + 2);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
      host = name.substr(0, colon);
      port = name.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty() ||
        host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string_view::npos) {
      return false;
    }
  }
  return port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string> OwnHostNames(const std::string& host, int port,
                                      const std::vector<std::string>& extra) {
  std::vector<std::string> names;
  for (const std::string& h : {UrlHost(host), std::string("localhost"), std::string("127.0.0.1"),
                               std::string("[::1]")}) {
    names.push_back(Lower(h) + ":" + std::to_string(port));
    // A browser leaves out the port of plain HTTP.
    if (port == 80) names.push_back(Lower(h));
  }
  for (const std::string& e : extra) names.push_back(Lower(e));
  // std::unique drops only neighbours that are equal, hence the sort. Host "localhost" on port 80
  // yields "localhost:80" and "localhost" twice each.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool HostAccepted(std::string_view host, const std::vector<std::string>& names) {
  if (host.empty()) return false;
  const std::string wanted = Lower(host);
  return std::find(names.begin(), names.end(), wanted) != names.end();
}

}  // namespace kvx::web
