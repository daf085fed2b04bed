#pragma once
// Plain text of one document file, chosen by the lower-cased extension of its
// name: PDF, Word (.docx), an image (PNG, JPEG, TIFF) or plain text /
// Markdown. Stateless and thread-safe. PDF, Word and image files are read by
// the reader child (rag/reader.hpp) that `reader` describes, scanned pages
// and images recognised in its languages; plain text is read here. Every file is opened without blocking
// and refused unless it is a regular file (a FIFO would hang the read).
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "rag/reader.hpp"

namespace rag {

// The whole file's text, or the sentence the user sees. Blocking: the file is
// read whole before returning.
base::Result<std::string> extract_text(const ReaderLaunch& reader, const std::string& path);

// A document's text and, for a PDF or an image, where each of its pages
// begins in it. `watch` follows the recognition of scanned pages and may
// cancel the reading.
struct DocumentText {
  std::string text;                      // what extract_text gives
  std::vector<std::size_t> page_starts;  // byte offset of page i + 1; empty for a document without pages
};
base::Result<DocumentText> read_text(const ReaderLaunch& reader, const std::string& path, const ReadWatch& watch = {});

// The extension that picks the reader: the text after the last "." of the
// path's last component, lower-cased with full Unicode case mapping. Empty
// when there is none (no dot, only a leading dot) or it is not valid UTF-8.
std::string file_extension(const std::string& path);

}  // namespace rag
