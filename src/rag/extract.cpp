#include "rag/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "rag/pdf_reader.hpp"

namespace rag {

namespace {

std::string os_error(int err) {
  char buf[256];
  // GNU strerror_r: returns the message, possibly not in `buf`.
  const char* message = strerror_r(err, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

// Reads the whole file. `read_prefix` goes before an error that happens after
// the file was opened (the ZIP reader reports those as its own i/o errors).
base::Result<std::string> read_whole_file(const std::string& path, std::string_view read_prefix = {}) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error(errno));
  std::size_t size_hint = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size_hint = static_cast<std::size_t>(st.st_size);
  // One byte beyond the expected size lets the end of file show without growing.
  std::string data(std::max<std::size_t>(size_hint + 1, 4096), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t got = ::read(fd, data.data() + used, data.size() - used);
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return base::fail(std::string(read_prefix) + os_error(err));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  data.resize(used);
  ::close(fd);
  return data;
}

// ---- extension -------------------------------------------------------------

bool is_cased(char32_t c) {
  auto cp = static_cast<utf8proc_int32_t>(c);
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x27: case 0x2e: case 0x3a: case 0xb7: case 0x387: case 0x55f: case 0x5f4: case 0x2018: case 0x2019:
    case 0x2024: case 0x2027: case 0xfe13: case 0xfe52: case 0xfe55: case 0xff07: case 0xff0e: case 0xff1a:
      return true;
    default:
      break;
  }
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Full lower-case mapping: the simple mapping plus the special casings that
// hold in every language (U+0130 and the word-final capital sigma).
std::string to_lower_full(std::string_view s) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) cps.push_back(base::decode_utf8(s, i, len).value_or(0xfffd));
  auto cased_after_ignorables = [&](std::size_t from, int step) {
    for (auto k = static_cast<std::ptrdiff_t>(from); k >= 0 && k < static_cast<std::ptrdiff_t>(cps.size()); k += step) {
      if (!is_case_ignorable(cps[k])) return is_cased(cps[k]);
    }
    return false;
  };
  std::string out;
  auto put = [&](char32_t c) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t c = cps[i];
    if (c == 0x130) {
      put(0x69);
      put(0x307);
    } else if (c == 0x3a3) {
      bool word_final = i > 0 && cased_after_ignorables(i - 1, -1) && !cased_after_ignorables(i + 1, +1);
      put(word_final ? 0x3c2 : 0x3c3);
    } else {
      put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// ---- Word ------------------------------------------------------------------

std::string zip_description(zip_error_t* error) {
  const char* prefix = "i/o error: ";
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_DELETED:
      prefix = "invalid Zip archive: ";
      break;
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_OPNOTSUPP:
      prefix = "unsupported Zip archive: ";
      break;
    default:
      if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
        return prefix + os_error(zip_error_code_system(error));
      }
      break;
  }
  return prefix + std::string(zip_error_strerror(error));
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

constexpr zip_uint64_t kMaxDocumentXml = 256ull << 20;
constexpr zip_uint64_t kRatioFreeBytes = 1ull << 20;  // small texts may compress well
constexpr zip_uint64_t kMaxRatio = 100;

base::Result<std::string> read_document_xml(const std::string& data) {
  zip_error_t error;
  zip_error_init(&error);
  struct ErrorFini {
    zip_error_t* e;
    ~ErrorFini() { zip_error_fini(e); }
  } fini{&error};

  // libzip takes an empty source for a new, empty archive; a file is not one.
  if (data.empty()) {
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    return base::fail(zip_description(&error));
  }
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (!source) return base::fail(zip_description(&error));
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    return base::fail(zip_description(&error));
  }
  zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
  if (index < 0) return base::fail("specified file not found in archive");

