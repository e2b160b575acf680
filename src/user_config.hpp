#pragma once
// The user's gateway configuration under ~/.larkspin.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "events.hpp"

namespace vt {

inline constexpr std::size_t TOKEN_LENGTH = 48;

// Best effort throughout: nothing it meets stops the installation, and a file it could
// not write, read back or remove is named in a "[警告]" line in place of its usual one.
// ~/.larkspin holds the tokens, so it is taken only as the user's own folder (or the
// user's link to one), which nobody else may write into, and everything goes through
// the folder so judged; when it cannot be taken, for any reason, one warning says why
// and nothing is written. Its workspace and canvas are taken the same way. Reads the
// package's templates from the installed gateway under INSTALL_ROOT.
void write_user_config(std::uint16_t gateway_port, EventSink& app);
// The same with the package files read under another folder, so that tests never
// touch the installed gateway. The skills path written into the configuration stays
// the installed one. `after_claim` runs right after each folder is judged, with its
// path, before anything goes into it.
void write_user_config(std::uint16_t gateway_port, EventSink& app, const std::filesystem::path& templates_root,
                       const std::function<void(const std::filesystem::path&)>& after_claim = {});

std::string patch_gateway_config(std::string_view text, std::uint16_t port);
// TOKEN_LENGTH lower-case hex digits from the operating system's secure random source;
// the empty text in the unlikely case that the source cannot be read.
std::string generate_token();

}  // namespace vt
