// The files that ship inside kvx web: page templates (*.mustache), the style
// sheet, the script and the icons.
#ifndef KVX_WEB_ASSETS_H_
#define KVX_WEB_ASSETS_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace kvx::web {

struct Asset {
  const char* name;
  const char* data;
  size_t size;
  std::string_view text() const { return std::string_view(data, size); }
};

const std::vector<Asset>& Assets();
// The asset of that name; null when there is none.
const Asset* FindAsset(std::string_view name);

}  // namespace kvx::web

#endif  // KVX_WEB_ASSETS_H_
