#pragma once
// The handler context of the panel router and session: which link the
// handler runs for. The same for every connection of one link.

#include <ostream>
#include <string>

namespace dravin {

class DravinLink;

struct LinkContext {
  DravinLink* Link = nullptr;

  // Equal when both name the same link object.
  friend bool operator==(const LinkContext&, const LinkContext&) = default;

  // "LinkContext { Link = DravinLink }"
  std::string ToString() const { return Link ? "LinkContext { Link = DravinLink }" : "LinkContext { Link = }"; }
};

inline std::ostream& operator<<(std::ostream& out, const LinkContext& context) { return out << context.ToString(); }

}  // namespace dravin
