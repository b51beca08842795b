#pragma once
// Structured log events: a level, a target (module path such as
// "velmorix::tunnel" or "orvelline_protocol::session"), a message and named
// fields. One process-wide logger writes them to standard output as
// "<LEVEL> <message> name=value ...", filtered by the VELMORIX_LOG directives.
#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterEnv = "VELMORIX_LOG";
inline constexpr const char* kDefaultFilter = "velmorix=info";

// A comma-separated list of directives: "LEVEL" (every target) or
// "target-prefix=LEVEL". The most specific matching prefix decides; an event
// no directive matches does not pass. Levels: trace, debug, info, warn, error,
// off (case-insensitive).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string prefix;  // empty: every target
    int max_level;       // events with level >= max_level pass; 5 = off
  };
  std::vector<Directive> directives_;
};

struct Field {
  std::string_view name;
  std::string value;
};

template <typename T>
Field field(std::string_view name, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, std::string(std::string_view(value))};
  } else {
    return Field{name, fmt::format("{}", value)};
  }
}

// Installs the global logger (standard output, colours unless NO_COLOR is
// non-empty, filter from VELMORIX_LOG or the default). `colours_shown`: the
// platform's answer whether standard output shows colour sequences in log
// lines (term::log_colours_shown()); false writes plain lines. Returns false
// when a logger is already installed.
bool init(bool colours_shown);

// Replaces the filter; for tests.
void set_filter(Filter filter);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message,
           std::initializer_list<Field> fields = {});

// Formats an event's line body (message and fields) without level or colour.
std::string format_line(std::string_view message, std::initializer_list<Field> fields);

// The debug form of an optional text in a field: None, or Some("...") with
// the text in utf8::quoted form (quotes, backslashes and controls escaped).
std::string debug_form(const std::optional<std::string>& value);

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Trace)) write(target, Level::Trace, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Debug)) write(target, Level::Debug, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Info)) write(target, Level::Info, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Warn)) write(target, Level::Warn, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  if (enabled(target, Level::Error)) write(target, Level::Error, msg, f);
}

}  // namespace vx::log
