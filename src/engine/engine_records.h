/*
 * Defines the records for what the engine reports and for the live status, each paired with a
 * `json_record` overload that ties its members to JSON keys. The overloads take a tag naming their
 * type, so argument-dependent lookup finds them in this namespace without registration.
 * CapabilityInfo holds a list of DeviceInfo and so builds on that record's mapping. A member added
 * to a struct joins its defaulted comparison by itself, but reaches JSON only once a field is
 * added to the overload as well.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace brivane {

// One compute device as the engine reports it.
struct DeviceInfo {
  // `first_accelerator_device` matches this text and not `type`, case included, so "CUDA" would
  // not be found.
  std::string id;
  std::string type;
  std::string name;
  uint64_t total_memory = 0;
  uint64_t free_memory = 0;
  bool supports_fp16 = false;
  // Marked `defaulted()` in the record, as `neural_engine` is, so the initializer here is the
  // value that stands when the input leaves it out.
  bool is_integrated = false;
  std::vector<uint32_t> recommended_tile_sizes;
  bool neural_engine = false;

  // Includes `free_memory`, so two reports on the same hardware differ as soon as that reading
  // does.
  bool operator==(const DeviceInfo&) const = default;
};

// The computer's memory figures, its compute devices and the engine's media abilities.
struct CapabilityInfo {
  uint64_t system_ram_total = 0;
  uint64_t system_ram_available = 0;
  double system_memory_pressure_percent = 0.0;
  // Empty in a newly constructed record; `default_capability_info` sets it to "unknown".
  std::string system_memory_pressure_level;
  uint64_t system_compressed_memory = 0;
  uint64_t system_swap_total = 0;
  uint64_t system_swap_used = 0;
  // Keep the engine's order: `first_accelerator_device` takes the first match, so sorting this
  // list could change the device it picks.
  std::vector<DeviceInfo> devices;
  nlohmann::json media;  // passed on unchanged; null when the engine gave none

  // Compares the pressure percentage exactly, without tolerance; a NaN there makes a record
  // unequal even to its own copy.
  bool operator==(const CapabilityInfo&) const = default;
};

// The engine's description of itself, from its answer to the handshake.
struct EngineInfo {
  uint32_t protocol_version = 0;
  uint32_t minimum_protocol_version = 0;
  std::string engine_id;
  std::string engine_version;
  // Order matters when two descriptions are compared, here and in the two lists below: the same
  // entries in another order make them unequal.
  std::vector<std::string> features;
  std::vector<std::string> model_formats;
  std::vector<std::string> video_engines;

  bool operator==(const EngineInfo&) const = default;
};

// The live status block: engine state, active work, status texts, progress and readings.
struct RuntimeStatus {
  // A default-constructed JSON value is null, so a new status starts without a reading and needs
  // no initializer.
  nlohmann::json video_memory;  // null when there is no reading
  // A plain word rather than an enum: `initial_runtime_status` sets "starting", and nothing here
  // restricts the text to known values.
  std::string worker;
  std::string active_job_id;
  std::string status_title;
  std::string status_detail;
  double progress = 0.0;
  std::string last_output_path;
  std::string result_preview_data_url;
  std::string comparison_media_id;
  std::string comparison_output_path;
  std::string comparison_preview_data_url;
  std::string comparison_error;
  std::string download_model_id;
  double download_progress = 0.0;
  double elapsed_seconds = 0.0;
  double estimated_remaining_seconds = 0.0;
  double throughput = 0.0;
  std::string throughput_unit;
  uint32_t active_tile_size = 0;
  uint64_t device_free_memory = 0;
  uint64_t device_allocated_memory = 0;
  uint64_t live_system_ram_available = 0;
  double live_memory_pressure_percent = 0.0;
  // Holds text, not a temperature; at start-up it is a sentence saying that the backend exposes
  // none.
  std::string thermal_status;

  // A change in one reading, such as `elapsed_seconds`, makes two statuses differ, so equality
  // does not answer whether the job or the engine state is the same.
  bool operator==(const RuntimeStatus&) const = default;
};

// An array has no keys to tell its values apart, so the order of these fields counts for the array
// form; they follow the struct's order.
constexpr auto json_record(json::Tag<DeviceInfo>) {
  return json::record<DeviceInfo>(
             "DeviceInfo", json::field("id", &DeviceInfo::id),
             json::field("type", &DeviceInfo::type), json::field("name", &DeviceInfo::name),
             json::field("total_memory", &DeviceInfo::total_memory),
             json::field("free_memory", &DeviceInfo::free_memory),
             json::field("supports_fp16", &DeviceInfo::supports_fp16),
             json::field("is_integrated", &DeviceInfo::is_integrated).defaulted(),
             json::field("recommended_tile_sizes", &DeviceInfo::recommended_tile_sizes),
             json::field("neural_engine", &DeviceInfo::neural_engine).defaulted())
      .with_array_form();
}

// Each element of `devices` goes through the DeviceInfo mapping, so a key renamed there changes
// this record's JSON too.
constexpr auto json_record(json::Tag<CapabilityInfo>) {
  using C = CapabilityInfo;
  return json::record<C>(
             "CapabilityInfo", json::field("system_ram_total", &C::system_ram_total),
             json::field("system_ram_available", &C::system_ram_available),
             json::field("system_memory_pressure_percent", &C::system_memory_pressure_percent),
             json::field("system_memory_pressure_level", &C::system_memory_pressure_level),
             json::field("system_compressed_memory", &C::system_compressed_memory),
             json::field("system_swap_total", &C::system_swap_total),
             json::field("system_swap_used", &C::system_swap_used),
             json::field("devices", &C::devices), json::field("media", &C::media).defaulted())
      .with_array_form();
}

// `engine_info_value` writes the same seven keys by hand; a key added or renamed here needs the
// same change there, or the two forms drift apart.
constexpr auto json_record(json::Tag<EngineInfo>) {
  using E = EngineInfo;
  return json::record<E>("EngineInfo", json::field("protocol_version", &E::protocol_version),
                         json::field("minimum_protocol_version", &E::minimum_protocol_version),
                         json::field("engine_id", &E::engine_id),
                         json::field("engine_version", &E::engine_version),
                         json::field("features", &E::features),
                         json::field("model_formats", &E::model_formats),
                         json::field("video_engines", &E::video_engines))
      .with_array_form();
}

// Unlike the other three records, this one has no array form, so its values are matched by key.
// Only `video_memory` is marked `defaulted()`, its default being null.
constexpr auto json_record(json::Tag<RuntimeStatus>) {
  using R = RuntimeStatus;
  return json::record<R>(
      "RuntimeStatus", json::field("video_memory", &R::video_memory).defaulted(),
      json::field("worker", &R::worker), json::field("active_job_id", &R::active_job_id),
      json::field("status_title", &R::status_title),
      json::field("status_detail", &R::status_detail), json::field("progress", &R::progress),
      json::field("last_output_path", &R::last_output_path),
      json::field("result_preview_data_url", &R::result_preview_data_url),
      json::field("comparison_media_id", &R::comparison_media_id),
      json::field("comparison_output_path", &R::comparison_output_path),
      json::field("comparison_preview_data_url", &R::comparison_preview_data_url),
      json::field("comparison_error", &R::comparison_error),
      json::field("download_model_id", &R::download_model_id),
      json::field("download_progress", &R::download_progress),
      json::field("elapsed_seconds", &R::elapsed_seconds),
      json::field("estimated_remaining_seconds", &R::estimated_remaining_seconds),
      json::field("throughput", &R::throughput),
      json::field("throughput_unit", &R::throughput_unit),
      json::field("active_tile_size", &R::active_tile_size),
      json::field("device_free_memory", &R::device_free_memory),
      json::field("device_allocated_memory", &R::device_allocated_memory),
      json::field("live_system_ram_available", &R::live_system_ram_available),
      json::field("live_memory_pressure_percent", &R::live_memory_pressure_percent),
      json::field("thermal_status", &R::thermal_status));
}

// The capabilities assumed until the engine reports its own.
CapabilityInfo default_capability_info();
// The status block at start-up.
RuntimeStatus initial_runtime_status();
// The engine description as a generic value (keys in byte order when written).
nlohmann::json engine_info_value(const EngineInfo& info);
// The id of the first device, in the engine's order, whose id is "cuda", "mps" or begins with
// "cuda:"; the device type is not looked at.
std::optional<std::string> first_accelerator_device(const std::vector<DeviceInfo>& devices);

}  // namespace brivane
