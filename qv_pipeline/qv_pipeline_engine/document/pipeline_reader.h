#pragma once

#include <expected>
#include <string>

#include "document/pipeline_spec.h"

namespace qv::document {

// Reads a pipeline document; the error is the exact text the user reads.
[[nodiscard]] std::expected<PipelineSpec, std::string> read_pipeline_document(
    const std::string& path);

}  // namespace qv::document
