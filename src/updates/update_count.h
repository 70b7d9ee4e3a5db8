#pragma once

// The anonymous update-check count: one GET that carries the version, the update target and the
// channel, and nothing that identifies the user or the computer.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/version.h"

namespace brivane {

inline constexpr std::string_view kCountUserAgent = "Brivane/" BRIVANE_VERSION;
inline constexpr std::chrono::seconds kCountTimeout{5};

// 1 to 80 bytes of A-Z, a-z, 0-9, '+', '-', '.', '_'.
bool is_count_value(std::string_view value);

// application/x-www-form-urlencoded: unreserved bytes as they are, a space as '+', every other
// byte as %XX.
std::string form_encode(std::string_view value);

// The count's address: the endpoint with the query v, t, c in this order. None when a value
// breaks the rule (checked in that order) or the endpoint is not an absolute https address.
std::optional<std::string> update_count_address(const std::string& endpoint,
                                                std::string_view version, std::string_view target,
                                                std::string_view channel);

// Sends the request and drops whatever comes back: https only, no redirect followed, the count's
// user agent, 5 s for the whole request, ended early once `stop` is set. Never fails and reports
// nothing.
void send_update_count_request(const std::string& address,
                               const std::optional<std::filesystem::path>& extra_ca_file,
                               std::shared_ptr<const std::atomic<bool>> stop = nullptr,
                               std::chrono::milliseconds timeout = kCountTimeout);

}  // namespace brivane
