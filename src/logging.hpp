#pragma once
// Diagnostic log: one line per event on standard error, filtered by the
// VALTORINE_LOG variable (comma-separated directives; unset or unparsable: "info").
#include <string_view>

namespace vt::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

inline constexpr std::string_view TARGET = "valtorine_setup";

// Installs the process-wide sink and forwards GLib/GTK/WebKit records into it.
// A second call, or a failure, is ignored.
void init();

// Whether an event of this level and target passes the filter.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view message) { write(Level::Info, TARGET, message); }

}  // namespace vt::log
