#pragma once
// Where a stored passage stands on a drawn page of its PDF: the passage's
// words are found in the page's text in order, then on the page's word boxes.
//
// The page's text is the one the index was cut from, so the passage is found
// there word for word, which also tells whether the document still says what
// was indexed. The boxes come from the same page but may split or order the
// words differently (a word in two styles is two boxes; a caption may be read
// elsewhere), so they are matched by their characters, white space aside.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "rag/reader.hpp"

namespace rag {

// Which part of a passage a page holds, from the pages the passage covers.
enum class PassagePart {
  none,     // the page is outside the passage
  whole,    // the passage begins and ends on it
  opening,  // the passage begins on it and goes on after it
  middle,   // the passage began before it and goes on after it
  closing,  // the passage began before it and ends on it
};
PassagePart passage_part(const db::PageSpan& pages, std::int64_t page);

// The indices of the page's word boxes that hold `part` of the passage whose
// stored text is `passage`; nullopt when the page's text does not hold that
// part (the document changed since it was indexed).
std::optional<std::vector<std::size_t>> passage_boxes(std::string_view page_text, std::span<const WordBox> words,
                                                      std::string_view passage, PassagePart part);

// A highlight over a drawn page, in its image's pixels.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The chosen boxes as highlights: one rectangle per run of chosen words on a
// line, scaled from points by `sx` and `sy` and rounded outwards to pixels.
std::vector<Rect> highlight_rects(std::span<const WordBox> words, std::span<const std::size_t> chosen, double sx,
                                  double sy);

}  // namespace rag
