/*
 * Compares the words of a command line with the command tree registered on CLI11.
 * ExamineCommandWords descends one level for each command word and reports an unknown or missing
 * word with the level where it stopped; AnswerCommandWords turns that report into text and an exit
 * code. For an unknown word NearestName ranks the names of that level by EditDistance. The report
 * points into the tree, so the app must outlive it.
 */
#include "command_words.h"

#include <algorithm>
#include <cstdio>

#include "kvx_i18n.h"

namespace kvx {
namespace {

// A cell holds the cost of turning the first i letters of a into the first j of b; a swap of
// neighbours looks back two rows, hence prev2. For lsit and list the swap gives 1, where two
// replacements would cost 2.
size_t EditDistance(const std::string& a, const std::string& b) {
  // Optimal string alignment distance over three rows.
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
    }
    // Rotates the rows: prev becomes prev2, cur becomes prev, and the oldest is overwritten next.
    // The result is therefore in prev, also when a is empty.
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

const CLI::App* FindCommand(const CLI::App& app, const std::string& word) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (sub->check_name(word)) return sub;
  }
  return nullptr;
}

// The option `word` (without "=value") of `app` or, since options fall
// through, of a parent; null when none has it.
const CLI::Option* FindOption(const CLI::App* app, const std::string& word) {
  const std::string name = word.substr(0, word.find('='));
  for (; app != nullptr; app = app->get_parent()) {
    if (const CLI::Option* o = app->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

}  // namespace

std::string NearestName(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  size_t best_distance = 0;
  for (const std::string& n : names) {
    const size_t d = EditDistance(word, n);
    if (best.empty() || d < best_distance) {
      best = n;
      best_distance = d;
    }
  }
  const size_t longer = std::max(word.size(), best.size());
  // One edit in three letters passes (3 > 3 is false), one in two does not (3 > 2), and two edits
  // need six letters. At equal distance the earlier name has won.
  if (best.empty() || best_distance * 3 > longer) return "";
  return best;
}

CommandWords ExamineCommandWords(const CLI::App& app, const std::vector<std::string>& args) {
  CommandWords result;
  const CLI::App* level = &app;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a == "--help" || a == "-h" || a == "--help-all" || a == "--version") {
      return result;
    }
    if (a.size() > 1 && a[0] == '-') {
      const CLI::Option* o = FindOption(level, a);
      // Without an equals sign the value is the next word, which is skipped so that it is not
      // taken for a command. A flag expects no value and skips nothing.
      if (o != nullptr && o->get_items_expected_max() > 0 && a.find('=') == std::string::npos) ++i;
      continue;
    }
    const std::vector<std::string> names = CommandNames(*level);
    if (names.empty()) return result;  // an argument of the command
    if (const CLI::App* sub = FindCommand(*level, a)) {
      level = sub;
      continue;
    }
    // A command that can run without a subcommand, such as web, leaves a strange word to CLI11; at
    // the top level the word is reported whatever the minimum is.
    if (level->get_require_subcommand_min() == 0 && level->get_parent() != nullptr) return result;
    result.outcome = CommandWords::kUnknown;
    result.level = level;
    result.word = a;
    result.suggestion = NearestName(a, names);
    return result;
  }
  if (!CommandNames(*level).empty() &&
      (level->get_require_subcommand_min() > 0 || level->get_parent() == nullptr)) {
    result.outcome = CommandWords::kMissing;
    result.level = level;
  }
  return result;
}

bool AnswerCommandWords(const CLI::App& app, int argc, char** argv, int* code) {
  const CommandWords w = ExamineCommandWords(app, std::vector<std::string>(argv + 1, argv + argc));
  switch (w.outcome) {
    case CommandWords::kParse:
      return false;
    case CommandWords::kMissing:
      // kvx alone gives the overview; a command without its subcommand, its own help.
      std::fputs(w.level->help().c_str(), w.level == &app ? stdout : stderr);
      *code = w.level == &app ? 0 : 2;
      return true;
    case CommandWords::kUnknown: {
      std::string where = "kvx";
      // Climbs from the level to the root and inserts each name right behind kvx, so the outer
      // command ends up in front: first kvx b, then kvx a b.
      for (const CLI::App* a = w.level; a->get_parent() != nullptr; a = a->get_parent()) {
        where.insert(3, " " + a->get_name());
      }
      std::fprintf(stderr, "kvx: %s",
                   Format(_("%s is no command of %s"), w.word.c_str(), where.c_str()).c_str());
      if (!w.suggestion.empty()) {
        std::fprintf(stderr, "%s\n",
                     Format(_("; did you mean %s %s?"), where.c_str(), w.suggestion.c_str()).c_str());
      } else {
        std::fprintf(stderr, "%s\n", Format(_(" (see %s --help)"), where.c_str()).c_str());
      }
      *code = 2;
      return true;
    }
  }
  return false;
}

}  // namespace kvx
