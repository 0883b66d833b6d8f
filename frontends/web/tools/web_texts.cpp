// web_texts OUTPUT ROOT TEMPLATE...
//
// Collects the marked texts of the page templates ({{#_}}text{{/_}}) into a
// catalog template (.pot), which the build joins with the texts of the
// sources into korvex.pot. Each text is written as the pages look it up
// (TemplateMessage), with the template and line it comes from, relative to
// ROOT. A mark that is not closed, or one inside another, fails the build.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "web_language.h"

namespace {

constexpr char kOpen[] = "{{#_}}";
constexpr char kClose[] = "{{/_}}";

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: web_texts OUTPUT ROOT TEMPLATE...\n";
    return 2;
  }
  std::string root = argv[2];
  if (!root.empty() && root.back() != '/') root += '/';
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> places;
  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << path << ": cannot be read\n";
      return 1;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::string name = path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
    size_t at = 0;
    while ((at = text.find(kOpen, at)) != std::string::npos) {
      const size_t begin = at + sizeof kOpen - 1;
      const size_t end = text.find(kClose, begin);
      const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
      if (end == std::string::npos || text.find(kOpen, begin) < end) {
        std::cerr << name << ":" << line << ": a text marked for translation is not closed with "
                  << kClose << "\n";
        return 1;
      }
      const std::string message = kvx::web::TemplateMessage(text.substr(begin, end - begin));
      if (!message.empty()) {
        if (!places.count(message)) order.push_back(message);
        places[message].push_back(name + ":" + std::to_string(line));
      }
      at = end + sizeof kClose - 1;
    }
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "msgid \"\"\nmsgstr \"\"\n\"Content-Type: text/plain; charset=UTF-8\\n\"\n";
  for (const std::string& message : order) {
    out << "\n#:";
    for (const std::string& place : places[message]) out << " " << place;
    out << "\nmsgid " << Quoted(message) << "\nmsgstr \"\"\n";
  }
  out.close();
  if (!out) {
    std::cerr << argv[1] << ": cannot be written\n";
    return 1;
  }
  return 0;
}
