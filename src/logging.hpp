#pragma once
// Diagnostic log: one line per event on standard error, filtered by the
// VALTORINE_LOG variable (comma-separated directives; unset or unparsable: "info").
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view TARGET = "valtorine_setup";
inline constexpr const char* FILTER_VARIABLE = "VALTORINE_LOG";

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter { Off = 0, Error, Warn, Info, Debug, Trace };

// "level" applies to every target (empty `target`); "target" alone enables every
// level of that target; "target=level" limits it. Targets match by prefix, and the
// longest matching target decides.
struct Directive {
  std::string target;
  LevelFilter level = LevelFilter::Trace;
};

class Filter {
 public:
  Filter() = default;  // no directive: enables nothing
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // The whole value, or nothing when one of its items does not parse.
  static std::optional<Filter> parse(std::string_view value);
  // The filter for the variable's raw value (nullptr when unset): unset, not UTF-8
  // or unparsable give "info"; the empty text gives a filter that enables nothing.
  static Filter from_environment(const char* value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  LevelFilter max_level() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Colours stay on unless NO_COLOR (raw value, nullptr when unset) is non-empty UTF-8.
bool colours_from_environment(const char* no_color);

// RFC 3339 UTC with microseconds: "2025-03-01T08:15:30.504018Z".
std::string format_timestamp(const std::timespec& time);
// One whole line with its line feed; without a time, "<unknown time>" stands in.
std::string format_line(const std::optional<std::timespec>& time, Level level, std::string_view target,
                        std::string_view message, bool colour);

// Installs the process-wide sink and forwards GLib/GTK/WebKit records into it.
// A second call, or a failure, is ignored.
void init();

void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view message) { write(Level::Info, TARGET, message); }

}  // namespace vt::log
