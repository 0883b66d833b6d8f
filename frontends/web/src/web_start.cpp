// Starting the web server of an installation, and setting its password.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "kvx_admin/store.h"
#include "web_app.h"
#include "web_start.h"
#include "web_listen.h"
#include "web_server.h"
#ifdef KVX_HAVE_CHART
#include "kvx_chart_host.h"
#endif

namespace kvx {
namespace {

// Returns false so that callers can set both results and leave in one statement. `message` may be
// *error itself, as several callers pass it; assigning a string to itself changes nothing.
bool Refuse(int why, const std::string& message, int* code, std::string* error) {
  *code = why;
  *error = message;
  return false;
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
// "[::1]", while "localhost" stays.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Prompts and hides the input only at a terminal; piped input is read as one plain line. The
// prompt goes to stderr, which keeps it out of redirected output.
std::string ReadSecretLine(const char* prompt) {
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    // Changes a copy, so that `saved` can restore the terminal exactly. Only the echo goes off;
    // editing the line still works.
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed, so the line is ended here.
    std::fprintf(stderr, "\n");
  }
  // std::getline drops only the "\n"; a line ending in "\r\n" would otherwise leave "\r" as part
  // of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

namespace web {

// The setup is loaded first so that a wrong directory fails before anyone types a password.
bool SetPassword(const std::string& dir, int* code, std::string* error) {
  Store store;
  if (!LoadSetupOnly(dir, &store, error)) return Refuse(kExitFailed, *error, code, error);
  const std::string first = ReadSecretLine("New password for kvx web: ");
  // Asked twice only at a terminal, where typing is unseen; piped input needs just one line.
  if (::isatty(STDIN_FILENO) && ReadSecretLine("Once more: ") != first) {
    return Refuse(kExitRefused, "password: the two entries differ; nothing was changed", code,
                  error);
  }
  if (!web::StorePassword(dir, first, error)) {
    return Refuse(kExitRefused, *error + "; nothing was changed", code, error);
  }
  std::printf("The password of kvx web is set (%s).\n", web::PasswordPath(dir).c_str());
  return true;
}

// Checks the options and the installation before a port is bound, then blocks until the server
// ends. `code` and `error` carry the reason when it returns false.
bool Serve(const std::string& dir, const WebOptions& options, int* code, std::string* error) {
  const std::string& listen_text = options.listen;
  web::ListenAddress listen;
  if (!web::ParseListen(listen_text, &listen, error) || !web::ResolveListen(&listen, error)) {
    return Refuse(kExitRefused, *error, code, error);
  }
  for (const std::string& name : options.allow_hosts) {
    if (!web::ValidHostName(name)) {
      return Refuse(kExitRefused,
                    "--allow-host: \"" + name + "\" is not a host name (NAME or NAME:PORT)", code,
                    error);
    }
  }
  if (!options.language.empty() && !web::KnownLanguage(options.language)) {
    return Refuse(kExitRefused,
                  Format(_("--language: \"%s\" is not a language of the pages (de or en)"),
                         options.language.c_str()),
                  code, error);
  }
  std::string template_dir;
  if (!options.template_dir.empty()) {
    // With a null buffer realpath allocates the result, which is copied and then freed. It gives
    // null when the path cannot be resolved.
    char* real = ::realpath(options.template_dir.c_str(), nullptr);
    if (real == nullptr) {
      return Refuse(kExitRefused, "--template-dir: " + options.template_dir + ": no such directory",
                    code, error);
    }
    template_dir = real;
    std::free(real);
  }
  // The installation must be readable; the pages read it when they are
  // asked, so none of its points is kept here.
  Store store;
  std::vector<_TPointstruct> none;
  if (!LoadStoreButPoints(dir, &store, error) ||
      !ReadPointsWhere(&store, [](const _TPointstruct&) { return false; }, &none, error)) {
    return Refuse(kExitFailed, *error, code, error);
  }
  const bool loopback = listen.loopback;
  if (!loopback && !web::HasPassword(dir)) {
    return Refuse(kExitRefused,
                  "--listen: " + listen.host + " (" + listen.numeric +
                      ") is reachable from other machines; set a password first with "
                      "`kvx web passwd`",
                  code, error);
  }

  // SIGINT and SIGTERM end the server cleanly; a thread of its own waits
  // for them, the other threads never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Must run before any thread starts: threads inherit the mask, and sigwait needs the signals
  // blocked. A thread started earlier could still take SIGINT and end the process at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  web::GuardedServer server;
  web::WebApp app(dir, loopback);
  app.SetTemplateDir(template_dir);
  // kvx itself (kvx web next-run).
  app.SetNextRunProgram("/proc/self/exe");
  app.AllowProgramKeywords(options.allow_programs);
  if (!options.language.empty()) app.SetDefaultLanguage(options.language);
  for (const std::string& problem : app.languages().problems()) {
    std::fprintf(stderr, "%s\n", Format(_("kvx web: %s; such pages are shown in English"),
                                         problem.c_str()).c_str());
  }
  app.Mount(&server);
  // The address found above, not the name again: it could resolve otherwise now.
  int port = listen.port;
  // Port 0 lets the system choose a free one, and bind_to_any_port returns it, or a negative
  // number on failure. A failed fixed port is set to -1 so that one test covers both.
  if (port == 0) {
    port = server.bind_to_any_port(listen.numeric);
  } else if (!server.bind_to_port(listen.numeric, port)) {
    port = -1;
  }
  if (port <= 0) return Refuse(kExitFailed, "cannot listen on " + listen_text, code, error);
  // Only now, since the names include the port, which may have just been chosen.
  app.SetHostNames(web::OwnHostNames(listen.host, port, options.allow_hosts));

  const std::string base = "http://" + UrlHost(listen.host) + ":" + std::to_string(port);
  std::printf("kvx web: the installation %s at %s/\n", dir.c_str(), base.c_str());
  // The token is offered only on loopback; otherwise the login is by the password whose presence
  // was checked above.
  if (loopback) {
    std::printf("Log in: %s/login?token=%s\n(the address works once; stop with Ctrl-C)\n",
                base.c_str(), app.sessions().NewLoginToken().c_str());
  } else {
    std::printf(
        "Warning: the connection is not encrypted. Pages, the password and the session cookie "
        "cross the network in the clear; prefer an SSH tunnel to 127.0.0.1.\n"
        "Log in with the password set by `kvx web passwd`.\n");
    // Another machine's browser names this one as it knows it.
    std::string names;
    for (const std::string& n : web::OwnHostNames(listen.host, port, options.allow_hosts)) {
      names += (names.empty() ? "" : ", ") + n;
    }
    std::printf("The pages answer only to the names %s (more with --allow-host NAME:PORT).\n",
                names.c_str());
  }
  // Output to a pipe or file is buffered, and the next calls block; without this the login address
  // could stay unseen until the server stops.
  std::fflush(stdout);

  // Captures locals by reference, so it must be joined before this function returns.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  const bool ok = server.listen_after_bind();
  // Wake the signal thread when the server ended by itself.
  if (server.is_running() || !ok) {
    server.stop();
  }
  // If the server ended by itself, the thread still sits in sigwait and the join would never
  // finish. If it has already woken, the signal stays blocked there and does no harm to the
  // process.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // After the join, because the thread relies on the signals being blocked while it waits.
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
#ifdef KVX_HAVE_CHART
  chart::ReleaseGraphicsCaches();
#endif
  std::printf("kvx web: stopped\n");
  return true;
}

}  // namespace web

}  // namespace kvx
