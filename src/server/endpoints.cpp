// The JSON endpoints the window calls.

#include <optional>
#include <string_view>
#include <thread>

#include "base/http_client.h"
#include "base/text.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "server/requests.h"
#include "server/server.h"
#include "worker/app.h"

namespace agent {

namespace {

bool isPost(const HttpRequest& req) { return req.method_string() == "POST"; }

// Checks the method and reads the body; answers "bad request" and returns false when either fails.
template <class R>
bool readPost(const HttpRequest& req, HttpResponse& res, R& rec) {
  if (!isPost(req) || !readJSON(req, rec)) {
    jsonError(res, "bad request");
    return false;
  }
  return true;
}

// The settings as they stand, as the start of a change. The caller holds the settings lock from
// here until the changed record is saved and taken into memory (or the save has failed), so that
// changes land one at a time, in the same order in the file and in memory, and memory never runs
// with settings that the file does not hold.
Config settingsNow(App& app) REQUIRES(app.settingsMu) EXCLUDES(app.mu) {
  MutexLock lock(app.mu);
  return app.cfg;
}

std::string notSaved(const Error& e) { return "Could not save the settings: " + e.text; }

// Why a printer name from the window is not taken, whether it is to be saved or handed to the
// system: a hidden character from a paste is no printer's, and would reach the system's tools.
std::optional<std::string> printerNameRefused(std::string_view name) {
  if (name.size() > 200) return "A printer name is too long.";
  if (hasControlCharacter(name))
    return "A printer name holds an invisible control character. Choose the printer from the list again.";
  return std::nullopt;
}

// The enabled slot types in their fixed order, joined with ",".
Form printTypesReport(const Config& c) {
  std::string types;
  for (auto t : kSlotTypes) {
    auto it = c.slots().find(std::string(t));
    if (it != c.slots().end() && it->second.Enabled) {
      if (!types.empty()) types += ",";
      types += t;
    }
  }
  return Form{{"print_types", {types}}};
}

void activateHandler(App& app, const Router& router, const HttpRequest& req, HttpResponse& res) {
  PairRequest in;
  if (!readPost(req, res, in)) return;
  std::string shopID = trim(in.ShopID);
  if (shopID.empty()) return jsonError(res, "Please enter your Shop ID.");
  std::string server = trimRight(trim(in.Server), "/");
  if (server.empty()) {
    App::Read lock(app);
    server = app.cfg.ServerURL();
  }
  auto url = parseUrl(server);
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http") || !checkPortalAddress(server))
    return jsonError(res, "The server address must start with https://");

  auto result = activate(server, shopID, app.machineID);
  if (!result) return jsonError(res, result.error().text);

  bool wasPaired;
  Config copy;
  {
    MutexLock settings(app.settingsMu);
    copy = settingsNow(app);
    wasPaired = copy.Configured();
    copy.Server = server;
    copy.APIBase = server + "/api";
    copy.KioskID = result->KioskID;
    copy.Secret = result->Secret;
    copy.ShopName = result->ShopName;
    copy.ShopCode = result->ShopCode;
    if (!wasPaired) copy.AutoStart = true;
    copy.normalize();
    // Not saved, not paired: the agent goes on as it was.
    if (auto saved = saveConfig(copy); !saved) return jsonError(res, notSaved(saved.error()));
    App::Edit lock(app);
    app.cfg = copy;
    app.lastErr.clear();
    app.lastErrCode = Code::none;
    app.errCode.clear();
    app.info.reset();
    app.online = true;
    app.lastSync = Clock::now();
  }
  if (!wasPaired) (void)platAutoStart(true, app.exePath);  // the pairing stands; Save tells of a failure
  (void)report(app.pairing(), printTypesReport(copy));
  app.refreshInfo();
  // The printers of the newly paired shop, after the answer; on this thread when no other is free.
  auto refresh = [&app] { app.refreshPrinters(); };
  if (!router.runLater(refresh)) refresh();
  jsonOk(res);
}

void saveHandler(App& app, const HttpRequest& req, HttpResponse& res) {
  SaveRequest in;
  if (!readPost(req, res, in)) return;
  SlotTable slots;
  for (auto t : kSlotTypes) {
    Slot s;
    if (auto it = in.Slots.find(std::string(t)); it != in.Slots.end()) s = it->second;
    s.Printer = trim(s.Printer);
    s.PrinterHigh = trim(s.PrinterHigh);
    for (const auto* name : {&s.Printer, &s.PrinterHigh})
      if (auto why = printerNameRefused(*name)) return jsonError(res, *why);
    s.DuplexMode = s.DuplexMode == "manual" ? "manual" : "auto";
    slots[std::string(t)] = s;
  }
  if (!slots["bw"].Enabled && !slots["color"].Enabled)
    return jsonError(res, "Keep Black & White or Colour switched on - customers need at least one of them.");
  Config copy;
  {
    MutexLock settings(app.settingsMu);
    copy = settingsNow(app);
    copy.Slots = slots;
    copy.AutoStart = in.AutoStart;
    copy.normalize();
    auto saved = saveConfig(copy);
    App::Edit lock(app);
    // Also when the save failed: the window reads the slots again, and shows those in effect.
    ++app.slotsRev;
    if (!saved) return jsonError(res, notSaved(saved.error()));
    app.cfg = copy;
  }
  auto autoStart = platAutoStart(copy.AutoStart, app.exePath);
  if (copy.Configured()) {
    (void)report(app.pairing(), printTypesReport(copy));
    app.refreshInfo();
  }
  if (!autoStart)
    return jsonError(res, "The settings were saved, but the agent could not be set to start with the computer: " +
                              autoStart.error().text);
  jsonOk(res);
}

void counterApprovalHandler(App& app, const HttpRequest& req, HttpResponse& res) {
  CounterApprovalRequest in;
  if (!readPost(req, res, in)) return;
  if (auto r = report(app.pairing(), Form{{"counter_approval", {in.On ? "1" : "0"}}}); !r)
    return jsonError(res, "Could not change it: " + r.error().text);
  app.refreshInfo();
  jsonOk(res);
}

void decisionHandler(App& app, const HttpRequest& req, HttpResponse& res) {
  DecisionRequest in;
  if (!readPost(req, res, in)) return;
  if (in.Decision != "approve" && in.Decision != "reject") return jsonError(res, "bad request");
  if (auto r = app.decision(in.JobID, in.Decision); !r) return jsonError(res, r.error().text);
  jsonOk(res);
}

void continueHandler(App& app, const HttpRequest& req, HttpResponse& res) {
  ContinueRequest in;
  if (!readPost(req, res, in)) return;
  if (auto r = app.continueFlip(in.JobID); !r) return jsonError(res, r.error().text);
  jsonOk(res);
}

void printerPrefsHandler(const HttpRequest& req, HttpResponse& res) {
  PrinterPrefsRequest in;
  if (!readPost(req, res, in)) return;
  std::string name = trim(in.Printer);
  if (auto why = printerNameRefused(name)) return jsonError(res, *why);
  platPrinterPrefs(name);
  jsonOk(res);
}

void shortcutHandler(App& app, const HttpRequest& req, HttpResponse& res) {
  if (!isPost(req)) return jsonError(res, "bad request");
  if (auto r = platCreateShortcuts(app.exePath, app.timing.platform); !r)
    return jsonError(res, "Could not add the icon: " + r.error().text);
  jsonOk(res);
}

void unpairHandler(App& app, HttpResponse& res) {
  {
    MutexLock settings(app.settingsMu);
    Config copy = settingsNow(app);
    copy.KioskID = 0;
    copy.Secret.clear();
    copy.ShopName.clear();
    copy.ShopCode.clear();
    // Not saved: still paired, as the agent would be after a restart.
    if (auto saved = saveConfig(copy); !saved) return jsonError(res, notSaved(saved.error()));
    App::Edit lock(app);
    app.cfg = copy;
    app.info.reset();
    app.online = false;
  }
  jsonOk(res);
}

}  // namespace

void registerEndpoints(App& app, Router& r) {
  using Req = const HttpRequest&;
  using Res = HttpResponse&;
  r.handleBlocking("/api/shortcut", [&app](Req q, Res s) { shortcutHandler(app, q, s); });
  r.handleBlocking("/api/activate", [&app, &r](Req q, Res s) { activateHandler(app, r, q, s); });
  r.handleBlocking("/api/save", [&app](Req q, Res s) { saveHandler(app, q, s); });
  r.handleBlocking("/api/counter-approval", [&app](Req q, Res s) { counterApprovalHandler(app, q, s); });
  r.handleBlocking("/api/refresh-printers", [&app](Req, Res s) {
    app.refreshPrinters();
    jsonOk(s);
  });
  r.handleBlocking("/api/sync", [&app](Req, Res s) {
    app.refreshInfo();
    app.triggerSync();
    jsonOk(s);
  });
  r.handleBlocking("/api/decision", [&app](Req q, Res s) { decisionHandler(app, q, s); });
  r.handle("/api/continue", [&app](Req q, Res s) { continueHandler(app, q, s); });
  r.handleBlocking("/api/printer-prefs", [](Req q, Res s) { printerPrefsHandler(q, s); });
  r.handleBlocking("/api/unpair", [&app](Req, Res s) { unpairHandler(app, s); });
}

}  // namespace agent
