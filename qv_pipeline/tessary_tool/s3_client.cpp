/*
 * Speaks the part of the S3 protocol that push needs, over one libcurl handle per client. Each
 * operation fills a Request, perform sends it through perform_once and repeats it after passing
 * failures, and the operation then picks its result from the headers or the XML body. Because each
 * request resets and reuses the handle, a client must not serve two threads at once. Request
 * bodies are only viewed, so the caller's bytes must stay in place until the call returns.
 */
#include "tessary_tool/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "tessary_tool/digest.h"

namespace qv::tessary_tool {

// One request before encoding: key and query hold plain text, and perform_once encodes, sorts and
// signs them. Encoding them earlier would encode them twice.
struct S3Client::Request {
  std::string method = "GET";
  std::string bucket;
  std::string key;
  std::vector<std::pair<std::string, std::string>> query;
  // A view, not a copy. It must stay valid through all attempts, as each one reads it again from
  // the start.
  std::span<const std::uint8_t> body;
  bool has_body = false;
  // Complete lines of the form "Name: value".
  std::vector<std::string> headers;
  bool head = false;
};

struct S3Client::Response {
  long status = 0;
  std::string body;
  // HTTP header names ignore case, so take_header lowers them and lookups here must use "etag" or
  // "content-length".
  std::map<std::string, std::string> headers;  // names in lower case
};

namespace {

// The characters that request signing leaves as they are. The ranges are spelled out so that the
// locale has no say.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Encodes byte by byte: "a b/c" becomes "a%20b/c" with slashes kept and "a%20b%2Fc" without. The
// signing rules want upper-case digits. The loop variable is unsigned so that a byte above 127
// gives an index of 8 to 15 and not a negative one.
std::string percent_encode(const std::string& text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Works in one pass and does not read its own output again, so "&amp;lt;" becomes "&lt;" and not
// "<". Entities outside the table, such as numeric ones, stay as they are.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool replaced = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out += c;
        // Leaves i on the entity's last character; the loop's own step moves past it.
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += '&';
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The raw inner texts of every <tag>...</tag> in the text, in order. The S3
// answers push reads are flat enough that no general XML parser is needed.
std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag) {
  // The closing bracket is part of the search, so "Upload" does not match "<UploadId>". A tag
  // written with attributes is not found either.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t begin = at + open.size();
    const std::size_t end = xml.find(close, begin);
    // A text cut off inside an element ends the search; the incomplete element is not returned.
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(begin, end - begin));
    at = end + close.size();
  }
  return found;
}

// Takes the first match and returns an empty string when there is none, so callers cannot tell a
// missing element from an empty one and treat both as missing.
std::string xml_value(std::string_view xml, std::string_view tag) {
  auto found = xml_elements(xml, tag);
  return found.empty() ? std::string() : xml_unescape(found.front());
}

// Servers send an ETag in double quotes, and callers compare it without them. Text without a quote
// at both ends comes back unchanged.
std::string unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::string where(const std::string& bucket, const std::string& key) {
  return "s3://" + bucket + (key.empty() ? "" : "/" + key);
}

// The message for an answer that is not a success; the body's own words
// where it has them. Secrets never appear: only the bucket and key are named.
S3Error http_error(long status, const std::string& body, const std::string& what) {
  S3Error error;
  error.status = status;
  // The answer to a HEAD request has no body, so code and text are empty there and the status
  // alone decides.
  error.code = xml_value(body, "Code");
  const std::string text = xml_value(body, "Message");
  // Marks what perform may try again. The two codes matter where the status does not show it:
  // RequestTimeout, for instance, comes from S3 with status 400.
  error.transient = status >= 500 || status == 429 || status == 408 || error.code == "SlowDown" ||
                    error.code == "RequestTimeout";
  std::string reason = std::to_string(status);
  if (!error.code.empty()) reason += " " + error.code;
  if (!text.empty()) reason += ": " + text;
  if (status == 403) {
    error.message = what + ": access denied (" + reason +
                    "); check the access key, the secret and the bucket's permissions";
  } else if (status == 404 && (error.code == "NoSuchBucket" || error.code.empty())) {
    error.message = what + ": not found (" + reason + ")";
  } else {
    error.message = what + ": the server answered " + reason;
  }
  return error;
}

