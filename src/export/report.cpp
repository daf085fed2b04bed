#include "export/report.hpp"

#include <hpdf.h>
#include <hpdf_objects.h>

#include <cstdio>
#include <memory>
#include <exception>
#include <new>

#include "base/text.hpp"
#include "export/image.hpp"
#include "export/layout.hpp"

namespace exporting {
namespace {

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// The first error the writer reports; the library goes on returning codes
// after it, so the build checks once at the end.
struct WriterError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = 0;
};

void record_error(HPDF_STATUS code, HPDF_STATUS detail, void* user) {
  auto* error = static_cast<WriterError*>(user);
  if (error->code == HPDF_OK) *error = {code, detail};
}

struct DocFree {
  void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};
using DocPtr = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocFree>;

// The document title as a UTF-16 text string, so every character of the
// matter's name survives; the library's own setter would pass it through a
// single-byte encoding.
void set_title(HPDF_Doc doc, std::string_view name) {
  std::string utf16 = "\xfe\xff";
  auto unit = [&](unsigned u) {
    utf16.push_back(static_cast<char>(u >> 8));
    utf16.push_back(static_cast<char>(u & 0xff));
  };
  std::size_t pos = 0;
  while (pos < name.size() && utf16.size() + 4 <= HPDF_LIMIT_MAX_STRING_LEN) {
    std::size_t len = 1;
    char32_t c = base::decode_utf8(name, pos, len).value_or(0xfffd);  // an invalid byte counts one
    pos += len;
    if (c >= 0x10000) {
      c -= 0x10000;
      unit(0xd800 + (c >> 10));
      unit(0xdc00 + (c & 0x3ff));
    } else {
      unit(c);
    }
  }
  HPDF_SetInfoAttr(doc, HPDF_INFO_TITLE, "");
  if (doc->info == nullptr) return;
  HPDF_Dict_Add(doc->info, "Title",
                HPDF_Binary_New(doc->mmgr, reinterpret_cast<HPDF_BYTE*>(utf16.data()),
                                static_cast<HPDF_UINT>(utf16.size())));
}

// The decoded logo as an image of the document, with its transparency as a
// soft mask; null when the bytes are not an image or the writer refuses it.
HPDF_Image load_logo(HPDF_Doc doc, const std::string& bytes, WriterError& error) {
  auto image = decode_image(bytes);
  if (!image) return nullptr;
  const int n = image->channels;
  const bool has_alpha = n == 2 || n == 4;
  const int colours = has_alpha ? n - 1 : n;
  const std::size_t count = std::size_t(image->width) * std::size_t(image->height);
  std::vector<HPDF_BYTE> colour(count * std::size_t(colours));
  std::vector<HPDF_BYTE> alpha;
  bool translucent = false;
  if (has_alpha) alpha.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const HPDF_BYTE* px = &image->pixels[i * std::size_t(n)];
    for (int k = 0; k < colours; ++k) colour[i * std::size_t(colours) + std::size_t(k)] = px[k];
    if (has_alpha) {
      alpha[i] = px[colours];
      translucent = translucent || px[colours] != 0xff;
    }
  }
  image->pixels = {};
  const auto w = static_cast<HPDF_UINT>(image->width);
  const auto h = static_cast<HPDF_UINT>(image->height);
  HPDF_Image logo =
      HPDF_LoadRawImageFromMem(doc, colour.data(), w, h, colours == 1 ? HPDF_CS_DEVICE_GRAY : HPDF_CS_DEVICE_RGB, 8);
  if (logo != nullptr && translucent) {
    HPDF_Image mask = HPDF_LoadRawImageFromMem(doc, alpha.data(), w, h, HPDF_CS_DEVICE_GRAY, 8);
    if (mask == nullptr || HPDF_Image_AddSMask(logo, mask) != HPDF_OK) logo = nullptr;
  }
  if (logo == nullptr || error.code != HPDF_OK) {
    // A logo never fails the report: forget the writer's complaint.
    HPDF_ResetError(doc);
    error = {};
    return nullptr;
  }
  return logo;
}

