// The template check and the editor's UTF-8 conversion.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvx_macros.h"
#include "kvx_platform.h"
#include "kvx_templates.h"

namespace kvx {
namespace {

constexpr size_t kSubjectChars = 71;  // the header's subject field holds 71
// Counted without the two at-signs. A longer word between at-signs is not reported as an unknown
// macro.
constexpr size_t kLongestMacroName = 24;

// A template's text inside a message: visible, in quotes, as UTF-8.
std::string Quote(std::string_view cp850) {
  return "\"" + Cp850ToUtf8(VisibleText(cp850, VisibleMode::kLine)) + "\"";
}

// The ranges are spelled out so that the answer does not depend on the locale and bytes above
// ASCII never count as part of a name.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' ||
         c == '_';
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Edit distance of two short names, for "did you mean".
size_t Distance(std::string_view a, std::string_view b) {
  // One row serves for the whole table: after round i, row[j] is the distance between the first i
  // characters of `a` and the first j of `b`.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diag` saves the previous round's value at j - 1, which row[j - 1] no longer holds once it
    // has been overwritten.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The cheapest of deleting, inserting and replacing a character; letters that differ only in
      // case cost nothing. "@COUMT@" against "@COUNT@" gives 1, for the one replaced letter.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (Upper(a[i - 1]) == Upper(b[j - 1]) ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The macro a mistyped one was probably meant to be, or null.
const MacroInfo* Nearest(std::string_view candidate) {
  const MacroInfo* best = nullptr;
  // The comparison below is strict, so a distance of 2 is accepted and 3 is not. Among equally
  // near macros the earlier one in the table wins.
  size_t best_distance = 3;  // two edits at the most
  for (const MacroInfo& m : kMacros) {
    const size_t d = Distance(candidate, m.name);
    if (d < best_distance) {
      best = &m;
      best_distance = d;
    }
  }
  return best;
}

// Collects the issues of single lines. The methods take 1-based line numbers and work with 0-based
// byte offsets, which Add turns into 1-based columns. The list belongs to the caller and must
// outlive the checker.
class Checker {
 public:
  explicit Checker(std::vector<TemplateIssue>* issues) : issues_(issues) {}

  void Add(int line, size_t column, std::string message) {
    issues_->push_back({line, static_cast<int>(column) + 1, std::move(message)});
  }

  // Words in at-signs on one line (its comment already cut off).
  void Macros(int line, std::string_view text, bool subject) {
    size_t at = text.find('@');
    while (at != std::string_view::npos) {
      size_t close = text.find('@', at + 1);
      size_t name_end = at + 1;
      while (name_end < text.size() && IsNameChar(text[name_end])) ++name_end;
      // The name characters must run right up to the next at-sign. In "a@b c@d@" the name after
      // offset 1 ends at 3 but the next at-sign is at 5, so the pair is passed over; the search
      // resumes at 5 and finds "@d@".
      const bool candidate = close != std::string_view::npos && close == name_end &&
                             close - at - 1 >= 1 && close - at - 1 <= kLongestMacroName;
      if (!candidate) {
        MissingClose(line, text, at, name_end);
        // Without a further at-sign this is npos, which ends the loop.
        at = close;
        continue;
      }
      const std::string_view word = text.substr(at, close - at + 1);
      if (FindMacro(word) != nullptr) {
        if (subject) {
          Add(line, at, "the macro " + Quote(word) +
                            " stands in the subject line, where macros are not replaced");
        }
        // A known macro uses up both its at-signs, so in "@COUNT@x@" the search goes on at "x@"
        // and the closing sign opens nothing.
        at = text.find('@', close + 1);
        continue;
      }
      std::string message = Quote(word) + " is no macro and stays in the letter as written";
      const MacroInfo* near = nullptr;
      // Case is tried before Nearest, which ignores case too and would find the same macro at
      // distance 0, but with the less exact hint.
      for (const MacroInfo& m : kMacros)
        if (SameIgnoringCase(word, m.name)) near = &m;
      if (near != nullptr) {
        message += " (macros are matched with exact case: " + std::string(near->name) + ")";
      } else if ((near = Nearest(word)) != nullptr) {
        message += " (did you mean " + std::string(near->name) + "?)";
      }
      Add(line, at, message);
      at = close;  // the closing at-sign may open the next macro
    }
  }

  // "@D$FIRSTNAME" without its closing at-sign.
  void MissingClose(int line, std::string_view text, size_t at, size_t name_end) {
    // Includes the opening at-sign and stops at the first character that cannot belong to a name.
    const std::string_view name = text.substr(at, name_end - at);
    for (const MacroInfo& m : kMacros) {
      const std::string_view macro = m.name;
      // Only a complete name in exact case counts. An ordinary mail address such as "me@host"
      // gives "@host" and passes without a message unless a macro has that very name.
      if (name == macro.substr(0, macro.size() - 1)) {
        Add(line, at, Quote(name) + " lacks its closing \"@\": write " + std::string(macro));
        return;
      }
    }
  }

  // All sequences of a line go into one issue, placed at the first of them, so a file saved as
  // UTF-8 does not produce a message for each character.
  void Utf8(int line, std::string_view text) {
    std::string found;
    size_t first = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
      const size_t n = Utf8Sequence(text, i);
      if (n == 0) {
        ++i;
        continue;
      }
      if (first == std::string_view::npos) first = i;
      if (!found.empty()) found += ", ";
      // Taken over as raw bytes, since messages are UTF-8 already; Quote would convert them a
      // second time as code page 850.
      found += std::string(text.substr(i, n));
      i += n;
    }
    if (first != std::string_view::npos) {
      Add(line, first, "UTF-8 byte sequences (" + found +
                           "): the file must be code page 850, or the letter shows other "
                           "characters (kvx template edit converts)");
    }
  }

  void Controls(int line, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
      // Without the cast, a code page 850 letter such as 0x84 would be negative where char is
      // signed, and would pass for a control character.
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F) {
        Add(line, i, "the control character " + Quote(text.substr(i, 1)) + " goes into the letter");
      }
    }
  }

