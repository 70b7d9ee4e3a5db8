#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brivane::testing {

// Sets or unsets environment variables (children started meanwhile inherit them) and puts the
// old values back, last change first, when the object goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets the variable, or unsets it for nothing.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brivane::testing