// Network failures that may pass by themselves. All others, such as a certificate that fails
// verification, would fail the same way again and are reported at once.
bool is_transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// Reading position in one attempt's body. perform_once makes a new one each time, so a repeated
// request starts again at byte 0.
struct BodySource {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  const std::function<void(std::uint64_t)>* on_sent = nullptr;
};

// libcurl asks for the body through this, a buffer at a time; returning 0 tells it that the body
// has ended.
std::size_t read_body(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* source = static_cast<BodySource*>(data);
  const std::size_t n = std::min(size * count, source->bytes.size() - source->at);
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += n;
  // Reports bytes as libcurl takes them, before the server has confirmed anything, and reports
  // them again when the request is repeated.
  if (n > 0 && source->on_sent != nullptr && *source->on_sent) (*source->on_sent)(n);
  return n;
}

// libcurl treats a returned count other than the one it passed in as an error and stops the
// transfer.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. The data has no terminating zero, hence the view with a length.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(target);
  std::string_view line(data, size * count);
  // A new status line (after "100 Continue", or a redirect) starts afresh.
  if (line.starts_with("HTTP/")) headers->clear();
  // Only the first colon separates, so a value may contain more of them. Lines without one are
  // skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    (*headers)[name] = std::string(value);
  }
  return size * count;
}

// Owns the list for one request. libcurl does not copy it, so the object must live until the
// transfer has ended.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& header) { list = curl_slist_append(list, header.c_str()); }
};

// Global setup must happen once in the process, while clients are created on several threads;
// call_once makes the others wait until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Trailing slashes of the endpoint are dropped because perform_once adds its own. A handle that
// could not be created is reported by the first request, as a constructor has no result to return.
S3Client::S3Client(S3Config config) : config_(std::move(config)) {
  global_init();
  curl_ = curl_easy_init();
  while (!config_.endpoint.empty() && config_.endpoint.back() == '/') config_.endpoint.pop_back();
}

S3Client::~S3Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

