#pragma once

// Shared by the print tests: PDFs made to order, what poppler reads of the PDFs that come out, and
// what the print server says of its jobs.

#include <cups/cups.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process.h"

namespace print_test {

using namespace agent;
using namespace std::chrono_literals;

// A PDF of w x h point pages, each filled with its own colour ("1 0 0 rg" red, "0.5 g" grey).
inline std::string makePdfPages(const std::vector<std::string>& fills, int w, int h) {
  int pages = static_cast<int>(fills.size());
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i) {
    std::string content =
        fills[static_cast<size_t>(i)] + " 0 0 " + std::to_string(w) + " " + std::to_string(h) + " re f";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(w) + " " + std::to_string(h) +
                   "] /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    objs.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF whose pages of w x h points are all filled with one colour ("1 0 0 rg" red, "0 g" black).
inline std::string makePdf(int pages, int w, int h, const std::string& fill) {
  return makePdfPages(std::vector<std::string>(static_cast<size_t>(pages), fill), w, h);
}

inline std::string output(const std::string& program, const std::vector<std::string>& args) {
  RunOptions o;
  o.limit = 60s;
  auto r = run(program, args, o);
  return r.status ? r.out : std::string();
}

struct PdfFacts {
  int pages = 0;
  std::string size;  // "595 x 842"
};

inline PdfFacts pdfInfo(const std::filesystem::path& pdf) {
  PdfFacts f;
  for (const auto& line : splitLines(output("pdfinfo", {pdf.string()}))) {
    if (line.starts_with("Pages:")) f.pages = std::atoi(line.substr(6).c_str());
    if (line.starts_with("Page size:")) {
      std::string v = trim(line.substr(10));
      f.size = v.substr(0, v.find(" pts"));
    }
  }
  return f;
}

// Shares of the first page's pixels that are coloured and that are dark, at 10 dpi.
struct Pixels {
  double coloured = 0, dark = 0;
};

inline Pixels firstPage(const std::filesystem::path& pdf, const std::filesystem::path& scratch) {
  auto ppm = scratch / "page";
  output("pdftoppm", {"-r", "10", "-f", "1", "-l", "1", "-singlefile", pdf.string(), ppm.string()});
  std::ifstream in(scratch / "page.ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  in.get();
  std::string px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Pixels p;
  size_t n = px.size() / 3;
  if (magic != "P6" || n == 0) return p;
  size_t coloured = 0, dark = 0;
  for (size_t i = 0; i < n; ++i) {
    auto r = static_cast<unsigned char>(px[3 * i]), g = static_cast<unsigned char>(px[3 * i + 1]),
         b = static_cast<unsigned char>(px[3 * i + 2]);
    if (std::max({r, g, b}) - std::min({r, g, b}) > 20) ++coloured;
    if (r + g + b < 3 * 128) ++dark;
  }
  return {static_cast<double>(coloured) / n, static_cast<double>(dark) / n};
}

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};

inline std::unique_ptr<http_t, HttpClose> connectTo(const std::filesystem::path& socket) {
  return std::unique_ptr<http_t, HttpClose>(
      httpConnect2(socket.c_str(), 631, nullptr, AF_LOCAL, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr));
}

// The ids of a printer's jobs: those not yet ended, or the ended ones.
inline std::vector<int> jobsOf(const std::filesystem::path& socket, const std::string& printer, bool ended) {
  auto http = connectTo(socket);
  cups_job_t* jobs = nullptr;
  int n = cupsGetJobs2(http.get(), &jobs, printer.c_str(), 0, ended ? CUPS_WHICHJOBS_COMPLETED : CUPS_WHICHJOBS_ACTIVE);
  std::vector<int> ids;
  for (int i = 0; i < n; ++i) ids.push_back(jobs[i].id);
  cupsFreeJobs(n, jobs);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Job attributes as the server recorded them, as text.
inline std::map<std::string, std::string> jobAttributes(const std::filesystem::path& socket, int job) {
  auto http = connectTo(socket);
  ipp_t* req = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr,
               ("ipp://localhost/jobs/" + std::to_string(job)).c_str());
  ipp_t* resp = cupsDoRequest(http.get(), req, "/");
  std::map<std::string, std::string> out;
  for (auto* a = ippFirstAttribute(resp); a; a = ippNextAttribute(resp)) {
    if (!ippGetName(a)) continue;
    char buf[1024];
    ippAttributeString(a, buf, sizeof buf);
    out[ippGetName(a)] = buf;
  }
  ippDelete(resp);
  return out;
}

// The colour in the middle of each page, as "R G B" from 0 to 255, in page order.
inline std::vector<std::string> pageColours(const std::filesystem::path& pdf, const std::filesystem::path& scratch) {
  std::vector<std::string> out;
  int pages = pdfInfo(pdf).pages;
  for (int p = 1; p <= pages; ++p) {
    auto ppm = scratch / "colour";
    output("pdftoppm",
           {"-r", "4", "-f", std::to_string(p), "-l", std::to_string(p), "-singlefile", pdf.string(), ppm.string()});
    std::ifstream in(scratch / "colour.ppm", std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::string px((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 3 * (static_cast<size_t>(h / 2) * static_cast<size_t>(w) + static_cast<size_t>(w / 2));
    if (magic != "P6" || px.size() < at + 3) {
      out.push_back("?");
      continue;
    }
    auto c = [&](size_t i) { return std::to_string(static_cast<unsigned char>(px[at + i])); };
    out.push_back(c(0) + " " + c(1) + " " + c(2));
  }
  return out;
}

}  // namespace print_test
