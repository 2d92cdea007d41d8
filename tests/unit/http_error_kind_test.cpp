// What kind of failure the HTTP client says a request met, on both platforms (libcurl on Linux,
// WinHTTP under Wine): the window words the shop keeper's offline sentence by it, so it comes from
// what the client knew, not from the words of its error.

#include <gtest/gtest.h>

#include <functional>

#include "base/http_client.h"
#include "unit/http_raw_server.h"

using namespace agent;
using namespace std::chrono_literals;
using rawserver::Listener;
using rawserver::Socket;

TEST(HttpErrorKind, SaysWhatKindOfFailureARequestMet){struct Case{const char * name;
std::function<void(Socket)> serve;
bool listening = true;
ErrorKind kind;
}
cases[] = {
    {"nothing listens", [](Socket) {}, false, ErrorKind::connect},
    {"closed without a reply", [](Socket fd) { rawserver::readHead(fd); }, true, ErrorKind::connect},
    {"no answer in time",
     [](Socket fd) {
       rawserver::readHead(fd);
       rawserver::closedByClient(fd, 3s);
     },
     true, ErrorKind::timeout},
    {"a header block without end",
     [](Socket fd) {
       rawserver::readHead(fd);
       std::string head = "HTTP/1.1 200 OK\r\n";
       for (int i = 0; i < 2000; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
       rawserver::sendAll(fd, head);
       rawserver::closedByClient(fd, 3s);
     },
#ifdef _WIN32
     // WinHTTP reads on into such a header until the time is up; its error says so.
     true, ErrorKind::timeout},
#else
     true, ErrorKind::reply},
#endif
    {"a reply larger than a portal's",
     [](Socket fd) {
       rawserver::readHead(fd);
       rawserver::sendAll(fd, rawserver::reply(std::string(5000, 'r')));
     },
     true, ErrorKind::reply},
    {"a reply that ends early",
     [](Socket fd) {
       rawserver::readHead(fd);
       rawserver::sendAndClose(fd, "HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n{\"job_id\":");
     },
     true, ErrorKind::connect},
};
for (const auto& c : cases) {
  Listener server([&](Socket fd, int) { c.serve(fd); }, c.listening);
  HttpClient client(ClientOptions{.timeLimit = 700ms, .bodyLimit = 1000});
  auto r = client.request({.method = "POST", .url = server.url("/api/get_pending_job.php"), .body = "a=1"});
  ASSERT_FALSE(r) << c.name;
  EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
}
}

#ifndef _WIN32
// The test authority is a Linux build's only (the Windows client takes the system's roots).
TEST(HttpErrorKind, ASecureConnectionThatCannotBeMadeIsTls) {
  Listener server([](Socket fd, int) { rawserver::sendAll(fd, rawserver::reply("not TLS")); });
  HttpClient client(ClientOptions{.timeLimit = 2s});
  auto r = client.request({.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/api/shop_info.php"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().text;
}
#endif
