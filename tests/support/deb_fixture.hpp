/*
 * A test helper that builds a Debian package with dpkg-deb from a staging tree of text files and
 * symbolic links, and returns the .deb path. A failed build is recorded as a non-fatal test
 * failure, and the path is returned even then.
 */
#pragma once
// Real Debian packages for the tests, built with dpkg-deb from given files and links.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "process.hpp"
#include "temp_home.hpp"

namespace vt::test {

struct DebLink {
  std::string path, target;
};

// Builds <dir>/<name>.deb; its staging tree is <dir>/pkgroot-<name>.
inline std::filesystem::path make_deb(const std::filesystem::path& dir, const std::string& name,
                                      const std::vector<std::pair<std::string, std::string>>& files,
                                      const std::vector<DebLink>& links = {}) {
  namespace fs = std::filesystem;
  const fs::path root = dir / ("pkgroot-" + name);
  write_text(root / "DEBIAN/control", "Package: " + name +
                                          "\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <t@example.com>\n"
                                          "Description: test fixture\n");
  for (const auto& [path, text] : files) write_text(root / path, text);
  for (const auto& l : links) {
    fs::create_directories((root / l.path).parent_path());
    // Targets are stored as given and not resolved, so links may dangle or point outside the tree.
    fs::create_symlink(l.target, root / l.path);
  }
  const fs::path deb = dir / (name + ".deb");
  // --root-owner-group makes every entry root-owned whatever user runs the test, and -Znone leaves
  // the archive uncompressed.
  auto built = run_captured({"dpkg-deb", "--root-owner-group", "-Znone", "--build", root.string(), deb.string()});
  EXPECT_TRUE(built && built->success()) << (built ? built->err : built.error());
  return deb;
}

}  // namespace vt::test
