// The install script run for real as root, inside the fake pkexec's private
// namespace, with .deb fixtures built by dpkg-deb and stub tools where the real
// ones would change the machine (apt-get, dpkg, fuser, kysec_netctl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "digest.hpp"
#include "json_out.hpp"
#include "privileged_step.hpp"
#include "recording_sink.hpp"
#include "script_sandbox.hpp"

namespace vt {
namespace {

namespace fs = std::filesystem;
using test::ScriptRun;
using test::ScriptSandbox;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// These byte sizes show up in the KARE size-check lines. LAUNCHER_BODY is 23 bytes and CLIENT_BODY
// 37, so a good copy logs src=23 dst=23 and src=37 dst=37.
const std::string LAUNCHER_BODY = "#!/bin/sh\necho gateway\n";
const std::string CLIENT_BODY = "#!/bin/sh\necho valtorine-next client\n";
// Blanks, a quote, a dollar sign and wildcards: each must stay one literal argument.
const std::string ODD_GATEWAY_NAME = "valtorine gateway's $HOME [*]?.deb";
const std::string NEXT_NAME = "valtorine-next_0.1.0_all.deb";

// Paths under /opt that must be executable after a KARE install. npx is packaged with mode 0600,
// so it passes only if the script adds the execute bits.
const char* const FIVE_EXECUTABLES[] = {
    "valtorine-gateway/launcher", "valtorine-next/valtorine-next", "valtorine-next/node/bin/node",
    "valtorine-next/node/bin/npm", "valtorine-next/node/bin/npx",
};

// True for a regular file (after following links) with the owner, group and other execute bits all
// set. 0755 passes; 0744 and 0644 do not.
bool is_executable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// Each expected line appears in the output, in this order (others may stand between).
void expect_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // Each search starts after the previous match. A line expected twice therefore needs two
  // separate occurrences, and an earlier line cannot satisfy a later expectation.
  auto it = lines.begin();
  for (const auto& want : expected) {
    it = std::find(it, lines.end(), want);
    if (it == lines.end()) {
      ADD_FAILURE() << "missing, or out of order: " << want << "\noutput:\n" << ::testing::PrintToString(lines);
      return;
    }
    ++it;
  }
}

std::vector<std::string> tail(const std::vector<std::string>& lines, std::size_t n) {
  // Clamping n to the vector size makes a request for more lines than exist return all of them,
  // instead of stepping before begin().
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

std::string log_path(const ScriptRun& r) { return (r.run_dir / "valtorine-setup-install.log").string(); }

class InstallScript : public ::testing::Test {
 protected:
  // GTEST_SKIP inside SetUp skips the test body, so box_ is used only when a sandbox could be
  // built.
  void SetUp() override {
    if (auto why = test::sandbox_unavailable_reason()) GTEST_SKIP() << *why;
    box_ = std::make_unique<ScriptSandbox>();
  }

  // The .deb file name can differ from the package name inside it. The default odd name makes
  // every command that receives the staged path keep it as one argument.
  fs::path gateway_deb(const std::string& file_name = ODD_GATEWAY_NAME) {
    return box_->build_deb(file_name, "valtorine-gateway",
                           {{"opt/valtorine-gateway/launcher", LAUNCHER_BODY},
                            {"opt/valtorine-gateway/node/bin/node", "gateway node\n"}});
  }
  // A gateway package whose launcher is 0 bytes, used to show that equal sizes of zero still fail
  // the check.
  fs::path empty_launcher_deb() {
    return box_->build_deb("gateway-empty.deb", "valtorine-gateway", {{"opt/valtorine-gateway/launcher", ""}});
  }
  // npx is the only file packaged 0600.
  fs::path next_deb() {
    return box_->build_deb(NEXT_NAME, "valtorine-next",
                           {{"opt/valtorine-next/valtorine-next", CLIENT_BODY},
                            {"opt/valtorine-next/node/bin/node", "client node\n"},
                            {"opt/valtorine-next/node/bin/npm", "npm\n"},
                            {"opt/valtorine-next/node/bin/npx", "npx\n", 0600}});
  }
  // The old sandbox must restore the environment before the new one saves it.
  void fresh_box() {
    // Assigning make_unique alone would build the new sandbox before the old one is destroyed,
    // reversing the order above.
    box_.reset();
    box_ = std::make_unique<ScriptSandbox>();
  }
  // run/ostree-booted is one of the KARE branch markers; it shows as ostree=Y in the conditions
  // line.
  void mark_ostree() { box_->write_file("run/ostree-booted", ""); }

  // Checks every run has in common: the output copied byte for byte into the log,
  // nothing on standard error, the exit status.
  void expect_run(const ScriptRun& r, int exit_code) {
    // The combined output is in the message, so a wrong status shows what the script printed.
    EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
    EXPECT_EQ(r.log(), r.out);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.lines.empty());
    // Every run starts with the same opening line, even one that fails later.
    EXPECT_EQ(r.lines.front(), "[SETUP] === 安装开始 ===");
  }

  std::unique_ptr<ScriptSandbox> box_;
};

// For a stand-in dpkg: whether the script's kill reached process $1 ("gone" or "alive").
// A SIGKILL is acted on after pkill has returned, so a process that has one pending, or
// has begun to exit, is waited for.
const std::string PROCESS_FATE =
    "fate() {\n"
    "  i=0\n"
    "  while [ $i -lt 250 ]; do\n"
    "    set -- \"$1\" $(sed 's/.*) //' /proc/$1/stat 2>/dev/null)\n"
    "    case \"$2\" in ''|Z|X) echo gone; return ;; esac\n"
    "    kill_pending=$(sed -n 's/^S[a-z]*Pnd:[[:space:]]*[0-9a-f]*\\([0-9a-f]\\)[0-9a-f][0-9a-f]$/\\1/p' /proc/$1/status "
    "2>/dev/null | tr -d '02468ace\\n')\n"
    "    if [ $(($8 & 4)) -eq 0 ] && [ -z \"$kill_pending\" ]; then echo alive; return; fi\n"
    "    sleep 0.02\n"
    "    i=$((i + 1))\n"
    "  done\n"
    "  echo alive\n"
    "}\n";

TEST_F(InstallScript, CleanKareInstallReplacesTheProductUnderOpt) {
  mark_ostree();
  box_->write_file("opt/valtorine-gateway/stale-file", "old");
  box_->write_file("opt/other-product/keep", "keep");
  auto gw = gateway_deb();
  auto next = next_deb();
  // run_script copies the packages into the run directory. r.staged holds those copies, and the
  // output names them, not the originals.
  ScriptRun r = box_->run_script({gw, next});
  expect_run(r, 0);

  const std::string p1 = r.staged[0].string(), p2 = r.staged[1].string();
  const std::string extract = (r.run_dir / "vt-extract").string();
  const std::string ls = std::to_string(LAUNCHER_BODY.size()), cs = std::to_string(CLIENT_BODY.size());
  // 23 lines: the opening line, the package list, the two ls lines, and the 19 fixed lines
  // compared below.
  ASSERT_EQ(r.lines.size(), 23u) << r.out;
  EXPECT_EQ(r.lines[1], "[SETUP] deb 文件: " + p1 + " " + p2);
  // ls lists both copies, each line indented by two blanks.
  std::vector<std::string> listing{r.lines[2], r.lines[3]};
  EXPECT_THAT(listing, Contains(EndsWith(" " + p1)));
  EXPECT_THAT(listing, Contains(EndsWith(" " + p2)));
  for (const auto& l : listing) EXPECT_TRUE(l.starts_with("  -")) << l;
  // From index 4 on, the output is fixed except for the staged paths, the extract path and the two
  // sizes.
  EXPECT_THAT(std::vector<std::string>(r.lines.begin() + 4, r.lines.end()),
              ElementsAreArray(std::vector<std::string>{
                  "[SETUP] KARE_MODE=1",
                  "[SETUP] KARE 条件: ostree=Y kare-app-dir=N kysec_netctl=N",
                  "[SETUP] === 麒麟 KARE 分支：dpkg-deb -x 解压覆盖 /opt ===",
                  "[SETUP] 保留旧 kare_shadow 注册（作为系统级信任凭证）",
                  "[SETUP][KARE] dpkg-deb -x " + p1 + " " + extract,
                  "[SETUP][KARE] dpkg-deb -x " + p2 + " " + extract,
                  "[SETUP][KARE] 先删旧 /opt/valtorine-{gateway,next,node}",
                  "[SETUP][KARE] 覆盖拷贝到 /opt",
                  "[SETUP][KARE-VERIFY] opt/valtorine-gateway/launcher  src=" + ls + " dst=" + ls,
                  "[SETUP][KARE-VERIFY] opt/valtorine-next/valtorine-next  src=" + cs + " dst=" + cs,
                  "",
                  "",
                  "[SETUP] === 验证阶段 ===",
                  "[SETUP] 安装模式: deb",
                  "[SETUP] /opt/valtorine-next/ 存在: YES",
                  "[SETUP] valtorine-next 存在: YES",
                  "[SETUP] /opt/valtorine-gateway/ 存在: YES",
                  "[SETUP] launcher 存在: YES",
                  "VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位",
              }));

  // The new tree replaced the old product directory; other products stay.
  auto opt = test::snapshot_tree(box_->opt());
  // stale-file existed only in the old tree, so its absence shows the directory was removed before
  // copying rather than merged.
  EXPECT_FALSE(opt.contains("valtorine-gateway/stale-file"));
  EXPECT_EQ(opt["other-product/keep"].content, "keep");
  EXPECT_EQ(opt["valtorine-gateway/launcher"].content, LAUNCHER_BODY);
  EXPECT_EQ(opt["valtorine-next/valtorine-next"].content, CLIENT_BODY);
  // Checks the real permissions through ::stat, so npx's packaged 0600 must have been widened.
  for (const char* f : FIVE_EXECUTABLES) EXPECT_TRUE(is_executable(box_->opt() / f)) << f;
  // The unpack directory is removed after a successful install.
  EXPECT_FALSE(fs::exists(r.run_dir / "vt-extract"));
  // run_dir keeps the copies, the script and the log.
  EXPECT_TRUE(fs::exists(r.staged[0]));
  EXPECT_TRUE(fs::exists(r.run_dir / "valtorine-install.sh"));
}

// Four independent markers. Each case starts a fresh sandbox, so one case's marker cannot carry
// over into the next.
TEST_F(InstallScript, EachKareMarkerSelectsTheKareBranch) {
  struct Case {
    const char* name;
    std::function<void(ScriptSandbox&)> arrange;
    const char* conditions;
    std::vector<std::string> kysec_calls;
  } cases[] = {
      {"ostree-booted", [](ScriptSandbox& b) { b.write_file("run/ostree-booted", ""); },
       "ostree=Y kare-app-dir=N kysec_netctl=N", {}},
      {"kare-applications", [](ScriptSandbox& b) { fs::create_directories(b.opt() / "kare-applications"); },
       "ostree=N kare-app-dir=Y kysec_netctl=N", {}},
      {"kysec_netctl", [](ScriptSandbox& b) { b.add_recording_stub("kysec_netctl", "echo 'kysec says ok'"); },
       "ostree=N kare-app-dir=N kysec_netctl=Y",
       {"kysec_netctl [--set] [-a] [/opt/valtorine-gateway/node/bin/node] [-s] [allow] [-n] [larkspin-gateway-node] [-t] [server]",
        "kysec_netctl [--set] [-a] [/opt/valtorine-gateway/launcher] [-s] [allow] [-n] [larkspin-launcher] [-t] [server]",
        "kysec_netctl [--set] [-a] [/opt/valtorine-next/valtorine-next] [-s] [allow] [-n] [valtorine-next] [-t] [server]"}},
      // A removed package that is still listed counts as well.
      {"package listing",
       [](ScriptSandbox& b) {
         // This listing names kare_shadow while the conditions line still reads all N. The package
         // listing is therefore a trigger of its own, which the conditions line does not report.
         b.add_stub("dpkg",
                    "[ \"$1\" = -l ] || exit 1\n"
                    "echo 'ii  unrelated      1.0  all  kare_shadow'\n"
                    "echo 'rc  valtorine-next 0.0.9  amd64  kare_shadow registration'");
       },
       "ostree=N kare-app-dir=N kysec_netctl=N", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_box();
    c.arrange(*box_);
    ScriptRun r = box_->run_script({gateway_deb("gateway.deb"), next_deb()});
    expect_run(r, 0);
    expect_in_order(r.lines, {"[SETUP] KARE_MODE=1", std::string("[SETUP] KARE 条件: ") + c.conditions,
                              "[SETUP] === 麒麟 KARE 分支：dpkg-deb -x 解压覆盖 /opt ==="});
    EXPECT_EQ(r.lines.back(), "VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位");
    // Without kysec_netctl, no whitelist section appears at all.
    if (c.kysec_calls.empty()) {
      EXPECT_THAT(r.out, Not(HasSubstr("[SETUP][kysec]")));
    } else {
      // Each recorded call lists its arguments in brackets. There are three registrations, for the
      // gateway node, the launcher and the client, each under its own name.
      EXPECT_EQ(box_->calls(), c.kysec_calls);
      // The rule program's own output is shown; one empty line before the verification.
      expect_in_order(r.lines, {"[SETUP][kysec] 注册网络白名单", "kysec says ok", "kysec says ok", "kysec says ok",
                                "[SETUP][kysec] 完成", "", "[SETUP] === 验证阶段 ==="});
      // Checks the raw output, because expect_in_order allows other lines in between. Exactly one
      // blank line must separate the kysec section from verification.
      EXPECT_THAT(r.out, HasSubstr("[SETUP][kysec] 完成\n\n[SETUP] === 验证阶段 ===\n"));
    }
  }
}

// The first package unpacks, but the second is not a .deb at all. The failure must come before
// anything under /opt is deleted.
TEST_F(InstallScript, SecondPackageFailingToUnpackLeavesOptUntouched) {
  mark_ostree();
  box_->write_file("opt/valtorine-gateway/launcher", "old launcher", 0755);
  box_->write_file("opt/valtorine-next/valtorine-next", "old client", 0755);
  auto before = test::snapshot_tree(box_->opt());
  auto gw = gateway_deb();
  // Plain text under a .deb name, so dpkg-deb -x fails on it.
  auto broken = box_->write_package("broken.deb", "this is not an ar archive\n");
  ScriptRun r = box_->run_script({gw, broken});
  expect_run(r, 99);
  expect_in_order(r.lines, {"[SETUP][KARE] dpkg-deb -x " + r.staged[0].string() + " " + (r.run_dir / "vt-extract").string(),
                            "[SETUP][KARE] dpkg-deb -x " + r.staged[1].string() + " " + (r.run_dir / "vt-extract").string()});
  EXPECT_EQ(r.lines.back(), "VERIFY_FAIL: dpkg-deb -x 失败");
  // The deletion line never appears, so the script stopped before touching /opt.
  EXPECT_THAT(r.out, Not(HasSubstr("先删旧")));
  // The tree under /opt is exactly as it was before the run.
  EXPECT_EQ(test::snapshot_tree(box_->opt()), before);
  // The unpack area stays, holding what the first package gave.
  EXPECT_TRUE(fs::exists(r.run_dir / "vt-extract/opt/valtorine-gateway/launcher"));
}

// A package with nothing under opt/ unpacks fine. The script therefore deletes the old product
// directories and only then finds nothing to copy.
TEST_F(InstallScript, PackagesWithoutAnOptTreeFailTheCopy) {
  mark_ostree();
  box_->write_file("opt/valtorine-gateway/launcher", "old launcher", 0755);
  box_->write_file("opt/valtorine-node/bin/node", "old node");
  box_->write_file("opt/other-product/keep", "keep");
  auto doc_only = box_->build_deb("doc-only.deb", "valtorine-doc", {{"usr/share/doc/valtorine-doc/README", "hi\n"}});
  ScriptRun r = box_->run_script({doc_only});
  expect_run(r, 99);
  expect_in_order(r.lines, {"[SETUP][KARE] 先删旧 /opt/valtorine-{gateway,next,node}", "[SETUP][KARE] 覆盖拷贝到 /opt"});
  EXPECT_EQ(r.lines.back(), "VERIFY_FAIL: cp 到 /opt 失败");
  auto opt = test::snapshot_tree(box_->opt());
  // The old gateway and node directories are gone after the failed copy, while the unrelated
  // product stays. The unpack area keeps the README.
  EXPECT_FALSE(opt.contains("valtorine-gateway"));
  EXPECT_FALSE(opt.contains("valtorine-node"));
  EXPECT_EQ(opt["other-product/keep"].content, "keep");
  EXPECT_TRUE(fs::exists(r.run_dir / "vt-extract/usr/share/doc/valtorine-doc/README"));
}

TEST_F(InstallScript, SizeCheckCatchesACopyThatDidNotLand) {
  // ls and cs are the expected src sizes, 23 and 37.
  const std::string ls = std::to_string(LAUNCHER_BODY.size()), cs = std::to_string(CLIENT_BODY.size());
  struct Case {
    const char* name;
    std::function<void(ScriptSandbox&)> arrange;
    std::vector<std::string> tail;
    bool empty_launcher = false;
  } cases[] = {
      {"installed launcher cannot be examined",
       [](ScriptSandbox& b) {
         // Makes stat fail for any /opt path and run the real stat otherwise, so the installed
         // size reads as 0.
         b.add_stub("stat", "for a; do case \"$a\" in /opt/*) exit 1;; esac; done\nexec /usr/bin/stat \"$@\"");
         // Five mount lines. The expected tail shows that the script prints only the first three
         // overlay lines under /opt, dropping both the tmpfs line and the fourth overlay.
         b.add_stub("mount",
                    "echo 'overlay on /opt type overlay (first)'\n"
                    "echo 'tmpfs on /tmp type tmpfs (rw)'\n"
                    "echo 'overlay on /opt/a type overlay (second)'\n"
                    "echo 'overlay on /opt/b type overlay (third)'\n"
                    "echo 'overlay on /opt/c type overlay (fourth)'");
       },
       {"[SETUP][KARE-VERIFY] opt/valtorine-gateway/launcher  src=" + ls + " dst=0",
        "VERIFY_FAIL: KARE overlay 未写入 opt/valtorine-gateway/launcher (src=" + ls + " dst=0)", "  overlay info:",
        "overlay on /opt type overlay (first)", "overlay on /opt/a type overlay (second)",
        "overlay on /opt/b type overlay (third)"}},
      {"installed client differs in size",
       [](ScriptSandbox& b) {
         // Runs the real cp, then appends 'extra\n' (6 bytes) to the installed client. Its size
         // becomes 37 + 6 = 43 while the source stays at 37. The tmpfs mount line is not printed
         // as overlay info.
         b.add_stub("cp", "/usr/bin/cp \"$@\" || exit\necho extra >> /opt/valtorine-next/valtorine-next");
         b.add_stub("mount", "echo 'tmpfs on /opt type tmpfs (rw)'");
       },
       {"[SETUP][KARE-VERIFY] opt/valtorine-gateway/launcher  src=" + ls + " dst=" + ls,
        "[SETUP][KARE-VERIFY] opt/valtorine-next/valtorine-next  src=" + cs + " dst=" + std::to_string(CLIENT_BODY.size() + 6),
        "VERIFY_FAIL: KARE overlay 未写入 opt/valtorine-next/valtorine-next (src=" + cs + " dst=" +
            std::to_string(CLIENT_BODY.size() + 6) + ")",
        "  overlay info:"}},
      // Equal sizes of 0 fail too: an empty launcher cannot be the product.
      {"empty launcher",
       [](ScriptSandbox& b) { b.add_stub("mount", "true"); },
       {"[SETUP][KARE-VERIFY] opt/valtorine-gateway/launcher  src=0 dst=0",
        "VERIFY_FAIL: KARE overlay 未写入 opt/valtorine-gateway/launcher (src=0 dst=0)", "  overlay info:"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_box();
    mark_ostree();
    c.arrange(*box_);
    ScriptRun r = box_->run_script({c.empty_launcher ? empty_launcher_deb() : gateway_deb(), next_deb()});
    expect_run(r, 99);
    // The tail must match exactly, so nothing may follow the listed lines.
    EXPECT_EQ(tail(r.lines, c.tail.size()), c.tail);
    // No execute permission is added and the unpack area stays.
    EXPECT_FALSE(is_executable(box_->opt() / "valtorine-gateway/launcher"));
    EXPECT_TRUE(fs::exists(r.run_dir / "vt-extract/opt/valtorine-gateway/launcher"));
  }
}

TEST_F(InstallScript, StandardBranchLetsOnlyTheLauncherDecide) {
  // What a successful apt-get or dpkg -i is made to leave behind: an executable launcher.
  const std::string install_launcher =
      "mkdir -p /opt/valtorine-gateway && printf '#!/bin/sh\\n' > /opt/valtorine-gateway/launcher && "
      "chmod 755 /opt/valtorine-gateway/launcher";
  // launcher_before is the mode of a launcher present before the run, or 0 for none. lock_held
  // decides whether fuser reports a holder.
  struct Case {
    const char* name;
    int apt_status;
    int dpkg_status;
    bool apt_installs, dpkg_installs;
    mode_t launcher_before;  // 0: none
    bool lock_held;
    int exit_code;
  } cases[] = {
      {"apt-get succeeds", 0, 0, true, false, 0, false, 0},
      {"apt-get fails, dpkg -i installs", 100, 0, false, true, 0, true, 0},
      {"both fail, an earlier launcher stays", 100, 1, false, false, 0755, false, 0},
      {"both fail, no launcher", 100, 2, false, false, 0, false, 99},
      {"both fail, launcher not executable", 100, 1, false, false, 0644, false, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_box();
    // No KARE marker is set, so the run takes the standard branch.
    if (c.launcher_before) box_->write_file("opt/valtorine-gateway/launcher", "#!/bin/sh\n", c.launcher_before);
    const std::string calls = shell_quote(box_->calls_file().string());
    const std::string hang_pid = shell_quote((box_->root() / "hang.pid").string());
    // fuser leaves a hanging maintainer script behind for pkill to find.
    box_->write_file("dpkg-info/valtorine-fixture.postinst", "#!/bin/sh\nsleep 30\n", 0755);
    // The fuser stub starts the maintainer script in the background and saves its pid to hang.pid.
    // It waits until /proc shows a dpkg/info command line, so the script is running before the
    // kill. It then prints 4242 and succeeds when the lock should look held, or exits 1.
    box_->add_recording_stub(
        "fuser", "/var/lib/dpkg/info/valtorine-fixture.postinst configure >/dev/null 2>&1 &\necho $! > " + hang_pid +
                     "\nuntil grep -q dpkg/info /proc/$!/cmdline 2>/dev/null; do sleep 0.01; done\n" +
                     (c.lock_held ? "echo 4242; exit 0" : "exit 1"));
    // The dpkg stub answers -l with a line naming both kare_shadow and the gateway, which must not
    // select the KARE branch. On --configure it records whether the hanging script survived. -i
    // optionally installs the launcher and exits with dpkg_status.
    box_->add_recording_stub(
        "dpkg",
        PROCESS_FATE +
        "case \"$1\" in\n"
        "  -l) echo 'ii  kare_shadow-tools  1.0  all  helper for valtorine-gateway' ;;\n"
        "  --configure) echo \"maintainer script $(fate $(cat " + hang_pid + "))\" >> " + calls + " ;;\n"
        "  -i) " + (c.dpkg_installs ? install_launcher : ":") + "; echo 'dpkg -i ran'; exit " +
            std::to_string(c.dpkg_status) + " ;;\n"
        "esac");
    // The apt-get stub exits 0 at once for 'install -y -f' ($3 is -f). The main install call
    // optionally installs the launcher and exits with apt_status.
    box_->add_recording_stub("apt-get", "[ \"$3\" = -f ] && exit 0\n" +
                                            (c.apt_installs ? install_launcher : std::string(":")) +
                                            "\necho 'apt-get ran'; exit " + std::to_string(c.apt_status));

    ScriptRun r = box_->run_script({gateway_deb(), next_deb()});
    expect_run(r, c.exit_code);
    const std::string debs = "[" + r.staged[0].string() + "] [" + r.staged[1].string() + "]";
    // The order is fixed: the listing, the lock check, dpkg --configure -a only after the
    // maintainer script is gone, then apt-get with both staged packages.
    std::vector<std::string> want_calls{
        "dpkg [-l]", "fuser [/var/lib/dpkg/lock-frontend]", "dpkg [--configure] [-a]", "maintainer script gone",
        "apt-get [install] [-y] [--reinstall] [--allow-downgrades] " + debs};
    // Only a failing apt-get leads to dpkg -i on the same packages, followed by apt-get install -y
    // -f.
    if (c.apt_status != 0) {
      want_calls.push_back("dpkg [-i] " + debs);
      want_calls.push_back("apt-get [install] [-y] [-f]");
    }
    EXPECT_EQ(box_->calls(), want_calls);

    std::vector<std::string> want_lines{"[SETUP] KARE_MODE=0", "[SETUP] KARE 条件: ostree=N kare-app-dir=N kysec_netctl=N",
                                        "[SETUP] === 标准分支：dpkg -i 安装 ===", "[SETUP] dpkg lock 状态:"};
    // fuser's 4242 is printed as the lock holder. With no holder, the script prints its own
    // placeholder line.
    want_lines.push_back(c.lock_held ? "4242" : "  (未占用)");
    want_lines.push_back("[SETUP] 调用 apt-get install...");
    want_lines.push_back("apt-get ran");
    want_lines.push_back("[SETUP] apt-get exit=" + std::to_string(c.apt_status));
    if (c.apt_status != 0) {
      want_lines.push_back("[SETUP][fallback] apt-get 失败，尝试 dpkg -i + apt-get -fy");
      want_lines.push_back("dpkg -i ran");
      want_lines.push_back("[SETUP] dpkg -i exit=" + std::to_string(c.dpkg_status));
    }
    want_lines.insert(want_lines.end(), {"", "", "[SETUP] === 验证阶段 ===", "[SETUP] 安装模式: deb"});
    expect_in_order(r.lines, want_lines);
    if (c.apt_status == 0) {
      EXPECT_THAT(r.out, Not(HasSubstr("[fallback]")));
    }
    if (c.lock_held) {
      EXPECT_THAT(r.out, Not(HasSubstr("(未占用)")));
    }
    // The exit status follows the launcher alone. A 0755 launcher left from before gives 0 even
    // though both tools failed, while a 0644 one gives 99.
    if (c.exit_code == 0) {
      EXPECT_EQ(r.lines.back(), "VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位");
    } else {
      // On failure, the last five lines are: the gateway directory check (which depends on
      // launcher_before), the launcher check, the failure line, the standard branch's list of
      // causes, and the log path.
      EXPECT_EQ(tail(r.lines, 5), (std::vector<std::string>{
                                      std::string("[SETUP] /opt/valtorine-gateway/ 存在: ") +
                                          (c.launcher_before ? "YES" : "NO"),
                                      "[SETUP] launcher 存在: NO",
                                      "VERIFY_FAIL: /opt/valtorine-gateway/launcher 不存在或不可执行",
                                      "可能原因: deb 路径不可达、dpkg lock 被占用、依赖缺失、glibc 不兼容",
                                      "日志已写入: " + log_path(r),
                                  }));
    }
    // The standard branch never unpacks.
    EXPECT_FALSE(fs::exists(r.run_dir / "vt-extract"));
  }
}

// The kill before "dpkg --configure" must reach the maintainer scripts that dpkg runs
// and nothing else, even when this run's own paths and other programs' command lines
// hold the same words.
TEST_F(InstallScript, StandardBranchKillsOnlyDpkgMaintainerScripts) {
  // TMPDIR points into a directory whose name holds the words postinst and prerm, so this run's
  // own paths contain them too.
  const fs::path tmp = box_->tmp() / "postinst-prerm-tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);  // the sandbox puts the old value back
  box_->write_file("dpkg-info/fixture.postinst", "#!/bin/sh\nsleep 30\n", 0755);
  box_->write_file("dpkg-info/libfixture:amd64.prerm", "#!/bin/sh\nsleep 30\n", 0755);

  // One process for the fuser stub to start. command is the bash text that launches it, cmdline is
  // what /proc should show once it runs, and killed says whether the kill must reach it.
  struct Proc {
    std::string label;
    std::string command;  // bash words that start it
    std::string cmdline;  // its arguments as pkill -f sees them, joined by blanks
    bool killed;
  };
  // A process whose whole command line is the given text.
  auto named = [](const std::string& label, const std::string& text, bool killed) {
    // exec -a replaces argv[0] with the text, so /proc shows the text followed only by sleep's
    // argument 30.
    return Proc{label, "bash -c 'exec -a \"$0\" sleep 30' " + shell_quote(text), text + " 30", killed};
  };
  const std::string t = tmp.string();
  // Only scripts under /var/lib/dpkg/info ending in .postinst or .prerm are killed, including a
  // name with a colon, whether run by /bin/sh or directly. The same words under another prefix,
  // with a suffix after them, or in other programs' arguments must survive.
  const std::vector<Proc> procs = {
      {"postinst run by dpkg", "/var/lib/dpkg/info/fixture.postinst configure 0.1.0",
       "/bin/sh /var/lib/dpkg/info/fixture.postinst configure 0.1.0", true},
      {"prerm of a multi-arch package", "'/var/lib/dpkg/info/libfixture:amd64.prerm' upgrade 0.1.0",
       "/bin/sh /var/lib/dpkg/info/libfixture:amd64.prerm upgrade 0.1.0", true},
      named("compiled postinst", "/var/lib/dpkg/info/native.postinst", true),
      named("pkexec of another run", "pkexec bash " + t + "/valtorine-setup-AbC123/valtorine-install.sh", false),
      named("tee of another run", "tee " + t + "/valtorine-setup-AbC123/valtorine-setup-install.log", false),
      named("the installer", "/home/u/prerm-postinst/valtorine-setup", false),
      named("bare words", "sh -c sleep postinst-hang prerm", false),
      named("the dpkg folder's name elsewhere", "/bin/sh /srv/var/lib/dpkg/info/x.postinst configure", false),
      named("a maintainer script's backup", "/bin/sh /var/lib/dpkg/info/x.postinst.bak", false),
  };

  const std::string pids = shell_quote((box_->root() / "pids").string());
  const std::string calls = shell_quote(box_->calls_file().string());
  // fuser runs right before the kill: it starts every process and waits until /proc shows it as wanted.
  std::string fuser =
      "#!/bin/bash\n"
      "start() {\n"
      "  local label=$1 want=$2; shift 2\n"
      "  \"$@\" >/dev/null 2>&1 </dev/null &\n"
      "  local pid=$! i\n"
      "  for ((i = 0; i < 2000; i++)); do\n"
      "    [ \"$(tr '\\0' ' ' < /proc/$pid/cmdline 2>/dev/null)\" = \"$want \" ] && break\n"
      "    sleep 0.01\n"
      "  done\n"
      "  printf '%s %s\\n' \"$pid\" \"$label\" >> " + pids + "\n"
      "}\n";
  // start() waits up to 2000 × 10 ms until the process's /proc cmdline, with NULs turned to
  // blanks, equals want plus a trailing blank, so every process is running under its final command
  // line before the kill. It then appends 'pid label' to the pids file. p.command stays unquoted
  // so its own quoting takes effect.
  for (const auto& p : procs) {
    fuser += "start " + shell_quote(p.label) + " " + shell_quote(p.cmdline) + " " + p.command + "\n";
  }
  // fuser exits 1 after starting everything, so the lock is reported free.
  fuser += "exit 1\n";
  box_->write_file("stubs/fuser", fuser, 0755);
  // On --configure, which the script runs after the kill, the dpkg stub reports each started
  // process as gone or alive, by label.
  box_->add_stub("dpkg",
                 "[ \"$1\" = --configure ] || exit 0\n" + PROCESS_FATE +
                 "while read -r pid label; do\n"
                 "  echo \"$label: $(fate $pid)\" >> " + calls + "\n"
                 "done < " + pids);
  // apt-get just installs an executable launcher, so the run ends in VERIFY_OK.
  box_->add_stub("apt-get",
                 "mkdir -p /opt/valtorine-gateway && printf '#!/bin/sh\\n' > /opt/valtorine-gateway/launcher && "
                 "chmod 755 /opt/valtorine-gateway/launcher");

  ScriptRun r = box_->run_script({gateway_deb()});
  expect_run(r, 0);
  // The run directory was created under the TMPDIR set above.
  EXPECT_EQ(r.run_dir.parent_path(), tmp);
  std::vector<std::string> want;
  // Expected results are in procs order, the same order start() wrote the pids file.
  for (const auto& p : procs) want.push_back(p.label + (p.killed ? ": gone" : ": alive"));
  EXPECT_EQ(box_->calls(), want);
  EXPECT_EQ(r.lines.back(), "VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位");
}

// Every command gets the real bytes of the staged paths, also when the temporary
// directory's name is not valid UTF-8.
TEST_F(InstallScript, RunDirNamedInBytesThatAreNotUtf8) {
  mark_ostree();
  // \xe9 followed by '-' is not a valid UTF-8 sequence, and \xff never is. Any conversion of the
  // path through text would therefore alter or reject these bytes.
  const fs::path tmp = box_->tmp() / "caf\xe9-\xff-tmp";
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);  // the sandbox puts the old value back
  ScriptRun r = box_->run_script({gateway_deb("gateway.deb"), next_deb()});
  expect_run(r, 0);
  EXPECT_EQ(r.run_dir.parent_path(), tmp);
  ASSERT_EQ(r.staged.size(), 2u);
  // On POSIX, path::string() returns the stored bytes unchanged, so these comparisons are byte for
  // byte.
  EXPECT_EQ(r.lines[1], "[SETUP] deb 文件: " + r.staged[0].string() + " " + r.staged[1].string());
  EXPECT_THAT(r.out, HasSubstr("[SETUP][KARE] dpkg-deb -x " + r.staged[0].string() + " " +
                               (r.run_dir / "vt-extract").string() + "\n"));
  EXPECT_EQ(r.lines.back(), "VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位");
  auto opt = test::snapshot_tree(box_->opt());
  EXPECT_EQ(opt["valtorine-gateway/launcher"].content, LAUNCHER_BODY);
  EXPECT_EQ(opt["valtorine-next/valtorine-next"].content, CLIENT_BODY);
}

// Only the client package, on a marked system. The copy succeeds but the launcher never appears,
// and the failure hint names the KARE branch instead of the standard branch's list of causes.
TEST_F(InstallScript, KareBranchWithoutLauncherNamesTheBranchInTheHint) {
  mark_ostree();
  auto next = next_deb();
  ScriptRun r = box_->run_script({next});
  expect_run(r, 99);
  EXPECT_EQ(tail(r.lines, 7), (std::vector<std::string>{
                                  "[SETUP] /opt/valtorine-next/ 存在: YES",
                                  "[SETUP] valtorine-next 存在: YES",
                                  "[SETUP] /opt/valtorine-gateway/ 存在: NO",
                                  "[SETUP] launcher 存在: NO",
                                  "VERIFY_FAIL: /opt/valtorine-gateway/launcher 不存在或不可执行",
                                  "KARE 分支覆盖后仍未就位，请检查 deb 包是否位于 /opt/valtorine-gateway/launcher",
                                  "日志已写入: " + log_path(r),
                              }));
}

TEST_F(InstallScript, WholeStepThroughTheRealScript) {
  mark_ostree();
  auto gw = gateway_deb();
  test::RecordingSink sink;
  // Runs the whole privileged step with a package list marked verified, mode deb, an abort flag
  // that stays false, and the launcher path inside the sandbox whose presence decides success.
  auto r = run_privileged_install(sink, test::as_verified({gw}), "deb", std::make_shared<std::atomic<bool>>(false),
                                  box_->opt() / "valtorine-gateway" / "launcher");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(is_executable(box_->opt() / "valtorine-gateway/launcher"));
  // Script lines reach the sink as JSON-quoted setup-log payloads with two leading blanks, and a
  // closing line follows VERIFY_OK.
  auto logs = sink.payloads("setup-log");
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[logs.size() - 2], json::quote("  VERIFY_OK: deb 模式 - /opt/valtorine-gateway/launcher 已就位"));
  EXPECT_EQ(logs.back(), json::quote("✓ 安装完成"));
  EXPECT_THAT(logs, Contains(json::quote("  [SETUP] deb 文件: " + (r->run_dir / ODD_GATEWAY_NAME).string())));
  // Progress is reported exactly twice, at 65 and at 92.
  EXPECT_THAT(sink.payloads("setup-progress"), ElementsAre("65", "92"));
  EXPECT_TRUE(fs::exists(r->run_dir / "valtorine-setup-install.log"));
  // The staged copy keeps the odd file name unchanged inside run_dir.
  EXPECT_EQ(r->staged, std::vector<fs::path>{r->run_dir / ODD_GATEWAY_NAME});
}

}  // namespace
}  // namespace vt
