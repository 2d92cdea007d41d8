/*
 * Checks how the agent's settings are read, normalised, sealed and written back. Fixture tests
 * point the data folder at a temporary directory, put sealed JSON or raw bytes at the settings
 * path, and load it through the same call the agent would use. Loading is expected to yield a
 * usable record even from a missing or damaged file, whereas saving and decrypting report failure
 * in their result. The plain tests at the end of the crypto and server groups need no file and
 * work on a Config or a byte string directly.
 */
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/json_record.h"
#include "config/config.h"
#include "support/temp_dir.h"

using namespace agent;

namespace {

// GoogleTest builds a new fixture for every test, so each starts with an empty data folder that
// disappears when the fixture is destroyed.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { setDataDir(dir.path()); }
  // Seals the text as a real settings file would be, so tests can supply JSON that saveConfig
  // would not produce. It must return void, because a failing ASSERT_TRUE returns without a value.
  void writePlain(const std::string& jsonText) {
    auto sealed = encrypt(jsonText);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(writeFileAtomic(settingsPath(), *sealed));
  }
  TempDir dir;
};

// A disabled slot with every text empty. It doesn't fit the duplex slot, whose empty mode is
// normalised to "auto".
Slot off() { return Slot{false, "", "", ""}; }

}  // namespace

TEST_F(ConfigFile, MissingFileGivesTheEmptyNormalRecord) {
  Config c = loadConfig();
  EXPECT_FALSE(c.Configured());
  SlotTable want{{"bw", {true, "", "", ""}},
                 {"color", {true, "", "", ""}},
                 {"duplex", {false, "", "", "auto"}},
                 {"a3", off()},
                 {"photo", off()}};
  EXPECT_EQ(c.slots(), want);
  EXPECT_FALSE(c.AutoStart);
  EXPECT_FALSE(c.ShortcutDone);
}

// A missing or null slot table is built from the old single printer name, with bw and color
// enabled. A table that is present, even an empty one, is taken as the user's choice: its missing
// slots are added disabled and printer_name is not copied into them.
TEST_F(ConfigFile, NormalizeCases) {
  struct Case {
    const char* name;
    std::string json;
    SlotTable want;
  } cases[] = {
      {"older file with one printer",
       R"({"printer_name":"HP One"})",
       {{"bw", {true, "HP One", "", ""}},
        {"color", {true, "HP One", "", ""}},
        {"duplex", {false, "", "", "auto"}},
        {"a3", off()},
        {"photo", off()}}},
      {"null slots count as missing",
       R"({"printer_name":"P","slots":null})",
       {{"bw", {true, "P", "", ""}},
        {"color", {true, "P", "", ""}},
        {"duplex", {false, "", "", "auto"}},
        {"a3", off()},
        {"photo", off()}}},
      {"empty slot table",
       R"({"printer_name":"P","slots":{}})",
       {{"bw", off()}, {"color", off()}, {"duplex", {false, "", "", "auto"}}, {"a3", off()}, {"photo", off()}}},
      {"mode words are exact, and only duplex is normalised",
       R"({"slots":{"duplex":{"enabled":true,"duplex_mode":"Manual"},"bw":{"duplex_mode":"Manual"},"x":{"printer":"y"}}})",
       {{"bw", {false, "", "", "Manual"}},
        {"color", off()},
        {"duplex", {true, "", "", "auto"}},
        {"a3", off()},
        {"photo", off()},
        {"x", {false, "y", "", ""}}}},
      {"manual duplex stays",
       R"({"slots":{"duplex":{"enabled":true,"printer":"D","printer_high":"H","duplex_mode":"manual"}}})",
       {{"bw", off()}, {"color", off()}, {"duplex", {true, "D", "H", "manual"}}, {"a3", off()}, {"photo", off()}}},
  };
  for (const auto& c : cases) {
    writePlain(c.json);
    EXPECT_EQ(loadConfig().slots(), c.want) << c.name;
  }
}

