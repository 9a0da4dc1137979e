// ChildEnvironment: a copy of the menu's environment in which any entry named VEXAMENU gives way
// to the one mark, so that whatever value the menu inherited, the command sees the mark alone.
#include "shell/child_environment.hpp"

namespace vexa {

ChildEnvironment::ChildEnvironment(const char* const* environment) {
  if (environment != nullptr) {
    for (const char* const* entry = environment; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const bool named_so = text.size() > mark_name.size() && text.starts_with(mark_name) &&
                            text[mark_name.size()] == '=';
      if (!named_so) entries_.emplace_back(text);
    }
  }
  entries_.emplace_back(mark);
  pointers_.reserve(entries_.size() + 1);
  for (const std::string& entry : entries_) pointers_.push_back(entry.c_str());
  pointers_.push_back(nullptr);
}

}  // namespace vexa
