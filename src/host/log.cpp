/*
 * Sends log records to standard output and, once init has opened it, to a size-capped file,
 * through one process-wide object guarded by a mutex. A record goes first to the live Capture
 * objects, then to the spdlog logger for its target, which is built on first use from the sinks
 * present at that moment. Debug records stop at the captures.
 */
#include "host/log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <memory>

namespace cav::log {
namespace {

constexpr std::size_t kMaxFileBytes = 1'000'000;

struct Facade {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<Capture*> captures;

  Facade() { sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }

  // Call with mu held. A logger copies the sink list when it is built, so one cached here does not
  // notice a sink added later.
  std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto it = loggers.find(target);
    if (it != loggers.end()) return it->second;
    auto l = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %l %n: %v");
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    loggers.emplace(std::string(target), l);
    return l;
  }
};

Facade& facade() {
  static Facade f;
  return f;
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

void init(const std::filesystem::path& dir) {
  auto& f = facade();
  std::lock_guard lk(f.mu);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  try {
    // One backup file: the log on disk never exceeds twice the cap.
    f.sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (dir / "cavendrel-sync.log").string(), kMaxFileBytes, 1));
  } catch (const std::exception& e) {
    fmt::print(stderr, "log: cannot open log file in {}: {}\n", dir.string(), e.what());
  }
  // Cached loggers know only the earlier sinks; dropping them makes the next write to a target
  // build one that includes the file.
  f.loggers.clear();
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& f = facade();
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard lk(f.mu);
    for (auto* c : f.captures) c->push(Record{level, std::string(target), std::string(message)});
    if (level == Level::debug) return;
    // The shared pointer keeps the logger alive even if init clears the map meanwhile, so the
    // output below can run without holding mu.
    l = f.logger(target);
  }
  try {
    l->log(to_spd(level), "{}", message);
  } catch (...) {
  }
}

Capture::Capture() {
  auto& f = facade();
  std::lock_guard lk(f.mu);
  f.captures.push_back(this);
}

// Takes the mutex that write holds while pushing, so no push can reach a destroyed Capture.
Capture::~Capture() {
  auto& f = facade();
  std::lock_guard lk(f.mu);
  f.captures.erase(std::remove(f.captures.begin(), f.captures.end(), this), f.captures.end());
}

void Capture::push(Record r) {
  std::lock_guard lk(mu_);
  records_.push_back(std::move(r));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<Record> Capture::matching(std::string_view needle) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.message.find(needle) != std::string::npos) out.push_back(r);
  return out;
}

}  // namespace cav::log
