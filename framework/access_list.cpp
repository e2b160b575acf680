// The access check for built-in commands and the layer's own error texts.
#include "access_list.hpp"

#include <algorithm>

namespace vtfw {

// Any colon anywhere in the name marks a built-in, so "a:b:c" and ":" both count, while "echo"
// goes to the program's handler.
bool is_builtin_command(std::string_view command) { return command.find(':') != std::string_view::npos; }

namespace {
constexpr std::string_view OWN_ORIGIN = "vtfw://localhost/";
}

std::string asset_url(std::string_view page) {
  while (page.starts_with('/')) page.remove_prefix(1);
  return std::string(OWN_ORIGIN) + std::string(page);
}

bool is_own_page(std::string_view uri) { return uri.starts_with(OWN_ORIGIN); }

std::optional<std::string> own_page_key(std::string_view uri) {
  if (!is_own_page(uri)) return std::nullopt;
  std::string_view path = uri.substr(OWN_ORIGIN.size() - 1);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

Access check_builtin_access(const PermissionSet& permissions, std::string_view window_label, std::string_view page_uri,
                            std::string_view command) {
  // The order of the checks decides which refusal is reported: the window first, then the page,
  // then the listing. All matches are exact and case-sensitive.
  if (std::ranges::find(permissions.windows, window_label) == permissions.windows.end())
    return Access::WindowNotAdmitted;
  if (!is_own_page(page_uri)) return Access::ForeignPage;
  if (std::ranges::find(permissions.commands, command) == permissions.commands.end()) return Access::NotListed;
  return Access::Admitted;
}

std::string refusal_error(Access access, std::string_view command, std::string_view window_label) {
  switch (access) {
    case Access::WindowNotAdmitted:
      return "Command " + std::string(command) + " not allowed: window \"" + std::string(window_label) +
             "\" has no access to built-in commands";
    case Access::ForeignPage:
      return "Command " + std::string(command) + " not allowed: the page in window \"" + std::string(window_label) +
             "\" is not one of the application's own";
    // Admitted shares the listing text, so a stray call with it still yields a refusal message.
    case Access::NotListed:
    case Access::Admitted:
      break;
  }
  return "Command " + std::string(command) + " not allowed: not in the access list of window \"" +
         std::string(window_label) + "\"";
}

std::string unsupported_error(std::string_view command) {
  return "Command " + std::string(command) + " is allowed but not supported by this application";
}

std::string invalid_args_error(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string command_not_found_error(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace vtfw
