/*
 * Keeps one process-wide spdlog logger and the active Filter behind a shared mutex: init installs
 * both once, set_filter swaps the filter, and enabled and write only take the lock shared. The
 * header's level helpers call enabled before write, so a line is built only when its target and
 * level pass. Each line is a fixed-width level label, coloured when colours are on, then the
 * message and fields with controls escaped.
 */
#include "common/log.hpp"
#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vx::log {
namespace {

// Maps a level name in any case to the numbers of Level, with 5 for off, which is above every
// event level.
std::optional<int> parse_level(std::string_view s) {
  const std::string l = ascii::lower(s);
  if (l == "trace") return 0;
  if (l == "debug") return 1;
  if (l == "info") return 2;
  if (l == "warn") return 3;
  if (l == "error") return 4;
  if (l == "off") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) { return ascii::trim(s, ascii::kWhiteSpace); }

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Fixed-width level labels.
class LevelLabel final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed in spdlog's level order: trace, debug, info, warn, err, critical, off. Critical
    // shares the ERROR label, and the short names are padded to five characters.
    static constexpr std::string_view labels[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto l = labels[static_cast<int>(msg.level)];
    dest.append(l.data(), l.data() + l.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelLabel>(); }
};

std::shared_mutex g_filter_mutex;
Filter g_filter = Filter::default_filter();
std::shared_ptr<spdlog::logger> g_logger;
std::atomic<bool> g_installed{false};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t pos = 0;
  // The loop runs once past the last comma so that the final part is read, and pos = size + 1 ends
  // it. Empty parts are skipped, so "" gives no directives and passes nothing; one bad part
  // rejects the whole text.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        f.directives_.push_back({"", *lvl});
      } else if (valid_target(part)) {
        f.directives_.push_back({std::string(part), 0});  // a bare target enables everything below it
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = trim(part.substr(0, eq));
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    // An empty target, as in "=info", fails valid_target and rejects the whole text.
    if (!lvl || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *lvl});
  }
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({"velmorix", static_cast<int>(Level::Info)});
  return f;
}

// Takes the longest matching prefix, and a later directive wins a tie. Example: with
// "velmorix=info,velmorix::tunnel=debug", the target "velmorix::tunnel" at Debug picks max 1, and
// 1 >= 1 passes; the target "other" matches nothing and is dropped.
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.prefix.size()) != d.prefix) continue;
    if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  return best && static_cast<int>(level) >= best->max_level;
}

bool init(bool colours_shown) {
  // Only the first call installs; the flag stays set, so every later call returns false.
  if (g_installed.exchange(true)) return false;
  const char* nc = std::getenv("NO_COLOR");
  // ANSI sequences written with the C library's stream, so that lines reach
  // pipes and files too. Colours unless NO_COLOR is set or the caller says
  // the output does not show them.
  const bool colour = !(nc && *nc) && colours_shown;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_color(spdlog::level::trace, sink->magenta);
  sink->set_color(spdlog::level::debug, sink->blue);
  sink->set_color(spdlog::level::info, sink->green);
  sink->set_color(spdlog::level::warn, sink->yellow);
  sink->set_color(spdlog::level::err, sink->red);
  // "\n": the stream turns it into the system's line end.
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, "\n");
  formatter->add_flag<LevelLabel>('*').set_pattern("%^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("velmorix", sink);
  // Every level passes here because Filter decides what is written; each line is flushed at once.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);

  Filter filter = Filter::default_filter();
  // A VELMORIX_LOG value that does not parse is ignored, leaving the default filter.
  if (const char* env = std::getenv(kFilterEnv)) {
    if (auto parsed = Filter::parse(env)) filter = std::move(*parsed);
  }
  {
    std::unique_lock lock(g_filter_mutex);
    g_filter = std::move(filter);
    g_logger = std::move(logger);
  }
  return true;
}

void set_filter(Filter filter) {
  std::unique_lock lock(g_filter_mutex);
  g_filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  std::shared_lock lock(g_filter_mutex);
  // False until init has set the logger, so events before that are dropped without being
  // formatted.
  return g_logger && g_filter.enabled(target, level);
}

std::string format_line(std::string_view message, std::initializer_list<Field> fields) {
  // Messages may carry outside text too: neither part reaches the terminal raw.
  std::string line = utf8::escape_controls(message);
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += utf8::escape_controls(f.value);
  }
  return line;
}

void write(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::shared_lock lock(g_filter_mutex);
    // The pointer is copied under the lock and used after it, so spdlog's write does not hold the
    // mutex.
    logger = g_logger;
  }
  if (!logger) return;
  // The "{}" pattern keeps braces in the message from being read as format fields.
  logger->log(to_spdlog(level), "{}", format_line(message, fields));
}

std::string debug_form(const std::optional<std::string>& v) {
  return v ? "Some(" + utf8::quoted(*v) + ")" : "None";
}

}  // namespace vx::log
