// Archiving one client folder of many small files on a real engine pair: how long the run takes,
// how many engine requests it makes and how much memory the process needs at its peak.
//   archive_free [FILES]   (default 5000)
#include <sys/resource.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "archive/apply.hpp"
#include "archive/ctx.hpp"
#include "archive/lock.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Linux reports ru_maxrss in KiB as a high-water mark for the whole process. It never falls, so a
// later reading can only equal or exceed an earlier one.
long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Errors go into ec instead of being thrown by the iterator. A directory that does not exist yet
// gives the end iterator and so a count of 0, which lets the polling in main begin before the
// engine has created the folder.
size_t count_files(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::stoul(argv[1]) : 5000;
  const std::string dir = "Clients/Bench";

  test::EngineOptions laptop;
  laptop.write_creds = true;
  test::EnginePair pair("cav-folder", laptop, {});
  pair.wait_connected();

  for (size_t i = 0; i < files; ++i) {
    // Integer division puts at most 100 files in each subdirectory: i = 250 becomes
    // d002/file-00250.txt.
    fs::path p = pair.laptop_dir() / dir / fmt::format("d{:03}", i / 100) / fmt::format("file-{:05}.txt", i);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "document " << i << '\n';
  }
  pair.laptop().scan("cav-folder");
  auto t0 = std::chrono::steady_clock::now();
  // The count takes in any regular file whatever its name, so reaching the total does not prove
  // that the transfer is finished. The idle wait after the loop covers the rest.
  while (count_files(pair.server_dir() / dir) < files) {
    if (std::chrono::steady_clock::now() - t0 > 15min) {
      fmt::print(stderr, "the server did not receive the files\n");
      return 1;
    }
    std::this_thread::sleep_for(500ms);
  }
  pair.wait_idle(10min);

  test::FakeApp fa;
  auto st = syncthing::SyncthingManager::create(pair.laptop().home());
  if (auto s = st->load_or_init_creds(); !s) {
    fmt::print(stderr, "credentials: {}\n", s.error());
    return 1;
  }
  archive::ArchiveLock lock;
  // Read after the setup, so the peak of creating and synchronising the files is already in this
  // figure. The run shows up in the final reading only where it climbs above it.
  const long rss_before = peak_kib();
  const auto requests_before = archive::Ctx::requests_made();
  const auto start = std::chrono::steady_clock::now();
  auto r = fa.runtime.block_on(archive::apply(st, lock, {{"/" + dir, "bench"}}));
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto requests = archive::Ctx::requests_made() - requests_before;
  if (!r) {
    fmt::print(stderr, "archive_apply failed: {}\n", r.error());
    return 1;
  }
  const auto& o = (*r)[0];
  fmt::print("archive_free: {} files\n", files);
  fmt::print("  outcome:          freed={} {}\n", o.freed, o.waiting.value_or(""));
  fmt::print("  files left here:  {}\n", count_files(pair.laptop_dir() / dir));
  fmt::print("  wall time:        {:.2f} s\n", wall);
  fmt::print("  engine requests:  {}\n", requests);
  fmt::print("  peak memory:      {} KiB (before the run: {} KiB)\n", peak_kib(), rss_before);
  // A run that returned a result but did not free the folder also exits with 1, after its figures
  // are printed.
  return o.freed ? 0 : 1;
}
