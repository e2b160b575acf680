/*
 * Builds a throwaway root for running the rendered install script as root. The constructor makes a
 * temporary directory with opt, run, stubs, dpkg-info, tmp, bin and packages folders, puts the
 * fake pkexec in bin, and points PATH, TMPDIR and the VT_SANDBOX_* variables into it. The
 * destructor restores those variables and deletes the tree. Tests fill the root with build_deb,
 * write_package, write_file and the stub helpers, then call run_script, and read results back with
 * snapshot_tree and calls.
 */
#include "script_sandbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "digest.hpp"
#include "privileged_step.hpp"
#include "process.hpp"
#include "recording_sink.hpp"

#ifndef VT_TEST_SUPPORT_DIR
#error "VT_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace vt::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error; calls() relies on this before
// any recording stub has run.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Throws runtime_error if the flush or chmod fails. The explicit chmod sets exactly the given
// bits, so the umask cannot narrow them.
void write_all(const fs::path& p, const std::string& content, mode_t mode) {
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    // The flush reports write errors while the stream is still open. The inner scope then closes
    // the file before chmod.
    if (!out.flush()) throw std::runtime_error("cannot write " + p.string());
  }
  if (::chmod(p.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + p.string());
}

// Gives the start error as is, or "exit N: <stderr>". It uses "by signal" when the output carries
// no exit code.
std::string describe(const Result<ProcessOutput>& r) {
  if (!r) return r.error();
  return "exit " + (r->exit_code ? std::to_string(*r->exit_code) : std::string("by signal")) + ": " + r->err;
}

}  // namespace

