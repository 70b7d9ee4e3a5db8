#pragma once

#include <cstdint>
#include <string>

#include "base/app_error.h"

namespace brivane {

// The one window's fixed configuration.
struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Brivane";
  uint32_t width = 1380;
  uint32_t height = 860;
  uint32_t min_width = 880;
  uint32_t min_height = 640;
  bool centered = true;
};

// The content security policy of the built page, before the script's hash is added.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' customprotocol: asset:; img-src 'self' asset: http://asset.localhost "
    "data: blob:; media-src 'self' asset: http://asset.localhost http://127.0.0.1:* blob:; "
    "style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; script-src 'self'";

// Everything about the window and its page that is fixed at build time, computed once before
// the window exists.
struct AppContext {
  std::string product_name = "Brivane";
  std::string identifier = "com.brivane.desktop.zudu";
  WindowConfig window;
  // The policy with the page script's hash added to script-src.
  std::string content_security_policy;
  // index.html as served: the compiled-in page with the policy in force from its first byte.
  std::string page_html;
};

// Builds the context from the compiled-in assets; fails when the page or its script is missing.
Result<AppContext> build_app_context();

// Runs build_app_context on a thread with an 8 MiB stack and joins it. A thread that cannot be
// created ends the process with "unable to create thread with 8MiB stack".
Result<AppContext> build_context_on_large_stack();

}  // namespace brivane
