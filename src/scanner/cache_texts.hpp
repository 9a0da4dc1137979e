// What the scanner says about its verdict cache, in Russian or English like the rest of the
// report.
#pragma once

#include <string>
#include <string_view>

#include "scanner/cache_store.hpp"
#include "scanner/options.hpp"

namespace vexatron {

class CacheTexts {
 public:
  explicit CacheTexts(Language language) : english_(language == Language::english) {}

  // The one warning for a cache that cannot be trusted or used; the check goes on without it.
  std::string not_used(const CacheRefusal& refusal) const;
  std::string damaged(std::string_view path) const;
  std::string not_saved(const CacheRefusal& refusal) const;
  std::string cleared(std::string_view folder) const;
  // The signature folder changed between the cache's look at it and the engine's load.
  std::string signatures_changed(std::string_view folder) const;
  // The engine line before the engine is loaded.
  std::string waiting(std::string_view engine) const;

 private:
  std::string why(const CacheRefusal& refusal) const;
  bool english_;
};

}  // namespace vexatron
