#include "rag/highlight.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "rag/text.hpp"

namespace rag {

PassagePart passage_part(const db::PageSpan& pages, std::int64_t page) {
  if (page < pages.first || page > pages.last) return PassagePart::none;
  if (pages.first == pages.last) return PassagePart::whole;
  if (page == pages.first) return PassagePart::opening;
  if (page == pages.last) return PassagePart::closing;
  return PassagePart::middle;
}

namespace {

using Words = std::vector<std::string_view>;

struct Run {
  std::size_t begin = 0, end = 0;  // page words [begin, end)
};

// The page's words that hold `part` of the passage's words, in order.
std::optional<Run> locate(const Words& page, const Words& passage, PassagePart part) {
  const std::size_t n = page.size(), m = passage.size();
  switch (part) {
    case PassagePart::none:
      return Run{};
    case PassagePart::whole: {
      if (m == 0) return std::nullopt;
      const auto at = std::search(page.begin(), page.end(), passage.begin(), passage.end());
      if (at == page.end()) return std::nullopt;
      const auto begin = static_cast<std::size_t>(at - page.begin());
      return Run{begin, begin + m};
    }
    case PassagePart::opening:
      // The passage's first words close the page; the most of them that do.
      for (std::size_t k = std::min(n, m); k > 0; --k) {
        if (std::equal(page.end() - static_cast<std::ptrdiff_t>(k), page.end(), passage.begin())) return Run{n - k, n};
      }
      return std::nullopt;
    case PassagePart::closing:
      for (std::size_t k = std::min(n, m); k > 0; --k) {
        if (std::equal(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(k), passage.end() - static_cast<std::ptrdiff_t>(k))) {
          return Run{0, k};
        }
      }
      return std::nullopt;
    case PassagePart::middle:
      // A page inside the passage is all passage (a page without words too).
      if (std::search(passage.begin(), passage.end(), page.begin(), page.end()) == passage.end()) return std::nullopt;
      return Run{0, n};
  }
  return std::nullopt;
}

// The characters of the word boxes with white space left out, and for each
// character the box it comes from.
struct BoxChars {
  std::string chars;
  std::vector<std::size_t> box;
};

BoxChars box_chars(std::span<const WordBox> words) {
  BoxChars out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    for_each_word(words[i].text, [&](std::string_view piece) {
      out.chars.append(piece);
      out.box.insert(out.box.end(), piece.size(), i);
    });
  }
  return out;
}

// The boxes of the characters [from, to), each once, in order.
std::vector<std::size_t> boxes_of(const BoxChars& boxes, std::size_t from, std::size_t to) {
  std::vector<std::size_t> out;
  for (std::size_t i = from; i < to; ++i) {
    if (out.empty() || out.back() != boxes.box[i]) out.push_back(boxes.box[i]);
  }
  return out;
}

// Beyond this many character comparisons the loose match is not tried.
constexpr std::uint64_t kMaxLooseWork = 50'000'000;

// The loose match, for boxes that order the words otherwise than the text:
// the boxes at least half of whose characters lie in a stretch of at least
// `min_run` characters that the target holds too.
std::vector<std::size_t> loosely_matched(const BoxChars& boxes, std::string_view target) {
  const std::string_view b = boxes.chars;
  if (target.empty() || static_cast<std::uint64_t>(b.size()) * target.size() > kMaxLooseWork) return {};
  const std::size_t min_run = std::min<std::size_t>(target.size(), 12);
  // longest[i]: the longest stretch of the target that ends at character i.
  std::vector<std::uint32_t> prev(target.size() + 1, 0), cur(target.size() + 1, 0), longest(b.size(), 0);
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::uint32_t best = 0;
    for (std::size_t j = 1; j <= target.size(); ++j) {
      cur[j] = b[i] == target[j - 1] ? prev[j - 1] + 1 : 0;
      best = std::max(best, cur[j]);
    }
    longest[i] = best;
    std::swap(prev, cur);
  }
  std::vector<std::size_t> in_stretch(boxes.box.empty() ? 0 : boxes.box.back() + 1, 0);
  std::vector<std::size_t> total(in_stretch.size(), 0);
  // Walking back, `reach` is the first character still inside a stretch.
  std::size_t reach = b.size();
  for (std::size_t i = b.size(); i-- > 0;) {
    if (longest[i] >= min_run) reach = std::min(reach, i + 1 - longest[i]);
    if (reach <= i) ++in_stretch[boxes.box[i]];
    ++total[boxes.box[i]];
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < total.size(); ++k) {
    if (total[k] > 0 && 2 * in_stretch[k] >= total[k]) out.push_back(k);
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::size_t>> passage_boxes(std::string_view page_text, std::span<const WordBox> words,
                                                      std::string_view passage, PassagePart part) {
  const Words page_words = split_words(page_text);
  const auto run = locate(page_words, split_words(passage), part);
  if (!run) return std::nullopt;
  if (run->begin == run->end) return std::vector<std::size_t>{};

  // The run as characters of the page's words without white space.
  std::string page_chars;
  std::size_t begin = 0, end = 0;
  for (std::size_t i = 0; i < page_words.size(); ++i) {
    if (i == run->begin) begin = page_chars.size();
    page_chars.append(page_words[i]);
    if (i + 1 == run->end) end = page_chars.size();
  }
  const BoxChars boxes = box_chars(words);
  if (boxes.chars == page_chars) return boxes_of(boxes, begin, end);

  // The boxes read otherwise: the run's characters where they stand among
  // the boxes' nearest to where they stand in the text, else loosely.
  const std::string_view target = std::string_view(page_chars).substr(begin, end - begin);
  std::size_t best = std::string::npos;
  auto distance = [&](std::size_t at) { return at > begin ? at - begin : begin - at; };
  for (std::size_t at = boxes.chars.find(target); at != std::string::npos; at = boxes.chars.find(target, at + 1)) {
    if (best == std::string::npos || distance(at) < distance(best)) best = at;
  }
  if (best != std::string::npos) return boxes_of(boxes, best, best + target.size());
  return loosely_matched(boxes, target);
}

std::vector<Rect> highlight_rects(std::span<const WordBox> words, std::span<const std::size_t> chosen, double sx,
                                  double sy) {
  std::vector<Rect> out;
  struct Edges {
    double x0, y0, x1, y1;
  };
  auto emit = [&](const Edges& e) {
    const double left = std::floor(e.x0 * sx), top = std::floor(e.y0 * sy);
    out.push_back({left, top, std::ceil(e.x1 * sx) - left, std::ceil(e.y1 * sy) - top});
  };
  std::optional<Edges> line;
  std::size_t last = 0;
  for (std::size_t i : chosen) {
    if (i >= words.size()) continue;
    const WordBox& w = words[i];
    const Edges e{w.x, w.y, w.x + w.w, w.y + w.h};
    if (line) {
      // The next word of a line: right after the last one, level with it,
      // and near enough not to be the next column.
      const Edges& prev = *line;
      const WordBox& before = words[last];
      const double overlap = std::min(prev.y1, e.y1) - std::max(prev.y0, e.y0);
      const double height = std::min(before.h, w.h);
      const bool same_line = i == last + 1 && overlap >= 0.5 * height && w.x >= before.x &&
                             w.x - (before.x + before.w) <= 2 * std::max(before.h, w.h);
      if (same_line) {
        line = Edges{std::min(prev.x0, e.x0), std::min(prev.y0, e.y0), std::max(prev.x1, e.x1), std::max(prev.y1, e.y1)};
      } else {
        emit(prev);
        line = e;
      }
    } else {
      line = e;
    }
    last = i;
  }
  if (line) emit(*line);
  return out;
}

}  // namespace rag
