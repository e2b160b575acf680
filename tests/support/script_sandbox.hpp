#pragma once
// Runs the rendered install script for real, as root, through the fake pkexec
// (tests/support/fake-pkexec) inside a private mount and PID namespace, so that
// neither the machine's /opt, /run, /usr/local/bin nor its package database can
// be touched. Build with VT_TEST_SUPPORT_DIR naming tests/support.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vt::test {

// Why the sandbox cannot be made on this machine (not root, no unshare, no
// dpkg-deb), or none when it can.
std::optional<std::string> sandbox_unavailable_reason();

struct FileSpec {
  std::string path;  // relative to the package root, e.g. "opt/valtorine-gateway/launcher"
  std::string content;
  mode_t mode = 0644;
};

// What a test reads back: every regular file and directory under a tree, by
// relative path, with its content (directories: "<dir>") and permission bits.
struct TreeEntry {
  std::string content;
  mode_t mode = 0;
  bool operator==(const TreeEntry&) const = default;
};
std::map<std::string, TreeEntry> snapshot_tree(const std::filesystem::path& root);

struct ScriptRun {
  std::optional<int> exit_code;
  std::string out;                 // the script's standard output, raw
  std::string err;
  std::vector<std::string> lines;  // out split at line feeds, empty lines kept
  std::filesystem::path run_dir;
  std::vector<std::filesystem::path> staged;
  std::string log() const;         // the log file the script wrote in run_dir
};

// One sandbox root in a fresh temporary directory. While it lives, PATH starts
// with a directory holding the fake pkexec, TMPDIR points into the root and the
// VT_SANDBOX_* variables name opt(), run(), stubs() and dpkg_info(); all are
// restored after.
class ScriptSandbox {
 public:
  ScriptSandbox();
  ~ScriptSandbox();
  ScriptSandbox(const ScriptSandbox&) = delete;
  ScriptSandbox& operator=(const ScriptSandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path opt() const { return root_ / "opt"; }      // becomes /opt
  std::filesystem::path run() const { return root_ / "run"; }      // copied into /run
  std::filesystem::path stubs() const { return root_ / "stubs"; }  // copied into /usr/local/bin
  std::filesystem::path tmp() const { return root_ / "tmp"; }      // TMPDIR
  // Copied into /var/lib/dpkg/info (stand-in maintainer scripts).
  std::filesystem::path dpkg_info() const { return root_ / "dpkg-info"; }
  // A file that stubs written by add_recording_stub append their calls to.
  std::filesystem::path calls_file() const { return root_ / "calls.log"; }

  // A real package built with dpkg-deb --build, saved as packages/<file_name>.
  std::filesystem::path build_deb(const std::string& file_name, const std::string& package,
                                  const std::vector<FileSpec>& files);
  // Any bytes saved as packages/<file_name>.
  std::filesystem::path write_package(const std::string& file_name, const std::string& bytes);
  // Writes a file below root (parents created) with the given mode.
  void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);
  // A /bin/sh stub for /usr/local/bin.
  void add_stub(const std::string& name, const std::string& body);
  // A stub that first appends "<name> [arg1] [arg2] ..." to calls_file(), then runs body.
  void add_recording_stub(const std::string& name, const std::string& body);
  std::vector<std::string> calls() const;

  // Stages the packages into a fresh run_dir, renders the script with mode "deb"
  // and runs "pkexec bash <script>" through the fake pkexec.
  ScriptRun run_script(const std::vector<std::filesystem::path>& packages);

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace vt::test
