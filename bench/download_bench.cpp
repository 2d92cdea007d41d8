// File download: the agent's HttpClient::download of a 1 GiB file from nginx on loopback against
// the curl command line fetching the same file from the same server, alternating, and the peak
// memory of a process during such a download.
//
//   download_bench NGINX CURL REPS
//   download_bench fetch URL WARMUP_URL FILE    (one download in a fresh process; used by the above)
//
// Each HttpClient download runs in a process of its own that first makes one small request (as
// an agent that has been talking to its portal has) and then reads VmHWM before and after the
// download, so the rise is what the download itself costs.
//
// Prints two table rows (see bench_util.h); exits 1 only when it could not run.

#include <unistd.h>

#include <cstring>

#include "base/http_client.h"
#include "bench_util.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kFileSize = int64_t{1} << 30;

int die(const std::string& text) {
  bench::note("download_bench: %s", text.c_str());
  return 1;
}

int fetch(const std::string& url, const std::string& warmupUrl, const std::string& file) {
  auto& client = agent::httpClient();
  // The file is larger than a print job may be: the size limit is raised for the measurement.
  auto opts = client.options();
  opts.download.maxBytes = kFileSize;
  client.setOptions(opts);
  agent::ClientRequest warm{.method = "GET", .url = warmupUrl};
  if (auto r = client.request(warm); !r || r->status != 200) return die("the warm-up request failed");
  long long hwm0 = bench::procStatusBytes(0, "VmHWM"), rss0 = bench::procStatusBytes(0, "VmRSS");
  auto t0 = bench::Steady::now();
  auto status = client.download({.method = "GET", .url = url}, file, 200);
  double ms = bench::msSince(t0);
  long long hwm1 = bench::procStatusBytes(0, "VmHWM");
  if (!status) return die(status.error().text);
  if (*status != 200) return die("status " + std::to_string(*status));
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  std::printf("%.3f %lld %lld %lld %lld\n", ms, hwm0, hwm1, rss0, ec ? -1LL : static_cast<long long>(size));
  return 0;
}

bool writeBigFile(const std::filesystem::path& p) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(p, std::ios::binary);
  for (int64_t n = 0; n < kFileSize / static_cast<int64_t>(block.size()); ++n) {
    std::memcpy(block.data(), &n, sizeof n);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fetch" && argc == 5) return fetch(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_bench NGINX CURL REPS | fetch URL WARMUP_URL FILE\n");
    return 2;
  }
  std::string nginxBin = argv[1], curl = argv[2];
  int reps = std::max(1, std::atoi(argv[3]));
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

  bench::TempDir dir;
  bench::privateHome(dir.path());
  auto www = dir / "www";
  std::filesystem::create_directories(www);
  if (!writeBigFile(www / "big.pdf")) return die("could not write the 1 GiB file");
  std::ofstream(www / "small.json") << "{\"job_id\":0}\n";
  bench::Nginx nginx(nginxBin, dir / "nginx", www, 2);
  if (!nginx.port()) return die("nginx did not start: " + nginx.errorLog());
  std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
  std::string url = base + "/big.pdf", warm = base + "/small.json";
  auto target = dir / "downloaded.pdf";
  auto err = dir / "child.err";

  std::vector<double> agentMBs, curlMBs;
  long long worstRise = 0, worstPeak = 0, rssBefore = 0;
  for (int i = 0; i < reps; ++i) {
    auto out = bench::runCapture({self, "fetch", url, warm, target.string()}, err, 120s);
    double ms = 0;
    long long hwm0 = 0, hwm1 = 0, rss0 = 0, size = 0;
    if (!out || std::sscanf(out->c_str(), "%lf %lld %lld %lld %lld", &ms, &hwm0, &hwm1, &rss0, &size) != 5)
      return die("the download process failed: " + bench::slurp(err));
    if (size != kFileSize) return die("the download process wrote " + std::to_string(size) + " bytes");
    std::filesystem::remove(target);
    agentMBs.push_back(bench::mb(static_cast<double>(kFileSize)) / (ms / 1000));
    worstRise = std::max(worstRise, hwm1 - hwm0);
    worstPeak = std::max(worstPeak, hwm1);
    rssBefore = std::max(rssBefore, rss0);

    auto c = bench::runCapture(
        {curl, "-s", "-S", "-o", target.string(), "-w", "%{time_total} %{size_download}\\n", url}, err, 120s);
    double secs = 0, got = 0;
    if (!c || std::sscanf(c->c_str(), "%lf %lf", &secs, &got) != 2 || got != static_cast<double>(kFileSize))
      return die("curl failed: " + bench::slurp(err));
    std::filesystem::remove(target);
    curlMBs.push_back(bench::mb(static_cast<double>(kFileSize)) / secs);
    bench::note("download: round %d: HttpClient %.0f MB/s (VmHWM %.1f -> %.1f MB), curl %.0f MB/s", i + 1,
                agentMBs.back(), bench::mb(static_cast<double>(hwm0)), bench::mb(static_cast<double>(hwm1)),
                curlMBs.back());
  }
  double a = bench::median(agentMBs), c = bench::median(curlMBs), ratio = a / c;
  bench::row("download of 1 GiB from nginx: HttpClient::download vs curl CLI",
             bench::fmt("%.0f", a) + bench::fmt(" / %.0f MB/s", c) + bench::fmt(" = %.2fx", ratio), ">= 0.8x",
             ratio >= 0.8);
  bench::row("peak memory during a 1 GiB download (VmHWM rise, own process)",
             bench::fmt("+%.1f MB", bench::mb(static_cast<double>(worstRise))) +
                 bench::fmt(" (peak %.1f MB)", bench::mb(static_cast<double>(worstPeak))),
             "< +20 MB", bench::mb(static_cast<double>(worstRise)) < 20);
  bench::note("download: RSS before the download %.1f MB", bench::mb(static_cast<double>(rssBefore)));
  return 0;
}