 private:
  // The length of a UTF-8 sequence of two to four bytes at `i`, or 0.
  static size_t Utf8Sequence(std::string_view t, size_t i) {
    const unsigned char b = static_cast<unsigned char>(t[i]);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // The narrowed second-byte ranges shut out overlong forms (after 0xE0 and 0xF0), surrogates
    // (after 0xED) and code points above U+10FFFF (after 0xF4).
    if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b == 0xE0) { n = 3; lo = 0xA0; }
    else if (b >= 0xE1 && b <= 0xEF) { n = 3; if (b == 0xED) hi = 0x9F; }
    else if (b == 0xF0) { n = 4; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF4) { n = 4; if (b == 0xF4) hi = 0x8F; }
    // Plain ASCII ends here with 0 as well. The length test has to come before the second byte is
    // read.
    if (n == 0 || i + n > t.size()) return 0;
    const unsigned char second = static_cast<unsigned char>(t[i + 1]);
    if (second < lo || second > hi) return 0;
    for (size_t k = 2; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(t[i + k]);
      if (c < 0x80 || c > 0xBF) return 0;
    }
    return n;
  }

  std::vector<TemplateIssue>* issues_;
};

// The lines are views into `text` and keep their CR. Empty lines are kept, so index + 1 is the
// line number. A final LF opens no further line: "a\nb\n" gives two lines, and an empty text gives
// none.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

