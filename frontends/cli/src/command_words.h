// The command words of kvx's command line, looked at before CLI11 parses it:
// a word that is no command of its level gets the nearest command named, and
// a command that needs a subcommand and got none shows its help.
#ifndef KVX_CLI_COMMAND_WORDS_H_
#define KVX_CLI_COMMAND_WORDS_H_

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace kvx {

// The name of `names` nearest to `word` by edit distance (a transposition of
// two neighbours counts as one edit), or "" when none is close enough to be
// a plausible typo (more than a third of the longer word differs).
std::string NearestName(const std::string& word, const std::vector<std::string>& names);

struct CommandWords {
  enum Outcome { kParse, kUnknown, kMissing };
  Outcome outcome = kParse;
  const CLI::App* level = nullptr;  // kUnknown/kMissing: the command whose word is wrong/missing
  std::string word;                 // kUnknown: the word given
  std::string suggestion;           // kUnknown: the nearest command, or ""
};

// Walks `args` (without the program name) down the command tree of `app`.
// Options and their values are stepped over; the walk stops at the first
// word that a command takes as an argument, at "--help" and at "--".
CommandWords ExamineCommandWords(const CLI::App& app, const std::vector<std::string>& args);

// Runs the walk over main's arguments and answers what it found: the
// overview for kvx alone (code 0), a command's help when its subcommand is
// missing (code 2), the nearest command for an unknown one (code 2). False
// when the command line is for CLI11 to parse.
bool AnswerCommandWords(const CLI::App& app, int argc, char** argv, int* code);

}  // namespace kvx

#endif  // KVX_CLI_COMMAND_WORDS_H_
