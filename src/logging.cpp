/*
 * Writes filtered, optionally coloured log lines to standard error, and sends GLib's structured
 * records down the same path. init reads VALTORINE_LOG and NO_COLOR once, publishes a Sink through
 * an atomic pointer, and installs glib_writer. write then checks the sink's Filter by level and
 * target, adds a timestamp, formats the line and writes it whole under a mutex. Until init has
 * run, write drops everything.
 */
#include "logging.hpp"

#include <glib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "text.hpp"
#include "utf8.hpp"

namespace vt::log {
namespace {

// Names match regardless of ASCII case, so "WARN" and "Warn" both give Warn.
std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"off", LevelFilter::Off},
      {"error", LevelFilter::Error},
      {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},
      {"debug", LevelFilter::Debug},
      {"trace", LevelFilter::Trace},
  }};
  for (const auto& [name, level] : names)
    if (equals_ignoring_ascii_case(text, name)) return level;
  return std::nullopt;
}

// Word characters (non-ASCII letters included), "::" paths and GLib's "GLib-GIO" style.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!(g_ascii_isalnum(c) || c == '_' || c == ':' || c == '-' || c >= 0x80)) return false;
  return true;
}

// An item without "=" is tried as a level first, so "info" sets the level for every target and can
// never name a target; otherwise the item is a target enabled at every level. With "=", both sides
// must parse: "a=b=c" fails because "b=c" is not a level.
std::optional<Directive> parse_directive(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(item)) return Directive{"", *level};
    if (is_target(item)) return Directive{std::string(item), LevelFilter::Trace};
    return std::nullopt;
  }
  auto target = item.substr(0, eq);
  auto level = parse_level(item.substr(eq + 1));
  if (!is_target(target) || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

// Each name is five characters wide, so the columns after it line up.
constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

constexpr std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// Set once by init() on the main thread before any other thread exists.
struct Sink {
  Filter filter;
  bool colour = true;
};
std::atomic<const Sink*> g_sink{nullptr};
std::atomic<bool> g_initialised{false};

const Sink* sink() { return g_sink.load(std::memory_order_acquire); }
std::mutex g_write_mutex;

// The mutex keeps lines from different threads from interleaving; a partial write continues from
// where it stopped, and EINTR retries the write.
void write_whole(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a broken standard error
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

Level from_glib(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

// Replaces GLib's own writer, so G_MESSAGES_DEBUG no longer decides what is shown.
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  Level level = from_glib(flags);
  // This is a quick exit on the most verbose level that any directive allows; write then applies
  // the per-target check, with the GLib domain (default "glib") as the target.
  if (static_cast<int>(level) > static_cast<int>(sink()->filter.max_level())) return G_LOG_WRITER_HANDLED;
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const GLogField& f = fields[i];
    if (f.value == nullptr) continue;
    auto value = f.length < 0 ? std::string_view(static_cast<const char*>(f.value))
                              : std::string_view(static_cast<const char*>(f.value), static_cast<std::size_t>(f.length));
    if (std::strcmp(f.key, "MESSAGE") == 0)
      message = value;
    else if (std::strcmp(f.key, "GLIB_DOMAIN") == 0 && !value.empty())
      domain = value;
  }
  write(level, domain, message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view value) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // Using <= lets an empty value or a trailing comma yield an empty last item, which is skipped:
  // "" gives no directives, and "warn," gives only warn.
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    auto end = comma == std::string_view::npos ? value.size() : comma;
    auto item = value.substr(start, end - start);
    if (!item.empty()) {
      auto d = parse_directive(item);
      if (!d) return std::nullopt;
      directives.push_back(std::move(*d));
    }
    start = end + 1;
  }
  return Filter(std::move(directives));
}

Filter Filter::from_environment(const char* value) {
  static const Filter fallback({Directive{"", LevelFilter::Info}});
  if (value == nullptr || !is_valid_utf8(value)) return fallback;
  return parse(value).value_or(fallback);
}

// Example: with "info,valtorine=warn", the target valtorine_setup matches both prefixes, and the
// longer one decides, so Info is dropped and Warn passes.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    // The empty target is a prefix of every target, so a bare level applies everywhere unless a
    // longer target matches.
    if (!target.starts_with(d.target)) continue;
    // Later directives replace earlier ones of the same target.
    if (best == nullptr || d.target.size() >= best_len) {
      best = &d;
      best_len = d.target.size();
    }
  }
  // When no directive matches, nothing is enabled, so a filter without a bare level shows only the
  // targets it names.
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->level);
}

LevelFilter Filter::max_level() const {
  LevelFilter max = LevelFilter::Off;
  for (const auto& d : directives_)
    if (static_cast<int>(d.level) > static_cast<int>(max)) max = d.level;
  return max;
}

bool colours_from_environment(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
}

std::string format_timestamp(const std::timespec& time) {
  std::tm utc{};
  std::time_t seconds = time.tv_sec;
  if (gmtime_r(&seconds, &utc) == nullptr) return "<unknown time>";
  char buf[64];
  // Nanoseconds are cut to microseconds, not rounded: 504018999 ns prints as .504018.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(time.tv_nsec / 1000));
  return buf;
}

std::string format_line(const std::optional<std::timespec>& time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  std::string stamp = time ? format_timestamp(*time) : "<unknown time>";
  std::string line;
  line.reserve(stamp.size() + target.size() + message.size() + 48);
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) line += style;
    line += text;
    if (colour) line += RESET;
  };
  styled(DIM, stamp);
  line += ' ';
  styled(level_colour(level), level_name(level));
  line += ' ';
  styled(DIM, std::string(target) + ":");
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void init() {
  if (g_initialised.exchange(true)) return;
  // The release store pairs with the acquire load in sink(), so any thread that sees the pointer
  // also sees the filter and colour flag fully set.
  g_sink.store(new Sink{Filter::from_environment(std::getenv(FILTER_VARIABLE)),
                        colours_from_environment(std::getenv("NO_COLOR"))},
               std::memory_order_release);
  // GLib aborts on a second writer; the flag above keeps this to one call.
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

void write(Level level, std::string_view target, std::string_view message) {
  const Sink* s = sink();
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  std::timespec now{};
  std::optional<std::timespec> time;
  // If the clock fails, time stays empty and the line carries the placeholder instead.
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) time = now;
  write_whole(format_line(time, level, target, message, s->colour));
}

}  // namespace vt::log
