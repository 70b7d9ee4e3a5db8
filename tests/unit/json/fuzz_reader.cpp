// Fuzz target for the reader: any bytes either read, and then survive a write and a second
// read unchanged, or fail with a positioned message. Built for libFuzzer with BRIVANE_FUZZ=ON;
// the unit tests also replay it over the conformance texts and their mutations.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/record.h"

namespace fuzz_fixture {
namespace json = brivane::json;

struct Item {
  std::string name;
  std::uint32_t count = 0;
  std::optional<double> ratio;
  std::vector<Item> children;
  nlohmann::json extra;
};
constexpr auto json_record(json::Tag<Item>) {
  return json::record<Item>("Item", json::field("name", &Item::name),
                            json::field("count", &Item::count),
                            json::field("ratio", &Item::ratio).defaulted(),
                            json::field("children", &Item::children).defaulted(),
                            json::field("extra", &Item::extra).defaulted())
      .with_array_form();
}

}  // namespace fuzz_fixture

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = brivane::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::parse(text);
  if (value) {
    for (auto style : {json::Style::Compact, json::Style::Indented}) {
      const std::string written = json::dump(*value, style);
      auto again = json::parse(written);
      if (!again || *again != *value || json::dump(*again, style) != written) std::abort();
    }
  } else if (value.error().text().find(" at line ") == std::string::npos) {
    std::abort();
  }

  auto item = json::from_json<fuzz_fixture::Item>(text);
  if (item) {
    const std::string written = json::to_json(*item);
    auto again = json::from_json<fuzz_fixture::Item>(written);
    if (!again || json::to_json(*again) != written) std::abort();
  }
  return 0;
}
