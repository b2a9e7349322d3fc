#pragma once
// Documents made in the test: ZIP packages with entries of any compression method (built here, the
// compressed data from libarchive's own writers), and small PDF files with text pages.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kolvanet::test {

inline uint32_t crc32_of(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ZIP compression methods.
enum class ZipMethod : uint16_t { Store = 0, Deflate = 8, Bzip2 = 12, Zstd = 93, Xz = 95 };

// `data` compressed as one stream of the method's own format, by libarchive's write filters.
inline std::string compress_stream(std::string_view data, ZipMethod method) {
  struct archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  switch (method) {
    case ZipMethod::Bzip2: archive_write_add_filter_bzip2(a); break;
    case ZipMethod::Zstd: archive_write_add_filter_zstd(a); break;
    case ZipMethod::Xz: archive_write_add_filter_xz(a); break;
    case ZipMethod::Deflate: archive_write_add_filter_gzip(a); break;  // a gzip member, unwrapped below
    default: archive_write_free(a); throw std::logic_error("no raw stream for this method");
  }
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out(data.size() + (1 << 20), '\0');
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "x");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, la_int64_t(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  if (method == ZipMethod::Deflate) {
    // A gzip member without optional fields: a 10-byte header, the raw Deflate data, CRC and size.
    if (out.size() < 18 || out[3] != 0) throw std::runtime_error("unexpected gzip header");
    out = out.substr(10, out.size() - 18);
  }
  return out;
}

struct ZipEntry {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::Deflate;
};

inline void put16(std::string& s, uint32_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8 & 0xff));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A ZIP archive of the entries, each compressed by its method: the compressed streams come from
// libarchive's filters, the headers are written here.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string body, directory;
  for (const auto& e : entries) {
    std::string packed;
    if (e.method == ZipMethod::Store) packed = e.data;
    else packed = compress_stream(e.data, e.method);
    const uint32_t crc = crc32_of(e.data);
    const uint32_t offset = uint32_t(body.size());
    const uint16_t version = e.method == ZipMethod::Store ? 10 : 63;
    put32(body, 0x04034b50);
    put16(body, version), put16(body, 0), put16(body, uint16_t(e.method)), put16(body, 0), put16(body, 0);
    put32(body, crc), put32(body, uint32_t(packed.size())), put32(body, uint32_t(e.data.size()));
    put16(body, uint32_t(e.name.size())), put16(body, 0);
    body += e.name + packed;
    put32(directory, 0x02014b50);
    put16(directory, version), put16(directory, version), put16(directory, 0), put16(directory, uint16_t(e.method));
    put16(directory, 0), put16(directory, 0);
    put32(directory, crc), put32(directory, uint32_t(packed.size())), put32(directory, uint32_t(e.data.size()));
    put16(directory, uint32_t(e.name.size())), put16(directory, 0), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory += e.name;
  }
  std::string out = body + directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, uint32_t(entries.size())), put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(directory.size())), put32(out, uint32_t(body.size())), put16(out, 0);
  return out;
}

// A ZIP archive written whole by libarchive's ZIP writer with Deflate. `filler` bytes of spaces are appended to
// the last entry through the writer's stream (a small package that expands hugely), and `passphrase`
// encrypts every entry (traditional PKWARE encryption).
inline std::string make_deflate_zip(const std::vector<ZipEntry>& entries, uint64_t filler = 0,
                                    const char* passphrase = nullptr) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  if (passphrase) {
    if (archive_write_set_options(a, "zip:encryption=zipcrypt") != ARCHIVE_OK ||
        archive_write_set_passphrase(a, passphrase) != ARCHIVE_OK)
      throw std::runtime_error(std::string("no ZIP encryption: ") + archive_error_string(a));
  }
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out(64u << 20, '\0');
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const bool last = i + 1 == entries.size();
    struct archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    archive_entry_set_filetype(h, AE_IFREG);
    archive_entry_set_perm(h, 0644);
    archive_entry_set_size(h, la_int64_t(e.data.size() + (last ? filler : 0)));
    archive_write_header(a, h);
    archive_write_data(a, e.data.data(), e.data.size());
    if (last && filler) {
      const std::string spaces(1 << 20, ' ');
      for (uint64_t left = filler; left > 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, spaces.size()));
        archive_write_data(a, spaces.data(), n);
        left -= n;
      }
    }
    archive_entry_free(h);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The WordprocessingML part of a document with one paragraph per text (each one run).
inline std::string word_document_xml(const std::vector<std::string>& paragraphs) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& p : paragraphs) xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + p + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

// A PDF with one page per entry; each page shows its lines in Helvetica. Texts are ASCII. `padding`
// bytes go into an object nothing refers to (to make a file of some size).
inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages, size_t padding = 0) {
  std::vector<std::string> objects;  // object i + 1
  const size_t font = 3;
  std::string kids;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const auto& lines : pages) {
    std::string content = "BT /F1 12 Tf 14 TL 72 720 Td";
    for (const auto& line : lines) {
      std::string escaped;
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
      }
      content += " (" + escaped + ") Tj T*";
    }
    content += " ET";
    const size_t page_no = objects.size() + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                      std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(page_no + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    kids += std::to_string(page_no) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  if (padding) objects.push_back("<< /Padding (" + std::string(padding, 'x') + ") >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string num = std::to_string(off);
    pdf += std::string(10 - num.size(), '0') + num + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace kolvanet::test
