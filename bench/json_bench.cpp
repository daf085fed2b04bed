// The JSON writer against the library's own dump on the same values, in one
// run: a listing of 10,000 document records (many short ASCII strings, where
// the writer copies text straight through) and a 10 MB document text with
// line breaks and non-ASCII letters (escaped by the library in both). A ratio
// under 1 means the writer's own path is faster than the library's.
#include <cstdio>
#include <random>
#include <string>

#include "base/json.hpp"
#include "bench_util.hpp"

namespace {
using base::Json;

Json listing() {
  Json list = Json::array();
  for (int i = 0; i < 10'000; ++i) {
    list.push_back(Json{{"id", "3f2c9a7e-1b4d-4c8e-9a0f-" + std::to_string(100'000'000'000 + i)},
                        {"matterId", "9a0f3f2c-7e1b-4d4c-8e9a-0f3f2c9a7e1b"},
                        {"filename", "Exhibit " + std::to_string(i) + " - Lease Agreement.pdf"},
                        {"fileType", "pdf"},
                        {"chunkCount", i % 97},
                        {"status", "indexed"},
                        {"createdAt", "2026-12-16T04:33:35+00:00"}});
  }
  return list;
}

Json document_text() {
  const char* words[] = {"the", "court", "held", "Müller", "§", "823", "clause", "14.2,", "Straße", "liable"};
  const char* gaps[] = {" ", " ", " ", " ", "\n", " ", " ", "\n\n"};
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < 10'000'000) {
    text += words[rng() % 10];
    text += gaps[rng() % 8];
  }
  return Json{{"text", text}};
}

void compare(const char* what, const Json& value) {
  std::size_t sink = 0;
  const double library = bench::median_ms(
      15, [&] { sink += value.dump(-1, ' ', false, Json::error_handler_t::replace).size(); });
  const double ours = bench::median_ms(15, [&] { sink += base::dump_lossy(value).size(); });
  const double pieces = bench::median_ms(15, [&] {
    base::dump_lossy(value, [&](std::string_view piece) { sink += piece.size(); });
  });
  std::printf("%-28s library %7.2f ms  writer %7.2f ms (%.2fx)  in pieces %7.2f ms (%.2fx)  [%zu]\n", what, library,
              ours, ours / library, pieces, pieces / library, sink % 10);
}

}  // namespace

int main() {
  compare("10,000 document records", listing());
  compare("10 MB document text", document_text());
  return 0;
}