// Decodes one UTF-8 character at `i`: its length, and the code point; 0 when
// the bytes there are no UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, size_t i, char32_t* c) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t v;
  if (b < 0x80) { *c = b; return 1; }
  if (b >= 0xC2 && b <= 0xDF) { n = 2; v = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { n = 3; v = b & 0x0F; }
  else if (b >= 0xF0 && b <= 0xF4) { n = 4; v = b & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: 0xC3 0xA4 starts with 3, and 3 << 6 | 0x24 is 0xE4.
    v = (v << 6) | (cb & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n. The bytes 0xE0 0x80 0x80 decode to
  // 0, below 0x800, and are refused. `*c` is left alone on every refusal.
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *c = v;
  return n;
}

// The code page 850 byte of every character above ASCII that has one.
const std::unordered_map<char32_t, char>& Cp850Bytes() {
  // Built on the first call by running Cp850ToUtf8 backwards, so the two directions cannot drift
  // apart.
  static const std::unordered_map<char32_t, char> table = [] {
    std::unordered_map<char32_t, char> t;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char byte = static_cast<char>(b);
      char32_t c = 0;
      DecodeUtf8(Cp850ToUtf8(std::string_view(&byte, 1)), 0, &c);
      t[c] = byte;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::vector<TemplateIssue> CheckTemplate(std::string_view bytes) {
  std::vector<TemplateIssue> issues;
  Checker check(&issues);

  // The converter reads up to a NUL byte, and a Ctrl-Z ends the file.
  const size_t nul = bytes.find('\0');
  const size_t eof = bytes.find('\x1a');
  // npos is the largest size_t, so the minimum is whichever byte comes first, or npos when neither
  // occurs.
  const size_t end = std::min(nul, eof);
  std::string_view text = bytes.substr(0, std::min(end, bytes.size()));
  const std::vector<std::string_view> lines = SplitLines(text);
  // Nothing is reported when only blanks and line ends follow, as after a closing Ctrl-Z.
  if (end != std::string_view::npos && !Blank(bytes.substr(end + 1))) {
    const int line = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    // The distance from the last LF. With "ab\ncd" before the end byte, the line is 2 and the
    // offset 5 - 3 = 2, shown as column 3.
    const size_t column = text.size() - (text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
    check.Add(line, column,
              std::string(end == nul ? "a NUL byte" : "a Ctrl-Z byte") +
                  " ends the template here: the text behind it never reaches a letter");
  }

  if (text.find('\n') == std::string_view::npos) {
    check.Add(1, 0, "the template has no line end: all of it is the subject, and the letter "
                    "has no text");
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    check.Utf8(number, line);
    check.Controls(number, line);
    const size_t semi = line.find(';');
    // Without a semicolon `semi` is npos and the whole line is kept.
    const std::string_view kept = line.substr(0, semi);
    check.Macros(number, kept, number == 1);
    // Only a semicolon directly behind text is suspicious: "Hello;world" is reported, while "Hello
    // ;world" and a line that starts with a semicolon are taken as intended comments.
    if (semi != std::string_view::npos && semi > 0 && line[semi - 1] != ' ' &&
        line[semi - 1] != '\t' && !Blank(line.substr(semi + 1))) {
      check.Add(number, semi,
                "\";\" starts a comment, so " + Quote(line.substr(semi + 1)) +
                    " is left out of the letter (a letter cannot hold a semicolon)");
    }
  }

  // The subject line.
  if (!lines.empty()) {
    std::string_view first = lines[0];
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    const size_t semi = first.find(';');
    const std::string_view subject = first.substr(0, semi);
    // Tested before Blank, because a line starting with a semicolon also leaves an empty subject
    // but needs a different message.
    if (semi == 0) {
      check.Add(1, 0, "the first line is a comment: it disappears, and the next line becomes "
                      "the subject");
    } else if (Blank(subject)) {
      check.Add(1, 0, "the first line is the subject, and it is empty");
    } else if (subject.size() > kSubjectChars) {
      // Offset 71 is the first character that is lost, so the issue shows column 72.
      check.Add(1, kSubjectChars, "the subject is cut after 71 characters: " +
                                      Quote(subject.substr(kSubjectChars)) + " is lost");
    }
    // If the first line is a comment, the subject comes from a later line and lines[1] is not the
    // line behind it.
    if (semi != 0 && lines.size() > 1) {
      std::string_view second = lines[1];
      if (!second.empty() && second.back() == '\r') second.remove_suffix(1);
      // A comment is fine here: for "Subj", ";x", "Text" StripComments puts a CR back, which
      // leaves the empty second line that TakeSubject drops.
      if (!second.empty() && second[0] != ';') {
        check.Add(2, 0, "the line after the subject must be empty: its first character " +
                            Quote(second.substr(0, 1)) + " is lost");
      }
    }
  } else {
    check.Add(1, 0, "the template is empty: the letter has no subject and no text");
  }
  // The checks of the subject and of the end byte are not added in line order. The stable sort
  // keeps issues at the same place in the order they were found.
  std::stable_sort(issues.begin(), issues.end(), [](const TemplateIssue& a, const TemplateIssue& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
  });
  return issues;
}

std::string TemplateToUtf8(std::string_view cp850) { return Cp850ToUtf8(cp850); }

// Goes through the whole text even after a failure, so that `refused` names every problem at once.
// When it returns false, `out` lacks the refused characters and must not be used as the template.
bool TemplateFromUtf8(std::string_view utf8, std::string* out,
                      std::vector<TemplateIssue>* refused) {
  const auto& table = Cp850Bytes();
  out->clear();
  // Each character becomes at most one byte, so the output is never longer than the input.
  out->reserve(utf8.size());
  size_t i = 0;
  // The mark is not carried over, so converting back with TemplateToUtf8 gives the text without
  // it.
  if (utf8.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // an editor's byte order mark
  int line = 1, column = 1;
  bool ok = true;
  while (i < utf8.size()) {
    char32_t c = 0;
    const size_t n = DecodeUtf8(utf8, i, &c);
    if (n == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(utf8[i]));
      refused->push_back({line, column, std::string("the byte ") + hex + " is no UTF-8"});
      ok = false;
      // Moving on by a single byte lets decoding pick up again at the next valid character; each
      // bad byte counts as one column.
      ++i;
      ++column;
      continue;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else {
      const std::string ch(utf8.substr(i, n));
      const auto it = table.find(c);
      if (it == table.end()) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
        refused->push_back({line, column, "\"" + ch + "\" (" + code + ") has no code page 850 form"});
        ok = false;
      } else {
        out->push_back(it->second);
      }
    }
    // The position moves by bytes but the column by characters, so behind a two-byte letter at the
    // start of a line the next character is in column 2.
    i += n;
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return ok;
}

std::string MacroTableMarkdown() {
  std::string out = "| # | macro | inserts |\n|---|---|---|\n";
  for (size_t i = 0; i < kMacroCount; ++i) {
    // Rows are numbered from 1 in table order, which is also the order ConvertTemplateBytes
    // replaces in: a value that contains a later macro has that one replaced too. The `inserts`
    // text goes in unescaped, so a "|" in it would split the cell.
    out += "| " + std::to_string(i + 1) + " | `" + kMacros[i].name + "` | " + kMacros[i].inserts +
           " |\n";
  }
  return out;
}

}  // namespace kvx
