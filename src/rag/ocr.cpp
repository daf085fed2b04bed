/*
 * Reads scanned pages with Tesseract and decodes image files with Leptonica. Recogniser owns one
 * engine: read_grey and read_pix each pass a lambda that hands the image over, and recognise runs
 * read_as first with automatic layout and, if confidence is low, again with orientation detection.
 * ImageFile keeps only a pointer to the caller's bytes, so that string must outlive it. open
 * settles the format and page count, and page then decodes one page after checking its size.
 * rgb_rows turns a page into packed RGB for drawing, and has_marks tells a blank grey page from
 * one with ink.
 */
#include "rag/ocr.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace rag::ocr {
namespace {

// Tesseract's answers are new[]-allocated strings.
struct TextFree {
  void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char, TextFree>;

// Takes ownership of a Tesseract string so it is freed on every path, and turns a null answer into
// an empty string.
std::string take(char* text) {
  Text owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

// What a page's image holds in pixels; a larger page is refused.
base::Status check_size(long long width, long long height, const std::string& what) {
  if (width <= 0 || height <= 0) return base::fail(what + " has no pixels");
  // The product is taken in doubles so that huge header dimensions cannot overflow a long long
  // multiplication.
  if (static_cast<double>(width) * static_cast<double>(height) > kMaxImagePixels) {
    char text[160];
    std::snprintf(text, sizeof text, " is too large to read (%lld \u00d7 %lld pixels; at most %.0f million)", width,
                  height, kMaxImagePixels / 1e6);
    return base::fail(what + text);
  }
  return {};
}

// A resolution a scanner or a camera could have written; else the one
// pages are drawn at.
int plausible_dpi(int dpi) { return dpi >= 70 && dpi <= 2400 ? dpi : kRecognitionDpi; }

}  // namespace

void PixFree::operator()(Pix* pix) const { pixDestroy(&pix); }

Recogniser::Recogniser(Recogniser&&) noexcept = default;
Recogniser& Recogniser::operator=(Recogniser&&) noexcept = default;
// A moved-from recogniser holds a null engine, so only a live one is ended.
Recogniser::~Recogniser() {
  if (api_) api_->End();
}

base::Result<Recogniser> Recogniser::create(const std::string& languages) {
  Recogniser r;
  r.api_ = std::make_unique<tesseract::TessBaseAPI>();
  // Init returns nonzero when any listed language cannot be loaded; the recogniser is then dropped
  // without being handed out.
  if (r.api_->Init(kTessdataDir, languages.c_str(), tesseract::OEM_DEFAULT) != 0) {
    return base::fail("the languages " + languages + " could not be loaded for reading scanned pages");
  }
  return r;
}

// The lambda captures by reference and may run twice, once per pass, so `pixels` must stay valid
// until this returns. The dpi is passed as given, unlike in read_pix.
base::Result<ReadPage> Recogniser::read_grey(const unsigned char* pixels, int width, int height, int stride, int dpi) {
  return recognise([&] {
    api_->SetImage(pixels, width, height, 1, stride);
    api_->SetSourceResolution(dpi);
  });
}

base::Result<ReadPage> Recogniser::read_pix(Pix* image, int dpi) {
  return recognise([&] {
    api_->SetImage(image);
    api_->SetSourceResolution(plausible_dpi(dpi));
  });
}

base::Result<ReadPage> Recogniser::recognise(const std::function<void()>& set_image) {
  // Layout analysis alone reads upright pages and pages turned a quarter
  // clockwise. A page read with little confidence may be upside down or
  // turned the other way: it is read again with orientation detection
  // first, which costs about an eighth more, and the surer reading is kept.
  constexpr int kSure = 60;
  int confidence = 0;
  ReadPage page = TRY(read_as(tesseract::PSM_AUTO, set_image, confidence));
  // A page with no words gets no second pass. For example, confidence 45 is below 60, so the page
  // is read again; a turned reading at 72 wins, but a tie keeps the first reading.
  if (page.words.empty() || confidence >= kSure) return page;
  int turned_confidence = 0;
  ReadPage turned = TRY(read_as(tesseract::PSM_AUTO_OSD, set_image, turned_confidence));
  return turned_confidence > confidence ? std::move(turned) : std::move(page);
}

base::Result<ReadPage> Recogniser::read_as(int segmentation, const std::function<void()>& set_image, int& confidence) {
  api_->SetPageSegMode(static_cast<tesseract::PageSegMode>(segmentation));
  set_image();
  if (api_->Recognize(nullptr) != 0) return base::fail("the page could not be recognised");
  // MeanTextConf is Tesseract's mean word confidence, from 0 to 100, compared against kSure in
  // recognise.
  confidence = api_->MeanTextConf();
  ReadPage page;
  page.text = take(api_->GetUTF8Text());
  while (!page.text.empty() && (page.text.back() == '\n' || page.text.back() == ' ')) page.text.pop_back();
  std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
  if (it) {
    do {
      std::string word = take(it->GetUTF8Text(tesseract::RIL_WORD));
      int left = 0, top = 0, right = 0, bottom = 0;
      // Inside a do-while, `continue` jumps to the loop condition, so Next still advances past an
      // empty or unboxed word.
      if (word.empty() || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      // Tesseract's corner box becomes origin plus size: left 10, right 50 gives x 10, w 40.
      page.words.push_back({std::move(word), static_cast<float>(left), static_cast<float>(top),
                            static_cast<float>(right - left), static_cast<float>(bottom - top)});
    } while (it->Next(tesseract::RIL_WORD));
  }
  // Clear drops this pass's results so the next read_as starts from a fresh image.
  api_->Clear();
  return page;
}

base::Result<ImageFile> ImageFile::open(const std::string& data) {
  ImageFile file;
  file.data_ = &data;
  const auto* bytes = reinterpret_cast<const l_uint8*>(data.data());
  l_int32 format = IFF_UNKNOWN;
  // Anything under 12 bytes, or a header the detector rejects, counts as unknown and is refused
  // below.
  if (data.size() < 12 || findFileFormatBuffer(bytes, &format) != 0) format = IFF_UNKNOWN;
  file.format_ = format;
  if (L_FORMAT_IS_TIFF(format)) {
    // The memory stream is opened read-only, and tiffGetCount counts the TIFF's directories, one
    // per page.
    std::unique_ptr<FILE, int (*)(FILE*)> stream(fmemopen(const_cast<char*>(data.data()), data.size(), "rb"), fclose);
    l_int32 count = 0;
    if (!stream || tiffGetCount(stream.get(), &count) != 0 || count < 1) {
      return base::fail("the TIFF image could not be read: it is damaged or cut short");
    }
    file.pages_ = count;
  } else if (format == IFF_PNG || format == IFF_JFIF_JPEG) {
    file.pages_ = 1;
  } else {
    return base::fail("the file is not a PNG, JPEG or TIFF image");
  }
  return file;
}

base::Result<PixPtr> ImageFile::page(int number, int& dpi) const {
  const auto* bytes = reinterpret_cast<const l_uint8*>(data_->data());
  const std::string what = pages_ > 1 ? "page " + std::to_string(number) + " of the image" : "the image";
  l_int32 width = 0, height = 0, bps = 0, spp = 0, res = 0, cmap = 0, format = 0;
  PixPtr pix;
  if (L_FORMAT_IS_TIFF(format_)) {
    // The header is read before decoding, so an oversized page is refused before its pixels are
    // allocated. Page numbers from 1 become 0-based directory indices.
    if (readHeaderMemTiff(bytes, data_->size(), number - 1, &width, &height, &bps, &spp, &res, &cmap, &format) != 0) {
      return base::fail(what + " could not be read");
    }
    TRY(check_size(width, height, what));
    pix.reset(pixReadMemTiff(bytes, data_->size(), number - 1));
  } else {
    if (pixReadHeaderMem(bytes, data_->size(), &format, &width, &height, &bps, &spp, &cmap) != 0) {
      return base::fail(what + " could not be read");
    }
    TRY(check_size(width, height, what));
    pix.reset(pixReadMem(bytes, data_->size()));
  }
  if (!pix) return base::fail(what + " could not be read: it is damaged or cut short");
  // A file with no resolution, such as a header value of 0, falls back to kRecognitionDpi.
  dpi = plausible_dpi(pixGetXRes(pix.get()));
  return pix;
}

base::Result<std::string> rgb_rows(Pix* image, double factor, int& width, int& height) {
  // At factor 1.0, pixClone shares the image instead of scaling it. Either way, pixConvertTo32
  // yields 32-bit pixels whatever the source depth.
  PixPtr scaled(factor == 1.0 ? pixClone(image) : pixScale(image, static_cast<l_float32>(factor), static_cast<l_float32>(factor)));
  PixPtr colour(scaled ? pixConvertTo32(scaled.get()) : nullptr);
  if (!colour) return base::fail("the page could not be drawn");
  width = pixGetWidth(colour.get());
  height = pixGetHeight(colour.get());
  const l_uint32* data = pixGetData(colour.get());
  const int wpl = pixGetWpl(colour.get());
  std::string rows;
  // Rows are packed without padding: a 100×50 page gives 15000 bytes.
  rows.resize(std::size_t(width) * std::size_t(height) * 3);
  char* out = rows.data();
  for (int y = 0; y < height; ++y) {
    // wpl counts 32-bit words per row, one word per pixel at this depth.
    const l_uint32* line = data + std::size_t(y) * std::size_t(wpl);
    for (int x = 0; x < width; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(line[x], &r, &g, &b);
      *out++ = static_cast<char>(r);
      *out++ = static_cast<char>(g);
      *out++ = static_cast<char>(b);
    }
  }
  return rows;
}

bool has_marks(const unsigned char* pixels, int width, int height, int stride) {
  // A blank sheet, scanned, is shaded a little and unevenly; ink on it, even
  // pale, stands out by more than this.
  constexpr int kShading = 40;
  int darkest = 255, lightest = 0;
  for (int y = 0; y < height; ++y) {
    const unsigned char* row = pixels + std::size_t(y) * std::size_t(stride);
    for (int x = 0; x < width; ++x) {
      darkest = std::min<int>(darkest, row[x]);
      lightest = std::max<int>(lightest, row[x]);
    }
    // The spread is checked after each row so a marked page returns early. An image of zero width
    // or height reports no marks.
    if (lightest - darkest > kShading) return true;
  }
  return false;
}

}  // namespace rag::ocr
