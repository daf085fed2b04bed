/*
 * Reads one document file's text, choosing the reader from the extension of its name.
 * file_extension takes the text after the last dot of the last path component and lower-cases it
 * with to_lower_full, which applies utf8proc's simple lower-case mapping plus two special cases.
 * read_text sends PDF and image files to the reader child with the watch and records page starts,
 * sends Word files to the reader child without either, and reads plain text and Markdown here.
 * extract_text calls read_text and keeps only the text.
 */
#include "rag/extract.hpp"

#include <utf8proc.h>

#include <string_view>
#include <vector>

#include "base/posix.hpp"
#include "base/text.hpp"
#include "rag/reader.hpp"

namespace rag {

namespace {

// Plain text is read in this process: at most this much.
constexpr std::uint64_t kMaxPlainText = 256ull << 20;

// ---- extension -------------------------------------------------------------

bool is_cased(char32_t c) {
  // Cased if its category is an upper-, lower- or title-case letter, or if either case mapping
  // changes it.
  auto cp = static_cast<utf8proc_int32_t>(c);
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

// Ignorable means a fixed list of code points, or a character in the categories checked below.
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
  // An undecodable sequence becomes U+FFFD.
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) cps.push_back(base::decode_utf8(s, i, len).value_or(0xfffd));
  // Walks from `from` in direction `step`, skipping ignorable characters; the first other
  // character decides, and running off either end gives false.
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
    // Maps to two code points, which the simple mapping cannot produce.
    if (c == 0x130) {
      put(0x69);
      put(0x307);
    } else if (c == 0x3a3) {
      // Final when a cased character comes before it and none comes after it, ignorable characters
      // aside. For example, "ΣΑΣ" becomes "σας": the first Σ has nothing before it, while the last
      // has Α before it and nothing after.
      bool word_final = i > 0 && cased_after_ignorables(i - 1, -1) && !cased_after_ignorables(i + 1, +1);
      put(word_final ? 0x3c2 : 0x3c3);
    } else {
      // Every other code point takes utf8proc's simple mapping.
      put(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

// ---- plain text ------------------------------------------------------------

base::Result<std::string> extract_plain(const std::string& path) {
  std::string data = TRY(posix::read_file(path, kMaxPlainText));
  // Plain text must be valid UTF-8 as a whole, or it is refused with this sentence.
  if (!base::is_valid_utf8(data)) return base::fail("stream did not contain valid UTF-8");
  return data;
}

}  // namespace

std::string file_extension(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name == "..") return {};
  auto dot = name.rfind('.');
  // A leading dot alone is no extension, so ".bashrc" gives empty; "a.tar.gz" gives "gz", and
  // "file." gives empty.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  // An extension that is not valid UTF-8 yields empty, which read_text then refuses as an
  // unsupported type.
  if (!base::is_valid_utf8(ext)) return {};
  return to_lower_full(ext);
}

base::Result<DocumentText> read_text(const ReaderLaunch& reader, const std::string& path, const ReadWatch& watch) {
  const std::string ext = file_extension(path);
  const auto format = format_for_extension(ext);
  DocumentText out;
  // Only PDFs and images get the watch and page starts; join_pages fills page_starts while joining
  // the pages.
  if (format == DocumentFormat::pdf || format == DocumentFormat::image) {
    out.text = join_pages(TRY(read_document(reader, path, *format, watch)), &out.page_starts);
  } else if (format == DocumentFormat::docx) {
    // Word files are read without the watch. Only the first piece is kept; no pieces leaves the
    // text empty.
    auto pieces = TRY(read_document(reader, path, DocumentFormat::docx));
    if (!pieces.empty()) out.text = std::move(pieces.front());
  } else if (ext == "txt" || ext == "text" || ext == "md" || ext == "markdown") {
    out.text = TRY(extract_plain(path));
  } else {
    // For example "a.rtf" fails with "Unsupported file type: .rtf"; a name without an extension
    // gives "Unsupported file type: .".
    return base::fail("Unsupported file type: ." + ext);
  }
  return out;
}

base::Result<std::string> extract_text(const ReaderLaunch& reader, const std::string& path) {
  // Uses the default, empty watch.
  return std::move(TRY(read_text(reader, path)).text);
}

}  // namespace rag
