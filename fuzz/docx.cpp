// The Word reader on bytes from memory. The first byte picks the form of the
// rest (modulo 4): 1, it is the text of word/document.xml, packed here into a
// one-entry archive (stored, correct sizes and CRC), so mutations reach the
// XML scan; 3, four bytes of declared size (little-endian) and then that text,
// deflated into the archive under the declared size, so they reach the
// inflation limits; 0 and 2, it is the archive itself, for the ZIP reader.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "check.hpp"
#include "rag/docx.hpp"

namespace {

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Raw deflate (no zlib header), as ZIP method 8 stores it.
std::string deflate_raw(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A ZIP archive with one entry: `data` stored, or deflated when `deflated`,
// its uncompressed size declared as `declared`.
std::string one_entry_zip(std::string_view name, std::string_view data, bool deflated, std::uint32_t declared) {
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  const std::string packed = deflated ? deflate_raw(data) : std::string(data);
  const auto method = static_cast<std::uint32_t>(deflated ? 8 : 0);
  const auto size = static_cast<std::uint32_t>(packed.size());
  const auto name_len = static_cast<std::uint32_t>(name.size());
  std::string out;
  put32(out, 0x04034b50);  // local file header
  put16(out, 20);          // version needed
  put16(out, 0);           // flags
  put16(out, method);
  put32(out, 0);           // time, date
  put32(out, crc);
  put32(out, size);
  put32(out, declared);
  put16(out, name_len);
  put16(out, 0);
  out.append(name);
  out.append(packed);
  const auto central = static_cast<std::uint32_t>(out.size());
  put32(out, 0x02014b50);  // central directory header
  put16(out, 20);          // version made by
  put16(out, 20);
  put16(out, 0);
  put16(out, method);
  put32(out, 0);
  put32(out, crc);
  put32(out, size);
  put32(out, declared);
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
  const int mode = data[0] % 4;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string archive;
  if (mode == 1) {
    archive = one_entry_zip("word/document.xml", rest, false, static_cast<std::uint32_t>(rest.size()));
  } else if (mode == 3) {
    if (rest.size() < 4) return 0;
    const std::uint32_t declared = static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
                                   static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    rest.remove_prefix(4);
    archive = one_entry_zip("word/document.xml", rest, true, declared);
  } else {
    archive = std::string(rest);
  }

  const auto text = rag::extract_docx_bytes(archive);
  if (!text) {
    FUZZ_CHECK(!text.error().empty());
    return 0;
  }
  // Paragraphs come out as lines of valid UTF-8, each ended by a line feed.
  FUZZ_CHECK(base::is_valid_utf8(*text));
  FUZZ_CHECK(text->empty() || text->back() == '\n');
  // Markup is only ever dropped, never added: a stored entry bounds the text.
  if (mode % 2 == 1) FUZZ_CHECK(text->size() <= rest.size());
  return 0;
}
