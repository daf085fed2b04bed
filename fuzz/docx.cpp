// The Word reader on bytes from memory. The first byte picks the form of the
// rest: odd, it is the text of word/document.xml and is packed here into a
// one-entry archive (stored, correct sizes and CRC), so mutations reach the
// XML scan; even, it is the archive itself, so they reach the ZIP reader and
// the inflation limits.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "rag/extract.hpp"

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A ZIP archive with one stored entry.
std::string stored_zip(std::string_view name, std::string_view data) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto name_len = static_cast<std::uint32_t>(name.size());
  std::string out;
  put32(out, 0x04034b50);  // local file header
  put16(out, 20);          // version needed
  put16(out, 0);           // flags
  put16(out, 0);           // method: stored
  put32(out, 0);           // time, date
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, name_len);
  put16(out, 0);
  out.append(name);
  out.append(data);
  const auto central = static_cast<std::uint32_t>(out.size());
  put32(out, 0x02014b50);  // central directory header
  put16(out, 20);          // version made by
  put16(out, 20);
  put16(out, 0);
  put16(out, 0);
  put32(out, 0);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, name_len);
  put16(out, 0);  // extra
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, 0);  // local header offset
  out.append(name);
  const auto central_size = static_cast<std::uint32_t>(out.size()) - central;
  put32(out, 0x06054b50);  // end of central directory
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, central_size);
  put32(out, central);
  put16(out, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive =
      (data[0] & 1) != 0 ? stored_zip("word/document.xml", rest) : std::string(rest);

  const auto text = rag::extract_docx_bytes(archive);
  if (!text) {
    FUZZ_CHECK(!text.error().empty());
    return 0;
  }
  // Paragraphs come out as lines of valid UTF-8, each ended by a line feed.
  FUZZ_CHECK(base::is_valid_utf8(*text));
  FUZZ_CHECK(text->empty() || text->back() == '\n');
  // Markup is only ever dropped, never added: a stored entry bounds the text.
  if ((data[0] & 1) != 0) FUZZ_CHECK(text->size() <= rest.size());
  return 0;
}
