#include "user_config.hpp"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <optional>

#include "file_io.hpp"
#include "folder_trust.hpp"
#include "product.hpp"
#include "text.hpp"
#include "utf8.hpp"
#include "user_dirs.hpp"

namespace vt {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t TEMPLATE_PORT = 18789;
constexpr std::string_view TOKEN_ALPHABET = "0123456789abcdef";
constexpr std::array<std::string_view, 2> WORKSPACE_TEMPLATES = {"AGENTS.md", "SOUL.md"};

// The gateway looks for skills in the installed package, wherever the templates were read.
constexpr std::string_view LOAD_BLOCK =
    "\n    \"load\": {\n      \"extraDirs\": [\"/opt/valtorine-gateway/skills\"]\n    },";
constexpr std::string_view SKILLS_BLOCK =
    ",\n  \"skills\": {\n    \"load\": {\n      \"extraDirs\": [\"/opt/valtorine-gateway/skills\"]\n    }\n  }\n";
static_assert(LOAD_BLOCK.contains(GATEWAY_SKILLS_DIR) && SKILLS_BLOCK.contains(GATEWAY_SKILLS_DIR));

constexpr std::string_view TOKEN_PLACEHOLDER = "\"token\": \"\"";

std::string shown(const fs::path& p) { return utf8_lossy(p.native()); }

// A file's content as UTF-8 text; a read that failed, or text that is not UTF-8, is an error.
Result<std::string> as_utf8(Result<std::string> read) {
  if (read && !is_valid_utf8(*read)) return fail(os_error_text(EILSEQ));
  return read;
}

}  // namespace

std::string patch_gateway_config(std::string_view text, std::uint16_t port) {
  std::string out(text);
  if (port != TEMPLATE_PORT)
    out = replace_all(out, "\"port\": 18789", "\"port\": " + std::to_string(port));

  if (std::size_t skills = out.find("\"skills\""); skills != std::string::npos) {
    if (std::size_t brace = out.find('{', skills); brace != std::string::npos) out.insert(brace + 1, LOAD_BLOCK);
  } else if (std::size_t last = out.rfind('}'); last != std::string::npos) {
    out.insert(last, SKILLS_BLOCK);
  }
  return out;
}

std::string generate_token() {
  std::array<unsigned char, TOKEN_LENGTH> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  std::string token;
  token.reserve(TOKEN_LENGTH);
  // 256 is a multiple of 16, so the low four bits of a uniform byte are a uniform index.
  for (unsigned char b : bytes) token.push_back(TOKEN_ALPHABET[b & 0x0F]);
  return token;
}

void write_user_config(std::uint16_t gateway_port, EventSink& app) {
  write_user_config(gateway_port, app, fs::path(INSTALL_ROOT));
}

