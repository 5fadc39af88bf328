// "list_folder" on one directory of many files with a real engine pair, against what it cannot
// avoid: (a) a bare scan of the same directory (readdir + lstat of every entry) and (b) the engine
// queries it makes (folder lookup, need, remote need, errors: the same REST calls, timed alone).
// (c) is the listing itself, and (c') the whole command as the page receives it: dispatched
// through the command table and written out as the answer's JSON text, as the host does.
// Each figure is the median of RUNS rounds after a warm-up; they are taken in turn within a round
// so that a busy machine weighs on each of them alike. Prints both ratios for a directory of FILES
// entries and one of a tenth of that, the engine calls through a bare HTTP client (what the
// engine itself takes), a breakdown of the listing's own work, and the process's peak memory
// growth (it should grow in step with the entries, not faster).
//   browse_list_folder [FILES] [RUNS]   (defaults 10000 and 15)
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "browse/listing.hpp"
#include "commands/dispatch.hpp"
#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kWarmUp = 3;

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double elapsed_ms(const std::function<void()>& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t.empty() ? 0.0 : t[t.size() / 2];
}

// Each of `fs` once per round, in turn, with `settle` after each outside the timing; the median
// of each after `kWarmUp` unmeasured rounds.
std::vector<double> medians(int runs, const std::vector<std::function<void()>>& fs,
                            const std::function<void()>& settle = [] {}) {
  std::vector<std::vector<double>> t(fs.size());
  for (int round = 0; round < kWarmUp + runs; ++round) {
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const double ms = elapsed_ms(fs[i]);
      settle();
      if (round >= kWarmUp) t[i].push_back(ms);
    }
  }
  std::vector<double> out;
  for (auto& v : t) out.push_back(median(std::move(v)));
  return out;
}

std::size_t bare_scan(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) std::exit(1);
  std::size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) ++n;
  }
  ::closedir(d);
  return n;
}

