/*
 * Picks the language of a request, reads compiled message catalogs (.mo) and translates the marked
 * texts of page templates. WebLanguages loads a MoCatalog per language other than English; Parse
 * fills a table of pointers into its own bytes and tries the plural rule once with
 * PluralExpression, which Plural runs again for its number. Choose settles the code of a request,
 * and SpeakPageLanguage or a PageLanguageScope makes it current on the calling thread. That has to
 * come before rendering, since TemplateText uses the thread's current catalog. What cannot be
 * translated stays in the source language.
 */
#include "web_language.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kvx::web {
namespace {

// The first word of a .mo file in the byte order of the machine that wrote it; when Parse finds it
// reversed, the other words need swapping too.
constexpr uint32_t kMoMagic = 0x950412de;

thread_local std::string t_page_language = "en";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A weight of Accept-Language ("q=0.8") in thousandths; nothing when it is
// not one.
std::optional<int> Weight(std::string_view q) {
  if (q.empty() || q.size() > 5 || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int value = (q[0] - '0') * 1000;
  if (q.size() > 1) {
    if (q[1] != '.') return std::nullopt;
    // The first decimal counts hundreds, the next tens, then ones: "0.85" gives 800 + 50 = 850.
    // "1.5" comes to 1500 and is refused below.
    int scale = 100;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      value += (c - '0') * scale;
      scale /= 10;
    }
  }
  return value > 1000 ? std::nullopt : std::optional<int>(value);
}

// The plural-form expressions of catalog headers, evaluated as C evaluates
// them (only the branch taken of ?:, && and || counts for division by zero).
class PluralExpression {
 public:
  PluralExpression(std::string_view text, unsigned long n) : s_(text), n_(n) {}

