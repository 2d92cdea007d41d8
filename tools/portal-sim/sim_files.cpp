// Job files made on the fly: a real PDF with the asked number of pages, a PNG and a baseline
// JPEG, each padded to a chosen size with bytes that decoders skip (an unused PDF object, a
// private PNG chunk, JPEG comment segments).

#include <array>
#include <cstdint>
#include <string>

#include "portal_sim.h"

namespace agent::sim {

namespace {

uint32_t crc32(std::string_view data, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void putLE32(std::string& out, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void putLE16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Deflate without compression: stored blocks of at most 65535 bytes.
std::string deflateStored(std::string_view data) {
  std::string out;
  do {
    size_t n = std::min<size_t>(data.size(), 65535);
    bool last = n == data.size();
    out.push_back(last ? 1 : 0);
    putLE16(out, static_cast<uint32_t>(n));
    putLE16(out, static_cast<uint32_t>(~n & 0xffff));
    out.append(data.substr(0, n));
    data.remove_prefix(n);
    if (last) break;
  } while (true);
  return out;
}

void pngChunk(std::string& out, const char* type, std::string_view data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out += body;
  putBE32(out, crc32(body));
}

std::string pdfText(const std::string& s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
    }
  }
  return out;
}

// Appends pieces without `"text" + std::string` temporaries, which GCC 12 at -O3 warns about
// in error (-Wrestrict).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

std::string num(int64_t v) { return std::to_string(v); }

std::string buildPdf(int64_t pages, const std::string& label, size_t pad) {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += cat(num(static_cast<int64_t>(offsets.size())), " 0 obj\n", body, "\nendobj\n");
  };
  int64_t fontObj = 3 + 2 * pages;
  std::string kids;
  for (int64_t k = 0; k < pages; ++k) kids += cat(k ? " " : "", num(3 + 2 * k), " 0 R");
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj(cat("<< /Type /Pages /Kids [", kids, "] /Count ", num(pages), " >>"));
  for (int64_t k = 0; k < pages; ++k) {
    obj(cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents ", num(4 + 2 * k),
            " 0 R /Resources << /Font << /F1 ", num(fontObj), " 0 R >> >> >>"));
    std::string text =
        cat("BT /F1 24 Tf 72 760 Td (", pdfText(label), " - page ", num(k + 1), " of ", num(pages), ") Tj ET");
    obj(cat("<< /Length ", num(static_cast<int64_t>(text.size())), " >>\nstream\n", text, "\nendstream"));
  }
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  if (pad)
    obj(cat("<< /Length ", num(static_cast<int64_t>(pad)), " >>\nstream\n", std::string(pad, ' '), "\nendstream"));
  size_t xref = out.size();
  out += cat("xref\n0 ", num(static_cast<int64_t>(offsets.size() + 1)), "\n0000000000 65535 f \n");
  for (size_t off : offsets) {
    std::string n = num(static_cast<int64_t>(off));
    out += cat(std::string(10 - n.size(), '0'), n, " 00000 n \n");
  }
  out += cat("trailer\n<< /Size ", num(static_cast<int64_t>(offsets.size() + 1)), " /Root 1 0 R >>\nstartxref\n",
             num(static_cast<int64_t>(xref)), "\n%%EOF\n");
  return out;
}

}  // namespace

std::string makePdf(int64_t pages, size_t size, const std::string& label) {
  if (pages < 1) pages = 1;
  std::string pdf = buildPdf(pages, label, 0);
  if (pdf.size() >= size) return pdf;
  // The padding object adds its own framing; a few rounds settle the digit counts.
  size_t pad = size - pdf.size();
  for (int round = 0; round < 6; ++round) {
    pdf = buildPdf(pages, label, pad);
    if (pdf.size() == size) break;
    if (pdf.size() > size) {
      size_t over = pdf.size() - size;
      if (over >= pad) break;
      pad -= over;
    } else {
      pad += size - pdf.size();
    }
  }
  return pdf;
}

std::string makePng(size_t size) {
  constexpr uint32_t kW = 64, kH = 64;
  std::string raw;
  for (uint32_t y = 0; y < kH; ++y) {
    raw.push_back(0);  // no filter
    for (uint32_t x = 0; x < kW; ++x) {
      raw.push_back(static_cast<char>(x * 4));
      raw.push_back(static_cast<char>(y * 4));
      raw.push_back(static_cast<char>(160));
    }
  }
  std::string z("\x78\x01", 2);
  z += deflateStored(raw);
  putBE32(z, adler32(raw));

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBE32(ihdr, kW);
  putBE32(ihdr, kH);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter set, no interlace
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", z);
  constexpr size_t kEnd = 12;  // the IEND chunk
  // "kpAd": ancillary, private, safe to copy; decoders skip it. At most 1 MiB a chunk.
  while (out.size() + kEnd < size) {
    size_t room = size - out.size() - kEnd;
    if (room < 12) break;
    size_t n = std::min<size_t>(room - 12, 1u << 20);
    if (room - 12 - n > 0 && room - 12 - n < 12) n -= 12;
    pngChunk(out, "kpAd", std::string(n, '\0'));
  }
  pngChunk(out, "IEND", "");
  return out;
}

std::string makeJpeg(size_t size) {
  // An 8x8 grey baseline JPEG: one block whose DC difference is 0 and whose AC part is empty,
  // with one-code Huffman tables.
  std::string head = std::string("\xFF\xD8", 2);
  head += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  std::string tail;
  tail += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  tail += std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
  std::string counts(16, '\0');
  counts[0] = 1;
  tail += std::string("\xFF\xC4\x00\x14\x00", 5) + counts + std::string(1, '\0');
  tail += std::string("\xFF\xC4\x00\x14\x10", 5) + counts + std::string(1, '\0');
  tail += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  tail += std::string("\x3F", 1);
  tail += std::string("\xFF\xD9", 2);

  std::string out = head;
  // Comment segments (FF FE, length, text) fill up to the size; each holds at most 65533 bytes.
  while (out.size() + tail.size() + 4 <= size) {
    size_t room = size - out.size() - tail.size();
    size_t n = std::min<size_t>(room - 4, 65533);
    if (room - 4 - n > 0 && room - 4 - n < 4) n -= 4;
    out += std::string("\xFF\xFE", 2);
    putLE16(out, 0);  // placeholder, written big-endian below
    out[out.size() - 2] = static_cast<char>(((n + 2) >> 8) & 0xff);
    out[out.size() - 1] = static_cast<char>((n + 2) & 0xff);
    out += std::string(n, ' ');
  }
  return out + tail;
}

std::string gzipStored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += deflateStored(data);
  putLE32(out, crc32(data));
  putLE32(out, static_cast<uint32_t>(data.size()));
  return out;
}

}  // namespace agent::sim
