#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kvx_platform.h"

extern char** environ;

namespace kvx {

int SpawnDetached(const std::string& program, std::string_view params) {
  std::vector<std::string> words;
  words.push_back(program);
  size_t i = 0;
  while (i < params.size()) {
    while (i < params.size() && (params[i] == ' ' || params[i] == '\t')) ++i;
    size_t start = i;
    while (i < params.size() && params[i] != ' ' && params[i] != '\t') ++i;
    if (i > start) words.emplace_back(params.substr(start, i - start));
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ENOMEM;
  }
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Its own session; default signal handling and an empty mask in the child.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  // The program is a file to run, never a shell text: posix_spawn, not
  // posix_spawnp, so no PATH search turns a bare word into something else.
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;

  // Not waited for. The programs we started that have already ended are
  // reaped here, so that a long scan with many starts leaves no zombies
  // behind; the rest are reaped by init once we exit. Only our own starts
  // are reaped: other children of the process are none of our business.
  static std::vector<pid_t> running;
  running.push_back(pid);
  std::erase_if(running, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
  return 0;
}

}  // namespace kvx