  // Call once per object, since parsing moves pos_ along. Text left over after a whole expression,
  // as in "n 2", gives nothing.
  std::optional<unsigned long> Value() {
    const unsigned long v = Conditional(true);
    Skip();
    if (!ok_ || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Conditional and Unary share this count, which bounds the recursion. A pair of parentheses
  // costs two levels: a bare n uses 2, n in 31 pairs uses 64, and 32 pairs fail.
  static constexpr int kMaxDepth = 64;

  void Skip() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }
  // Skips white space even when op does not follow, but moves past op only on a match.
  bool Eat(std::string_view op) {
    Skip();
    if (s_.substr(pos_, op.size()) != op) return false;
    pos_ += op.size();
    return true;
  }
  unsigned long Fail() {
    ok_ = false;
    return 0;
  }

  // The methods from here to Primary each handle one level of precedence, loosest first, and take
  // their operands from the next. live is false in a part whose value C would not compute: it is
  // still parsed, to find its end.
  unsigned long Conditional(bool live) {
    if (++depth_ > kMaxDepth) return Fail();
    const unsigned long c = Or(live);
    unsigned long v = c;
    if (ok_ && Eat("?")) {
      // Both branches are read whatever c is. For "n ? 10 / n : 0" and n = 0 the first is not
      // live, its division gives 0 and the result is the second branch's 0.
      const unsigned long a = Conditional(live && c != 0);
      if (!Eat(":")) return Fail();
      const unsigned long b = Conditional(live && c == 0);
      v = c != 0 ? a : b;
    }
    --depth_;
    return v;
  }
  unsigned long Or(bool live) {
    unsigned long v = And(live);
    while (ok_ && Eat("||")) {
      const unsigned long b = And(live && v == 0);
      v = (v != 0 || b != 0) ? 1 : 0;
    }
    return v;
  }
  unsigned long And(bool live) {
    unsigned long v = Equality(live);
    while (ok_ && Eat("&&")) {
      const unsigned long b = Equality(live && v != 0);
      v = (v != 0 && b != 0) ? 1 : 0;
    }
    return v;
  }
  unsigned long Equality(bool live) {
    unsigned long v = Relation(live);
    while (ok_) {
      if (Eat("==")) {
        v = v == Relation(live) ? 1 : 0;
      } else if (Eat("!=")) {
        v = v != Relation(live) ? 1 : 0;
      } else {
        break;
      }
    }
    return v;
  }
  unsigned long Relation(bool live) {
    unsigned long v = Sum(live);
    while (ok_) {
      // The two-character operators come first: with "<" tried before "<=", the "=" would be left
      // over and Sum would fail on it.
      if (Eat("<=")) {
        v = v <= Sum(live) ? 1 : 0;
      } else if (Eat(">=")) {
        v = v >= Sum(live) ? 1 : 0;
      } else if (Eat("<")) {
        v = v < Sum(live) ? 1 : 0;
      } else if (Eat(">")) {
        v = v > Sum(live) ? 1 : 0;
      } else {
        break;
      }
    }
    return v;
  }
  unsigned long Sum(bool live) {
    unsigned long v = Product(live);
    while (ok_) {
      if (Eat("+")) {
        v += Product(live);
      } else if (Eat("-")) {
        // Unsigned arithmetic wraps as in C: n - 1 for n = 0 is the largest unsigned long, not -1.
        v -= Product(live);
      } else {
        break;
      }
    }
    return v;
  }
  unsigned long Product(bool live) {
    unsigned long v = Unary(live);
    while (ok_) {
      const bool times = Eat("*");
      const bool divide = !times && Eat("/");
      const bool rest = !times && !divide && Eat("%");
      if (!times && !divide && !rest) break;
      const unsigned long b = Unary(live);
      if (times) {
        v *= b;
      } else if (b == 0) {
        if (live) return Fail();
        v = 0;
      } else {
        v = divide ? v / b : v % b;
      }
    }
    return v;
  }
  unsigned long Unary(bool live) {
    if (++depth_ > kMaxDepth) return Fail();
    unsigned long v;
    Skip();
    if (pos_ < s_.size() && s_[pos_] == '!' && s_.substr(pos_, 2) != "!=") {
      ++pos_;
      v = Unary(live) == 0 ? 1 : 0;
    } else {
      v = Primary(live);
    }
    --depth_;
    return v;
  }
  unsigned long Primary(bool live) {
    if (Eat("(")) {
      const unsigned long v = Conditional(live);
      return Eat(")") ? v : Fail();
    }
    if (Eat("n")) return n_;
    Skip();
    const size_t start = pos_;
    unsigned long v = 0;
    // Nine digits at most, so the value fits even a 32-bit unsigned long; a tenth digit is still
    // unread at the check below and fails it.
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' && pos_ - start < 9) {
      v = v * 10 + static_cast<unsigned long>(s_[pos_++] - '0');
    }
    if (pos_ == start || (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')) return Fail();
    return v;
  }

  std::string_view s_;
  unsigned long n_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool ok_ = true;
};

// The value of the header line `name: value` of a catalog's header.
std::optional<std::string_view> HeaderField(std::string_view header, std::string_view name) {
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find('\n', at);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      return Trim(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The mustache tags of a text, sorted.
std::vector<std::string_view> Tags(std::string_view text) {
  std::vector<std::string_view> tags;
  size_t at = 0;
  while ((at = text.find("{{", at)) != std::string_view::npos) {
    // An unclosed tag runs to the end of the text. In "{{{a}}}" the "}}" is found at 4, end
    // becomes 6, and the brace there moves it to 7.
    size_t end = text.find("}}", at + 2);
    end = end == std::string_view::npos ? text.size() : end + 2;
    // A triple mustache's third brace belongs to it.
    if (end < text.size() && text[end] == '}') ++end;
    tags.push_back(text.substr(at, end - at));
    at = end;
  }
  // Sorted, because a translation may put its tags in another order; a tag used twice stays twice,
  // so the numbers have to match as well.
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace

bool KnownLanguage(std::string_view code) {
  return std::any_of(std::begin(kLanguages), std::end(kLanguages),
                     [&](const char* k) { return code == k; });
}

std::string LanguageOfAcceptHeader(std::string_view header, const std::string& fallback) {
  std::string best;
  int best_weight = 0;
  while (!header.empty()) {
    size_t comma = header.find(',');
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(std::min(comma + 1, header.size()));
    size_t semi = item.find(';');
    const std::string range = Lower(Trim(item.substr(0, semi)));
    std::optional<int> weight = 1000;
    while (semi != std::string_view::npos) {
      item.remove_prefix(semi + 1);
      semi = item.find(';');
      const std::string_view param = Trim(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        weight = Weight(Trim(param.substr(2)));
      }
    }
    // best_weight starts at 0, so q=0 is passed over here, and of equal weights the earlier stays.
    // "de-AT;q=0.8, en;q=0.9" first sets de at 800, then en at 900.
    if (!weight || *weight <= best_weight) continue;
    std::string code = range.substr(0, range.find('-'));
    if (code == "*") code = fallback;
    if (!KnownLanguage(code)) continue;
    best = code;
    best_weight = *weight;
  }
  return best;
}

std::optional<unsigned long> EvaluatePluralForm(std::string_view expression, unsigned long n) {
  return PluralExpression(expression, n).Value();
}

bool MoCatalog::Parse(std::string bytes, std::string* error) {
  bytes_ = std::move(bytes);
  translations_.clear();
  const std::string_view b = bytes_;
  // Clearing the table on failure leaves a catalog without entries, for which Text and Plural give
  // the source texts.
  auto fail = [&](const std::string& why) {
    translations_.clear();
    *error = why;
    return false;
  };
  if (b.size() < 20) return fail("shorter than a catalog's header");
  uint32_t magic;
  std::memcpy(&magic, b.data(), 4);
  const bool swapped = magic != kMoMagic;
  if (swapped && __builtin_bswap32(magic) != kMoMagic) return fail("not a compiled message catalog");
  auto word = [&](uint64_t at) {
    uint32_t w;
    std::memcpy(&w, b.data() + at, 4);
    return swapped ? __builtin_bswap32(w) : w;
  };
  if ((word(4) >> 16) > 1) return fail("a catalog of an unknown revision");
  // Held in 64 bits, so count * 8 and the sums below cannot overflow for any 32-bit words in the
  // file.
  const uint64_t count = word(8), originals = word(12), translated = word(16);
  if (originals + count * 8 > b.size() || translated + count * 8 > b.size()) {
    return fail("its tables lie beyond its end");
  }
  // The string of the table entry `entry`, checked to end with a NUL.
  auto string_at = [&](uint64_t entry, std::string_view* out) {
    const uint64_t length = word(entry), offset = word(entry + 4);
    // The test is >= and not >, because the NUL at offset + length has to lie inside the file too.
    // Text and Plural rely on it, as they return bare pointers.
    if (offset + length >= b.size() || b[offset + length] != '\0') return false;
    *out = b.substr(offset, length);
    return true;
  };
  std::string_view header;
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view source, translation;
    if (!string_at(originals + i * 8, &source) || !string_at(translated + i * 8, &translation)) {
      return fail("entry " + std::to_string(i) + " lies beyond the catalog's end");
    }
    // The entry with the empty source text is the catalog's header; it is kept out of the table,
    // so that it is not given out as a translation.
    if (source.empty()) {
      header = translation;
      continue;
    }
    // A plural entry is looked up by its first form.
    source = source.substr(0, source.find('\0'));
    std::vector<const char*> forms;
    size_t at = 0;
    // Splits at the NULs, one form for each part. An empty translation still gives one form, an
    // empty one, so front() exists in every entry.
    while (at <= translation.size()) {
      forms.push_back(translation.data() + at);
      const size_t end = translation.find('\0', at);
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    translations_.emplace(source, std::move(forms));
  }
  if (auto type = HeaderField(header, "Content-Type")) {
    const size_t at = type->find("charset=");
    if (at != std::string_view::npos && Lower(Trim(type->substr(at + 8))) != "utf-8") {
      return fail("its texts are not in UTF-8");
    }
  }
  plural_ = "n != 1";
  forms_ = 2;
  if (auto plural = HeaderField(header, "Plural-Forms")) {
    const size_t nplurals = plural->find("nplurals=");
    const size_t expression = plural->find("plural=", nplurals == std::string_view::npos
                                                          ? 0
                                                          : nplurals + 9);
    if (nplurals == std::string_view::npos || expression == std::string_view::npos) {
      return fail("its plural forms cannot be read");
    }
    std::string_view e = plural->substr(expression + 7);
    e = e.substr(0, e.find(';'));
    // For "nplurals=2; plural=n != 1;" the ";" is at 10, so 10 - 0 - 9 = 1 character, "2", is
    // evaluated. Without a ";" the rest of the line is taken and fails.
    const auto forms = EvaluatePluralForm(plural->substr(nplurals + 9, plural->find(';', nplurals) -
                                                                           nplurals - 9),
                                          0);
    // Trying n = 0 shows that the expression parses. Another number may still divide by zero or
    // give too high a form, which Plural catches.
    if (!forms || *forms == 0 || !EvaluatePluralForm(e, 0)) {
      return fail("its plural forms cannot be read");
    }
    plural_ = std::string(e);
    forms_ = *forms;
  }
  return true;
}

bool MoCatalog::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!Parse(bytes.str(), error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

const char* MoCatalog::Text(const char* text) const {
  auto it = translations_.find(std::string_view(text));
  // An empty translation counts as none. Getting back the very pointer passed in tells a caller
  // that nothing was translated, and TemplateText relies on that.
  if (it == translations_.end() || *it->second.front() == '\0') return text;
  return it->second.front();
}

const char* MoCatalog::Plural(const char* one, const char* many, unsigned long n) const {
  auto it = translations_.find(std::string_view(one));
  const auto form = EvaluatePluralForm(plural_, n);
  // With "n != 1", n = 1 picks form 0 and n = 5 form 1. The index is checked against both the
  // header's count and the forms of this entry before it is used.
  if (it == translations_.end() || !form || *form >= forms_ || *form >= it->second.size() ||
      *it->second[*form] == '\0') {
    return n == 1 ? one : many;
  }
  return it->second[*form];
}

WebLanguages::WebLanguages(const std::string& dir) {
  const std::string base = dir.empty() ? MessageCatalogDir() : dir;
  for (const char* code : kLanguages) {
    if (std::strcmp(code, "en") == 0) continue;
    auto catalog = std::make_unique<MoCatalog>();
    std::string error;
    if (catalog->Load(base + "/" + code + "/LC_MESSAGES/" KVX_TEXT_DOMAIN ".mo", &error)) {
      catalogs_.emplace(code, std::move(catalog));
    } else {
      problems_.push_back(error);
    }
  }
}

void WebLanguages::SetDefault(const std::string& code) {
  for (size_t k = 0; k < std::size(kLanguages); ++k) {
    if (code == kLanguages[k]) default_ = k;
  }
}

std::string WebLanguages::Choose(const std::string& chosen, std::string_view accept_header) const {
  if (KnownLanguage(chosen)) return chosen;
  const std::string fallback = Default();
  const std::string asked = LanguageOfAcceptHeader(accept_header, fallback);
  return asked.empty() ? fallback : asked;
}

const MessageCatalog* WebLanguages::Catalog(const std::string& code) const {
  auto it = catalogs_.find(code);
  // English, an unknown code and a language whose file failed to load all end at source_, so the
  // result is never null.
  return it == catalogs_.end() ? static_cast<const MessageCatalog*>(&source_) : it->second.get();
}

const std::string& PageLanguage() { return t_page_language; }

void SpeakPageLanguage(const WebLanguages& languages, const std::string& code) {
  t_page_language = KnownLanguage(code) ? code : std::string("en");
  SetThreadCatalog(languages.Catalog(t_page_language));
}

PageLanguageScope::PageLanguageScope(const WebLanguages& languages, const std::string& code)
    : previous_(t_page_language), speak_(languages.Catalog(code)) {
  t_page_language = code;
}

PageLanguageScope::~PageLanguageScope() { t_page_language = previous_; }

std::string PageDate(const std::string& text) { return ReadersDate(text); }

std::string TemplateMessage(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : Trim(text)) {
    if (IsSpace(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string TemplateText(const std::string& text) {
  const std::string message = TemplateMessage(text);
  const char* translated = Translate(message.c_str());
  // Equal pointers mean that no translation was found. Comparing the tags catches a misspelt one,
  // such as {{nmae}} for {{name}}.
  if (translated == message.c_str() || Tags(translated) != Tags(message)) return message;
  return translated;
}

kainjow::mustache::data TranslationLambda() {
  // The language is looked up when a marked section is rendered, not when the lambda is made, so
  // it is the rendering thread's.
  return kainjow::mustache::data(
      kainjow::mustache::lambda([](const std::string& text) { return TemplateText(text); }));
}

}  // namespace kvx::web
