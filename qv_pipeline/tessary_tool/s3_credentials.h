#pragma once

// Where push finds its keys, the way S3 tools look: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN, else the profile AWS_PROFILE
// (or "default") of AWS_SHARED_CREDENTIALS_FILE (or ~/.aws/credentials).
// Never from the command line, so they stay out of process listings.

#include <expected>
#include <optional>
#include <string>

namespace qv::tessary_tool {

struct S3Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;
};

[[nodiscard]] std::expected<S3Credentials, std::string> find_credentials();

// The profile's keys from the text of a credentials file; nothing when the
// profile is missing or lacks a key.
[[nodiscard]] std::optional<S3Credentials> credentials_of_profile(const std::string& text,
                                                                  const std::string& profile);

// --region, else AWS_REGION, else AWS_DEFAULT_REGION, else "us-east-1".
[[nodiscard]] std::string find_region(const std::optional<std::string>& option);

// --endpoint, else AWS_ENDPOINT_URL, else the region's AWS address.
[[nodiscard]] std::string find_endpoint(const std::optional<std::string>& option,
                                        const std::string& region);

}  // namespace qv::tessary_tool
