#pragma once

// The wording of the reader's refusals of a value. Record readers from text and from parsed
// values share it, so both say the same thing about the same value.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace brivane::json {

// What was found, as the type messages name it: null, boolean `true`, integer `5`,
// floating point `8.0`, string "text", sequence, map.
std::string describe_number(const Number& number);
std::string describe_string(std::string_view text);
std::string describe_value(const nlohmann::json& value);

// A double as the messages show it: every digit written out, never an exponent, always with a
// decimal point (1e2 shows as 100.0).
std::string display_float(double value);

std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view name);
std::string duplicate_field_message(std::string_view name);
std::string unknown_field_message(std::string_view name, std::span<const std::string_view> known);

}  // namespace brivane::json
