/*
 * Supplies the capabilities and status that stand until the engine reports, writes the engine's
 * description as JSON, and picks an accelerator from its device list.
 */
#include "engine/engine_records.h"

namespace brivane {

// Fills only the pressure level and one CPU entry; the memory figures stay 0 and `media` stays
// null.
CapabilityInfo default_capability_info() {
  CapabilityInfo info;
  info.system_memory_pressure_level = "unknown";
  DeviceInfo cpu;
  cpu.id = "cpu";
  cpu.type = "cpu";
  cpu.name = "CPU \u00b7 detecting hardware";
  cpu.recommended_tile_sizes = {64, 128, 192, 256};
  info.devices.push_back(std::move(cpu));
  return info;
}

RuntimeStatus initial_runtime_status() {
  RuntimeStatus status;
  status.worker = "starting";
  status.status_title = "Starting";
  status.status_detail = "Opening the isolated inference engine.";
  status.thermal_status = "Not exposed by this backend";
  return status;
}

nlohmann::json engine_info_value(const EngineInfo& info) {
  return nlohmann::json{{"protocol_version", info.protocol_version},
                        {"minimum_protocol_version", info.minimum_protocol_version},
                        {"engine_id", info.engine_id},
                        {"engine_version", info.engine_version},
                        {"features", info.features},
                        {"model_formats", info.model_formats},
                        {"video_engines", info.video_engines}};
}

std::optional<std::string> first_accelerator_device(const std::vector<DeviceInfo>& devices) {
  for (const auto& device : devices) {
    const std::string_view id = device.id;
    // The colon counts: "cuda:1" matches and "cuda1" does not. From cpu, cuda:1, cuda:0 the answer
    // is "cuda:1", because list order decides, not the device number.
    if (id == "cuda" || id == "mps" || id.starts_with("cuda:")) return device.id;
  }
  return std::nullopt;
}

}  // namespace brivane
