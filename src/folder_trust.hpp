#pragma once
// Whether another local user can change what lies in a folder: root runs what the
// installer puts in its run folder, and the cache holds what root installs.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace vt {

inline constexpr const char* SYSTEM_TEMP_DIR = "/tmp";

// Why a folder is not the effective user's alone to change, or why it cannot be looked at.
struct FolderProblem {
  bool foreign;  // false: the folder could not be examined (the text is the system's)
  std::string text;
  int error = 0;  // the system's error number behind a text that is not foreign
};

// The canonical path of dir when every folder from / down to it is owned by root or
// the effective user and each one that group or others may write has the sticky bit,
// and the user may search dir. A folder on the way that the user may not search is
// named when another user owns it; else the problem is the system's EACCES.
std::expected<std::filesystem::path, FolderProblem> private_temp_folder(const std::filesystem::path& dir);

// The temporary folder that may hold the run's private folders: TMPDIR when it passes
// private_temp_folder, else `fallback`, which must pass it too. Only a TMPDIR that
// another user controls or that the user may not search is passed over; any other
// problem with it is the error.
struct TempFolder {
  std::filesystem::path dir;
  std::optional<std::string> passed_over;  // why TMPDIR was not used
};
Result<TempFolder> safe_temp_folder(const std::filesystem::path& fallback = SYSTEM_TEMP_DIR);

// A fresh folder inside base named prefix and six random characters, 0700 whatever
// the umask.
Result<std::filesystem::path> make_private_folder(const std::filesystem::path& base, std::string_view prefix);

// The download cache as a run uses it. When the wanted folder is not the user's alone
// to change, dir is a private folder of this run, removed with this object: no later
// run could find it.
class CacheFolder {
 public:
  explicit CacheFolder(std::filesystem::path dir, std::optional<std::string> passed_over = std::nullopt)
      : dir(std::move(dir)), passed_over(std::move(passed_over)) {}
  CacheFolder(CacheFolder&& other) noexcept : dir(std::move(other.dir)), passed_over(std::move(other.passed_over)) {
    other.passed_over.reset();
  }
  CacheFolder& operator=(CacheFolder&&) = delete;
  ~CacheFolder();

  std::filesystem::path dir;
  std::optional<std::string> passed_over;  // why the wanted folder was not used
};

// What a claim leaves of a folder of the user's own that stood there already.
enum class OwnFolder {
  Private,         // the user's alone: 0700
  NoOtherWriters,  // its group and others lose their write bits, and nothing else
};

// Takes `wanted` when it is the effective user's own folder, or a link of the user's
// to such a folder, making it when missing (0700 whatever the umask; its missing
// parents as mkdir -p makes them), and leaves it as `keep` says. Gives why it is not
// taken: anything there that the user does not own, or a folder or link on the way to
// it (the targets of links included) that a user other than root and the effective
// user owns; write bits do not count. The error is the system's text, for something
// of the user's other than a folder in its place. `before_making` runs just before
// each missing folder is made.
Result<std::optional<std::string>> claim_own_folder(const std::filesystem::path& wanted, OwnFolder keep,
                                                    const std::function<void()>& before_making = {});

// The cache as claim_own_folder takes it, left the user's alone (0700); where it is
// not taken, the run goes to a private folder in the safe temporary folder.
Result<CacheFolder> claim_cache_folder(const std::filesystem::path& wanted,
                                       const std::function<void()>& before_making = {});

}  // namespace vt
