// The HTTP client against test servers that answer with exact bytes, on both platforms (libcurl
// on Linux, WinHTTP under Wine): downloads cut, refused or stalled and tried again, with and
// without ranges; what fails at once; progress; a stray reply on a kept-alive connection; a
// chunked body without its last chunk; a redirect to a name in UTF-8.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/http_client.h"
#include "support/temp_dir.h"
#include "unit/http_raw_server.h"

using namespace agent;
using namespace std::chrono_literals;
using rawserver::Listener;
using rawserver::Socket;

namespace {

using Clock = std::chrono::steady_clock;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file whose every stretch is its own, so that a piece out of place shows.
std::string fileOf(size_t size) {
  std::string f;
  for (int i = 0; f.size() < size; ++i) f += "%PDF line " + std::to_string(i) + " of the customer's file\n";
  f.resize(size);
  return f;
}

std::string hex(size_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// The first byte a request asks for with "Range: bytes=N-", or nothing.
std::optional<size_t> rangeStart(const std::string& head) {
  std::string r = rawserver::headerOf(head, "Range");
  if (r.rfind("bytes=", 0) != 0 || r.back() != '-') return std::nullopt;
  return std::stoul(r.substr(6));
}

std::string partial(const std::string& file, size_t from) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
         std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) +
         "\r\nContent-Length: " + std::to_string(file.size() - from) + "\r\n\r\n" + file.substr(from);
}

// Short pauses between tries, and a stall limit of a second.
DownloadLimits quickTries() {
  return {.stall = 1000ms, .retryFor = 5000ms, .firstPause = 50ms, .longestPause = 200ms, .progressEvery = 50ms};
}

struct Progress {
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  DownloadWatch watch() {
    return {[this](uint64_t bytes, uint64_t total) {
      std::lock_guard lock(mu);
      calls.emplace_back(bytes, total);
    }};
  }
};

}  // namespace

