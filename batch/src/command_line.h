// kvx_com's command line: words that begin with "--" are options, every other
// word is a setup file name. With exactly one name, that name is the setup
// file; with none or several, it is "setup.dat". A lone "--" ends the
// options, so a setup file whose name begins with "--" can still be named.
#ifndef KVX_BATCH_COMMAND_LINE_H_
#define KVX_BATCH_COMMAND_LINE_H_

#include <string>
#include <vector>

struct BatchCommandLine {
  enum Action { kRun, kHelp, kVersion, kRefused };
  Action action = kRun;
  std::string setup_name = "setup.dat";
  bool mark_answered = false;  // --mark-answered
  bool answer_every_run = false;  // --answer-every-run
  bool requests_only = false;  // --requests-only
  std::string error;           // kRefused: what was wrong
};

BatchCommandLine ParseBatchCommandLine(const std::vector<std::string>& args);

// The texts of --help and --version (English; the man page is made from them).
extern const char kBatchUsage[];
extern const char kBatchVersion[];

#endif  // KVX_BATCH_COMMAND_LINE_H_
