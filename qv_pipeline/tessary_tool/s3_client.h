#pragma once

// A small client of the S3 API, over libcurl, which also signs every request
// (AWS signature version 4). Path-style addresses (ENDPOINT/BUCKET/KEY), so
// S3-compatible servers without bucket host names work too. Only the calls
// push needs. Transient failures (5xx, 429, a server that is gone or too slow)
// are retried with a doubling pause a bounded number of times; what is left
// comes back as an S3Error. One client per thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qv::tessary_tool {

struct S3Config {
  std::string endpoint;  // "https://host[:port]", no path
  std::string region = "us-east-1";
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // empty: none
  std::string ca_file;        // empty: the system's certificates
  int attempts = 8;           // per request, the first one included
  int first_pause_ms = 250;   // before the first retry; doubles up to 8 s
};

struct S3Error {
  long status = 0;      // HTTP status; 0 when no answer came
  std::string code;     // the S3 error code ("AccessDenied"), when the body had one
  std::string message;  // the whole text for the user
  bool transient = false;
};

struct S3Object {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;  // without the quotes
};

struct S3Upload {
  std::string key;
  std::string upload_id;
};

class S3Client {
 public:
  explicit S3Client(S3Config config);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Nothing when the bucket exists and may be read; else why not.
  [[nodiscard]] std::optional<S3Error> check_bucket(const std::string& bucket);

  // The object's size and ETag; nothing when there is no such object.
  [[nodiscard]] std::expected<std::optional<S3Object>, S3Error> head_object(
      const std::string& bucket, const std::string& key);

  // Puts the bytes under the key; returns the ETag the server gave.
  [[nodiscard]] std::expected<std::string, S3Error> put_object(const std::string& bucket,
                                                               const std::string& key,
                                                               std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::expected<std::vector<std::uint8_t>, S3Error> get_object(
      const std::string& bucket, const std::string& key);

  // Every object whose key starts with the prefix, by key.
  [[nodiscard]] std::expected<std::vector<S3Object>, S3Error> list_objects(
      const std::string& bucket, const std::string& prefix);

  [[nodiscard]] std::expected<std::string, S3Error> create_multipart_upload(
      const std::string& bucket, const std::string& key);
  // Returns the part's ETag, for complete_multipart_upload.
  [[nodiscard]] std::expected<std::string, S3Error> upload_part(
      const std::string& bucket, const std::string& key, const std::string& upload_id,
      int part_number, std::span<const std::uint8_t> bytes);
  // The ETags of parts 1, 2, ... in order.
  [[nodiscard]] std::expected<void, S3Error> complete_multipart_upload(
      const std::string& bucket, const std::string& key, const std::string& upload_id,
      const std::vector<std::string>& part_etags);
  [[nodiscard]] std::expected<void, S3Error> abort_multipart_upload(const std::string& bucket,
                                                                    const std::string& key,
                                                                    const std::string& upload_id);
  // The unfinished multipart uploads whose key starts with the prefix.
  [[nodiscard]] std::expected<std::vector<S3Upload>, S3Error> list_multipart_uploads(
      const std::string& bucket, const std::string& prefix);

  // Called with the bytes of a body as they go out, for progress.
  std::function<void(std::uint64_t)> on_sent;

  struct Request;
  struct Response;

 private:
  std::expected<Response, S3Error> perform_once(const Request& request);
  std::expected<Response, S3Error> perform(const Request& request);

  S3Config config_;
  void* curl_ = nullptr;
};

// "s3://BUCKET/PREFIX" into its bucket and its prefix (no slash at either
// end; may be empty).
struct S3Location {
  std::string bucket;
  std::string prefix;
};
[[nodiscard]] std::expected<S3Location, std::string> parse_s3_url(const std::string& url);

// The key with everything but unreserved characters and '/' percent-encoded.
[[nodiscard]] std::string encode_key(const std::string& key);

}  // namespace qv::tessary_tool
