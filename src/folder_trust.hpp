#pragma once
// Whether another local user can change what lies in a folder: root runs what the
// installer puts in its run folder, and the cache holds what root installs.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "file_io.hpp"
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
// and the user may search dir. When dir does not resolve (missing, a loop, a folder
// the user may not search), the first folder or link on the way that breaks that
// rule is named; else the problem is the system's.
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

// What a claim leaves of a folder of the user's own.
enum class OwnFolder {
  Private,         // the user's alone: 0700
  NoOtherWriters,  // made 0700; one that stood there loses its group's and others' write bits, and nothing else
  AsItIs,          // made as mkdir makes it (0777 less the umask); one that stood there keeps its bits
};

// Takes `wanted` when it is the effective user's own folder, or a link of the user's
// to such a folder, making it when missing (its missing parents as mkdir -p makes
// them), leaves it as `keep` says, and gives back the folder it judged, opened
// (O_PATH): what is written through it lands there, whatever becomes of its name.
// Else why not, foreign when another user controls it: anything there that the user
// does not own, or a folder or link on the way to it (the targets of links included)
// that a user other than root and the effective user owns; write bits do not count.
// Otherwise the problem is the system's text: something of the user's other than a
// folder in its place (EEXIST, a link to no folder too), or a folder on the way that
// cannot be searched or made. `before_making` runs just before each missing folder
// is made.
std::expected<Fd, FolderProblem> claim_own_folder(const std::filesystem::path& wanted, OwnFolder keep,
                                                  const std::function<void()>& before_making = {});
// The same for the folder `name` inside a folder claimed before; `shown_parent` is the
// path that problems name it by.
std::expected<Fd, FolderProblem> claim_own_folder_in(const Fd& parent, const std::filesystem::path& shown_parent,
                                                     const std::filesystem::path& name, OwnFolder keep);

// The cache as claim_own_folder takes it, left the user's alone (0700); where it is
// not taken, the run goes to a private folder in the safe temporary folder.
Result<CacheFolder> claim_cache_folder(const std::filesystem::path& wanted,
                                       const std::function<void()>& before_making = {});

}  // namespace vt
