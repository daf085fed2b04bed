/*
 * Builds the fixtures for a scanned contract and the measures used to grade text read back from
 * them. contract_pages gives the paragraphs for any number of pages, and text_pdf lays them out
 * with libharu. draw_pages renders that PDF back to grey images through poppler. make_scan turns
 * one page sideways and fades another, then saves the images as an image-only PDF, a multi-page
 * TIFF and one PNG per page, keeping pdftotext's reading of each original page as the reference.
 * HaruDoc owns each libharu document and turns the first error libharu reports into an exception.
 * comparable_words, word_distance and word_accuracy score a reading against that reference by word
 * edit distance.
 */
#include "support/scan.hpp"

#include <hpdf.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <png.h>
#include <poppler-document.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/process.hpp"

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// The agreement's three pages.
const std::vector<std::vector<std::string>> kContract = {
    {
        "# MASTER SERVICES AGREEMENT",
        "This Master Services Agreement (the \"Agreement\") is made on 14 March 2024 between Harcourt Logistics "
        "Limited, a company registered in England under number 04718236 (the \"Client\"), and Pemberton Data Services "
        "LLP, whose registered office is at 27 Carver Street, Sheffield S1 4FS (the \"Supplier\").",
        "# 1. Definitions and Interpretation",
        "1.1 In this Agreement, \"Services\" means the data processing, hosting and support services described in "
        "Schedule 1, and \"Charges\" means the fees payable for them under clause 4.",
        "1.2 \"Business Day\" means a day other than a Saturday, Sunday or public holiday in England, when banks in "
        "London are open for business.",
        "1.3 Clause headings do not affect the interpretation of this Agreement. Words in the singular include the "
        "plural and in the plural include the singular.",
        "# 2. Commencement and Term",
        "2.1 This Agreement shall commence on the date above and shall continue for an initial term of thirty-six "
        "months, unless terminated earlier in accordance with clause 9.",
        "2.2 After the initial term, this Agreement shall renew automatically for successive periods of twelve "
        "months unless either party gives written notice of non-renewal at least ninety days before the end of the "
        "then current term.",
        "# 3. Supply of the Services",
        "3.1 The Supplier shall provide the Services with reasonable skill and care, in accordance with good "
        "industry practice and the service levels set out in Schedule 2.",
        "3.2 The Supplier shall appoint a manager for the Services, who shall have authority to bind the Supplier on "
        "all day-to-day matters relating to the Services.",
        "3.3 The Client shall give the Supplier such access to its premises, systems and information as the "
        "Supplier reasonably requires to perform the Services.",
    },
    {
        "# 4. Charges and Payment",
        "4.1 In consideration of the Services, the Client shall pay the Supplier a monthly charge of GBP 18,500, "
        "exclusive of value added tax, invoiced in arrears on the last Business Day of each month.",
        "4.2 Each invoice shall be payable within thirty days of its receipt. If the Client disputes an invoice in "
        "good faith, it shall pay the undisputed part and notify the Supplier of the dispute within ten Business "
        "Days.",
        "4.3 Interest on late payments shall accrue at four per cent a year above the base rate of the Bank of "
        "England from the due date until payment is made in full.",
        "4.4 The Supplier may increase the Charges once in each contract year by no more than the percentage rise "
        "in the Consumer Prices Index over the preceding twelve months.",
        "# 5. Intellectual Property",
        "5.1 All intellectual property rights in materials provided by the Client remain with the Client. The "
        "Client grants the Supplier a non-exclusive licence to use them solely to perform the Services.",
        "5.2 The Supplier shall own all rights in its own software, methods and know-how, whether existing before "
        "or developed during the term of this Agreement.",
        "# 6. Confidentiality",
        "6.1 Each party shall keep the other party's confidential information secret and shall not disclose it "
        "except to its employees, officers and advisers who need to know it for the purposes of this Agreement.",
        "6.2 This clause shall not apply to information that is or becomes publicly available other than through "
        "a breach of this Agreement, or that a party is required to disclose by law or by any court of competent "
        "jurisdiction.",
        "6.3 The obligations in this clause 6 shall survive termination of this Agreement for a period of five "
        "years.",
    },
    {
        "# 7. Data Protection",
        "7.1 The Supplier shall process personal data only on the documented instructions of the Client and shall "
        "implement appropriate technical and organisational measures to protect it against unauthorised or "
        "unlawful processing.",
        "7.2 The Supplier shall notify the Client without undue delay, and in any event within forty-eight hours, "
        "after becoming aware of a personal data breach.",
        "# 8. Limitation of Liability",
        "8.1 Nothing in this Agreement limits either party's liability for death or personal injury caused by its "
        "negligence, or for fraud or fraudulent misrepresentation.",
        "8.2 Subject to clause 8.1, neither party shall be liable for any loss of profits, loss of business or "
        "indirect or consequential loss arising under this Agreement.",
        "8.3 Subject to clause 8.1, each party's total liability in each contract year shall not exceed one "
        "hundred and twenty-five per cent of the Charges paid in that year.",
        "# 9. Termination",
        "9.1 Either party may terminate this Agreement with immediate effect by written notice if the other party "
        "commits a material breach which is not remedied within thirty days of a written request to remedy it.",
        "9.2 On termination, the Supplier shall return all Client data in a commonly used format within twenty "
        "Business Days and shall then securely delete any remaining copies.",
        "# 10. Governing Law",
        "10.1 This Agreement and any dispute arising out of it shall be governed by the law of England and Wales, "
        "and the parties submit to the exclusive jurisdiction of the courts of England and Wales.",
        "Signed for and on behalf of Harcourt Logistics Limited by Eleanor Whitfield, Director, and for Pemberton "
        "Data Services LLP by Marcus Oyelaran, Designated Member.",
    },
};