// Makes a single attempt. Any HTTP answer counts as a result here, even a 404 or 500; only a
// transfer that broke down is an error, with status 0. perform judges the answers.
std::expected<S3Client::Response, S3Error> S3Client::perform_once(const Request& request) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return std::unexpected(S3Error{0, "", "libcurl could not start", false});
  // Clears the options of the request before, such as a HEAD's lack of a body, but keeps the open
  // connection for reuse.
  curl_easy_reset(curl);

  // The bucket goes into the path, not the host name: bucket "b" and key "x y" give "/b/x%20y"
  // after the endpoint. Requests on the bucket itself have no key.
  std::string url = config_.endpoint + "/" + percent_encode(request.bucket, false);
  if (!request.key.empty()) url += "/" + encode_key(request.key);
  auto query = request.query;
  // The signature covers the query as written: sorted, each part encoded.
  std::sort(query.begin(), query.end());
  // An empty value keeps its equals sign, so "uploads" is sent as "uploads=".
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += (i == 0 ? "?" : "&") + percent_encode(query[i].first, false) + "=" +
           percent_encode(query[i].second, false);
  }

  HeaderList headers;
  // Swift refuses a signed request without it; the body is checked by its
  // Content-MD5 and by the ETag afterwards instead.
  headers.add("x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!config_.session_token.empty()) headers.add("x-amz-security-token: " + config_.session_token);
  for (const std::string& header : request.headers) headers.add(header);

  Response response;
  BodySource source{request.body, 0, &on_sent};
  // The form libcurl expects for its AWS signing: two provider names, the region and the service.
  const std::string signing = "aws:amz:" + config_.region + ":s3";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, signing.c_str());
  // Not CURLOPT_USERPWD: that splits at the first colon, which keys may hold.
  curl_easy_setopt(curl, CURLOPT_USERNAME, config_.access_key.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, config_.secret_key.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  // Keeps libcurl from using signals for its timeouts, which would not be safe with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  // A transfer that stalls below 1 KiB/s for 30 s counts as a timeout.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  if (!config_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  // With this libcurl sends HEAD and does not wait for the body that Content-Length announces.
  if (request.head) {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    // The upload option makes the request a PUT whose body is drawn from read_body.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    // Gives the length in advance, so that the body goes out with a Content-Length and not in
    // chunks.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    return std::unexpected(S3Error{0, "",
                                   where(request.bucket, request.key) + ": " + config_.endpoint +
                                       ": " + curl_easy_strerror(code),
                                   is_transient(code)});
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// Repeats a request until it succeeds, fails for good or has used up config_.attempts. The first
// try is always made. It blocks the calling thread during the pauses, which holds up one
// connection of a push and not the others.
std::expected<S3Client::Response, S3Error> S3Client::perform(const Request& request) {
  int pause_ms = config_.first_pause_ms;
  for (int attempt = 1;; ++attempt) {
    auto response = perform_once(request);
    std::optional<S3Error> error;
    if (!response) {
      error = response.error();
    } else if (response->status >= 300) {
      error = http_error(response->status, response->body, where(request.bucket, request.key));
    } else if (request.method == "POST" && response->body.find("<Error>") != std::string::npos) {
      // A completion can fail after its 200 has gone out: the error is the body.
      error = http_error(500, response->body, where(request.bucket, request.key));
    }
    if (!error) return response;
    // A lasting failure ends here on the first attempt. A passing one ends here after the last,
    // and its message then says how many were made.
    if (!error->transient || attempt >= config_.attempts) {
      if (error->transient) {
        error->message += " (gave up after " + std::to_string(attempt) + " attempts)";
      }
      if (response && response->status >= 300) {
        // The caller tells "no such object" from a failure by the status.
        error->status = response->status;
      }
      return std::unexpected(std::move(*error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // Each pause is twice the one before, up to 8 seconds: a first pause of 500 ms is followed by
    // 1000, 2000, 4000, 8000 and again 8000.
    pause_ms = std::min(pause_ms * 2, 8000);
  }
}

// Returns the error, or nothing when all is well, so a value that tests true means failure.
// Listing at most one key tries the endpoint, the credentials and the bucket's name in a single
// request.
std::optional<S3Error> S3Client::check_bucket(const std::string& bucket) {
  Request request;
  request.method = "GET";
  request.bucket = bucket;
  request.query = {{"list-type", "2"}, {"max-keys", "1"}};
  auto response = perform(request);
  if (!response) {
    S3Error error = response.error();
    if (error.status == 404) error.message = "bucket '" + bucket + "' does not exist";
    return error;
  }
  return std::nullopt;
}

std::expected<std::optional<S3Object>, S3Error> S3Client::head_object(const std::string& bucket,
                                                                      const std::string& key) {
  Request request;
  request.method = "HEAD";
  request.head = true;
  request.bucket = bucket;
  request.key = key;
  auto response = perform(request);
  if (!response) {
    // A missing object is an ordinary answer, not an error. A missing bucket answers 404 as well
    // and HEAD gives no code to tell them apart, so check_bucket should come first.
    if (response.error().status == 404) return std::optional<S3Object>();
    return std::unexpected(response.error());
  }
  S3Object object;
  object.key = key;
  try {
    // A missing header reads as an empty string, which stoull refuses by throwing; a size is
    // therefore never made up.
    object.size = std::stoull(response->headers["content-length"]);
  } catch (const std::exception&) {
    return std::unexpected(S3Error{0, "", where(bucket, key) + ": no Content-Length", false});
  }
  object.etag = unquoted(response->headers["etag"]);
  return std::optional<S3Object>(std::move(object));
}

std::expected<std::string, S3Error> S3Client::put_object(const std::string& bucket,
                                                         const std::string& key,
                                                         std::span<const std::uint8_t> bytes) {
  Request request;
  request.method = "PUT";
  request.bucket = bucket;
  request.key = key;
  request.body = bytes;
  request.has_body = true;
  // The server refuses a body that does not match: nothing torn is stored.
  request.headers.push_back("Content-MD5: " + base64(md5_of(bytes)));
  request.headers.push_back("Content-Type: application/octet-stream");
  auto response = perform(request);
  if (!response) return std::unexpected(response.error());
  return unquoted(response->headers["etag"]);
}

// Holds the whole object in memory, first as the response body and then as the returned copy.
std::expected<std::vector<std::uint8_t>, S3Error> S3Client::get_object(const std::string& bucket,
                                                                       const std::string& key) {
  Request request;
  request.bucket = bucket;
  request.key = key;
  auto response = perform(request);
  if (!response) return std::unexpected(response.error());
  return std::vector<std::uint8_t>(response->body.begin(), response->body.end());
}

// Collects all pages of the listing. A failure on a later page drops the earlier ones, so a
// returned list is complete.
std::expected<std::vector<S3Object>, S3Error> S3Client::list_objects(const std::string& bucket,
                                                                     const std::string& prefix) {
  std::vector<S3Object> objects;
  std::string token;
  for (;;) {
    Request request;
    request.bucket = bucket;
    request.query = {{"list-type", "2"}, {"prefix", prefix}};
    if (!token.empty()) request.query.emplace_back("continuation-token", token);
    auto response = perform(request);
    if (!response) return std::unexpected(response.error());
    // The views point into this page's body, so what is kept is copied out of them before the next
    // page.
    for (std::string_view contents : xml_elements(response->body, "Contents")) {
      S3Object object;
      object.key = xml_value(contents, "Key");
      try {
        object.size = std::stoull(xml_value(contents, "Size"));
      } catch (const std::exception&) {
        return std::unexpected(
            S3Error{0, "", where(bucket, object.key) + ": no size listed", false});
      }
      object.etag = unquoted(xml_value(contents, "ETag"));
      objects.push_back(std::move(object));
    }
    token = xml_value(response->body, "NextContinuationToken");
    // An empty token ends the loop even if the answer claims more, since asking without a token
    // would bring the first page again.
    if (xml_value(response->body, "IsTruncated") != "true" || token.empty()) break;
  }
  return objects;
}

std::expected<std::string, S3Error> S3Client::create_multipart_upload(const std::string& bucket,
                                                                      const std::string& key) {
  Request request;
  request.method = "POST";
  request.bucket = bucket;
  request.key = key;
  request.query = {{"uploads", ""}};
  request.headers.push_back("Content-Type: application/octet-stream");
  auto response = perform(request);
  if (!response) return std::unexpected(response.error());
  std::string id = xml_value(response->body, "UploadId");
  // Without an id no part could be sent and nothing could be aborted, so this counts as a failure
  // despite the good status.
  if (id.empty()) {
    return std::unexpected(
        S3Error{0, "", where(bucket, key) + ": no upload id in the answer", false});
  }
  return id;
}

// Parts are numbered from 1. The returned ETag must be kept, since completing the upload has to
// name it beside the same number.
std::expected<std::string, S3Error> S3Client::upload_part(const std::string& bucket,
                                                          const std::string& key,
                                                          const std::string& upload_id,
                                                          int part_number,
                                                          std::span<const std::uint8_t> bytes) {
  Request request;
  request.method = "PUT";
  request.bucket = bucket;
  request.key = key;
  request.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}};
  request.body = bytes;
  request.has_body = true;
  // Lets the server refuse a part damaged on the way, before it becomes part of the object.
  request.headers.push_back("Content-MD5: " + base64(md5_of(bytes)));
  auto response = perform(request);
  if (!response) return std::unexpected(response.error());
  return unquoted(response->headers["etag"]);
}

// The position in part_etags gives the part number, index 0 being part 1, so the list must be in
// upload order without gaps. The quotes that upload_part took off are put back.
std::expected<void, S3Error> S3Client::complete_multipart_upload(
    const std::string& bucket, const std::string& key, const std::string& upload_id,
    const std::vector<std::string>& part_etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < part_etags.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
           xml_escape(part_etags[i]) + "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  Request request;
  request.method = "POST";
  request.bucket = bucket;
  request.key = key;
  request.query = {{"uploadId", upload_id}};
  // The request views the local text, which lives until perform has returned.
  request.body = std::span(reinterpret_cast<const std::uint8_t*>(xml.data()), xml.size());
  request.has_body = true;
  request.headers.push_back("Content-Type: application/xml");
  auto response = perform(request);
  if (!response) return std::unexpected(response.error());
  return {};
}

std::expected<void, S3Error> S3Client::abort_multipart_upload(const std::string& bucket,
                                                              const std::string& key,
                                                              const std::string& upload_id) {
  Request request;
  request.method = "DELETE";
  request.bucket = bucket;
  request.key = key;
  request.query = {{"uploadId", upload_id}};
  auto response = perform(request);
  // Gone already is what an abort wants.
  if (!response && response.error().status != 404) return std::unexpected(response.error());
  return {};
}

// Returns keys in plain text, ready for abort_multipart_upload, which encodes them again.
std::expected<std::vector<S3Upload>, S3Error> S3Client::list_multipart_uploads(
    const std::string& bucket, const std::string& prefix) {
  std::vector<S3Upload> uploads;
  std::string key_marker, id_marker;
  for (;;) {
    Request request;
    request.bucket = bucket;
    request.query = {{"prefix", prefix}, {"uploads", ""}};
    // A page ends at a key and an upload id together, as one key can have several unfinished
    // uploads; both markers are needed to go on from there.
    if (!key_marker.empty()) {
      request.query.emplace_back("key-marker", key_marker);
      request.query.emplace_back("upload-id-marker", id_marker);
    }
    auto response = perform(request);
    if (!response) return std::unexpected(response.error());
    for (std::string_view upload : xml_elements(response->body, "Upload")) {
      uploads.push_back({xml_value(upload, "Key"), xml_value(upload, "UploadId")});
    }
    key_marker = xml_value(response->body, "NextKeyMarker");
    id_marker = xml_value(response->body, "NextUploadIdMarker");
    if (xml_value(response->body, "IsTruncated") != "true" || key_marker.empty()) break;
  }
  return uploads;
}

std::expected<S3Location, std::string> parse_s3_url(const std::string& url) {
  if (!url.starts_with("s3://")) {
    return std::unexpected("'" + url + "' is not an address s3://BUCKET/PREFIX");
  }
  std::string rest = url.substr(5);
  const std::size_t slash = rest.find('/');
  S3Location location;
  location.bucket = rest.substr(0, slash);
  if (slash != std::string::npos) location.prefix = rest.substr(slash + 1);
  while (!location.prefix.empty() && location.prefix.back() == '/') location.prefix.pop_back();
  while (!location.prefix.empty() && location.prefix.front() == '/') location.prefix.erase(0, 1);
  if (location.bucket.empty()) return std::unexpected("'" + url + "' names no bucket");
  for (unsigned char c : location.bucket) {
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '.')) {
      return std::unexpected("'" + url +
                             "': a bucket name is lower-case letters, digits, '-' and '.'");
    }
  }
  // Refuses bytes below 0x20 and 0x7f; bytes above that, as in UTF-8 names, pass and are encoded
  // when sent.
  for (unsigned char c : location.prefix) {
    if (c < 0x20 || c == 0x7f) return std::unexpected("'" + url + "': control byte in the prefix");
  }
  return location;
}

// Slashes stay, as they separate the levels of the path in the address.
std::string encode_key(const std::string& key) { return percent_encode(key, true); }

}  // namespace qv::tessary_tool