TEST(HttpDownload, ACutDownloadIsTriedAgainAndGoesOnWhereItStopped) {
  const std::string file = fileOf(100000);
  const size_t half = 40000;
  const std::string head200 =
      "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n";
  const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Serves the rest from wherever the request asks, as a server with ranges does.
  auto rest = [&](Socket fd, const std::string& head) {
    auto from = rangeStart(head);
    rawserver::sendAll(fd, from ? partial(file, *from) : rawserver::reply(file));
  };
  struct Case {
    const char* name;
    std::function<void(Socket, int, const std::string&)> serve;  // a connection, its number, its request
    int connections;
    std::optional<size_t> resumedAt;  // the Range asked for on the second try
    bool tagged = false;              // the first reply carried the file's version tag
  } cases[] = {
      {"cut midway; the rest as a 206",
       [&](Socket fd, int n, const std::string& head) {
         if (n == 0) return rawserver::sendAndClose(fd, head200 + file.substr(0, half));
         rest(fd, head);
       },
       2, half, true},
      {"cut midway; a server without ranges sends the whole file again",
       [&](Socket fd, int n, const std::string&) {
         if (n == 0) return rawserver::sendAndClose(fd, head200 + file.substr(0, half));
         rawserver::sendAll(fd, rawserver::reply(file));
       },
       2, half, true},
      {"cut midway; a piece from another place, so the file starts again",
       [&](Socket fd, int n, const std::string& head) {
         if (n == 0) return rawserver::sendAndClose(fd, head200 + file.substr(0, half));
         if (n == 1) return rawserver::sendAll(fd, partial(file, 10));
         rest(fd, head);
       },
       3, half, true},
      {"chunked, cut inside a chunk",
       [&](Socket fd, int n, const std::string& head) {
         if (n > 0) return rest(fd, head);
         rawserver::sendAndClose(fd, chunkedHead + hex(half) + "\r\n" + file.substr(0, half) + "\r\n" + hex(20000) +
                                         "\r\n" + file.substr(half, 5000));
       },
       2, half + 5000},
      {"chunked, cut after a whole chunk",
       [&](Socket fd, int n, const std::string& head) {
         if (n > 0) return rest(fd, head);
         rawserver::sendAndClose(fd, chunkedHead + hex(half) + "\r\n" + file.substr(0, half) + "\r\n");
       },
       2, half},
      {"a 503 for a moment",
       [&](Socket fd, int n, const std::string& head) {
         if (n == 0) return rawserver::sendAll(fd, rawserver::reply("busy", "503 Service Unavailable"));
         rest(fd, head);
       },
       2, std::nullopt},
      {"stalls halfway, then the rest",
       [&](Socket fd, int n, const std::string& head) {
         if (n > 0) return rest(fd, head);
         rawserver::sendAll(fd, head200 + file.substr(0, half));
         rawserver::closedByClient(fd, 15s);
       },
       2, half, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::mutex mu;
    std::vector<std::string> heads;
    Listener server([&](Socket fd, int n) {
      std::string head = rawserver::readHead(fd);
      {
        std::lock_guard lock(mu);
        heads.push_back(head);
      }
      c.serve(fd, n, head);
    });
    Progress progress;
    HttpClient client(ClientOptions{.download = quickTries()});
    auto status = client.download({.url = server.url("/files/job.pdf")}, dir / "job_1.pdf", 200, progress.watch());
    ASSERT_TRUE(status) << c.name << ": " << status.error().text;
    EXPECT_EQ(*status, 200) << c.name;
    std::string got = readFile(dir / "job_1.pdf");
    EXPECT_EQ(got.size(), file.size()) << c.name;
    EXPECT_TRUE(got == file) << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;

    std::lock_guard lock(mu);
    ASSERT_GE(heads.size(), 2u) << c.name;
    if (c.resumedAt) {
      EXPECT_EQ(rangeStart(heads[1]), c.resumedAt) << c.name << ":\n" << heads[1];
      // The version tag of the first reply goes with the range, so a changed file comes whole.
      EXPECT_EQ(rawserver::headerOf(heads[1], "If-Range"), c.tagged ? "\"v1\"" : "") << c.name;
    } else {
      EXPECT_FALSE(rangeStart(heads[1])) << c.name;
    }
    // Once the file starts again, it is asked for whole.
    if (heads.size() > 2) {
      EXPECT_FALSE(rangeStart(heads[2])) << c.name;
    }

    std::lock_guard seen(progress.mu);
    ASSERT_FALSE(progress.calls.empty()) << c.name;
    EXPECT_EQ(progress.calls.back(), std::make_pair(uint64_t{file.size()}, uint64_t{file.size()})) << c.name;
    if (c.resumedAt && c.connections == 2 && std::string(c.name).find("without ranges") == std::string::npos) {
      // The window hears where the file goes on from.
      bool toldResume = false;
      for (const auto& [bytes, total] : progress.calls) toldResume |= bytes == *c.resumedAt && total == file.size();
      EXPECT_TRUE(toldResume) << c.name;
    }
    for (const auto& [bytes, total] : progress.calls)
      if (total) {
        EXPECT_LE(bytes, total) << c.name;
      }
  }
}

TEST(HttpDownload, AServerAwayForAMomentIsWaitedFor) {
  const std::string file = fileOf(30000);
  Listener server(
      [&](Socket fd, int) {
        rawserver::readHead(fd);
        rawserver::sendAll(fd, rawserver::reply(file));
      },
      false);
  std::thread comesBack([&] {
    std::this_thread::sleep_for(400ms);
    server.listen();
  });
  TempDir dir;
  HttpClient client(ClientOptions{.download = quickTries()});
  auto status = client.download({.url = server.url("/files/job.pdf")}, dir / "job_2.pdf");
  comesBack.join();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_TRUE(readFile(dir / "job_2.pdf") == file);
}

TEST(HttpDownload, AServerAwayPastTheRetryTimeFailsWithTheLastError) {
  struct Case {
    const char* name;
    bool listening;  // false: nothing accepts; true: each connection is closed without a reply
  } cases[] = {{"nothing listens", false}, {"every connection closed at once", true}};
  for (const auto& c : cases) {
    Listener server([](Socket fd, int) { rawserver::readHead(fd); }, c.listening);
    TempDir dir;
    DownloadLimits limits = quickTries();
    limits.retryFor = 1500ms;
    limits.firstPause = 100ms;
    limits.longestPause = 400ms;
    HttpClient client(ClientOptions{.download = limits});
    auto start = Clock::now();
    auto status = client.download({.url = server.url("/files/job.pdf")}, dir / "job_3.pdf");
    auto took = Clock::now() - start;
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().text.rfind("127.0.0.1:" + std::to_string(server.port()) + ": ", 0), 0u)
        << c.name << ": " << status.error().text;
    EXPECT_FALSE(std::filesystem::exists(dir / "job_3.pdf")) << c.name;
    // Tries after 0.1, 0.3, 0.7 and 1.1 s, the next would start past 1.5 s.
    EXPECT_GE(took, 1000ms) << c.name;
    if (c.listening) {
      EXPECT_EQ(server.connections(), 5) << c.name;
    }
  }
}