// What changes in each later round of the three pages.
struct Round {
  const char* client;
  const char* supplier;
  const char* charge;
  const char* date;
};
// Entry 0 must match the wording of kContract character for character, because contract_pages
// finds the strings to swap by searching for entry 0's values.
constexpr Round kRounds[] = {
    {"Harcourt Logistics Limited", "Pemberton Data Services LLP", "18,500", "14 March 2024"},
    {"Ashdown Freight Holdings plc", "Kestrel Cloud Systems Limited", "22,750", "2 September 2024"},
    {"Marlow Estates Group Limited", "Fenwick Analytics LLP", "9,980", "27 January 2025"},
    {"Northgate Shipping Company", "Brightwater Records Limited", "31,240", "8 May 2025"},
};

// The search resumes just past the inserted text. A `to` that contains `from`, or equals it as in
// round 0, is therefore never matched again, and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// libharu reports errors to a handler; the first one is kept and thrown
// once control is back in our code.
struct HaruError {
  HPDF_STATUS code = HPDF_OK;
  HPDF_STATUS detail = HPDF_OK;
};
// Only the first error is stored, and later ones are dropped, so check() reports the earliest.
void record_haru_error(HPDF_STATUS code, HPDF_STATUS detail, void* data) {
  auto* error = static_cast<HaruError*>(data);
  if (error->code == HPDF_OK) *error = {code, detail};
}