// The record starts from loadConfig so that it already holds the standard slots; otherwise
// normalisation on the second load would add them and the two would differ.
TEST_F(ConfigFile, SaveThenLoadRoundTrips) {
  Config c = loadConfig();
  c.KioskID = 42;
  c.Secret = "s3cr3t";
  c.ShopName = "Corner Prints";
  c.ShopCode = "CP01";
  c.Server = "https://portal.example";
  // The quotation marks make the name depend on JSON escaping in both directions.
  c.slots()["a3"] = Slot{true, "Big \"A3\" Printer", "", ""};
  c.AutoStart = true;
  ASSERT_TRUE(saveConfig(c));
  Config back = loadConfig();
  EXPECT_EQ(back, c);
  EXPECT_TRUE(back.Configured());
}

// Top-level keys keep a fixed order, while slots come out sorted by name, so a3 precedes bw.
TEST_F(ConfigFile, JsonKeysInOrder) {
  Config c = loadConfig();
  std::string j = configJSON(c);
  EXPECT_EQ(j, R"({"api_base":"","kiosk_id":0,"secret":"","printer_name":"","shop_name":"","shop_code":"","server":"",)"
               R"("slots":{"a3":{"enabled":false,"printer":"","printer_high":"","duplex_mode":""},)"
               R"("bw":{"enabled":true,"printer":"","printer_high":"","duplex_mode":""},)"
               R"("color":{"enabled":true,"printer":"","printer_high":"","duplex_mode":""},)"
               R"("duplex":{"enabled":false,"printer":"","printer_high":"","duplex_mode":"auto"},)"
               R"("photo":{"enabled":false,"printer":"","printer_high":"","duplex_mode":""}},)"
               R"("autostart":false,"shortcut_done":false})");
}

TEST_F(ConfigFile, KeysMatchWithoutRegardToCase) {
  writePlain(R"({"KIOSK_ID":7,"Secret":"x","unknown":[1,2]})");
  Config c = loadConfig();
  EXPECT_EQ(c.KioskID, 7);
  EXPECT_EQ(c.Secret, "x");
}

TEST_F(ConfigFile, UnreadableFilesLoadAsEmpty) {
  std::string other(32, 'o');
  auto foreign = encryptWithKey(other, R"({"kiosk_id":5,"secret":"s"})");
  ASSERT_TRUE(foreign);
  auto good = encrypt(R"({"kiosk_id":5,"secret":"s"})");
  ASSERT_TRUE(good);
  // In order: empty, too short, one byte less than the 12-byte nonce, sealed under another key,
  // cut inside its 16-byte tag, and long enough but never sealed.
  const std::string files[] = {
      "", "short", std::string(11, 'x'), *foreign, good->substr(0, good->size() - 3), std::string(100, '\0')};
  for (const auto& bytes : files) {
    ASSERT_TRUE(writeFileAtomic(settingsPath(), bytes));
    Config c = loadConfig();
    EXPECT_FALSE(c.Configured());
    EXPECT_EQ(c.slots().at("bw").Enabled, true);
  }
}

TEST_F(ConfigFile, EverySaveUsesANewNonce) {
  Config c = loadConfig();
  ASSERT_TRUE(saveConfig(c));
  auto a = readFile(settingsPath());
  ASSERT_TRUE(saveConfig(c));
  auto b = readFile(settingsPath());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*decrypt(*a), *decrypt(*b));
  // A 12-byte nonce, the sealed text as long as the plain one, and a 16-byte tag.
  EXPECT_EQ(a->size(), 12 + decrypt(*a)->size() + 16);
}