TEST(HttpDownload, ARefusalOrAFileTooLargeFailsAtOnce) {
  const std::string file = fileOf(3000);
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "400\r\n" + std::string(0x400, 'p') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::function<void(Socket, int)> serve;
    int status;         // 0: an error
    const char* error;  // the error, when status is 0
    int connections;
  } cases[] = {
      {"404", [](Socket fd, int) { rawserver::sendAll(fd, rawserver::reply("gone", "404 Not Found")); }, 404, nullptr,
       1},
      {"refused on the try after a cut",
       [&](Socket fd, int n) {
         if (n == 0)
           return rawserver::sendAndClose(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1500\r\n\r\n" + file.substr(0, 1000));
         rawserver::sendAll(fd, rawserver::reply("no", "403 Forbidden"));
       },
       403, nullptr, 2},
      {"announced too large", [&](Socket fd, int) { rawserver::sendAll(fd, rawserver::reply(file)); }, 0,
       "the file is larger than 2000 bytes", 1},
      {"growing too large", [&](Socket fd, int) { rawserver::sendAll(fd, chunked); }, 0,
       "the file is larger than 2000 bytes", 1},
  };
  for (const auto& c : cases) {
    Listener server([&](Socket fd, int n) {
      rawserver::readHead(fd);
      c.serve(fd, n);
    });
    TempDir dir;
    DownloadLimits limits = quickTries();
    limits.maxBytes = 2000;
    HttpClient client(ClientOptions{.download = limits});
    auto status = client.download({.url = server.url("/files/job.pdf")}, dir / "job_4.pdf");
    if (c.status) {
      ASSERT_TRUE(status) << c.name << ": " << status.error().text;
      EXPECT_EQ(*status, c.status) << c.name;
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().text, c.error) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "job_4.pdf")) << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;
  }
}

TEST(HttpDownload, TellsHowFarTheFileHasComeAFewTimesASecond) {
  const std::string file = fileOf(200000);
  const int pieces = 40;
  Listener server([&](Socket fd, int) {
    rawserver::readHead(fd);
    rawserver::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n");
    size_t piece = file.size() / pieces;
    for (int i = 0; i < pieces; ++i) {
      rawserver::sendAll(fd, std::string_view(file).substr(i * piece, piece));
      std::this_thread::sleep_for(25ms);
    }
  });
  TempDir dir;
  DownloadLimits limits = quickTries();
  limits.progressEvery = 200ms;
  Progress progress;
  auto start = Clock::now();
  auto status = HttpClient(ClientOptions{.download = limits})
                    .download({.url = server.url("/files/job.pdf")}, dir / "job_5.pdf", 200, progress.watch());
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(status) << status.error().text;
  std::lock_guard lock(progress.mu);
  const auto& calls = progress.calls;
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front(), std::make_pair(uint64_t{0}, uint64_t{file.size()}));  // as the body begins
  EXPECT_EQ(calls.back(), std::make_pair(uint64_t{file.size()}, uint64_t{file.size()}));
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
  // Not with every piece: once per 200 ms, and at the start and the end.
  EXPECT_LE(calls.size(), static_cast<size_t>(took / 200ms) + 3)
      << calls.size() << " calls in " << took.count() << " ms";
}

