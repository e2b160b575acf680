// Build-time generator of the application context: reads the application
// configuration (JSON), the page it names and the window icon (a 32 × 32 PNG) and
// writes one C++ source defining vtfw::make_asset_table() and
// vtfw::build_app_context(), with the page stored Brotli-compressed and the icon as
// RGBA pixels. The program never reads these files at run time.
//
//   gen_context --config app.conf.json --page frontend-dist/index.html
//               --icon icons/32x32.png --out generated.cpp [--identifier ID]
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- configuration ----

const json::value& member(const json::object& o, std::string_view key, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) fail(where + ": missing `" + std::string(key) + "`");
  return *v;
}

std::string text(const json::object& o, std::string_view key, const std::string& where) {
  const json::value& v = member(o, key, where);
  if (!v.is_string()) fail(where + ": `" + std::string(key) + "` must be a text");
  return std::string(v.get_string());
}

const json::object& object(const json::value& v, const std::string& where) {
  if (!v.is_object()) fail(where + " must be an object");
  return v.get_object();
}

const json::array& array(const json::value& v, const std::string& where) {
  if (!v.is_array()) fail(where + " must be a list");
  return v.get_array();
}

double number_or(const json::object& o, std::string_view key, double fallback, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  if (!v->is_number()) fail(where + ": `" + std::string(key) + "` must be a number");
  double d = v->to_number<double>();
  if (!(d > 0 && d < 100000)) fail(where + ": `" + std::string(key) + "` is out of range");
  return d;
}

bool bool_or(const json::object& o, std::string_view key, bool fallback, const std::string& where) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) fail(where + ": `" + std::string(key) + "` must be true or false");
  return v->get_bool();
}

bool is_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (i == v.size()) break;
    if (v[i] == '-' || v[i] == '+') return parts == 3 && i + 1 < v.size();
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
  return parts == 3 && !v.ends_with('.');
}

struct Window {
  std::string label, url, title;
  double width = 800, height = 600;
  bool resizable = true;
};

struct Config {
  std::string product_name, version, identifier;
  bool inject_global_api = true;
  std::vector<Window> windows;
  std::string identity_name, identity_version, identity_description, identity_package;
  std::vector<std::string> permission_windows;
  std::vector<std::string> permission_commands;
};

bool is_name(std::string_view s) {
  return !s.empty() &&
         std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

Config read_config(const fs::path& path) {
  const std::string where = path.filename().string();
  boost::system::error_code ec;
  json::value root = json::parse(read_file(path), ec);
  if (ec) fail(where + ": not valid JSON: " + ec.message());
  const json::object& o = object(root, where);

  Config c;
  c.product_name = text(o, "product_name", where);
  c.version = text(o, "version", where);
  if (!is_semver(c.version)) fail(where + ": `version` must be a semantic version such as 0.1.0");
  c.identifier = text(o, "identifier", where);
  c.inject_global_api = bool_or(o, "inject_global_api", true, where);
  // This layer serves its pages without a content security policy.
  if (const json::value* csp = o.if_contains("content_security_policy"); csp && !csp->is_null())
    fail(where + ": `content_security_policy` is not supported; leave it null");

  const json::array& windows = array(member(o, "windows", where), where + ": `windows`");
  if (windows.empty()) fail(where + ": `windows` must name at least one window");
  std::set<std::string> labels;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    std::string w_where = where + ": windows[" + std::to_string(i) + "]";
    const json::object& w = object(windows[i], w_where);
    Window win;
    win.label = text(w, "label", w_where);
    win.url = text(w, "url", w_where);
    win.title = text(w, "title", w_where);
    win.width = number_or(w, "width", 800, w_where);
    win.height = number_or(w, "height", 600, w_where);
    win.resizable = bool_or(w, "resizable", true, w_where);
    if (!labels.insert(win.label).second) fail(w_where + ": the label \"" + win.label + "\" is used twice");
    c.windows.push_back(std::move(win));
  }

  const json::object& identity = object(member(o, "identity", where), where + ": `identity`");
  c.identity_name = text(identity, "name", where + ": identity");
  c.identity_version = text(identity, "version", where + ": identity");
  if (!is_semver(c.identity_version)) fail(where + ": identity `version` must be a semantic version");
  c.identity_description = text(identity, "description", where + ": identity");
  c.identity_package = text(identity, "package_name", where + ": identity");

  const json::object& perms = object(member(o, "permissions", where), where + ": `permissions`");
  for (const json::value& w : array(member(perms, "windows", where), where + ": permissions `windows`")) {
    if (!w.is_string()) fail(where + ": permissions `windows` must hold texts");
    c.permission_windows.emplace_back(w.get_string());
  }
  std::set<std::string> seen;
  const json::object& areas = object(member(perms, "commands", where), where + ": permissions `commands`");
  for (const auto& [area, ops] : areas) {
    if (!is_name(area)) fail(where + ": the command area \"" + std::string(area) + "\" is not a plain name");
    for (const json::value& op : array(ops, where + ": permissions area " + std::string(area))) {
      if (!op.is_string() || !is_name(op.get_string()))
        fail(where + ": permissions area " + std::string(area) + " holds an entry that is not a plain name");
      std::string id = std::string(area) + ":" + std::string(op.get_string());
      if (!seen.insert(id).second) fail(where + ": the command " + id + " is listed twice");
      c.permission_commands.push_back(std::move(id));
    }
  }
  return c;
}

