// Helpers for tests that run our programs as a sysop would: a scratch
// directory, files as bytes, and a child process with a chosen environment,
// clock (libfaketime) and captured standard output.
#ifndef KVX_TESTING_H_
#define KVX_TESTING_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kvx::testing {

// A directory that disappears with the object.
class TempDir {
 public:
  // Under `base`, or the system's temporary directory when it is null.
  explicit TempDir(const char* base = nullptr) {
    std::filesystem::path root = base ? std::filesystem::path(base)
                                      : std::filesystem::temp_directory_path();
    std::string tmpl = (root / "kvxtest.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The directory of our programs (build/bin).
inline std::string BinDir() {
  const char* bin = getenv("KVX_BIN");
#ifdef KVX_BINARY_DIR
  if (!bin) return std::string(KVX_BINARY_DIR) + "/bin";
#endif
  return bin ? bin : "bin";
}

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;
  std::string out;     // standard output, bytes as written
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to (or replacing) ours
  std::vector<std::string> unset;          // removed from ours
  std::string faketime;                    // e.g. "2026-12-16 10:00:00"; empty: real clock
  std::string cwd;
  std::string stdin_text;
};

// The default installation directory of kvx in every test (instead of the
// machine's /var/lib/korvex, which an installed package may have made).
inline const char kTestDefaultDir[] = "/nonexistent/kvx-test-default";

// Runs `argv` and waits for it. The program's locale is C (its console
// bytes come out as code page 850) unless `env` says otherwise; kvx's
// default installation directory is kTestDefaultDir.
inline RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& opt = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  env.erase("LC_ALL");
  env.erase("LANG");
  env.erase("LC_CTYPE");
  env["LC_ALL"] = "C";
  env["KVX_TEST_DEFAULT_DIR"] = kTestDefaultDir;
  for (const auto& u : opt.unset) env.erase(u);
  for (const auto& [k, v] : opt.env) env[k] = v;
  if (!opt.faketime.empty()) {
    const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    env["LD_PRELOAD"] = env.count("LD_PRELOAD") ? env["LD_PRELOAD"] + ":" + lib : lib;
    env["FAKETIME"] = "@" + opt.faketime;
    env["FAKETIME_DONT_RESET"] = "1";
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    // A sanitized program must tolerate the preloaded clock library.
    std::string asan = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : "";
    env["ASAN_OPTIONS"] = asan + "verify_asan_link_order=0";
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC) || pipe2(in_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  RunResult r;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    r.err = std::string("spawn failed: ") + strerror(rc);
    return r;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!opt.stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], opt.stdin_text.data(), opt.stdin_text.size());
    (void)ignored;
  }
  close(in_pipe[1]);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The scratch directory of a benchmark process: under $KVX_BENCH_DIR when set
// (large areas want room), removed when the process ends.
inline const std::string& BenchScratchDir() {
  static TempDir dir(getenv("KVX_BENCH_DIR"));
  return dir.path();
}

// Sends our own standard output to /dev/null while it lives (benchmarks keep
// the programs' console texts out of their reports).
class QuietStdout {
 public:
  QuietStdout() {
    fflush(stdout);
    saved_ = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietStdout() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

}  // namespace kvx::testing

#endif  // KVX_TESTING_H_
