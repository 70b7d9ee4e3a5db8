/*
 * Joins and classifies paths purely as text, without asking the file system, so the rules of
 * either platform can run on both. The Windows functions start from windows_prefix, which measures
 * the drive, share or device part at the front; that length and the character after it decide
 * whether a path replaces the base, keeps its prefix or is appended. check_path_argument turns the
 * native absolute test into an error for the user.
 */
#include "base/path_join.h"

namespace brivane {
namespace {

bool is_sep(char c) {
  return c == '\\' || c == '/';
}

struct WindowsPrefix {
  size_t length = 0;           // bytes of the prefix ("C:", "\\server\share", "\\?\...")
  bool implicit_root = false;  // shares and device paths are rooted by their prefix alone
  bool disk = false;
};

// Length of the next component starting at `pos`, up to a separator.
size_t component_end(std::string_view p, size_t pos, bool backslash_only) {
  while (pos < p.size() && !(p[pos] == '\\' || (!backslash_only && p[pos] == '/'))) ++pos;
  return pos;
}

WindowsPrefix windows_prefix(std::string_view p) {
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    // \\?\ and \\.\ forms: the verbatim form only knows backslashes.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_sep(p[3])) {
      bool verbatim = p[2] == '?';
      size_t end = component_end(p, 4, verbatim);
      // The server and share belong to the prefix too: in "\\?\UNC\srv\share\x" the first scan
      // stops at 11, after the server, and the second at 17, after the share.
      if (verbatim && p.size() >= 8 && p.substr(4, 4) == "UNC\\") {
        end = component_end(p, 8, true);
        if (end < p.size()) end = component_end(p, end + 1, true);
      }
      return {end, true, false};
    }
    size_t server_end = component_end(p, 2, false);
    // Two separators with no server name after them, as in "\\" alone, make no prefix; such a path
    // counts as merely rooted.
    if (server_end > 2) {
      size_t end = server_end < p.size() ? component_end(p, server_end + 1, false) : server_end;
      return {end, true, false};
    }
    return {};
  }
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return {2, false, true};
  }
  return {};
}

}  // namespace

std::string join_windows_path(std::string_view base, std::string_view path) {
  WindowsPrefix prefix = windows_prefix(path);
  bool has_root =
      prefix.implicit_root || (path.size() > prefix.length && is_sep(path[prefix.length]));
  // Must come before the root test: "C:\x" has a root as well, and would otherwise be glued behind
  // the base's drive.
  if (prefix.length > 0) return std::string(path);  // absolute, or a drive-relative path
  if (has_root) {
    WindowsPrefix base_prefix = windows_prefix(base);
    // "C:\work" and "\x" give "C:\x"; a base without a prefix adds nothing.
    return std::string(base.substr(0, base_prefix.length)) + std::string(path);
  }
  std::string out(base);
  bool need_sep = !out.empty() && !is_sep(out.back());
  WindowsPrefix base_prefix = windows_prefix(base);
  if (base_prefix.disk && base.size() == 2) need_sep = false;  // "C:" + "x" is "C:x"
  // An empty path still gets the separator: "a" and "" give "a\".
  if (need_sep) out.push_back('\\');
  out.append(path);
  return out;
}

std::string join_posix_path(std::string_view base, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(path);
  return out;
}

bool is_absolute_windows_path(std::string_view path) {
  const WindowsPrefix prefix = windows_prefix(path);
  if (prefix.implicit_root) return true;
  // "C:\x" passes, while "C:" and "C:x" fail because they depend on the drive's current folder.
  return prefix.disk && path.size() > prefix.length && is_sep(path[prefix.length]);
}

bool is_absolute_posix_path(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

Status check_path_argument(std::string_view argument, std::string_view path) {
  const std::string named = "the path in `" + std::string(argument) + "`";
  // Tested first, so the last message never quotes a path with a NUL in it.
  if (path.find('\0') != std::string_view::npos)
    return fail(AppError::validation(named + " contains a NUL character"));
  if (path.empty()) return fail(AppError::validation(named + " is empty"));
  if (!is_absolute_native_path(path))
    return fail(AppError::validation(named + " is not absolute: " + std::string(path)));
  return {};
}

}  // namespace brivane