TEST(HttpPeer, AStrayReplyOnAKeptAliveConnectionIsNotTakenForTheAnswer) {
  std::atomic<bool> askedOnTheOldOne{false};
  Listener server([&](Socket fd, int n) {
    if (n > 0) {
      while (!rawserver::readRequest(fd).empty()) rawserver::sendAll(fd, rawserver::reply("{\"job_id\":0}"));
      return;
    }
    rawserver::readRequest(fd);
    rawserver::sendAll(fd, rawserver::reply("{\"job_id\":0}"));
    // Another answer nobody asked for, a moment later, on the same connection.
    std::this_thread::sleep_for(300ms);
    rawserver::sendAll(fd, rawserver::reply("{\"job_id\":99}"));
    if (rawserver::readRequest(fd).empty()) return;
    askedOnTheOldOne = true;
    rawserver::sendAll(fd, rawserver::reply("{\"job_id\":0}"));
  });
  HttpClient client;
  ClientRequest poll{.method = "POST", .url = server.url("/api/get_pending_job.php"), .body = "kiosk_id=1"};
  auto first = client.request(poll);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->body, "{\"job_id\":0}");
  std::this_thread::sleep_for(700ms);
  auto second = client.request(poll);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->body, "{\"job_id\":0}") << "the stray reply was taken for the answer";
  EXPECT_FALSE(askedOnTheOldOne);
  EXPECT_EQ(server.connections(), 2);
  auto third = client.request(poll);
  ASSERT_TRUE(third) << third.error().text;
#ifdef _WIN32
  // WinHTTP cannot look at a connection before a request goes out: each has one of its own.
  EXPECT_EQ(server.connections(), 3);
#else
  // The third request goes on the new connection, which held nothing stray.
  EXPECT_EQ(server.connections(), 2);
#endif
}

TEST(HttpPeer, AChunkedBodyWithoutItsLastChunkIsNeverTakenWhole) {
  std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string chunk = hex(5000) + "\r\n" + std::string(5000, 'c') + "\r\n";
  std::string whole = head + chunk + chunk + "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;  // then the server closes
  } cases[] = {
      {"cut after a whole chunk", head + chunk},
      {"cut inside a chunk", head + chunk + hex(5000) + "\r\n" + std::string(2000, 'c')},
      {"cut inside a chunk's size line", head + chunk + "13"},
  };
  for (const auto& c : cases) {
    // The first connection is cut; a later one brings the whole body.
    auto cutOnce = [&](Socket fd, int n) {
      rawserver::readRequest(fd);
      rawserver::sendAndClose(fd, n == 0 ? c.bytes : whole);
    };
#ifndef _WIN32
    // WinHTTP cannot tell; a portal reply cut short is no whole JSON object either.
    Listener portal(cutOnce);
    auto r = HttpClient().request({.url = portal.url("/api/x.php")});
    EXPECT_FALSE(r) << c.name << ": " << (r ? std::to_string(r->body.size()) + " bytes taken as the reply" : "");
#endif
    Listener files(cutOnce);
    TempDir dir;
    auto status = HttpClient(ClientOptions{.download = {.retryFor = 0ms}})
                      .download({.url = files.url("/files/a.pdf")}, dir / "a.pdf");
#ifdef _WIN32
    // WinHTTP ends the cut body as a whole one; asked whether more follows, the server sends the
    // file again, and the two lengths differ.
    ASSERT_TRUE(status) << c.name << ": " << status.error().text;
    std::string got = readFile(dir / "a.pdf");
    EXPECT_EQ(got.size(), 10000u) << c.name;
    EXPECT_TRUE(got == std::string(10000, 'c')) << c.name;
    EXPECT_EQ(files.connections(), 3) << c.name;
#else
    EXPECT_FALSE(status) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "a.pdf")) << c.name;
#endif
  }
}

TEST(HttpPeer, ARedirectToANameInUtf8IsFollowedAsSent) {
  std::mutex mu;
  std::string asked;
  Listener server([&](Socket fd, int) {
    for (;;) {
      std::string head = rawserver::readHead(fd);
      if (head.empty()) return;
      std::string line = head.substr(0, head.find("\r\n"));
      if (line.find(" /start ") != std::string::npos) {
        rawserver::sendAll(fd, rawserver::reply("", "302 Found", "Location: /files/r\xC3\xA9sum\xC3\xA9.pdf\r\n"));
        continue;
      }
      {
        std::lock_guard lock(mu);
        asked = line;
      }
      rawserver::sendAll(fd, rawserver::reply("%PDF-1.4"));
    }
  });
  auto r = HttpClient().request({.url = server.url("/start")});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "%PDF-1.4");
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, "GET /files/r%C3%A9sum%C3%A9.pdf HTTP/1.1");
}
