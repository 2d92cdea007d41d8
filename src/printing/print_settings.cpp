#include "printing/print_settings.h"

#include <string>
#include <vector>

#include "base/text.h"

namespace agent {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Matches ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ by hand: a single left-to-right pass that
// needs no stack, so a customer's page choice of any length cannot exhaust it.
bool isPageList(std::string_view s) {
  size_t i = 0;
  auto number = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  while (true) {
    if (!number()) return false;
    if (i < s.size() && s[i] == '-') {
      ++i;
      if (!number()) return false;
    }
    if (i == s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// Works on narrow and wide path text alike: only ASCII characters are compared.
template <class Char>
bool hasPDFExtension(std::basic_string_view<Char> name) {
  for (size_t i = name.size(); i-- > 0;) {
    Char c = name[i];
    if (c == Char('\\') || c == Char('/')) return false;
    if (c != Char('.')) continue;
    std::basic_string_view<Char> ext = name.substr(i);
    if (ext.size() != 4) return false;
    constexpr std::string_view kWant = ".pdf";
    for (size_t k = 0; k < 4; ++k) {
      Char e = ext[k];
      if (e >= Char('A') && e <= Char('Z')) e = Char(e - Char('A') + Char('a'));
      if (e != Char(kWant[k])) return false;
    }
    return true;
  }
  return false;
}

bool isSlotOn(const SlotTable& slots, const std::string& type) {
  auto it = slots.find(type);
  return it != slots.end() && it->second.Enabled;
}

std::string settingsFor(const JobPrintOptions& job, std::string_view slotType, bool pdf, std::string_view subset,
                        int64_t copies, const Slot& slot) {
  std::vector<std::string> tokens;
  if (pdf) {
    std::string range = cleanPageRange(job.CustomPages);
    if (!range.empty()) tokens.push_back(std::move(range));
  }
  if (!subset.empty()) tokens.emplace_back(subset);
  tokens.emplace_back(job.FitMode == "actual" ? "noscale" : "fit");
  if (pdf) tokens.emplace_back(job.ColorMode == "bw" ? "monochrome" : "color");
  if (copies > 1) tokens.push_back(std::to_string(copies) + "x");
  tokens.emplace_back(slotType == "duplex" && slot.DuplexMode != "manual" ? "duplexlong" : "simplex");
  if (slotType == "a3" || job.Paper == "a3") tokens.emplace_back("paper=A3");

  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace

std::string slotLabel(std::string_view type) {
  if (type == "bw") return "Black & White";
  if (type == "color") return "Colour";
  if (type == "duplex") return "Double-sided";
  if (type == "a3") return "A3";
  if (type == "photo") return "Photo 4x6";
  return std::string(type);
}

std::string requestedSlotType(const JobPrintOptions& job) {
  if (!job.PrinterType.empty()) return job.PrinterType;
  return job.ColorMode == "bw" ? "bw" : "color";
}

Result<SlotChoice> slotFor(const SlotTable& slots, const JobPrintOptions& job) {
  std::string want = requestedSlotType(job);
  if (isSlotOn(slots, want)) return SlotChoice{want, slots.at(want)};
  if (want == "bw" || want == "color") {
    std::string other = want == "bw" ? "color" : "bw";
    if (isSlotOn(slots, other)) return SlotChoice{other, slots.at(other)};
  }
  return fail("no printer is set up for \"" + slotLabel(want) + "\" in this agent");
}

Result<SlotChoice> slotFor(const Config& cfg, const JobPrintOptions& job) { return slotFor(cfg.slots(), job); }

std::string cleanPageRange(std::string_view pages) {
  std::string s = trim(pages);
  std::erase(s, ' ');
  return isPageList(s) ? s : std::string();
}

bool isPDF(std::string_view name) { return hasPDFExtension(name); }

bool isPDFPath(const std::filesystem::path& file) {
  using Char = std::filesystem::path::value_type;
  return hasPDFExtension(std::basic_string_view<Char>(file.native()));
}

std::string buildSettings(const JobPrintOptions& job, std::string_view slotType, std::string_view file,
                          std::string_view subset, int64_t copies, const Slot& slot) {
  return settingsFor(job, slotType, isPDF(file), subset, copies, slot);
}

std::string buildSettingsForPath(const JobPrintOptions& job, std::string_view slotType,
                                 const std::filesystem::path& file, std::string_view subset, int64_t copies,
                                 const Slot& slot) {
  return settingsFor(job, slotType, isPDFPath(file), subset, copies, slot);
}

}  // namespace agent
