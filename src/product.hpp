#pragma once
// The installed product as the installer knows it: where it lives and how it is started.
#include <array>
#include <string_view>
#include <utility>

namespace vt {

// The gateway's folder, which the engine reports as the install root.
inline constexpr const char* INSTALL_ROOT = "/opt/valtorine-gateway";
inline constexpr const char* GATEWAY_LAUNCHER = "/opt/valtorine-gateway/launcher";
// The desktop client's program, which the menu entry and launch_app start.
inline constexpr const char* CLIENT_PROGRAM = "/opt/valtorine-next/valtorine-next";
// Where the gateway looks for skills; the user's configuration names it.
inline constexpr std::string_view GATEWAY_SKILLS_DIR = "/opt/valtorine-gateway/skills";

// Whether `whole` is `base` followed by `rest`. Each path is spelled out whole, for the
// reader, and checked against the root; the longer texts that name them are checked
// where they are written.
constexpr bool is_joined(std::string_view whole, std::string_view base, std::string_view rest) {
  return whole.size() == base.size() + rest.size() && whole.starts_with(base) && whole.ends_with(rest);
}
static_assert(is_joined(GATEWAY_LAUNCHER, INSTALL_ROOT, "/launcher"));
static_assert(is_joined(GATEWAY_SKILLS_DIR, INSTALL_ROOT, "/skills"));

// Present on ostree-booted systems (Kylin KARE among them).
inline constexpr const char* OSTREE_MARKER = "/run/ostree-booted";

// Added to a launched program's environment, overriding inherited values, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> LAUNCH_ENV{{
    {"GDK_BACKEND", "x11"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"LIBGL_ALWAYS_SOFTWARE", "1"},
}};

}  // namespace vt
