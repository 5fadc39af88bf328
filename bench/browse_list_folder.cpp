// "list_folder" on one directory of many files with a real engine pair, against what it cannot
// avoid: a bare scan of the same directory (readdir + lstat) and the engine queries it makes.
// Prints the median of each, their ratio, and the process's peak memory growth for a small and a
// large directory (it should grow in step with the entries, not faster).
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
#include <vector>

#include "browse/listing.hpp"
#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

std::size_t bare_scan(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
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

  const long base = peak_kib();
  list("/Small");
  const long after_small = peak_kib();
  list("/Large");
  const long after_large = peak_kib();

  const double t_list = median_ms(runs, [&] { list("/Large"); });
  const double t_scan = median_ms(runs, [&] { bare_scan(pair.laptop_dir() / "Large"); });
  const double t_engine = median_ms(runs, [&] {
    fa.runtime.block_on([&]() -> Task<void> {
      auto info = co_await monitor::folder_info_ready(*st);
      const auto& f = **info;
      (void)co_await browse::exceptions(*st, f.id, f.server_device, f.paused);
    }());
  });

  // Where list_folder's own time goes: the directory read with each entry's state, the sort, and
  // (outside list_folder, in the command) the answer's JSON text the page receives.
  const browse::Exceptions none;
  const auto upload = browse::LocalState::of(browse::LocalState::Kind::uploading);
  const fs::path large = pair.laptop_dir() / "Large";
  std::vector<browse::Entry> collected;
  const double t_collect = median_ms(runs, [&] { collected = std::move(*browse::collect(large, "/Large", none, upload)); });
  const double t_sort = median_ms(runs, [&] {
    auto copy = collected;
    browse::sort_entries(copy);
  });
  const double t_copy = median_ms(runs, [&] { auto copy = collected; });
  std::size_t wire_bytes = 0;
  const double t_json = median_ms(runs, [&] { wire_bytes = browse::to_json(collected).dump().size(); });

  fmt::print("list_folder of {} files, median of {} runs:\n", files, runs);
  fmt::print("  list_folder        {:9.2f} ms\n", t_list);
  fmt::print("  bare scan          {:9.2f} ms  (readdir + lstat)\n", t_scan);
  fmt::print("  engine queries     {:9.2f} ms  (folder lookup, need, remote need, errors)\n", t_engine);
  fmt::print("  ratio              {:9.2f}     (list_folder / (scan + queries); goal <= 1.3)\n",
             t_list / (t_scan + t_engine));
  fmt::print("  of which: directory read with states {:.2f} ms, sort {:.2f} ms\n", t_collect,
             std::max(0.0, t_sort - t_copy));
  fmt::print("  answer as JSON text {:9.2f} ms  ({} bytes; made by the command, after list_folder)\n", t_json,
             wire_bytes);
  fmt::print("peak memory growth: {} KiB for {} entries, {} KiB for {} entries ({:.2f} and {:.2f} KiB per 1000)\n",
             after_small - base, small, after_large - after_small, files,
             1000.0 * static_cast<double>(after_small - base) / static_cast<double>(small),
             1000.0 * static_cast<double>(after_large - after_small) / static_cast<double>(files));
  return 0;
}
