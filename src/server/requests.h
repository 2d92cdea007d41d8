/*
 * Each record names its JSON keys in one place, a fields() template that passes a visitor every
 * key together with the member itself, so the visitor's type decides what happens to them; a
 * member it leaves alone keeps its default.
 */
#pragma once

// The request records of the window's JSON endpoints, as readJSON fills them from a body.

#include <cstdint>
#include <string>

#include "config/config.h"

namespace agent {

struct PairRequest {
  std::string ShopID;
  std::string Server;
  template <class V>
  void fields(V& v) {
    v("shop_id", ShopID);
    v("server", Server);
  }
};

struct SaveRequest {
  SlotTable Slots;
  bool AutoStart = false;
  template <class V>
  void fields(V& v) {
    v("slots", Slots);
    v("autostart", AutoStart);
  }
};

struct CounterApprovalRequest {
  bool On = false;
  template <class V>
  void fields(V& v) {
    v("on", On);
  }
};

struct DecisionRequest {
  int64_t JobID = 0;
  std::string Decision;
  template <class V>
  void fields(V& v) {
    v("job_id", JobID);
    v("decision", Decision);
  }
};

struct ContinueRequest {
  // Starts at 0, so a record whose job_id was never set looks the same as one set to 0.
  int64_t JobID = 0;
  template <class V>
  void fields(V& v) {
    v("job_id", JobID);
  }
};

struct PrinterPrefsRequest {
  std::string Printer;
  template <class V>
  void fields(V& v) {
    v("printer", Printer);
  }
};

}  // namespace agent