// Owns one libharu document. Pages are added through get(), then bytes() throws any error libharu
// recorded along the way or returns the file.
class HaruDoc {
 public:
  HaruDoc() : doc_(HPDF_New(record_haru_error, &error_)) {
    if (!doc_) throw std::runtime_error("libharu could not start");
    HPDF_SetCompressionMode(doc_, HPDF_COMP_ALL);
  }
  ~HaruDoc() { HPDF_Free(doc_); }
  HaruDoc(const HaruDoc&) = delete;
  HaruDoc& operator=(const HaruDoc&) = delete;
  HPDF_Doc get() const { return doc_; }
  // Throws the first recorded error. Callers use it right after a libharu call whose result they
  // are about to rely on, as add_image_page does after loading an image.
  void check() const {
    if (error_.code != HPDF_OK) {
      char text[64];
      std::snprintf(text, sizeof text, "libharu error 0x%04X (detail %u)", static_cast<unsigned>(error_.code),
                    static_cast<unsigned>(error_.detail));
      throw std::runtime_error(text);
    }
  }
  std::string bytes() const {
    check();
    if (HPDF_SaveToStream(doc_) != HPDF_OK) throw std::runtime_error("libharu could not write the PDF");
    // The buffer starts at the reported stream size and grows by 4096 bytes whenever it fills, so
    // even an understated size still reads the whole stream.
    std::string out(HPDF_GetStreamSize(doc_), '\0');
    std::size_t used = 0;
    for (;;) {
      if (used == out.size()) out.resize(out.size() + 4096);
      HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size() - used);
      const HPDF_STATUS status = HPDF_ReadFromStream(doc_, reinterpret_cast<HPDF_BYTE*>(out.data() + used), &size);
      used += size;
      if (status == HPDF_STREAM_EOF || (status == HPDF_OK && size == 0)) break;
      if (status != HPDF_OK) throw std::runtime_error("libharu could not read back the PDF");
    }
    out.resize(used);
    return out;
  }

 private:
  // Declared before doc_, so it is constructed before HPDF_New receives its address in the
  // constructor's initialiser list.
  HaruError error_;
  HPDF_Doc doc_;
};

}  // namespace

// Page i takes the text of page i % 3 of the agreement, with the names, charge and date of round
// (i / 3) % 4. Twelve pages run through every round, and page index 12 starts over with round 0.
std::vector<std::vector<std::string>> contract_pages(int count) {
  std::vector<std::vector<std::string>> pages;
  for (int i = 0; i < count; ++i) {
    const Round& round = kRounds[(i / 3) % std::size(kRounds)];
    std::vector<std::string> page = kContract[i % 3];
    for (std::string& paragraph : page) {
      replace_all(paragraph, kRounds[0].client, round.client);
      replace_all(paragraph, kRounds[0].supplier, round.supplier);
      replace_all(paragraph, kRounds[0].charge, round.charge);
      replace_all(paragraph, kRounds[0].date, round.date);
    }
    // Pages from the fourth on begin with a heading naming their group and place; page index 4
    // gets "# Schedule 1, part 2". This keeps pages that repeat the same clauses distinguishable.
    if (i >= 3) page.insert(page.begin(), "# Schedule " + std::to_string(i / 3) + ", part " + std::to_string(i % 3 + 1));
    pages.push_back(std::move(page));
  }
  return pages;
}

namespace {

// One US Letter page of the paragraphs, with its text layer.
void add_text_page(const HaruDoc& doc, const std::vector<std::string>& paragraphs) {
  constexpr double kWidth = 612, kHeight = 792, kMargin = 72;
  HPDF_Font body = HPDF_GetFont(doc.get(), "Helvetica", nullptr);
  HPDF_Font bold = HPDF_GetFont(doc.get(), "Helvetica-Bold", nullptr);
  HPDF_Page page = HPDF_AddPage(doc.get());
  HPDF_Page_SetWidth(page, kWidth);
  HPDF_Page_SetHeight(page, kHeight);
  // y is the baseline of the last line drawn. It starts at the top margin, and each line first
  // moves down by its leading, so a first body line sits at 792 - 72 - 14.5 = 705.5.
  double y = kHeight - kMargin;
  for (const std::string& paragraph : paragraphs) {
    const bool heading = paragraph.starts_with("# ");
    const double size = heading ? 12.5 : 11, leading = heading ? 17 : 14.5;
    HPDF_Page_SetFontAndSize(page, heading ? bold : body, static_cast<HPDF_REAL>(size));
    // Greedy line breaking at spaces within the margins.
    std::vector<std::string> lines{""};
    // A heading's "# " marker is skipped rather than drawn; the heading is set in bold at 12.5 pt
    // instead.
    std::size_t at = heading ? 2 : 0;
    while (at < paragraph.size()) {
      const std::size_t end = std::min(paragraph.find(' ', at), paragraph.size());
      const std::string word = paragraph.substr(at, end - at);
      const std::string longer = lines.back().empty() ? word : lines.back() + " " + word;
      // The width test runs only when the line already holds a word. A single word wider than the
      // 468 pt text column therefore still goes on a line of its own rather than being split.
      if (!lines.back().empty() && HPDF_Page_TextWidth(page, longer.c_str()) > kWidth - 2 * kMargin) {
        lines.push_back(word);
      } else {
        lines.back() = longer;
      }
      at = end + 1;
    }
    // Headings get 4 pt of extra space above them, and every paragraph gets 5 pt below it at the
    // end of the loop.
    if (heading) y -= 4;
    for (const std::string& line : lines) {
      y -= leading;
      // Text never continues onto a new sheet: a line that would fall below the 72 pt bottom
      // margin throws.
      if (y < kMargin) throw std::runtime_error("a contract page does not fit on its sheet");
      HPDF_Page_BeginText(page);
      HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(kMargin), static_cast<HPDF_REAL>(y), line.c_str());
      HPDF_Page_EndText(page);
    }
    y -= 5;
  }
}

