// A cited passage located on the word boxes of its pages.
#include "rag/highlight.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using rag::PassagePart;
using rag::WordBox;

// Boxes for the words of `lines`, 10 pt wide per character and 12 pt high,
// one line every 20 pt, in reading order.
std::vector<WordBox> boxes(const std::vector<std::vector<std::string>>& lines) {
  std::vector<WordBox> out;
  float y = 100;
  for (const auto& line : lines) {
    float x = 50;
    for (const auto& word : line) {
      out.push_back({word, x, y, 10.0f * static_cast<float>(word.size()), 12});
      x += 10.0f * static_cast<float>(word.size() + 1);
    }
    y += 20;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<WordBox>& words, const std::vector<std::size_t>& chosen) {
  std::vector<std::string> out;
  for (std::size_t i : chosen) out.push_back(words[i].text);
  return out;
}

TEST(PassagePart, FollowsThePagesThePassageCovers) {
  const db::PageSpan one{4, 4}, three{2, 4};
  EXPECT_EQ(rag::passage_part(one, 4), PassagePart::whole);
  EXPECT_EQ(rag::passage_part(one, 3), PassagePart::none);
  EXPECT_EQ(rag::passage_part(three, 1), PassagePart::none);
  EXPECT_EQ(rag::passage_part(three, 2), PassagePart::opening);
  EXPECT_EQ(rag::passage_part(three, 3), PassagePart::middle);
  EXPECT_EQ(rag::passage_part(three, 4), PassagePart::closing);
  EXPECT_EQ(rag::passage_part(three, 5), PassagePart::none);
}

TEST(PassageBoxes, APassageSplitAcrossTwoPagesIsHighlightedOnBoth) {
  // Page 1 ends with the passage's opening words, page 2 begins with the rest.
  const std::string page1 = "Terms of Sale\n\n1. Price. The price is fixed.\n2. Delivery. Seller delivers";
  const std::string page2 = "within thirty days of the order.\n3. Risk. Risk passes on delivery.";
  const auto words1 = boxes({{"Terms", "of", "Sale"}, {"1.", "Price.", "The", "price", "is", "fixed."},
                             {"2.", "Delivery.", "Seller", "delivers"}});
  const auto words2 = boxes({{"within", "thirty", "days", "of", "the", "order."}, {"3.", "Risk.", "Risk", "passes", "on", "delivery."}});
  const std::string passage = "2. Delivery. Seller delivers within thirty days of the order.";

  const auto on1 = rag::passage_boxes(page1, words1, passage, PassagePart::opening);
  ASSERT_TRUE(on1);
  EXPECT_EQ(texts(words1, *on1), (std::vector<std::string>{"2.", "Delivery.", "Seller", "delivers"}));
  const auto on2 = rag::passage_boxes(page2, words2, passage, PassagePart::closing);
  ASSERT_TRUE(on2);
  EXPECT_EQ(texts(words2, *on2), (std::vector<std::string>{"within", "thirty", "days", "of", "the", "order."}));

  // One rectangle per line, in pixels at twice the size.
  const auto rects1 = rag::highlight_rects(words1, *on1, 2, 2);
  ASSERT_EQ(rects1.size(), 1u);
  EXPECT_EQ(rects1[0], (rag::Rect{100, 280, 560, 24}));  // "2." at 50 pt to "delivers" ending at 330 pt
  const auto rects2 = rag::highlight_rects(words2, *on2, 2, 2);
  ASSERT_EQ(rects2.size(), 1u);
  EXPECT_EQ(rects2[0].y, 200);

  // The words the passage shares with other pages do not move it: page 2
  // also holds "of" and "the", page 1 "of".
  const auto whole = rag::passage_boxes(page1, words1, "Sale 1. Price. The price", PassagePart::whole);
  ASSERT_TRUE(whole);
  EXPECT_EQ(texts(words1, *whole), (std::vector<std::string>{"Sale", "1.", "Price.", "The", "price"}));
  const auto two_lines = rag::highlight_rects(words1, *whole, 1, 1);
  EXPECT_EQ(two_lines.size(), 2u);
}

TEST(PassageBoxes, APageInsideALongPassageIsWhollyHighlighted) {
  const auto words = boxes({{"all", "of", "this"}, {"page"}});
  const auto middle = rag::passage_boxes("all of this\npage", words, "before all of this page after", PassagePart::middle);
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->size(), 4u);
  const auto empty = rag::passage_boxes("", {}, "before after", PassagePart::middle);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const auto outside = rag::passage_boxes("all of this\npage", words, "something else", PassagePart::none);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
}

TEST(PassageBoxes, BoxesThatSplitOrOrderWordsOtherwiseStillMatch) {
  // A word set in two styles is two boxes; the text reads it as one word.
  const auto split = boxes({{"The", "Supp", "lier", "shall", "pay"}});
  auto r = rag::passage_boxes("The Supplier shall pay", split, "Supplier shall", PassagePart::whole);
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(split, *r), (std::vector<std::string>{"Supp", "lier", "shall"}));

  // The boxes read a footer before the body; the text reads it last. The
  // stretches the passage shares with the boxes are found where they are;
  // a stretch as short as the footer is too common to be trusted.
  const auto footer_first = boxes({{"Page", "3"}, {"The", "Buyer", "may", "inspect", "the", "goods."}});
  r = rag::passage_boxes("The Buyer may inspect the goods.\nPage 3", footer_first, "inspect the goods. Page 3 and more",
                         PassagePart::opening);
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(footer_first, *r), (std::vector<std::string>{"inspect", "the", "goods."}));
}

TEST(PassageBoxes, ATextThatNoLongerHoldsThePassageIsReportedChanged) {
  const std::string page = "The rent is 100 per month.";
  const auto words = boxes({{"The", "rent", "is", "100", "per", "month."}});
  EXPECT_FALSE(rag::passage_boxes(page, words, "The rent is 200 per month.", PassagePart::whole));
  EXPECT_FALSE(rag::passage_boxes(page, words, "Interest accrues daily.", PassagePart::opening));
  EXPECT_FALSE(rag::passage_boxes(page, words, "Interest accrues daily.", PassagePart::closing));
  EXPECT_FALSE(rag::passage_boxes(page, words, "Interest accrues daily.", PassagePart::middle));
  EXPECT_FALSE(rag::passage_boxes(page, words, "", PassagePart::whole));
}

}  // namespace
