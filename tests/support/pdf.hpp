#pragma once
// PDF files written by the tests themselves: lines of Helvetica text on pages
// of any size and rotation, and page trees of any length, so a test states
// exactly which words stand on which page.
#include <string>
#include <vector>

namespace testing_support {

struct PdfPage {
  std::vector<std::string> lines;  // top to bottom, 12 pt Helvetica, 14 pt apart, from (72, 72) below the top
  double width = 612, height = 792;
  int rotate = 0;                  // the page's /Rotate
};

// The file around numbered objects (object k + 1 is objects[k]; the catalog
// is object 1), with its cross-reference table and trailer.
std::string assemble_pdf(const std::vector<std::string>& objects);

// A PDF of the given pages; text is ASCII (parentheses and backslashes escaped).
std::string make_pdf(const std::vector<PdfPage>& pages);

// A PDF whose page tree claims `claimed` pages and holds `actual` of them,
// all drawing the same one line: page counts far past any real document.
std::string make_long_pdf(int claimed, int actual);

}  // namespace testing_support
