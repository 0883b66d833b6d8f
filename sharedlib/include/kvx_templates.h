// Template files as a sysop edits them: the check of a template before its
// letters go out, and the conversion between the file's code page 850 and the
// UTF-8 of an editor. Used by kvx (template, check) and the web
// administration. Static library kvx_templates.
#ifndef KVX_SHAREDLIB_TEMPLATES_H_
#define KVX_SHAREDLIB_TEMPLATES_H_

#include <string>
#include <string_view>
#include <vector>

namespace kvx {

// One finding, at a line and column of the file (both from 1; the column
// counts characters). `message` is English, UTF-8, and shows the template's
// own text only through the visible-text filter.
struct TemplateIssue {
  int line = 0;
  int column = 0;
  std::string message;
};

// Checks the bytes of a template file (code page 850) for what would make
// its letters differ from what the sysop wrote:
// - words in at-signs that look like macros but are none (a wrong case, a
//   typing error): they would stay in the letter as written;
// - macros in the subject line, which are never replaced;
// - UTF-8 byte sequences: the file must be code page 850;
// - a ";" right behind a word with text after it on the line ("Gruss; Hans"):
//   the comment takes the rest of the line with it;
// - a first line that is no usable subject: empty, a comment, longer than the
//   71 characters of the header, or a file without any line end; and a second
//   line that is not empty, whose first character the subject takes with it.
// An empty result means the template is fine.
std::vector<TemplateIssue> CheckTemplate(std::string_view file_bytes);

// The file's code page 850 as UTF-8 for an editor. Bytes are otherwise kept
// (line ends included).
std::string TemplateToUtf8(std::string_view cp850);

// An editor's UTF-8 back to code page 850. False when a character has no
// code page 850 form or a byte sequence is no UTF-8; every such place is
// added to `refused` with its line, column and the character, and `out` is
// then not to be used.
bool TemplateFromUtf8(std::string_view utf8, std::string* out,
                      std::vector<TemplateIssue>* refused);

// The macro table as Markdown table rows ("| `@D$UL@` | what it inserts |"),
// in the order of replacement, with its header row: the table of
// docs/templates.md and of `kvx template macros --markdown`.
std::string MacroTableMarkdown();

}  // namespace kvx

#endif  // KVX_SHAREDLIB_TEMPLATES_H_
