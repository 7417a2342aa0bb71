/*
 * Finds the S3 keys, region and endpoint, each from the first source that has them. Keys come from
 * the environment as a pair, else from one profile of a credentials file, read whole and parsed
 * line by line. An environment variable set to nothing counts as unset throughout, so lookup moves
 * on to the next source.
 */
#include "tessary_tool/s3_credentials.h"

#include "platform/env.h"
#include "platform/files.h"
#include "tessary_native/partition_files.h"

namespace qv::tessary_tool {
namespace {

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped at the back only, which drops the '\r' of a file with Windows line
  // ends.
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> non_empty_env(const std::string& name) {
  auto value = platform::get_env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  auto file = tessary::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = tessary::read_at(*file, 0, static_cast<std::size_t>(file->size));
  // The handle is released before the result is checked, so a failed read doesn't keep the file
  // open.
  file->handle.reset();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<S3Credentials> credentials_of_profile(const std::string& text,
                                                    const std::string& profile) {
  S3Credentials found;
  // Stays false until the wanted header, so settings above the first section are ignored.
  bool in_profile = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = trimmed(std::string_view(text).substr(at, end - at));
    // Steps past the newline. On a last line without one, this gives size + 1 and ends the loop.
    at = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // "[default]" has 9 characters, so the 7 after the bracket are compared; "[ default ]"
      // matches too. Any other header switches the flag off again.
      in_profile = trimmed(std::string_view(line).substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!in_profile) continue;
    // Only the first '=' splits, so "aws_secret_access_key = ab=cd" keeps "ab=cd" as its value.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = trimmed(std::string_view(line).substr(0, equals));
    const std::string value = trimmed(std::string_view(line).substr(equals + 1));
    // A repeated name overwrites the earlier value, also when the profile has several sections.
    if (name == "aws_access_key_id") found.access_key = value;
    if (name == "aws_secret_access_key") found.secret_key = value;
    if (name == "aws_session_token") found.session_token = value;
  }
  if (found.access_key.empty() || found.secret_key.empty()) return std::nullopt;
  return found;
}

std::expected<S3Credentials, std::string> find_credentials() {
  auto key = non_empty_env("AWS_ACCESS_KEY_ID");
  auto secret = non_empty_env("AWS_SECRET_ACCESS_KEY");
  // Half a pair isn't completed from the file: with one of the two unset, both keys come from the
  // profile, and so does the session token.
  if (key && secret) {
    return S3Credentials{*key, *secret, non_empty_env("AWS_SESSION_TOKEN").value_or("")};
  }
  const std::string profile = non_empty_env("AWS_PROFILE").value_or("default");
  std::optional<std::string> path = non_empty_env("AWS_SHARED_CREDENTIALS_FILE");
  if (!path) {
    auto home = non_empty_env("HOME");
    if (!home) home = non_empty_env("USERPROFILE");
    if (home) path = tessary::join_path(tessary::join_path(*home, ".aws"), "credentials");
  }
  // Built before the file is touched, since no path, an unreadable file and an incomplete profile
  // all give this same message; the read error itself is dropped.
  const std::string missing =
      "no credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give profile '" +
      profile + "' in " + (path ? *path : std::string("~/.aws/credentials"));
  if (!path) return std::unexpected(missing);
  auto text = read_text(*path);
  if (!text) return std::unexpected(missing);
  auto found = credentials_of_profile(*text, profile);
  if (!found) return std::unexpected(missing);
  return *found;
}

std::string find_region(const std::optional<std::string>& option) {
  // An option that was given wins as it stands, even if empty.
  if (option) return *option;
  if (auto region = non_empty_env("AWS_REGION")) return *region;
  if (auto region = non_empty_env("AWS_DEFAULT_REGION")) return *region;
  return "us-east-1";
}

std::string find_endpoint(const std::optional<std::string>& option, const std::string& region) {
  if (option) return *option;
  if (auto endpoint = non_empty_env("AWS_ENDPOINT_URL")) return *endpoint;
  return "https://s3." + region + ".amazonaws.com";
}

}  // namespace qv::tessary_tool