// The parent folders don't exist and saving doesn't create them, so the write must fail.
TEST_F(ConfigFile, SaveErrorNamesThePath) {
  setDataDir(dir / "no" / "such" / "folder");
  auto r = saveConfig(Config{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find(".printagent.dat"), std::string::npos) << r.error().text;
}

TEST(ConfigCrypto, DecryptShortInput) {
  for (std::string in : {std::string(), std::string(11, 'a')}) {
    auto r = decrypt(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "corrupt data file");
  }
  // Twelve bytes fill the nonce and leave nothing to authenticate.
  EXPECT_FALSE(decrypt(std::string(12, 'a')));  // no tag at all
}

// A non-blank Server wins, trimmed of blanks and trailing slashes. Otherwise APIBase loses its
// trailing slashes and then one "/api": ".../api/api/" style nesting keeps the inner part, and a
// leading blank stays. With neither, the default portal is used.
TEST(ConfigServer, ServerURL) {
  struct Case {
    std::string server, apiBase, want;
  } cases[] = {
      {" https://shop.example//", "", "https://shop.example"},
      {"", "https://shop.example/api/", "https://shop.example"},
      {"", "https://shop.example/api/api", "https://shop.example/api"},
      {"", " https://x.example/api", " https://x.example"},
      {"", "https://x.example/v2", "https://x.example/v2"},
      {"", "", defaultPortal()},
      {"  ", "", defaultPortal()},
      {"https://a.example", "https://b.example/api", "https://a.example"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Server = c.server;
    cfg.APIBase = c.apiBase;
    EXPECT_EQ(cfg.ServerURL(), c.want) << "[" << c.server << "] [" << c.apiBase << "]";
  }
  // The table compares the default with itself, so its scheme is checked separately.
  EXPECT_TRUE(defaultPortal().starts_with("https://"));
}

TEST(ConfigServer, Configured) {
  struct Case {
    int64_t id;
    std::string secret;
    bool want;
  } cases[] = {{5, "", false}, {0, "s", false}, {-1, "s", false}, {1, "s", true}};
  for (const auto& c : cases) {
    Config cfg;
    cfg.KioskID = c.id;
    cfg.Secret = c.secret;
    EXPECT_EQ(cfg.Configured(), c.want);
  }
}

// A bad value costs just its own field: color loses "enabled" but keeps printer "P". The message
// lists the dropped fields by path.
TEST_F(ConfigFile, ValuesThatCannotBeReadAreDroppedAndSaidOnce) {
  struct Case {
    const char* name;
    std::string json;
    std::string said;  // the one line on standard error; empty: nothing
    Config want;
  } cases[] = {
      {"values of the wrong kind",
       R"({"kiosk_id":"7","secret":"s","autostart":"yes",)"
       R"("slots":{"bw":{"enabled":true,"printer":5},"color":{"enabled":"on","printer":"P"}}})",
       "The settings file held values that could not be read; they were left out: kiosk_id, autostart, "
       "slots.bw.printer, slots.color.enabled\n",
       [] {
         Config c;
         c.Secret = "s";
         c.Slots = SlotTable{{"bw", {true, "", "", ""}}, {"color", {false, "P", "", ""}}};
         c.normalize();
         return c;
       }()},
      {"printer names with control characters",
       R"({"slots":{"bw":{"enabled":true,"printer":"A\u0000B",)"
       R"("printer_high":"Ok"},"color":{"enabled":true,"printer_high":"x\ty"}}})",
       "The settings file held values that could not be read; they were left out: slots.bw.printer, "
       "slots.color.printer_high\n",
       [] {
         Config c;
         // A name with a control character is dropped whole, not shortened to the part before it.
         c.Slots = SlotTable{{"bw", {true, "", "Ok", ""}}, {"color", {true, "", "", ""}}};
         c.normalize();
         return c;
       }()},
      {"nothing wrong", R"({"kiosk_id":3,"secret":"s","slots":{"bw":{"enabled":true,"printer":"Caf\u00e9"}}})", "",
       [] {
         Config c;
         c.KioskID = 3;
         c.Secret = "s";
         c.Slots = SlotTable{{"bw", {true, "Café", "", ""}}};
         c.normalize();
         return c;
       }()},
  };
  for (const auto& c : cases) {
    writePlain(c.json);
    // Capture has to begin before the load and be collected before the next case starts its own.
    testing::internal::CaptureStderr();
    Config got = loadConfig();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said) << c.name;
    EXPECT_EQ(configJSON(got), configJSON(c.want)) << c.name;
  }
}
