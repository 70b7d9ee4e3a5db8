/*
 * Each change first records the variable's previous value, or that it had none, so the destructor
 * can replay the records through the same helper.
 */
#include "support/scoped_env.h"

#include <stdlib.h>

namespace brivane::testing {

namespace {

void put_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  // Set from 1 to 2 and then to 3, a variable has the records 1 and 2; going backwards ends on 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put_variable(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  put_variable(name, value);
}

}  // namespace brivane::testing
