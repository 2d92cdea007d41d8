// What only WinHTTP can show: the system's proxy, taken from the user's Internet settings in the
// registry of the tests' own Wine prefix, with the simulator standing in for the shop's proxy.
// Wine's WinHTTP does not apply its automatic proxy, so the settings are read as Windows before
// 8.1 needs them to be (ClientOptions::userProxySettings).

#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/http_client.h"
#include "sim_fixture.h"

using namespace agent;
using json::Json;

namespace {

constexpr wchar_t kConnections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kSettings[] = L"DefaultConnectionSettings";

// The binary record in which the Internet settings keep a fixed proxy: version, change counter,
// flags (1 direct, 2 proxy), then proxy and bypass list and configuration script address, each
// as a length and ANSI text.
std::vector<BYTE> proxySettings(const std::string& proxy) {
  std::vector<BYTE> out;
  auto dword = [&](DWORD v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  auto text = [&](const std::string& s) {
    dword(static_cast<DWORD>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  };
  dword(0x46);
  dword(1);
  dword(1 | 2);
  text(proxy);
  text("");
  text("");
  out.resize(out.size() + 32);
  return out;
}

// Sets the user's proxy for the test and puts the earlier value back afterwards.
class UserProxy {
 public:
  explicit UserProxy(const std::string& proxy) {
    RegCreateKeyExW(HKEY_CURRENT_USER, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr);
    DWORD size = 0;
    if (RegQueryValueExW(key_, kSettings, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
      earlier_.emplace(size);
      RegQueryValueExW(key_, kSettings, nullptr, nullptr, earlier_->data(), &size);
    }
    auto blob = proxySettings(proxy);
    ok_ = RegSetValueExW(key_, kSettings, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
  }
  ~UserProxy() {
    if (earlier_)
      RegSetValueExW(key_, kSettings, 0, REG_BINARY, earlier_->data(), static_cast<DWORD>(earlier_->size()));
    else RegDeleteValueW(key_, kSettings);
    RegCloseKey(key_);
  }
  bool ok() const { return ok_; }

 private:
  HKEY key_ = nullptr;
  std::optional<std::vector<BYTE>> earlier_;
  bool ok_ = false;
};

ClientRequest plainGet(const std::string& url) {
  ClientRequest r;
  r.url = url;
  return r;
}

}  // namespace

class SystemProxyTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      _putenv_s(v, "");
  }
  void TearDown() override { _putenv_s("HTTP_PROXY", ""); }
};

TEST_F(SystemProxyTest, UsesTheUsersProxyUnlessAVariableNamesOne) {
  UserProxy proxy(url("").substr(std::string("http://").size()));
  ASSERT_TRUE(proxy.ok());
  sim().fault({{"script", "*"}, {"times", 0}, {"body", "via the shop's proxy"}});
  HttpClient client(ClientOptions{.userProxySettings = true});

  // A made-up host that only the proxy answers for.
  auto reply = client.request(plainGet("http://portal.invalid/api/x.php"));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "via the shop's proxy");
  Json seen = sim().requests();
  ASSERT_EQ(seen.size(), 1u);
  std::string path = seen[0]["path"];
  EXPECT_TRUE(path == "http://portal.invalid/api/x.php" || path == "http://portal.invalid:80/api/x.php") << path;

  // Loopback goes direct.
  reply = client.request(plainGet(url("/api/y.php")));
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(sim().requests().back()["path"], "/api/y.php");

  // A variable wins over the settings, here one naming a proxy that is not there.
  _putenv_s("HTTP_PROXY", "http://127.0.0.1:1");
  reply = client.request(plainGet("http://portal.invalid/api/x.php"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(sim().requests().size(), 2u);
}
