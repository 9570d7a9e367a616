// How big the database grows: a year of one poller's nine nodes at the default --store-every (one
// row per node per minute) and --keep (365 days), written through the store as the service writes
// it, a pass a minute. Twice: with readings as a bus that answers gives them, and with every row
// carrying the longest reason the service stores (a bus where nothing can be read), the worst case.
// The file's size stays within 1 GiB with room to spare.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "service/serve.hpp"
#include "service/store.hpp"

namespace {

using okavin::service::PassResult;
using okavin::service::PolledNode;
using okavin::service::Store;

long long size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Writes a year of passes ending now; the file's bytes (its log included) once closed.
long long a_year(const std::string& path, bool worst) {
  const okavin::service::ServeSettings defaults;
  std::string why;
  auto store = Store::open({path, defaults.keep_days, defaults.store_every_s}, why);
  if (!store) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return -1;
  }
  const auto now = std::chrono::system_clock::now();
  const long minutes = 365L * 24 * 60;
  for (long m = minutes; m > 0; --m) {
    PassResult pass;
    for (int a = 1; a <= 9; ++a) {
      PolledNode n;
      n.address = a;
      n.time = now - std::chrono::minutes(m);
      if (worst) {
        n.judged = false;
        n.reason = "bytes of an earlier reply came in while the frame before the probe went out";
      } else {
        char reading[8];
        std::snprintf(reading, sizeof reading, "%06ld", (m * 7 + a * 1000) % 1000000);
        n.reading = reading;
        n.answered = true;
      }
      pass.nodes.push_back(n);
    }
    store->pass(pass);
    if (m % 1000 == 0) store->flush();  // as fast as the disk takes it, never faster than the queue holds
  }
  store->flush();
  const auto health = store->health();
  if (health.dropped != 0 || health.failures != 0) {
    std::fprintf(stderr, "%ld rows dropped, %ld failures: %s\n", health.dropped, health.failures, health.failing.c_str());
    return -1;
  }
  store.reset();
  return size_of(path) + size_of(path + "-wal");
}

}  // namespace

int main() {
  char dir[] = "/tmp/okavin-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  int status = 0;
  for (const bool worst : {false, true}) {
    const std::string path = std::string(dir) + (worst ? "/worst.db" : "/readings.db");
    const auto began = std::chrono::steady_clock::now();
    const long long bytes = a_year(path, worst);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (bytes < 0) {
      status = 1;
      continue;
    }
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const char* what = worst ? "every row with the longest reason" : "nine nodes answering";
    std::printf("a year of %s at one row per node per minute: %.1f MiB (%.0f bytes a row), written in %.1f s\n",
                what, mib, static_cast<double>(bytes) / (365.0 * 24 * 60 * 9), seconds);
    std::printf("FIGURE\tdatabase after a year, %s (limit 1 GiB)\t%.1f\t1024\tMiB\n", what, mib);
  }
  std::filesystem::remove_all(dir);
  return status;
}
