#pragma once
// Which requests for this layer's own built-in commands a page may make.
//
// Built-in commands are named "<area>:<operation>" ("event:listen", "window:show");
// a name without a colon belongs to the program's command handler and is never
// checked here. A built-in is admitted only when the requesting window's label is
// in the access list's windows, the page showing in it is one of the application's
// own (served from the asset scheme), and the command is listed.
#include <optional>
#include <string>
#include <string_view>

#include "webview_app.hpp"

namespace vtfw {

bool is_builtin_command(std::string_view command);

// The scheme that serves the asset table; "vtfw://localhost/index.html" asks for
// the key "/index.html".
inline constexpr std::string_view ASSET_SCHEME = "vtfw";
std::string asset_url(std::string_view page);
bool is_own_page(std::string_view uri);
// The table key an address of the asset scheme asks for ("/index.html"), without its
// query and fragment; nothing for any other address.
std::optional<std::string> own_page_key(std::string_view uri);

enum class Access { Admitted, WindowNotAdmitted, ForeignPage, NotListed };

Access check_builtin_access(const PermissionSet& permissions, std::string_view window_label, std::string_view page_uri,
                            std::string_view command);

// The rejection text for a refused built-in (access other than Admitted).
std::string refusal_error(Access access, std::string_view command, std::string_view window_label);
// The rejection text for an admitted built-in this layer does not carry out.
std::string unsupported_error(std::string_view command);

}  // namespace vtfw
