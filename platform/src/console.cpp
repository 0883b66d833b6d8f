/*
 * Console output: text arrives as code page 850, becomes UTF-8 when the locale asks for it, and
 * goes straight to the descriptor without buffering. Printf and Say format first and then pass
 * through Write, which notes whether the line is still open; Column1 relies on that note.
 * Everything ends in Raw, where a capture string set for the calling thread takes the bytes
 * instead.
 */
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "kvx_platform.h"

namespace kvx {

thread_local std::string* Console::capture_ = nullptr;

namespace {

bool LocaleIsUtf8() {
  const char* old = setlocale(LC_CTYPE, nullptr);
  // A copy, because the next setlocale call may overwrite the string that old points to.
  std::string saved = old ? old : "C";
  bool utf8 = false;
  if (setlocale(LC_CTYPE, "") != nullptr) {
    const char* cs = nl_langinfo(CODESET);
    utf8 = cs && (strcmp(cs, "UTF-8") == 0 || strcmp(cs, "utf8") == 0);
  }
  setlocale(LC_CTYPE, saved.c_str());
  return utf8;
}

std::string VFormat(const char* fmt, va_list ap) {
  // The first vsnprintf uses up its argument list, so the second pass for long text needs its own.
  // A result of 511 bytes still fits small; 512 takes the second pass.
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

Console::Console(int fd, bool tty, bool utf8) : fd_(fd), tty_(tty), utf8_(utf8) {}

Console& Console::Out() {
  static Console out(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1, LocaleIsUtf8());
  return out;
}

void Console::Raw(std::string_view bytes) {
  if (capture_ != nullptr) {
    capture_->append(bytes);
    return;
  }
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full console loses text, never the run
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Console::Write(std::string_view cp850) {
  if (cp850.empty()) return;
  line_has_text_ = cp850.back() != '\n';
  if (utf8_) Raw(Cp850ToUtf8(cp850));
  else Raw(cp850);
}

void Console::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VFormat(fmt, ap);
  va_end(ap);
  Write(text);
}

// A terminal gets a carriage return, so the line can be overwritten; a file or pipe gets a line
// break, and only when text is pending.
void Console::Column1() {
  if (tty_) {
    Raw("\r");
    line_has_text_ = false;
  } else if (line_has_text_) {
    Raw("\n");
    line_has_text_ = false;
  }
}

void Console::ClearToEol() {
  if (tty_) Raw("\x1b[K");
}

void Console::GotoColumn(int column) {
  if (!tty_) return;
  char seq[32];
  int n = snprintf(seq, sizeof seq, "\x1b[%dG", column);
  Raw(std::string_view(seq, static_cast<size_t>(n)));
}

void Console::Flush() {}

void Say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VFormat(fmt, ap);
  va_end(ap);
  Console::Out().Write(text);
}

}  // namespace kvx
