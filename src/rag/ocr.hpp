#pragma once
// Recognition of page images with Tesseract and reading of image files with
// Leptonica: the reader child's own code (brevanto_reader), for the pages of
// a scanned PDF and for PNG, JPEG and TIFF files.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rag/reader.hpp"

struct Pix;
namespace tesseract {
class TessBaseAPI;
}

namespace rag::ocr {

struct PixFree {
  void operator()(Pix* pix) const;
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// A page's recognised text (lines as Tesseract lays them out, a blank line
// between blocks) and its words, boxed in pixels of the image read.
struct ReadPage {
  std::string text;
  std::vector<WordBox> words;
};

// One Tesseract instance with its languages loaded. Used by one thread at a
// time; each recognising thread has its own.
class Recogniser {
 public:
  // `languages`: Tesseract codes joined by "+", installed in kTessdataDir.
  static base::Result<Recogniser> create(const std::string& languages);
  Recogniser(Recogniser&&) noexcept;
  Recogniser& operator=(Recogniser&&) noexcept;
  ~Recogniser();

  // Reads an 8-bit grey image (`stride` bytes a row) drawn at `dpi`. The
  // page may be turned any quarter: its orientation is detected, and the
  // boxes are given in the image as it was handed in.
  base::Result<ReadPage> read_grey(const unsigned char* pixels, int width, int height, int stride, int dpi);
  // Reads an image of any depth Leptonica holds.
  base::Result<ReadPage> read_pix(Pix* image, int dpi);

 private:
  Recogniser() = default;
  // Recognises the image that `set_image` hands to the engine.
  base::Result<ReadPage> recognise(const std::function<void()>& set_image);
  base::Result<ReadPage> read_as(int segmentation, const std::function<void()>& set_image, int& confidence);
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

// An image file held in memory: PNG, JPEG or TIFF (a page per image of a
// TIFF). The pages are decoded one at a time, each refused with a sentence
// when it is larger than kMaxImagePixels.
class ImageFile {
 public:
  // Refuses data that is none of the three formats, with a sentence.
  static base::Result<ImageFile> open(const std::string& data);

  int pages() const { return pages_; }
  // Page `number` (from 1), decoded; its resolution in `dpi` (kRecognitionDpi
  // when the file gives none or an implausible one).
  base::Result<PixPtr> page(int number, int& dpi) const;

 private:
  const std::string* data_ = nullptr;
  int format_ = 0;
  int pages_ = 0;
};

// The image as 24-bit RGB rows, scaled by `factor` (at most 1 pixel a side
// less than asked, at least 1x1), for drawing: `width` and `height` are set.
base::Result<std::string> rgb_rows(Pix* image, double factor, int& width, int& height);

// Whether an 8-bit grey image shows anything: its darkest and lightest
// pixels differ by more than a blank sheet's shading does.
bool has_marks(const unsigned char* pixels, int width, int height, int stride);

}  // namespace rag::ocr
