// Printers on Windows from the print spooler: EnumPrintersW for the local and connected printers,
// GetDefaultPrinterW, and GetPrinterW level 2 for each printer's status. PowerShell and then WMIC
// are asked only when the spooler answers with an error: WMIC is gone from current Windows 11
// releases and PowerShell is often locked down on shop computers.

#include <windows.h>
#include <winspool.h>

#include <vector>

#include "base/wide.h"
#include "platform/platform.h"
#include "platform/platform_common.h"
#include "platform/tools_windows.h"

namespace agent {

namespace {

std::string spoolerError(const char* what) {
  return std::string(what) + " failed with Windows error " + std::to_string(GetLastError());
}

Result<std::vector<std::string>> spoolerPrinters() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  std::vector<BYTE> buf;
  DWORD needed = 0, count = 0;
  // The list can grow between the two calls; try again with the new size.
  for (int tries = 0; tries < 4; ++tries) {
    if (EnumPrintersW(flags, nullptr, 4, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &needed,
                      &count)) {
      std::vector<std::string> names;
      auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buf.data());
      for (DWORD i = 0; i < count; ++i)
        if (info[i].pPrinterName && *info[i].pPrinterName) names.push_back(narrow(info[i].pPrinterName));
      return names;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    buf.assign(needed, 0);
  }
  return fail(spoolerError("EnumPrintersW"));
}

Result<std::string> spoolerDefault() {
  DWORD n = 0;
  if (!GetDefaultPrinterW(nullptr, &n)) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return std::string();  // the spooler knows no default
    if (e != ERROR_INSUFFICIENT_BUFFER) return fail(spoolerError("GetDefaultPrinterW"));
  }
  std::wstring name(n, L'\0');
  if (!GetDefaultPrinterW(name.data(), &n)) return fail(spoolerError("GetDefaultPrinterW"));
  name.resize(wcsnlen(name.c_str(), name.size()));
  return narrow(name);
}

// Level 2 of one printer; a printer that cannot be opened is reported as it was listed.
PrinterState spoolerState(const std::string& name) {
  std::wstring w = widen(name);
  HANDLE h = nullptr;
  if (!OpenPrinterW(w.data(), &h, nullptr)) return {};
  PrinterState s;
  DWORD needed = 0;
  GetPrinterW(h, 2, nullptr, 0, &needed);
  if (needed > 0) {
    std::vector<BYTE> buf(needed);
    if (GetPrinterW(h, 2, buf.data(), needed, &needed)) {
      auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
      s = printerStateFromSpooler(info->Status, info->Attributes);
    }
  }
  ClosePrinter(h);
  return s;
}

}  // namespace

std::vector<std::string> platListPrinters(const PlatformTiming& timing) {
  return printersFromSpooler(spoolerPrinters, runTool, timing.printerQuery);
}

std::string platDefaultPrinter(const PlatformTiming& timing) {
  return defaultPrinterFromSpooler(spoolerDefault, runTool, timing.printerQuery);
}

PrinterSet platPrinters(const PlatformTiming& timing) {
  PrinterSet set;
  set.names = platListPrinters(timing);
  set.defaultName = platDefaultPrinter(timing);
  for (const auto& n : set.names) set.states.emplace_back(n, spoolerState(n));
  return set;
}

Result<PrintDone> platPrint(const std::string& printer, const std::string& settings, const std::string& file,
                            const PlatformTiming& timing, const std::filesystem::path& folder, const PrintWatch&) {
  auto r = platRunSumatra(printer, settings, file, timing, folder);
  if (!r) return std::unexpected(r.error());
  return PrintDone{};
}

JobFate platSettleJob(const PrintJobRef&, const PlatformTiming&) { return JobFate::NotPrinted; }

std::string platPrintPath(const std::filesystem::path&) { return "print-program"; }

}  // namespace agent
