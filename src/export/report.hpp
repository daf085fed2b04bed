#pragma once
// The matter report: a matter's conversation with the sources of every answer,
// set on US Letter pages in the built-in fonts, optionally headed by the
// firm's logo.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "db/records.hpp"

namespace exporting {

// "March 5, 2026 at 3:07 PM": English month, day and hour without leading
// zeros, 12-hour clock.
std::string generated_at(const std::tm& local);

// The PDF file's bytes. A logo that is not a PNG or JPEG image is left out;
// it never fails the report. Fails only when the PDF writer itself does (out
// of memory, say).
base::Result<std::string> build_matter_pdf(std::string_view name, const std::vector<db::Message>& messages,
                                           const std::optional<std::string>& logo);

}  // namespace exporting