// One page drawn by the image alone, the image's size at `dpi`.
void add_image_page(const HaruDoc& doc, const GreyImage& image, int dpi) {
  // The pixels are passed as 8-bit DeviceGray samples, one byte per pixel, so pixels must hold
  // width × height bytes in row order. check() throws at once if libharu refused the image.
  HPDF_Image drawn =
      HPDF_LoadRawImageFromMem(doc.get(), image.pixels.data(), image.width, image.height, HPDF_CS_DEVICE_GRAY, 8);
  doc.check();
  // The page is sized so the image prints at `dpi`: 2550 pixels at 300 dpi give 2550 × 72 / 300 =
  // 612 pt, the US Letter width.
  const auto width = static_cast<HPDF_REAL>(image.width * 72.0 / dpi);
  const auto height = static_cast<HPDF_REAL>(image.height * 72.0 / dpi);
  HPDF_Page page = HPDF_AddPage(doc.get());
  HPDF_Page_SetWidth(page, width);
  HPDF_Page_SetHeight(page, height);
  HPDF_Page_DrawImage(page, drawn, 0, 0, width, height);
}

}  // namespace

std::string text_pdf(const std::vector<std::vector<std::string>>& pages) {
  HaruDoc doc;
  for (const auto& paragraphs : pages) add_text_page(doc, paragraphs);
  return doc.bytes();
}

std::vector<GreyImage> draw_pages(const fs::path& path, int dpi) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
  if (!doc) throw std::runtime_error("poppler cannot open " + path.string());
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_image_format(poppler::image::format_gray8);
  std::vector<GreyImage> images;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    // A page that cannot be created yields an empty image. Both failures then meet the same
    // is_valid() check and error, which numbers pages from 1.
    const poppler::image drawn = page ? renderer.render_page(page.get(), dpi, dpi) : poppler::image();
    if (!drawn.is_valid()) throw std::runtime_error("poppler cannot draw page " + std::to_string(i + 1));
    GreyImage image{drawn.width(), drawn.height(), {}};
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
      // Rows are copied one at a time because poppler's row stride is bytes_per_row, while
      // GreyImage stores its rows packed with no padding.
      std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * image.width,
                  drawn.const_data() + static_cast<std::size_t>(y) * drawn.bytes_per_row(), image.width);
    }
    images.push_back(std::move(image));
  }
  return images;
}

GreyImage turned_sideways(const GreyImage& image) {
  // Width and height swap. Output pixel (x, y) comes from input row height - 1 - x, column y,
  // which is a clockwise quarter turn. For a 2-row, 3-column input, output row 0 is input column 0
  // read from bottom to top.
  GreyImage out{image.height, image.width, std::vector<std::uint8_t>(image.pixels.size())};
  // The old top-left corner goes to the new top-right one.
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      out.pixels[static_cast<std::size_t>(y) * out.width + x] =
          image.pixels[static_cast<std::size_t>(image.height - 1 - x) * image.width + y];
    }
  }
  return out;
}