void fill(const fs::path& dir, std::size_t files) {
  fs::create_directories(dir);
  for (std::size_t i = 0; i < files; ++i) std::ofstream(dir / fmt::format("Factura {:05}.pdf", i)) << i << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 15;
  const std::size_t small = std::max<std::size_t>(files / 10, 1);

  test::EngineOptions laptop;
  laptop.write_creds = true;
  test::EnginePair pair("cav-folder", laptop, {});
  // Only to make the setup quicker: nothing measured below writes or waits for a disk flush.
  for (auto* e : {&pair.laptop(), &pair.server()}) {
    if (!e->patch("/rest/config/folders/cav-folder", Json{{"disableFsync", true}}).ok()) return 1;
  }
  pair.wait_connected();
  fill(pair.laptop_dir() / "Small", small);
  fill(pair.laptop_dir() / "Large", files);
  auto t0 = std::chrono::steady_clock::now();
  pair.laptop().scan("cav-folder");
  pair.wait_idle(30min);
  fmt::print("{} + {} files synchronised in {:.1f} s\n", small, files,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  test::FakeApp fa;
  auto st = syncthing::SyncthingManager::create(pair.laptop().home());
  if (!st->load_or_init_creds().ok()) return 1;
  fa.app->manage(st);
  auto mon = fa.app->manage(std::make_shared<monitor::SyncMonitor>());

  auto list = [&](const std::string& path) {
    auto r = fa.runtime.block_on(browse::list_folder(*fa.app, path));
    if (!r.ok()) {
      fmt::print(stderr, "list_folder: {}\n", r.error());
      std::exit(1);
    }
    return r->size();
  };
  // The command as the page calls it: dispatched, answered and written out as the host does on the
  // thread that answers. The page has its answer once the text exists; the host frees the JSON
  // value after handing the text on, so that is timed apart (and waited for outside the timing).
  std::size_t wire_bytes = 0;
  std::vector<double> freed_ms;
  std::future<void> freed;
  auto command = [&](const std::string& path) {
    auto text = std::make_shared<std::promise<Result<std::size_t>>>();
    auto done = std::make_shared<std::promise<void>>();
    auto answer = text->get_future();
    freed = done->get_future();
    auto send = [text, done, &freed_ms](Result<Json> r) {
      {
        const bool ok = r.ok();
        Json wire = ok ? Json{{"ok", std::move(r).value()}} : Json{{"err", r.error()}};
        if (ok) {
          text->set_value(wire.dump(-1, ' ', false, Json::error_handler_t::replace).size());
        } else {
          text->set_value(err(r.error()));
        }
        const auto a = std::chrono::steady_clock::now();
        wire = Json();
        freed_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
      }
      done->set_value();
    };
    if (!commands::dispatch(*fa.app, commands::table(), "list_folder", Json{{"path", path}},
                            commands::Reply("list_folder", std::move(send)))) {
      std::exit(1);
    }
    auto r = answer.get();
    if (!r.ok()) {
      fmt::print(stderr, "list_folder command: {}\n", r.error());
      std::exit(1);
    }
    wire_bytes = *r;
  };
  auto settle = [&] {
    if (freed.valid()) freed.wait();
  };
  auto queries = [&] {
    fa.runtime.block_on([&]() -> Task<void> {
      auto info = co_await monitor::folder_info_ready(*st);
      if (!info.ok() || !info->has_value()) std::exit(1);
      const auto& f = **info;
      (void)co_await browse::exceptions(*st, f.id, f.server_device, f.paused);
    }());
  };

  // The same five calls through a bare synchronous HTTP client: what the engine itself takes.
  const std::string server_id = pair.server().device_id();
  auto bare_queries = [&] {
    for (const std::string& path :
         {std::string("/rest/config/folders"), std::string("/rest/system/status"),
          std::string("/rest/db/need?folder=cav-folder&page=1&perpage=2000"),
          "/rest/db/remoteneed?folder=cav-folder&device=" + server_id + "&page=1&perpage=2000",
          std::string("/rest/folder/errors?folder=cav-folder")}) {
      auto a = test::http_call("GET", pair.laptop().base_url() + path, pair.laptop().api_key());
      if (a.status != 200) std::exit(1);
      if (Json::parse(a.body).is_discarded()) std::exit(1);
    }
  };

  const long base = peak_kib();
  list("/Small");
  const long after_small = peak_kib();
  list("/Large");
  const long after_large = peak_kib();

  struct Size {
    std::string key;
    std::size_t entries;
  };
  for (const Size& s : {Size{"/Small", small}, Size{"/Large", files}}) {
    const fs::path dir = pair.laptop_dir() / s.key.substr(1);
    freed_ms.clear();
    const auto m =
        medians(runs, {[&] { bare_scan(dir); }, queries, [&] { list(s.key); }, [&] { command(s.key); }, bare_queries},
                settle);
    const double json_freed = median(freed_ms);
    const double scan = m[0], engine = m[1], listing = m[2], whole = m[3], engine_bare = m[4];

    // Where the listing's own time goes, step by step as the command takes them: the directory
    // read with each entry's state, the sort, the answer's JSON value, its text.
    const browse::Exceptions none;
    const auto upload = browse::LocalState::of(browse::LocalState::Kind::uploading);
    std::vector<std::vector<double>> steps(4);
    for (int round = 0; round < kWarmUp + runs; ++round) {
      std::vector<browse::Entry> entries;
      Json value;
      const double t[] = {
          elapsed_ms([&] { entries = std::move(*browse::collect(dir, s.key, none, upload)); }),
          elapsed_ms([&] { browse::sort_entries(entries); }),
          elapsed_ms([&] { value = Json{{"ok", browse::to_json(entries)}}; }),
          elapsed_ms([&] { value.dump(-1, ' ', false, Json::error_handler_t::replace); }),
      };
      if (round >= kWarmUp)
        for (std::size_t i = 0; i < steps.size(); ++i) steps[i].push_back(t[i]);
    }

    fmt::print("list_folder of {} files, median of {} runs after {} warm-up runs:\n", s.entries, runs, kWarmUp);
    fmt::print("  (a) bare scan          {:9.2f} ms  (readdir + lstat)\n", scan);
    fmt::print("  (b) engine queries     {:9.2f} ms  (folder lookup, need, remote need, errors)\n", engine);
    fmt::print("      the same five calls through a bare HTTP client: {:.2f} ms\n", engine_bare);
    fmt::print("  (c) list_folder        {:9.2f} ms  ratio c/(a+b) {:.2f}  (goal <= 1.3)\n", listing,
               listing / (scan + engine));
    fmt::print("  (c') command, as text  {:9.2f} ms  ratio c'/(a+b) {:.2f}  ({} bytes)\n", whole,
               whole / (scan + engine), wire_bytes);
    fmt::print("  steps: directory read with states {:.2f} ms, sort {:.2f} ms, JSON value {:.2f} ms, "
               "JSON text {:.2f} ms\n",
               median(steps[0]), median(steps[1]), median(steps[2]), median(steps[3]));
    fmt::print("  after the answer: the host frees the JSON value in {:.2f} ms (not in c')\n", json_freed);
  }
  fmt::print("peak memory growth: {} KiB for {} entries, {} KiB for {} entries ({:.2f} and {:.2f} KiB per 1000)\n",
             after_small - base, small, after_large - after_small, files,
             1000.0 * static_cast<double>(after_small - base) / static_cast<double>(small),
             1000.0 * static_cast<double>(after_large - after_small) / static_cast<double>(files));
  return 0;
}
