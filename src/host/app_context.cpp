/*
 * Prepares the page the window shows and the content security policy it runs under.
 * build_app_context decodes the compiled-in index.html, finds the script it loads, hashes that
 * script's decoded bytes and writes the finished policy into the page's head. A missing page,
 * script tag, script asset or head ends the build with a config error.
 * build_context_on_large_stack runs the same work on a thread with a chosen stack size.
 */
#include "host/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>

#include <openssl/evp.h>

#include "base/base64.h"
#include "host/web_assets.h"
#include "platform/process.h"

namespace brivane {

namespace {

// Escapes the policy for an HTML attribute value (it holds single quotes only, but be exact).
std::string attribute_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '<')
      out += "&lt;";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

Result<AppContext> build_app_context() {
  AppContext context;
  const WebAsset* index = find_web_asset("/index.html");
  if (!index) return fail(AppError::config("the compiled-in page has no index.html"));
  TRY_ASSIGN(std::string html, decode_web_asset(*index));

  // The page loads exactly one script of its own; its digest goes into the policy.
  static const std::regex script_tag(R"re(<script[^>]*\ssrc="(/assets/[^"]+\.js)")re");
  std::smatch match;
  if (!std::regex_search(html, match, script_tag))
    return fail(AppError::config("the compiled-in page loads no script"));
  const WebAsset* script = find_web_asset(match[1].str());
  if (!script) return fail(AppError::config("the compiled-in page's script is missing"));
  TRY_ASSIGN(std::string script_bytes, decode_web_asset(*script));
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(script_bytes.data(), script_bytes.size(), digest, &length, EVP_sha256(), nullptr);
  // The base policy ends with its script-src list, so text appended here extends that list; a
  // directive added after script-src in the constant would receive the hash instead.
  context.content_security_policy =
      std::string(kContentSecurityPolicy) + " 'sha256-" +
      base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length)) + "'";

  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           attribute_text(context.content_security_policy) + "\" />";
  auto head = html.find("<head>");
  if (head == std::string::npos) return fail(AppError::config("the compiled-in page has no head"));
  // The opening head tag is 6 characters long, so the policy lands ahead of everything else in the
  // head. A policy in a meta element does not govern content that precedes it.
  html.insert(head + 6, meta);
  context.page_html = std::move(html);
  return context;
}

Result<AppContext> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<AppContext>> result;
  } job;
  if (!platform::run_with_stack(std::size_t{8} << 20, [&] { job.result = build_app_context(); })) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  // The job has run by now, so the optional holds a value, be it a context or an error.
  return std::move(*job.result);
}

}  // namespace brivane