GreyImage faded(const GreyImage& image, std::uint8_t ink, std::uint8_t paper) {
  GreyImage out = image;
  // Maps 0 to `ink` and 255 to `paper` linearly, rounding to the nearest value. With ink 64 and
  // paper 224, a mid-grey 128 becomes 64 + (128 × 160 + 127) / 255 = 64 + 80 = 144.
  for (std::uint8_t& v : out.pixels) v = static_cast<std::uint8_t>(ink + (v * (paper - ink) + 127) / 255);
  return out;
}

std::string image_pdf(const std::vector<GreyImage>& images, int dpi) {
  HaruDoc doc;
  for (const GreyImage& image : images) add_image_page(doc, image, dpi);
  return doc.bytes();
}

// Page i is the image when images[i] exists and has pixels, and otherwise the text of pages[i].
// The page count follows `pages`, so images past its end are ignored, and an empty GreyImage keeps
// a page as text.
std::string mixed_pdf(const std::vector<std::vector<std::string>>& pages, const std::vector<GreyImage>& images,
                      int dpi) {
  HaruDoc doc;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i < images.size() && !images[i].pixels.empty()) {
      add_image_page(doc, images[i], dpi);
    } else {
      add_text_page(doc, pages[i]);
    }
  }
  return doc.bytes();
}

// Every page draws the same 4 × 4 white image, loaded once and stretched over a Letter page. Each
// page is therefore an image with no text on it.
std::string blank_image_pdf(int pages) {
  HaruDoc doc;
  const std::uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
  HPDF_Image image = HPDF_LoadRawImageFromMem(doc.get(), white, 4, 4, HPDF_CS_DEVICE_GRAY, 8);
  // A tree of page groups: one flat list is limited to 32,767 pages.
  HPDF_SetPagesConfiguration(doc.get(), 1024);
  for (int i = 0; i < pages; ++i) {
    HPDF_Page page = HPDF_AddPage(doc.get());
    HPDF_Page_SetWidth(page, 612);
    HPDF_Page_SetHeight(page, 792);
    HPDF_Page_DrawImage(page, image, 0, 0, 612, 792);
  }
  return doc.bytes();
}

void write_grey_png(const fs::path& path, int width, int height, int bit_depth, int dpi,
                    const std::function<void(int, std::uint8_t*)>& row) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) throw std::runtime_error("cannot create " + path.string());
  // Holds one packed row: at 1 bit per pixel, a 30000-pixel row needs (30000 + 7) / 8 = 3750
  // bytes.
  std::vector<std::uint8_t> bytes((static_cast<std::size_t>(width) * bit_depth + 7) / 8);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by longjmp back to this setjmp, and this branch then frees its
  // structures and throws. The same branch handles a failed allocation of either structure.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("cannot write the PNG " + path.string());
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bit_depth,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // pHYs is stored per metre: 300 dpi gives 300 / 0.0254 = 11811.02, and adding 0.5 and truncating
  // gives 11811.
  const auto per_metre = static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
  png_set_pHYs(png, info, per_metre, per_metre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    // The callback fills each row just before it is written, so the whole image never needs to be
    // held in memory. This is what lets make_hostile_files write a 30000 × 30000 image.
    row(y, bytes.data());
    png_write_row(png, bytes.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

void write_png(const fs::path& path, const GreyImage& image, int dpi) {
  write_grey_png(path, image.width, image.height, 8, dpi, [&](int y, std::uint8_t* bytes) {
    std::memcpy(bytes, image.pixels.data() + static_cast<std::size_t>(y) * image.width, image.width);
  });
}

void write_jpeg(const fs::path& path, const GreyImage& image, int quality, int dpi) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) throw std::runtime_error("cannot create " + path.string());
  jpeg_compress_struct jpeg{};
  jpeg_error_mgr errors{};
  jpeg.err = jpeg_std_error(&errors);
  jpeg_create_compress(&jpeg);
  jpeg_stdio_dest(&jpeg, file.get());
  jpeg.image_width = static_cast<JDIMENSION>(image.width);
  jpeg.image_height = static_cast<JDIMENSION>(image.height);
  jpeg.input_components = 1;
  jpeg.in_color_space = JCS_GRAYSCALE;
  // jpeg_set_defaults reads in_color_space, so the components and colour space must be set before
  // it. The density fields are set after it because it resets them.
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, quality, TRUE);
  jpeg.density_unit = 1;  // dots per inch
  jpeg.X_density = jpeg.Y_density = static_cast<UINT16>(dpi);
  jpeg_start_compress(&jpeg, TRUE);
  while (jpeg.next_scanline < jpeg.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data() + std::size_t(jpeg.next_scanline) * image.width);
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
}

