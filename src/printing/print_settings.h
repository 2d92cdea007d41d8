#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"
#include "config/config.h"

namespace agent {

// The fields of a portal job that decide its slot and its print settings, named as in the job
// record and in the record's order, so a job fills it field for field. Copies and quality are
// the print run's own business and are passed separately.
struct JobPrintOptions {
  std::string FitMode;      // "actual": no scaling
  std::string ColorMode;    // "bw": black and white; anything else is colour
  std::string PrinterType;  // the slot type asked for; may be empty
  std::string Paper;        // "a3": A3 paper
  std::string CustomPages;  // the customer's page choice, such as "2-4,7"

  bool operator==(const JobPrintOptions&) const = default;
};

// The options of any job record that carries these five fields under the same names.
template <class Job>
requires requires(const Job& j) {
  { j.FitMode } -> std::convertible_to<std::string>;
  { j.ColorMode } -> std::convertible_to<std::string>;
  { j.PrinterType } -> std::convertible_to<std::string>;
  { j.Paper } -> std::convertible_to<std::string>;
  { j.CustomPages } -> std::convertible_to<std::string>;
}
JobPrintOptions printOptionsOf(const Job& j) {
  return {j.FitMode, j.ColorMode, j.PrinterType, j.Paper, j.CustomPages};
}

// The slot chosen for a job: its type (which differs from the job's own type when the
// black-and-white/colour fallback was taken) and a copy of its record.
struct SlotChoice {
  std::string type;
  Slot slot;

  bool operator==(const SlotChoice&) const = default;
};

// The label of a slot type as the shop keeper knows it; an unknown type is its own label.
std::string slotLabel(std::string_view type);

// The slot type a job asks for: its printer_type, or "bw"/"color" from its colour mode when that
// is empty.
std::string requestedSlotType(const JobPrintOptions& job);

// The switched-on slot that serves the job, or the sentence for the shop keeper naming the
// requested type. A type missing from the table counts as switched off. The table must not
// change during the call: pass a copy taken under the state lock, or call under it.
Result<SlotChoice> slotFor(const SlotTable& slots, const JobPrintOptions& job);
Result<SlotChoice> slotFor(const Config& cfg, const JobPrintOptions& job);

// The customer's page choice without blanks, when it is a list of pages and page ranges such
// as "2-4,7"; otherwise empty, which prints the whole document. Only digits, "-" and "," can
// come out, so the choice can never add other print settings.
std::string cleanPageRange(std::string_view pages);

// Whether the last element of a file name or path ends in ".pdf", in any letter case.
bool isPDF(std::string_view name);
bool isPDFPath(const std::filesystem::path& file);
template <class P>
requires std::same_as<std::remove_cvref_t<P>, std::filesystem::path>
bool isPDF(const P& file) {
  return isPDFPath(file);
}

// The print program's settings string for one run: the page range (PDF only), the pass subset
// ("", "odd" or "even"), scaling, colour (PDF only), copies when more than one, sides and A3
// paper, joined with ",".
std::string buildSettings(const JobPrintOptions& job, std::string_view slotType, std::string_view file,
                          std::string_view subset, int64_t copies, const Slot& slot);
std::string buildSettingsForPath(const JobPrintOptions& job, std::string_view slotType,
                                 const std::filesystem::path& file, std::string_view subset, int64_t copies,
                                 const Slot& slot);
template <class P>
requires std::same_as<std::remove_cvref_t<P>, std::filesystem::path>
std::string buildSettings(const JobPrintOptions& job, std::string_view slotType, const P& file, std::string_view subset,
                          int64_t copies, const Slot& slot) {
  return buildSettingsForPath(job, slotType, file, subset, copies, slot);
}

}  // namespace agent
