/*
 * Writes small uncompressed PDFs by hand. make_pdf and make_long_pdf fill a list of object bodies
 * and leave slot 1 (object 2, the page tree) empty until every page's reference is known.
 * assemble_pdf then numbers the objects, records each one's byte offset, and appends the
 * cross-reference table and trailer. Objects 1 to 3 are always the catalog, the page tree and the
 * one Helvetica font that every page names as /F1.
 */
#include "support/pdf.hpp"

#include <cstdio>

namespace testing_support {
namespace {

// Puts a backslash before the three characters that would otherwise end or break a PDF literal
// string, so "a (b)" becomes "a \(b\)".
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

constexpr const char* kFont = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

}  // namespace

std::string make_pdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "", kFont};
  std::string kids;
  for (const PdfPage& page : pages) {
    std::string content = "BT /F1 12 Tf 14 TL 72 " + number(page.height - 72) + " Td\n";
    for (const std::string& line : page.lines) content += "(" + escaped(line) + ") Tj T*\n";
    content += "ET\n";
    // Each page takes two objects, the page and then its content stream. With objects 1 to 3
    // already present, the first page is object 4 with contents 5, and the second is 6 with
    // contents 7.
    const std::size_t id = objects.size() + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " +
                      number(page.height) + "] /Rotate " + std::to_string(page.rotate) +
                      " /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(id + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    kids += std::to_string(id) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return assemble_pdf(objects);
}

std::string make_long_pdf(int claimed, int actual) {
  const std::string content = "BT /F1 12 Tf 72 720 Td (The same page again.) Tj ET\n";
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "", kFont,
                                   "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                                       "endstream"};
  std::string kids;
  kids.reserve(static_cast<std::size_t>(actual) * 10);
  for (int i = 0; i < actual; ++i) {
    kids += std::to_string(objects.size() + 1) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents 4 0 R >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(claimed) + " >>";
  return assemble_pdf(objects);
}

std::string assemble_pdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::string xref;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    char entry[24];
    // Each entry is exactly 20 bytes, the fixed row width of the table, and holds the offset where
    // this object is about to start.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  // startxref points at the "xref" keyword, which follows the last object.
  const std::size_t at = pdf.size();
  const std::string size = std::to_string(objects.size() + 1);
  return pdf + "xref\n0 " + size + "\n0000000000 65535 f \n" + xref + "trailer\n<< /Size " + size +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

}  // namespace testing_support