void write_tiff(const fs::path& path, const std::vector<GreyImage>& images, int dpi) {
  std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpen(path.c_str(), "w"), TIFFClose);
  if (!tiff) throw std::runtime_error("cannot create " + path.string());
  for (std::size_t page = 0; page < images.size(); ++page) {
    const GreyImage& image = images[page];
    TIFF* t = tiff.get();
    // Each image becomes one directory marked as a page of a multi-page file, numbered from 0
    // together with the total count.
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(page), static_cast<std::uint16_t>(images.size()));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    for (int y = 0; y < image.height; ++y) {
      auto* row = const_cast<std::uint8_t*>(image.pixels.data() + static_cast<std::size_t>(y) * image.width);
      if (TIFFWriteScanline(t, row, static_cast<std::uint32_t>(y), 0) < 0) {
        throw std::runtime_error("cannot write the TIFF " + path.string());
      }
    }
    // TIFFWriteDirectory finishes the current page so that the next pass starts a new directory.
    // The unique_ptr closes the file, including when a throw leaves the loop early.
    if (!TIFFWriteDirectory(t)) throw std::runtime_error("cannot write the TIFF " + path.string());
  }
}

std::string pdftotext_page(const fs::path& path, int page) {
  base::ChildSpec spec;
  // -f and -l both name the same page, and "-" sends the text to standard output, which the spec
  // captures.
  spec.argv = {"pdftotext", "-enc", "UTF-8", "-f", std::to_string(page), "-l", std::to_string(page), path.string(), "-"};
  spec.search_path = true;
  spec.env = base::environment_with({});
  spec.out = base::Output::capture;
  spec.err = base::Output::capture;
  auto outcome = base::run(spec, std::chrono::minutes(1));
  if (!outcome) throw std::runtime_error("cannot run pdftotext: " + outcome.error());
  // Any end other than a normal exit with status 0 throws, quoting pdftotext's captured error
  // output.
  if (outcome->end != base::ChildEnd::exited || outcome->code != 0) {
    throw std::runtime_error("pdftotext failed on " + path.string() + ": " + outcome->err);
  }
  return outcome->out;
}

std::string Scan::whole_reference() const {
  std::string out;
  for (const std::string& page : reference) out += page + "\n";
  return out;
}

Scan make_scan(const fs::path& dir, int pages) {
  Scan scan;
  scan.original = dir / "original.pdf";
  scan.pdf = dir / "scanned.pdf";
  scan.tiff = dir / "scanned.tif";
  // The original text PDF must be on disk before poppler renders it and pdftotext reads it.
  std::ofstream(scan.original, std::ios::binary) << text_pdf(contract_pages(pages));
  std::vector<GreyImage> images = draw_pages(scan.original);
  // Page 2 is turned sideways and page 3 is faded; a scan of fewer pages simply lacks those cases.
  if (images.size() > 1) images[1] = turned_sideways(images[1]);
  if (images.size() > 2) images[2] = faded(images[2]);
  std::ofstream(scan.pdf, std::ios::binary) << image_pdf(images);
  write_tiff(scan.tiff, images);
  for (std::size_t i = 0; i < images.size(); ++i) {
    scan.pngs.push_back(dir / ("page-" + std::to_string(i + 1) + ".png"));
    write_png(scan.pngs.back(), images[i]);
    // The reference is pdftotext's reading of the original's text layer rather than the paragraph
    // strings given to libharu. Both sides of a comparison thus come from extracted text.
    scan.reference.push_back(pdftotext_page(scan.original, static_cast<int>(i) + 1));
  }
  return scan;
}

