#pragma once

#include <string>

namespace brivane {

// A random version-4 UUID as lower-case hyphenated text (36 characters).
std::string new_uuid_v4();

}  // namespace brivane