// Checks cheapest first: root, then a trial unshare with the same namespace flags running true,
// then dpkg-deb. Only the first failure's reason is returned.
std::optional<std::string> sandbox_unavailable_reason() {
  if (::geteuid() != 0) return "the install script sandbox needs root (unshare --mount)";
  auto probe = run_captured({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"});
  if (!probe || !probe->success()) return "unshare --mount is not permitted here: " + describe(probe);
  auto deb = run_captured({"dpkg-deb", "--version"});
  if (!deb || !deb->success()) return "dpkg-deb is not available: " + describe(deb);
  return std::nullopt;
}

// The walk does not follow links. A symlink records "-> target" with mode 0, a directory "<dir>"
// with its bits, and anything else its full content. A missing root gives an empty map.
std::map<std::string, TreeEntry> snapshot_tree(const fs::path& root) {
  std::map<std::string, TreeEntry> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto st = e.symlink_status();
    std::string rel = fs::relative(e.path(), root).string();
    // perms::mask keeps the low twelve bits, so setuid, setgid and sticky survive: 04755 stays
    // 04755.
    auto mode = static_cast<mode_t>(st.permissions() & fs::perms::mask);
    if (fs::is_symlink(st)) tree[rel] = {"-> " + fs::read_symlink(e.path()).string(), 0};
    else if (fs::is_directory(st)) tree[rel] = {"<dir>", mode};
    else tree[rel] = {read_all(e.path()), mode};
  }
  return tree;
}

std::string ScriptRun::log() const { return read_all(run_dir / "valtorine-setup-install.log"); }

// mkdtemp fills the XXXXXX in place inside the string's buffer and creates the folder 0700.
ScriptSandbox::ScriptSandbox() {
  std::string templ = (fs::temp_directory_path() / "vt-sandbox-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = templ;
  for (const auto& d : {opt(), run(), stubs(), dpkg_info(), tmp(), root_ / "bin", root_ / "packages"}) fs::create_directories(d);
  // Widens the root to 0755 so users other than the owner can enter and read it.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // The fake pkexec is copied from VT_TEST_SUPPORT_DIR and made executable.
  write_all(root_ / "bin" / "pkexec", read_all(fs::path(VT_TEST_SUPPORT_DIR) / "fake-pkexec"), 0755);

  // Saves each variable's prior value, or its absence, before overwriting it. The destructor
  // replays these saves.
  auto set = [&](const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  };
  // The sandbox bin goes first so "pkexec" resolves to the fake. An unset PATH falls back to
  // /usr/bin:/bin.
  const char* path = std::getenv("PATH");
  set("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  set("TMPDIR", tmp().string());
  set("VT_SANDBOX_OPT", opt().string());
  set("VT_SANDBOX_RUN", run().string());
  set("VT_SANDBOX_STUBS", stubs().string());
  set("VT_SANDBOX_DPKG_INFO", dpkg_info().string());
}

// Restores in reverse, so a name saved twice ends at its oldest value. remove_all takes an
// error_code so the destructor cannot throw.
ScriptSandbox::~ScriptSandbox() {
  for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Deletes any earlier tree of the same package so stale files do not end up in the new archive.
// Then it writes a fixed control file and the given files.
fs::path ScriptSandbox::build_deb(const std::string& file_name, const std::string& package,
                                  const std::vector<FileSpec>& files) {
  fs::path tree = root_ / "deb-trees" / package;
  fs::remove_all(tree);
  write_all(tree / "DEBIAN" / "control",
            "Package: " + package +
                "\nVersion: 0.1.0\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n"
                "Description: install script fixture\n",
            0644);
  for (const auto& f : files) write_all(tree / f.path, f.content, f.mode);
  // Directories are forced to 0755 so the archive does not depend on the umask in effect.
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
  fs::permissions(tree, fs::perms(0755));
  fs::path out = root_ / "packages" / file_name;
  // --root-owner-group records every archive entry as owned by root, whoever built it.
  auto built = run_captured({"dpkg-deb", "--root-owner-group", "--build", tree.string(), out.string()});
  if (!built || !built->success()) throw std::runtime_error("dpkg-deb --build failed: " + describe(built));
  return out;
}

// Accepts any bytes, for example a file that is not a valid package.
fs::path ScriptSandbox::write_package(const std::string& file_name, const std::string& bytes) {
  fs::path out = root_ / "packages" / file_name;
  write_all(out, bytes, 0644);
  return out;
}

void ScriptSandbox::write_file(const fs::path& path, const std::string& content, mode_t mode) {
  write_all(root_ / path, content, mode);
}

// Wraps body in a /bin/sh shebang and a trailing newline.
void ScriptSandbox::add_stub(const std::string& name, const std::string& body) {
  write_all(stubs() / name, "#!/bin/sh\n" + body + "\n", 0755);
}

// Name and log path are shell-quoted. A call "x a b" appends "x [a] [b]"; with no arguments printf
// still formats once, giving "x []".
void ScriptSandbox::add_recording_stub(const std::string& name, const std::string& body) {
  std::string calls = shell_quote(calls_file().string());
  add_stub(name, "{ printf '%s' " + shell_quote(name) + "; printf ' [%s]' \"$@\"; printf '\\n'; } >> " + calls + "\n" +
                     body);
}

// Gives an empty list when no recording stub has been called, because the log file does not exist
// yet.
std::vector<std::string> ScriptSandbox::calls() const {
  std::vector<std::string> out;
  std::istringstream in(read_all(calls_file()));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Steps run in order: run dir, staging, rendering. The first failure is thrown with its text, and
// the recorded events are discarded.
ScriptRun ScriptSandbox::run_script(const std::vector<fs::path>& packages) {
  RecordingSink sink;
  ScriptRun r;
  auto run_dir = create_run_dir(sink);
  if (!run_dir) throw std::runtime_error(run_dir.error());
  r.run_dir = *run_dir;
  auto staged = stage_debs_in_tmp(sink, as_verified(packages), r.run_dir);
  if (!staged) throw std::runtime_error(staged.error());
  r.staged = *staged;
  auto script = render_install_script(sink, r.staged, "deb", r.run_dir);
  if (!script) throw std::runtime_error(script.error());
  // PATH leads to the fake; make sure it is there before root runs the script.
  if (::access((root_ / "bin" / "pkexec").c_str(), X_OK) != 0) throw std::runtime_error("the fake pkexec is missing");
  // Resolved through PATH, so the fake from the sandbox bin runs.
  auto ran = run_captured({"pkexec", "bash", script->string()});
  if (!ran) throw std::runtime_error("cannot start the fake pkexec: " + ran.error());
  // An empty exit_code means the script ended by a signal.
  r.exit_code = ran->exit_code;
  r.out = ran->out;
  r.err = ran->err;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

}  // namespace vt::test