// ---- page and icon ----

std::string brotli_compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("Brotli compression failed");
  out.resize(size);
  // The stored stream must give the page back exactly.
  std::string back(data.size(), '\0');
  std::size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const std::uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != data.size() || back != data)
    fail("the compressed page does not decompress to the page");
  return out;
}

std::string icon_rgba(const fs::path& path, int size) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (loaded == nullptr) {
    std::string message = path.string() + ": " + (error ? error->message : "cannot be read as an image");
    if (error) g_error_free(error);
    fail(message);
  }
  int w = gdk_pixbuf_get_width(loaded), h = gdk_pixbuf_get_height(loaded);
  if (w != size || h != size) {
    g_object_unref(loaded);
    fail(path.string() + ": the window icon must be " + std::to_string(size) + " × " + std::to_string(size) +
         " pixels, not " + std::to_string(w) + " × " + std::to_string(h));
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 || gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba) g_object_unref(rgba);
    fail(path.string() + ": cannot be turned into 8-bit RGBA pixels");
  }
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  std::string out;
  out.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y)
    out.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
               static_cast<std::size_t>(size) * 4);
  g_object_unref(rgba);
  return out;
}

// ---- output ----

// A C++ string literal (split into lines) holding exactly these bytes.
std::string literal(std::string_view bytes, std::size_t indent = 4) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 96) {
      out += "\"\n" + std::string(indent, ' ') + "\"";
      line = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++line;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      line += 4;
    }
  }
  return out + "\"";
}

std::string number(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string mime_for(std::string_view url) {
  if (url.ends_with(".html") || url.ends_with(".htm")) return "text/html";
  return "application/octet-stream";
}

std::string generate(const Config& c, const std::string& page_key, const std::string& page_brotli,
                     const std::string& icon) {
  std::ostringstream o;
  o << "// Generated by gen_context from the application configuration; do not edit.\n"
       "#include \"app_context.hpp\"\n"
       "#include \"bridge_script.hpp\"\n\n"
       "namespace vtfw {\n"
       "namespace {\n\n"
       "constexpr char PAGE_BROTLI[] =\n    "
    << literal(page_brotli) << ";\n\n"
    << "constexpr char ICON_RGBA[] =\n    " << literal(icon) << ";\n\n"
    << "}  // namespace\n\n"
       "AssetTable make_asset_table() {\n"
       "  return AssetTable({\n"
       "      {"
    << literal(page_key) << ", std::string_view(PAGE_BROTLI, sizeof(PAGE_BROTLI) - 1), "
    << literal(mime_for(page_key)) << "},\n"
    << "  });\n"
       "}\n\n"
       "AppContext build_app_context(AssetTable table) {\n"
       "  AppContext c;\n"
       "  c.settings.product_name = "
    << literal(c.product_name) << ";\n"
    << "  c.settings.version = " << literal(c.version) << ";\n"
    << "  c.settings.identifier = " << literal(c.identifier) << ";\n";
  for (const Window& w : c.windows)
    o << "  c.settings.windows.push_back(WindowSettings{" << literal(w.label) << ", " << literal(w.url) << ", "
      << literal(w.title) << ", " << number(w.width) << ", " << number(w.height) << ", "
      << (w.resizable ? "true" : "false") << "});\n";
  o << "  c.icon = WindowIcon{32, 32, std::string_view(ICON_RGBA, sizeof(ICON_RGBA) - 1)};\n"
    << "  c.identity = AppIdentity{" << literal(c.identity_name) << ", " << literal(c.identity_version) << ", "
    << literal(c.identity_description) << ", " << literal(c.identity_package) << "};\n";
  o << "  c.permissions.windows = {";
  for (std::size_t i = 0; i < c.permission_windows.size(); ++i)
    o << (i ? ", " : "") << literal(c.permission_windows[i]);
  o << "};\n  c.permissions.commands = {\n";
  for (const auto& cmd : c.permission_commands) o << "      " << literal(cmd) << ",\n";
  o << "  };\n";
  o << "  c.bridge_script = " << (c.inject_global_api ? "BRIDGE_SCRIPT" : "std::string_view{}") << ";\n"
    << "  c.assets = std::move(table);\n"
       "  return c;\n"
       "}\n\n"
       "}  // namespace vtfw\n";
  return o.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, path, ec);
  if (ec) fail("cannot write " + path.string() + ": " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  for (const char* required : {"--config", "--page", "--icon", "--out"}) {
    if (!opts.contains(required)) {
      std::fprintf(stderr,
                   "usage: gen_context --config FILE --page FILE --icon FILE --out FILE [--identifier ID]\n");
      return 2;
    }
  }
  try {
    Config config = read_config(opts["--config"]);
    if (auto it = opts.find("--identifier"); it != opts.end() && !it->second.empty()) config.identifier = it->second;
    std::string page = read_file(opts["--page"]);
    std::string key = "/" + config.windows.front().url;
    std::string output = generate(config, key, brotli_compress(page), icon_rgba(opts["--icon"], 32));
    write_file(opts["--out"], output);
  } catch (const Failure& f) {
    std::fprintf(stderr, "gen_context: %s\n", f.message.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_context: %s\n", e.what());
    return 1;
  }
  return 0;
}
