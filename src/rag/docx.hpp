#pragma once
// The text of a Word document (Office Open XML): the paragraphs of its ZIP
// member "word/document.xml". Run by the document reader child, which holds
// the only copy of the inflated XML; stateless and thread-safe.
#include <string>

#include "base/result.hpp"

namespace rag {

// The text of a Word document held in memory, or the ZIP reader's
// description of why it cannot be read ("invalid Zip archive: ...").
base::Result<std::string> extract_docx_bytes(const std::string& data);

}  // namespace rag