// The saved document's bytes; nullopt when the writer fails (its error handler
// has the reason).
std::optional<std::string> serialise(HPDF_Doc doc) {
  if (HPDF_SaveToStream(doc) != HPDF_OK) return std::nullopt;
  std::string bytes(HPDF_GetStreamSize(doc), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() + 4096);
    auto size = static_cast<HPDF_UINT32>(bytes.size() - used);
    const HPDF_STATUS status = HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(bytes.data() + used), &size);
    used += size;
    if (status == HPDF_STREAM_EOF || (status == HPDF_OK && size == 0)) break;
    if (status != HPDF_OK) return std::nullopt;
  }
  bytes.resize(used);
  return bytes;
}

std::string writer_failure(const WriterError& error) {
  char text[96];
  std::snprintf(text, sizeof text, "Could not build the PDF (PDF writer error 0x%04X, detail %u).",
                static_cast<unsigned>(error.code), static_cast<unsigned>(error.detail));
  return text;
}

// "[n] — name · locator", then " · p. 12" or " · pp. 12–13" for a passage with
// pages: numbered as the prompt numbered the passages, so that the answer's
// markers resolve on paper.
std::string source_heading(const db::Citation& c, std::size_t number) {
  std::string heading = "[" + std::to_string(number) + "] \u2014 " + c.doc_name + " \u00b7 " + c.locator;
  if (c.pages) {
    heading += c.pages->first == c.pages->last
                   ? " \u00b7 p. " + std::to_string(c.pages->first)
                   : " \u00b7 pp. " + std::to_string(c.pages->first) + "\u2013" + std::to_string(c.pages->last);
  }
  return heading;
}

}  // namespace

std::string generated_at(const std::tm& t) {
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  const int hour = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  char text[64];
  std::snprintf(text, sizeof text, "%s %d, %d at %d:%02d %s", kMonths[month], t.tm_mday, t.tm_year + 1900, hour,
                t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
  return text;
}

base::Result<std::string> build_matter_pdf(std::string_view name, const std::vector<db::Message>& messages,
                                           const std::optional<std::string>& logo) {
  try {
    WriterError error;
    DocPtr doc(HPDF_New(record_error, &error));
    if (!doc) return base::fail("Could not build the PDF: the PDF writer could not start.");
    HPDF_SetCompressionMode(doc.get(), HPDF_COMP_ALL);
    // A tree of page groups: one flat list is limited to 32,767 pages.
    HPDF_SetPagesConfiguration(doc.get(), 1024);
    set_title(doc.get(), name);

    HPDF_Image image = logo ? load_logo(doc.get(), *logo, error) : nullptr;
    Layout layout(doc.get());
    layout.start_page(image ? kTopBelowLogoMm : kTopMm, image);

    std::tm now{};
    const std::time_t t = std::time(nullptr);
    localtime_r(&t, &now);
    layout.line(name, Font::HelveticaBold, kInk, 18);
    layout.line("Generated " + generated_at(now), Font::Helvetica, kGrey, 9);
    layout.gap(8);

    if (messages.empty()) layout.wrapped("No conversation yet.", Font::Helvetica, kGrey, 11);
    for (const db::Message& m : messages) {
      const bool user = m.role == "user";
      layout.line(user ? "You" : "Brevanto", Font::HelveticaBold, user ? kGold : kInk, 10);
      layout.wrapped(m.content, Font::Helvetica, kInk, 11);
      if (!m.citations.empty()) {
        layout.gap(2);
        layout.line("SOURCES", Font::HelveticaBold, kGrey, 8);
        for (std::size_t k = 0; k < m.citations.size(); ++k) {
          layout.wrapped(source_heading(m.citations[k], k + 1), Font::HelveticaBold, kGrey, 9);
          layout.wrapped(m.citations[k].snippet, Font::HelveticaOblique, kGrey, 9);
        }
      }
      layout.gap(6);
    }
    layout.end_page();
    layout.finish();

    if (error.code != HPDF_OK) return base::fail(writer_failure(error));
    auto bytes = serialise(doc.get());
    if (!bytes || error.code != HPDF_OK) return base::fail(writer_failure(error));
    return std::move(*bytes);
  } catch (const std::bad_alloc&) {
    return base::fail("Could not build the PDF: not enough memory.");
  } catch (const std::exception& e) {
    return base::fail(std::string("Could not build the PDF: ") + e.what());
  }
}

}  // namespace exporting