  auto member = static_cast<zip_uint64_t>(index);
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), member, 0));
  if (!file) return base::fail(zip_description(zip_get_error(archive.get())));
  // A hostile archive can declare or produce any size (a zip bomb): the text
  // is refused before it is inflated whole when it would pass the limit or
  // shrinks implausibly well, and inflating stops at the declared size.
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), member, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return base::fail(zip_description(zip_get_error(archive.get())));
  }
  if (st.size > kMaxDocumentXml) {
    return base::fail("unsupported Zip archive: the document's text would inflate to more than 256 MiB");
  }
  if (st.size > kRatioFreeBytes && (st.valid & ZIP_STAT_COMP_SIZE) &&
      st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kMaxRatio) {
    return base::fail("unsupported Zip archive: the document's text is compressed more than 100 to 1");
  }
  std::string xml;
  xml.reserve(static_cast<std::size_t>(st.size));
  char buf[1 << 16];
  for (;;) {
    zip_int64_t got = zip_fread(file.get(), buf, sizeof buf);
    if (got < 0) return base::fail(zip_description(zip_file_get_error(file.get())));
    if (got == 0) break;
    if (xml.size() + static_cast<std::size_t>(got) > st.size) {
      return base::fail("invalid Zip archive: the document's text is longer than its declared size");
    }
    xml.append(buf, static_cast<std::size_t>(got));
  }
  if (!base::is_valid_utf8(xml)) return base::fail("stream did not contain valid UTF-8");
  return xml;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Appends the contents of the piece's w:t elements to `out`, joined as they are.
void collect_runs(std::string_view piece, std::string& out) {
  constexpr std::string_view kStart = "<w:t", kEnd = "</w:t>";
  std::size_t at = 0;
  for (;;) {
    // The next "<w:t" that is the whole element name (not w:tab, w:tbl, ...).
    std::size_t tag = piece.find(kStart, at);
    while (tag != std::string_view::npos) {
      std::size_t next = tag + kStart.size();
      if (next < piece.size() && (piece[next] == '>' || is_xml_space(piece[next]))) break;
      tag = piece.find(kStart, tag + 1);
    }
    if (tag == std::string_view::npos) return;
    std::size_t open_end = piece.find('>', tag + kStart.size());
    if (open_end == std::string_view::npos) return;
    std::size_t close = piece.find(kEnd, open_end + 1);
    if (close == std::string_view::npos) return;
    out.append(piece.substr(open_end + 1, close - open_end - 1));
    at = close + kEnd.size();
  }
}

std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

std::string docx_text(std::string_view xml) {
  constexpr std::string_view kParagraphEnd = "</w:p>";
  std::string text, paragraph;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = xml.find(kParagraphEnd, at);
    std::string_view piece = xml.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    paragraph.clear();
    collect_runs(piece, paragraph);
    std::string_view trimmed = base::trim(paragraph);
    if (!trimmed.empty()) {
      text.append(trimmed);
      text.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    at = end + kParagraphEnd.size();
  }
  // One level of entity decoding; "&amp;" last so "&amp;lt;" stays "&lt;".
  text = replace_all(text, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  text = replace_all(text, "&quot;", "\"");
  text = replace_all(text, "&apos;", "'");
  text = replace_all(text, "&amp;", "&");
  return text;
}

base::Result<std::string> extract_docx(const std::string& path) {
  std::string data = TRY(read_whole_file(path, "i/o error: "));
  return extract_docx_bytes(data);
}

// ---- plain text ------------------------------------------------------------

base::Result<std::string> extract_plain(const std::string& path) {
  std::string data = TRY(read_whole_file(path));
  if (!base::is_valid_utf8(data)) return base::fail("stream did not contain valid UTF-8");
  return data;
}

}  // namespace

base::Result<std::string> extract_docx_bytes(const std::string& data) {
  std::string xml = TRY(read_document_xml(data));
  return docx_text(xml);
}

std::string file_extension(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return {};
  return to_lower_full(ext);
}

base::Result<std::string> extract_text(const std::string& path) {
  const std::string ext = file_extension(path);
  if (ext == "pdf") return extract_pdf(path);
  if (ext == "docx") return extract_docx(path);
  if (ext == "txt" || ext == "text" || ext == "md" || ext == "markdown") return extract_plain(path);
  return base::fail("Unsupported file type: ." + ext);
}

}  // namespace rag
