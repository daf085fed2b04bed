#pragma once
// PDF text is read in a child process of our own program, started as
// `PROGRAM extract-pdf PATH`: a hostile file that crashes the PDF library,
// loops in it or makes it swallow memory takes only that child down, and the
// caller gets a "PDF parse error: " sentence saying what happened.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rag {

// The subcommand under which the program runs as the PDF reader.
inline constexpr std::string_view kPdfReaderDoor = "extract-pdf";

// Exit statuses of the reader besides 0 (the text follows).
inline constexpr int kPdfExitUsage = 2;
inline constexpr int kPdfExitDescribed = 3;    // standard output holds the description
inline constexpr int kPdfExitOutOfMemory = 4;  // an allocation failed under the limit
inline constexpr int kPdfExitWriteFailed = 5;  // the text could not be handed over

// The program started as the PDF reader: the brevanto program itself, set by
// its main; tests and benchmarks, which are other programs, name the built
// brevanto. Until it is set every PDF fails with a sentence saying so.
void set_pdf_extractor_program(std::string program);

// How long one PDF may take before its reader is stopped; 120 seconds unless set.
void set_pdf_time_limit(std::chrono::milliseconds limit);

// The whole document's text from the reader child, or "PDF parse error: "
// followed by the reader's description or the way the child ended.
base::Result<std::string> extract_pdf(const std::string& path);

// The reader's side, for `PROGRAM extract-pdf PATH` (in its own library,
// brevanto_pdf_reader, the only one that needs poppler): reads the PDF in
// this process and ends it. Exit 0 with the text on standard output; exit 3 with
// the failure's description on standard output; exit 4 when memory ran out.
[[noreturn]] void pdf_reader_main(int argc, char** argv);

}  // namespace rag