HostileFiles make_hostile_files(const fs::path& dir, const Scan& scan) {
  HostileFiles files{dir / "huge.png", dir / "truncated.tif", dir / "blank.pdf"};
  constexpr int kSide = 30000;
  // Writes an all-white one-bit PNG of 30000 × 30000, declaring 900 million pixels, with each row
  // 3750 bytes of 0xff.
  write_grey_png(files.huge_png, kSide, kSide, 1, kScanDpi,
                 [](int, std::uint8_t* bytes) { std::memset(bytes, 0xff, (kSide + 7) / 8); });
  {
    std::ifstream in(scan.tiff, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the first half of the scan's TIFF bytes, so the file still starts like a TIFF while
    // everything after the midpoint is cut off.
    std::ofstream(files.truncated_tiff, std::ios::binary) << whole.substr(0, whole.size() / 2);
  }
  // Writes 5000 pages of blank image, none of them carrying text.
  std::ofstream(files.blank_pdf, std::ios::binary) << blank_image_pdf(5000);
  return files;
}

// Turns text into lower-case words for comparison. Curly quotes and dashes become ASCII, and
// tokens split at ASCII whitespace. Leading and trailing punctuation is stripped, and tokens made
// only of punctuation vanish, so "(the \"Client\")," gives "the" and "client".
std::vector<std::string> comparable_words(std::string_view text) {
  // Typographic forms a reading may give for the ASCII ones of the original.
  static const std::pair<std::string_view, std::string_view> kTypographic[] = {
      {"\u2018", "'"}, {"\u2019", "'"}, {"\u201c", "\""}, {"\u201d", "\""}, {"\u2013", "-"}, {"\u2014", "-"},
  };
  std::string plain(text);
  for (const auto& [from, to] : kTypographic) replace_all(plain, from, to);
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < plain.size()) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (at < plain.size() && space(plain[at])) ++at;
    std::size_t end = at;
    while (end < plain.size() && !space(plain[end])) ++end;
    // Only the ends are trimmed, so inner punctuation stays: "day-to-day" and "18,500" remain
    // single words.
    std::size_t first = at, last = end;
    const auto punct = [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; };
    while (first < last && punct(plain[first])) ++first;
    while (last > first && punct(plain[last - 1])) --last;
    if (first < last) {
      std::string word = plain.substr(first, last - first);
      for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      words.push_back(std::move(word));
    }
    at = end;
  }
  return words;
}

std::size_t word_distance(const std::vector<std::string>& reference, const std::vector<std::string>& reading) {
  // One row of the edit-distance table at a time.
  std::vector<std::size_t> row(reading.size() + 1);
  for (std::size_t j = 0; j <= reading.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    // diagonal holds the previous row's value at j - 1, the cost before matching reference[i-1]
    // with reading[j-1]. above is saved before row[j] is overwritten so that it can become the
    // next diagonal.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= reading.size(); ++j) {
      const std::size_t above = row[j];
      // The three choices are deleting a reference word, inserting a reading word, or substituting
      // one for the other. For reference "a b c" and reading "a c", the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == reading[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[reading.size()];
}

double word_accuracy(std::string_view reference, std::string_view reading) {
  const std::vector<std::string> ref = comparable_words(reference), read = comparable_words(reading);
  // An empty reference scores 1 only against an empty reading.
  if (ref.empty()) return read.empty() ? 1.0 : 0.0;
  // The score is 1 minus the word error rate and can fall below 0 when the reading has many extra
  // words. Four reference words against ten unrelated ones give distance 10, and 1 - 10 / 4 =
  // -1.5.
  return 1.0 - static_cast<double>(word_distance(ref, read)) / static_cast<double>(ref.size());
}

}  // namespace testing_support
