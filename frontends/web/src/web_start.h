// Starting `kvx web` on an installation, and setting its password.
//
// Contract: Serve loads the installation, listens on `options.listen`
// (ADDRESS:PORT, resolved; port 0 takes any free port) and serves the pages until
// SIGINT or SIGTERM; beyond the loopback address it refuses to start
// without a password. SetPassword reads a new password from the terminal
// (twice) or one line of standard input and stores its hash. Neither takes a
// lock of the installation (every page and change of the server takes the
// locks it needs). On refusal both return false with `code` (kExitRefused
// for bad input, kExitFailed for files or the network) and a message;
// nothing was written.
#ifndef KVX_WEB_START_H_
#define KVX_WEB_START_H_

#include <string>
#include <vector>

namespace kvx::web {

// What `kvx web` is started with besides the installation.
struct WebOptions {
  std::string listen = "127.0.0.1:8080";
  std::vector<std::string> allow_hosts;
  std::string template_dir;
  bool allow_programs = false;
  // The pages' language for a browser that asks for neither German nor
  // English: "en" or "de" (empty: English).
  std::string language;
};

bool Serve(const std::string& dir, const WebOptions& options, int* code, std::string* error);
bool SetPassword(const std::string& dir, int* code, std::string* error);

}  // namespace kvx::web

#endif  // KVX_WEB_START_H_
