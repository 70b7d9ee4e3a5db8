#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivane::testing {

// A complete start_jobs input: these media upscaled 4x with the catalog model "up4" into
// `output_directory` as PNG, live preview on. `changes` replaces or adds fields.
nlohmann::json batch_input(const std::vector<std::string>& media_ids,
                           const std::filesystem::path& output_directory,
                           const nlohmann::json& changes = nlohmann::json::object());

// The same batch with the user's own checkpoint (which keeps the catalog's downloads out of a
// test; the stand-in engine does not read it) at 2x, with small tiles and no live preview, as
// the stand-in engine runs it.
nlohmann::json checkpoint_batch_input(const std::vector<std::string>& media_ids,
                                      const std::filesystem::path& checkpoint,
                                      const std::filesystem::path& output_directory);

}  // namespace brivane::testing
