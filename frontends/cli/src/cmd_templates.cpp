// template: the letters' template files. They are code page 850 on disk; the
// sysop sees and edits them as UTF-8.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "keywords.h"
#include "kvx_macros.h"
#include "kvx_admin/edit_session.h"
#include "kvx_templates.h"
#include "kvx_text.h"
#include "kvx_admin/templates.h"

// POSIX leaves this declaration to the program. RunEditor hands it to posix_spawn so that the
// editor gets the caller's environment, such as TERM.
extern char** environ;

namespace kvx {

// Turns what the user typed into a file path. A name from the installation's list gives that
// template's path; anything else is returned unchanged and taken as a path itself, so "monthinfo"
// is looked up while "./draft.txt" stays as it is.
std::string TemplatePath(const Store& store, const std::string& name) {
  for (const TemplateRef& t : InstallationTemplates(store)) {
    // An entry without a name is skipped even when the argument is empty too; otherwise an empty
    // argument would match it.
    if (t.name != name || t.name.empty()) continue;
    if (t.path.empty()) {
      // A known name without a file is refused here; falling through would treat the name as a
      // path.
      Fail(kExitRefused, Format(_("the setup names no %s template"), name.c_str()));
    }
    return t.path;
  }
  return name;
}

namespace {

// Returns the bytes as stored, in code page 850. Show and Edit convert them, and Edit also keeps
// the unconverted bytes for SaveTemplate.
std::string ReadTemplate(const std::string& path) {
  std::string bytes;
  if (!ReadFileBytes(path, &bytes)) {
    Fail(kExitFailed,
         Format(_("%s: the template cannot be read (%s)"), path.c_str(), std::strerror(errno)));
  }
  return bytes;
}

// "PATH:LINE:COLUMN: message" lines; the number of issues.
size_t PrintIssues(const std::string& path, const std::vector<TemplateIssue>& issues) {
  for (const TemplateIssue& i : issues) {
    std::cout << path << ":" << i.line << ":" << i.column << ": " << i.message << "\n";
  }
  return issues.size();
}

void List(const Context& ctx) {
  Store store;
  LoadOrFail(ctx, &store);
  // Padded by characters, not bytes: the words may hold umlauts.
  auto padded = [](std::string utf8, size_t width) {
    size_t chars = 0;
    // Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx. "ü" is the two bytes
    // C3 BC; only C3 counts, so it takes one column.
    for (unsigned char c : utf8) chars += (c & 0xC0) != 0x80;
    if (chars < width) utf8.append(width - chars, ' ');
    return utf8;
  };
  std::cout << padded(_("NAME"), 11) << " " << padded(_("LETTER"), 35) << " " << _("FILE") << "\n";
  for (const TemplateRef& t : InstallationTemplates(store)) {
    // VisibleText gets the code page 850 bytes, so the conversion to UTF-8 has to come after it.
    std::string file = Cp850ToUtf8(VisibleText(t.path, VisibleMode::kLine));
    struct stat st;
    // An unset path is sorted out before stat is called; a path that is set but cannot be found
    // keeps its name and gets the "missing" mark.
    if (t.path.empty()) file = _("(not set)");
    else if (stat(t.path.c_str(), &st) != 0) file += _("  (missing)");
    const std::string name = Cp850ToUtf8(VisibleText(t.name, VisibleMode::kLine));
    const std::string letter = Cp850ToUtf8(VisibleText(t.letter, VisibleMode::kLine));
    std::cout << padded(name, 11) << " " << padded(letter, 35) << " " << file << "\n";
  }
  std::cout << std::flush;
}

void Show(const Context& ctx, const std::string& name) {
  Store store;
  LoadOrFail(ctx, &store);
  const std::string bytes = ReadTemplate(TemplatePath(store, name));
  // Always UTF-8: the form in which the sysop edits it.
  const std::string shown = Cp850ToUtf8(VisibleText(bytes, VisibleMode::kBody));
  std::cout << shown;
  // Ends the output with a newline if the text lacks one, so the shell prompt starts on its own
  // line. An empty template prints nothing.
  if (!shown.empty() && shown.back() != '\n') std::cout << "\n";
  std::cout << std::flush;
}

// Checks every file before it decides the exit code, so one bad template does not hide the
// findings in the others.
void Check(const Context& ctx, const std::vector<std::string>& names) {
  Store store;
  LoadOrFail(ctx, &store);
  std::vector<std::string> paths;
  if (names.empty()) {
    // Without names, templates that have no file set are left out. Asking for such a template by
    // name fails in TemplatePath instead.
    for (const TemplateRef& t : InstallationTemplates(store))
      if (!t.path.empty()) paths.push_back(t.path);
  } else {
    for (const std::string& n : names) paths.push_back(TemplatePath(store, n));
  }
  size_t problems = 0;
  bool unreadable = false;
  for (const std::string& path : paths) {
    std::string bytes;
    if (!ReadFileBytes(path, &bytes)) {
      std::cerr << "kvx: " << path << ": the template cannot be read\n";
      unreadable = true;
      continue;
    }
    const size_t n = PrintIssues(path, CheckTemplate(bytes));
    if (n == 0) std::cout << path << ": fine\n";
    problems += n;
  }
  // Puts the findings out before Fail ends the command.
  std::cout << std::flush;
  // An unreadable file outranks problems found: when both occur, the command ends with kExitFailed
  // and not with the code for problems.
  if (unreadable) Fail(kExitFailed, _("a template could not be read"));
  if (problems > 0) Fail(kExitRefused, Format(_("%d problem(s) found"), static_cast<int>(problems)));
}

void Macros(bool markdown) {
  if (markdown) {
    std::cout << MacroTableMarkdown() << std::flush;
    return;
  }
  for (const MacroInfo& m : kMacros) {
    std::string name = m.name;
    // Pads short names to 16 columns; the max keeps resize from cutting a longer one.
    name.resize(std::max<size_t>(name.size(), 16), ' ');
    std::string inserts = m.inserts;
    std::string plain;
    // Drops the backticks, which are Markdown marks and would only clutter the plain listing.
    for (char c : inserts)
      if (c != '`') plain += c;
    std::cout << name << plain << "\n";
  }
  std::cout << std::flush;
}

// Runs the sysop's editor on `file` and waits for it: $VISUAL, else $EDITOR,
// else vi. The editor setting may carry options ("code --wait"), so the shell
// reads it; the file name goes in as an argument the shell does not parse.
int RunEditor(const std::string& file) {
  const char* editor = std::getenv("VISUAL");
  // A variable that is set but empty counts as not set, here and for the fallback to vi.
  if (editor == nullptr || *editor == '\0') editor = std::getenv("EDITOR");
  if (editor == nullptr || *editor == '\0') editor = "vi";
  const std::string command = std::string(editor) + " \"$1\"";
  // After the command text, the second "sh" becomes $0 and the file becomes $1. With the setting
  // "code --wait" the shell runs code --wait "$1", and a path with spaces stays one argument.
  const char* argv[] = {"sh", "-c", command.c_str(), "sh", file.c_str(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc). This covers
  // only the start of the shell; an editor that does not exist shows up as the shell's exit code
  // 127.
  if (rc != 0) Fail(kExitFailed, Format(_("the editor cannot be started: %s"), std::strerror(rc)));
  int status = 0;
  // A signal can interrupt the wait, which is then repeated; otherwise the command would go on
  // while the editor is still open.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An editor killed by a signal gives 128 plus the signal number, as shells do: signal 9 gives
  // 137. That is never 0, so Edit does not take it for a normal end.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lets the user edit a UTF-8 copy in a scratch directory and gives the result to SaveTemplate. The
// template itself is not touched while the editor runs.
void Edit(const Context& ctx, const std::string& name) {
  Store store;
  LoadOrFail(ctx, &store);
  const std::string path = TemplatePath(store, name);
  const std::string original = ReadTemplate(path);

  namespace fs = std::filesystem;
  // mkdtemp needs the six X at the end and replaces them in place, so `dir` cannot be const and
  // holds the real name afterwards.
  std::string dir = (fs::temp_directory_path() / "kvx-template.XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) Fail(kExitFailed, _("no scratch directory for the editor"));
  // Keeps the template's own file name, so the editor shows it and can go by its extension.
  const std::string copy = dir + "/" + fs::path(path).filename().string();
  const std::string utf8 = TemplateToUtf8(original);
  std::string error;
  if (!AtomicWriteFile(copy, utf8, &error)) {
    Fail(kExitFailed, Format(_("cannot write %s"), error.c_str()));
  }
  auto drop_copy = [&] {
    // With an error code, remove_all reports a failed clean-up without throwing, so it cannot
    // replace the command's real result.
    std::error_code ec;
    fs::remove_all(dir, ec);
  };

  const int rc = RunEditor(copy);
  std::string edited;
  // A non-zero exit code discards the copy even if it was saved, so leaving the editor with an
  // error is a way to give up the edit.
  if (rc != 0 || !ReadFileBytes(copy, &edited)) {
    drop_copy();
    Fail(kExitFailed,
         Format(_("the editor ended with code %d; %s is unchanged"), rc, path.c_str()));
  }
  // Compares UTF-8 with UTF-8, the form the editor was given, so an untouched copy ends here and
  // nothing is saved.
  if (edited == utf8) {
    drop_copy();
    Tell("%s: no change\n", path.c_str());
    Console::Out().Flush();
    return;
  }
  std::vector<TemplateIssue> refused;
  int code = kExitFailed;
  // On a refusal drop_copy is not called: the message names the copy, so the user's work can be
  // picked up from there.
  if (!SaveTemplate(InstallDir(ctx), path, original, edited, &refused, &code, &error)) {
    for (const TemplateIssue& i : refused) {
      std::cerr << path << ":" << i.line << ":" << i.column << ": " << i.message << "\n";
    }
    Fail(code, Format(_("%s; your edit is kept in %s"), error.c_str(), copy.c_str()));
  }
  std::string cp850;
  // Read back from disk, so the check looks at the stored bytes. What it finds is only reported;
  // the edit is already saved and the command still succeeds.
  ReadFileBytes(path, &cp850);
  drop_copy();
  std::cout << path << ": saved in code page 850\n";
  PrintIssues(path, CheckTemplate(cp850));
  std::cout << std::flush;
}

}  // namespace

// As with the other commands, the variables are static because CLI11 fills them after this
// function returns. `name` serves both show and edit, since only one subcommand runs per call.
void AddTemplateCommands(CLI::App& app, Context& ctx) {
  static std::string name;
  static std::vector<std::string> names;
  static bool markdown = false;
  CLI::App* tpl = app.add_subcommand(
      "template", _("The letters' template files: list, show, edit in UTF-8, check, the macros"));
  tpl->require_subcommand(1);
  const char* name_help =
      "a template's name from `kvx template list` (monthinfo, a request keyword, ...) or a "
      "template file's path";
  tpl->add_subcommand("list", _("The setup's templates and the request keywords' letters, with "
                                "their files"))
      ->callback([&ctx] { List(ctx); });
  CLI::App* show = tpl->add_subcommand("show", _("A template's text, as UTF-8"));
  show->add_option("NAME", name, name_help)->required();
  show->callback([&ctx] { Show(ctx, name); });
  CLI::App* edit = tpl->add_subcommand(
      "edit", _("Edit a template in $VISUAL or $EDITOR as UTF-8; it is stored back in code page "
                "850, and refused, unchanged, when it holds characters code page 850 lacks"));
  edit->add_option("NAME", name, name_help)->required();
  edit->callback([&ctx] { Edit(ctx, name); });
  CLI::App* check = tpl->add_subcommand(
      "check", _("Check templates (all of the installation without NAME): unknown macros, UTF-8 "
                 "bytes, comments that swallow text, the subject line. Exit code 2 when a problem "
                 "is found"));
  // Not required: an empty list is what makes Check go through all templates of the installation.
  check->add_option("NAME", names, name_help);
  check->callback([&ctx] { Check(ctx, names); });
  CLI::App* macros = tpl->add_subcommand(
      "macros", _("Every macro, in the order in which they are replaced, and what it inserts"));
  macros->add_flag("--markdown", markdown, _("as the Markdown table of docs/templates.md"));
  macros->callback([] { Macros(markdown); });
}

}  // namespace kvx
