/*
 * Helpers the benchmark programs share: running a child program with some standard input and
 * keeping only its exit code, running one and capturing its standard output, the median wall time
 * of repeated calls, this process's peak resident size, a generated plain PDF, and a bulk load of
 * passages into a matter. The functions share no state. Both make_pdf and fill_passages seed their
 * generators with 7, so the same arguments give the same bytes or vectors on every run.
 */
#include "bench_util.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

#include "base/process.hpp"
#include "db/db.hpp"

extern char** environ;

namespace bench {

using base::environment_with;

int run(const std::vector<std::string>& argv, const std::string& input, const std::map<std::string, std::string>& env) {
  auto pipe = posix::pipe();
  if (!pipe) return -1;
  base::ChildSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  spec.env = environment_with(env);
  spec.hand = {{pipe->first.get(), 0}};
  auto child = base::Child::start(spec);
  if (!child) return -1;
  // Closing the parent's copy of the read end leaves the child as the pipe's only reader, so once
  // the child exits the pipe has no reader left and writes stop waiting for one.
  pipe->first.reset();
  // A child that stops reading early ends the input; its exit code tells.
  if (!posix::write_all(pipe->second.get(), input)) pipe->second.reset();
  // Closing the write end gives the child end of file; a child that reads to the end would
  // otherwise never exit and wait would not return.
  pipe->second.reset();
  const auto status = child->wait();
  // Exit codes are 0 to 255, so -1 marks a failed start, a failed wait or a child ended by a
  // signal.
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  base::ChildSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  spec.env = environment_with(env);
  spec.out = base::Output::capture;
  // Standard output is captured up to 1 << 30 bytes.
  spec.out_capture = {std::size_t{1} << 30, true};
  auto outcome = base::run(spec, std::chrono::minutes(10));
  // A failed start or run returns the same empty string as a program that prints nothing.
  return outcome ? std::move(outcome->out) : std::string();
}

// runs must be at least 1. For an even count the upper middle is taken: 4 runs give index 2, the
// third fastest.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::size_t peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

std::string make_pdf(int pages) {
  const std::vector<std::string> words{"the",      "court",     "held",      "that",      "plaintiff", "defendant",
                                       "contract", "liability", "damages",   "pursuant",  "to",        "clause",
                                       "notice",   "agreement", "party",     "shall",     "be",        "liable",
                                       "for",      "breach",    "of",        "judgment",  "appeal",    "witness"};
  std::mt19937 rng(7);
  std::vector<std::string> objects;  // object k+1 is objects[k]
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // page tree, filled in below
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string kids;
  for (int p = 0; p < pages; ++p) {
    std::ostringstream content;
    content << "BT /F1 10 Tf 12 TL 56 740 Td\n";
    for (int line = 0; line < 55; ++line) {
      std::string text;
      while (text.size() < 90) text += words[rng() % words.size()] + " ";
      content << "(" << text << ") Tj T*\n";
    }
    content << "(Page " << p + 1 << ") Tj\nET\n";
    const std::string stream = content.str();
    // Objects 1 to 3 are the catalog, page tree and font; page p then takes 4 + 2p and its
    // contents 5 + 2p. For 2 pages that is 4 and 6, contents 5 and 7, seven objects in all.
    const int page_id = static_cast<int>(objects.size()) + 1;
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(page_id + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "endstream");
    kids += std::to_string(page_id) + " 0 R ";
  }
  // The page tree is written last because it lists every page id.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";

  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    // Each offset is taken before its "k 0 obj" line, where the xref entry must point.
    offsets.push_back(pdf.size());
    pdf += std::to_string(k + 1) + " 0 obj\n" + objects[k] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table starts at object 0, the free entry, so it has one more entry than there are objects.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto off : offsets) {
    char line[24];
    // Each xref entry is exactly 20 bytes: a 10-digit offset, a space, the 5-digit generation, a
    // space, n, a space and the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

bool fill_passages(const db::Connection& conn, const std::string& matter_id, int passages, std::size_t dims) {
  auto doc = db::add_document(conn, matter_id, "bundle.pdf", std::nullopt);
  if (!doc) return false;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0, 1);
  std::vector<float> v(dims);
  base::discard(conn.exec("BEGIN"));  // a failure shows in the inserts below
  for (int i = 0; i < passages; ++i) {
    for (auto& x : v) x = dist(rng);
    // Chunk numbers start at 1; each passage is its name followed by 900 'w' characters.
    if (!db::add_chunk(conn, doc->id, matter_id, i + 1, "passage " + std::to_string(i) + std::string(900, 'w'), v)) {
      return false;
    }
  }
  // The result is whether the one transaction commits.
  return bool(conn.exec("COMMIT"));
}

}  // namespace bench