void write_user_config(std::uint16_t gateway_port, EventSink& app, const fs::path& templates_root,
                       const std::function<void(const fs::path&)>& after_claim) {
  emit_setup_status(app, "写入用户配置…");
  auto home = home_dir();
  if (!home) return;
  // Best effort still, but a file that was not written is never reported as written.
  auto warn_unwritten = [&](const fs::path& file, const std::string& why) {
    emit_setup_log(app, "[警告] 无法写入 " + shown(file) + ": " + why);
  };
  auto warn_unread = [&](const fs::path& file, const std::string& why) {
    emit_setup_log(app, "[警告] 无法读取 " + shown(file) + ": " + why);
  };
  // A copy names the end at fault: a template that cannot be read is the package's.
  auto warn_uncopied = [&](const fs::path& from, const fs::path& to, const CopyError& e) {
    if (e.side == CopyError::Source)
      warn_unread(from, e.text);
    else
      warn_unwritten(to, e.text);
  };
  // Every file below goes through the folder as it was judged, never by its name again:
  // whatever is renamed or linked on the way meanwhile cannot move where it lands.
  auto claim = [&](const fs::path& shown_as, std::expected<Fd, FolderProblem> claimed) -> std::optional<Fd> {
    if (after_claim) after_claim(shown_as);
    if (!claimed) {
      warn_unwritten(shown_as, claimed.error().text);
      return std::nullopt;
    }
    return std::move(*claimed);
  };

  // The tokens lie here: no one but the user may replace what is in it.
  const fs::path dir = *home / ".larkspin";
  const auto folder = claim(dir, claim_own_folder(dir, OwnFolder::NoOtherWriters));
  if (!folder) return;
  auto in_folder = [&](const char* name) { return FileAt(*folder, name); };

  const fs::path config = dir / "larkspin.json";
  const fs::path config_template = templates_root / "config-files" / "larkspin.json";
  bool config_warned = false;
  if (exists(config_template, Links::Follow)) {
    std::string text = as_utf8(read_whole_file(config_template, Links::Follow)).value_or(std::string());
    if (auto written = write_whole_file(in_folder("larkspin.json"), patch_gateway_config(text, gateway_port), 0600,
                                        Bits::Private)) {
      emit_setup_log(app, "[配置] larkspin.json → " + shown(config));
    } else {
      warn_unwritten(config, written.error());
      config_warned = true;
    }
  }

  if (auto written = write_whole_file(in_folder("setup-config.json"),
                                      "{\n  \"gatewayPort\": " + std::to_string(gateway_port) + "\n}", 0666))
    emit_setup_log(app, "[配置] setup-config.json 已写入");
  else
    warn_unwritten(dir / "setup-config.json", written.error());

  if (exists(in_folder("accounts.json"), Links::Follow)) {
    if (int err = remove_file(in_folder("accounts.json")); err == 0)
      emit_setup_log(app, "[账户] accounts.json 已删除，Gateway 将初始化 admin");
    else
      emit_setup_log(app, "[警告] 无法删除 " + shown(dir / "accounts.json") + ": " + os_error_text(err));
  }

  std::string token = generate_token();
  if (token.size() == TOKEN_LENGTH) {
    // Whatever stands on disk now: this run's rebuild, or an earlier file when there was
    // no template. Only a file no one else could have written may receive the token.
    auto text = as_utf8(read_own_file(in_folder("larkspin.json")));
    if (text) {
      *text = replace_all(*text, TOKEN_PLACEHOLDER, "\"token\": \"" + token + "\"");
      // One warning per file: the rebuild above has already named it when it failed.
      if (auto written = write_whole_file(in_folder("larkspin.json"), *text, 0600, Bits::Private);
          !written && !config_warned)
        warn_unwritten(config, written.error());
    } else if (!config_warned && exists(in_folder("larkspin.json"), Links::Refuse)) {
      warn_unread(config, text.error());
    }
    bool both = true;
    for (const char* name : {"admin-token", ".local-token"}) {
      if (auto written = write_whole_file(in_folder(name), token, 0600, Bits::Private); !written) {
        warn_unwritten(dir / name, written.error());
        both = false;
      }
    }
    if (both) emit_setup_log(app, "[token] admin-token + .local-token 已生成");
  } else {
    // Without a secure random source there is no token to give; the old files stay as they were.
    emit_setup_log(app, "[警告] 系统随机源不可用，未生成 token");
  }

  // Another user's folder or link here would take the copies, so these are claimed too.
  const fs::path workspace = dir / "workspace";
  if (const auto into = claim(workspace, claim_own_folder_in(*folder, dir, "workspace", OwnFolder::AsItIs))) {
    const fs::path templates = templates_root / "docs" / "reference" / "templates";
    for (std::string_view name : WORKSPACE_TEMPLATES) {
      if (!exists(templates / name, Links::Follow)) continue;
      if (auto copied = copy_regular_file(templates / name, FileAt(*into, name), Links::Follow, Existing::Rewrite))
        emit_setup_log(app, "[配置] " + std::string(name) + " → workspace");
      else
        warn_uncopied(templates / name, workspace / name, copied.error());
    }
  }

  const fs::path canvas = dir / "canvas";
  if (const auto into = claim(canvas, claim_own_folder_in(*folder, dir, "canvas", OwnFolder::AsItIs))) {
    const fs::path page = templates_root / "dist" / "canvas-host" / "a2ui" / "valtorine.html";
    if (exists(page, Links::Follow)) {
      if (auto copied = copy_regular_file(page, FileAt(*into, "valtorine.html"), Links::Follow, Existing::Rewrite))
        emit_setup_log(app, "[配置] valtorine.html → canvas");
      else
        warn_uncopied(page, canvas / "valtorine.html", copied.error());
    }
  }
}

}  // namespace vt
