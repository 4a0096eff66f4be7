#include "KitDocs.h"

#include <algorithm>
#include <cstring>

namespace vynctl {

std::string kitDoc(const std::string& type, const std::string& slot) {
  const KitDoc* begin = KIT_DOCS;
  const KitDoc* end = KIT_DOCS + KIT_DOCS_COUNT;
  auto less = [](const KitDoc& d, const std::pair<const std::string*, const std::string*>& key) {
    const int c = std::strcmp(d.type, key.first->c_str());
    return c < 0 || (c == 0 && std::strcmp(d.slot, key.second->c_str()) < 0);
  };
  const auto key = std::make_pair(&type, &slot);
  const KitDoc* at = std::lower_bound(begin, end, key, less);
  if (at != end && type == at->type && slot == at->slot) return at->text;
  return "";
}

}  // namespace vynctl
