/*
 * Turns the bytes of a Word document held in memory into plain text. read_document_xml opens the
 * bytes as a ZIP archive with libzip, finds "word/document.xml", refuses it when its declared size
 * or compression ratio is too large, inflates it no further than its declared size and requires
 * UTF-8. docx_text then cuts the XML at each paragraph end, gathers the w:t contents of each
 * piece, keeps each trimmed non-empty paragraph as one line and decodes five entities. Every
 * libzip failure becomes text through zip_description, whose prefix names the kind of failure.
 */
#include "rag/docx.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/posix.hpp"
#include "base/text.hpp"

namespace rag {
namespace {

// ---- Word ------------------------------------------------------------------

std::string zip_description(zip_error_t* error) {
  // Codes not listed keep this prefix; for them a nonzero system error number is reported in the
  // operating system's words, otherwise libzip's own message is used.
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
        return prefix + posix::os_error(zip_error_code_system(error));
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

// Example: 50 MiB declared over 200 KiB compressed is 52428800 / 204800 = 256 to 1, refused;
// anything up to 1 MiB is never checked for ratio.
constexpr zip_uint64_t kMaxDocumentXml = 256ull << 20;
constexpr zip_uint64_t kRatioFreeBytes = 1ull << 20;  // small texts may compress well
constexpr zip_uint64_t kMaxRatio = 100;

base::Result<std::string> read_document_xml(const std::string& data) {
  zip_error_t error;
  zip_error_init(&error);
  // Frees the error record on every return, after zip_description has read it.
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
  // When opening fails, the source is still ours and is freed below; once open, the archive owns
  // it and discards it through ZipCloser.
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
  // A compressed size of 0 counts as 1 so the division is always defined.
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
    // Fails as soon as the inflated bytes would pass the declared size, so memory stays within the
    // reserved st.size plus one 64 KiB buffer.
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
      // Accepts "<w:t>" and "<w:t xml:space=...>"; "<w:tab/>" is skipped because 'a' follows, and
      // "<w:t" ending the piece is skipped too.
      if (next < piece.size() && (piece[next] == '>' || is_xml_space(piece[next]))) break;
      tag = piece.find(kStart, tag + 1);
    }
    if (tag == std::string_view::npos) return;
    // An unclosed start tag or a missing "</w:t>" ends the search, so the rest of the piece adds
    // nothing.
    std::size_t open_end = piece.find('>', tag + kStart.size());
    if (open_end == std::string_view::npos) return;
    std::size_t close = piece.find(kEnd, open_end + 1);
    if (close == std::string_view::npos) return;
    out.append(piece.substr(open_end + 1, close - open_end - 1));
    at = close + kEnd.size();
  }
}

// Matches are found left to right and replaced text is never scanned again, so "&amp;amp;" becomes
// "&amp;".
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
    // Text after the last "</w:p>" is handled as a final piece, so a document without paragraph
    // ends still yields its runs.
    std::size_t end = xml.find(kParagraphEnd, at);
    std::string_view piece = xml.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    paragraph.clear();
    collect_runs(piece, paragraph);
    std::string_view trimmed = base::trim(paragraph);
    // A paragraph of only spaces, tabs or line breaks adds no line at all.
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

}  // namespace

// A reading failure is passed on unchanged; turning valid XML into text cannot fail.
base::Result<std::string> extract_docx_bytes(const std::string& data) {
  std::string xml = TRY(read_document_xml(data));
  return docx_text(xml);
}

}  // namespace rag
