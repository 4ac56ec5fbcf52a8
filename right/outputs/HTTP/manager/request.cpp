/*
 * Sends one HTTP request through libcurl's easy interface. Send first checks the method and every
 * header against the token and value rules, so malformed input fails before any network work. It
 * then configures a new handle, collects at most kMaxAnswer answer bytes through Sink, and lets
 * Progress abort the transfer when the caller's cancel flag is set. CanonicalHeaderKey shares the
 * token rule, so it only rewrites names that Send would accept.
 */
#include "right/outputs/HTTP/manager/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace right::outputs::HTTP::manager {
namespace {

// OR-ing 0x20 folds an upper-case ASCII letter onto its lower-case form, for example 'Q' (0x51)
// becomes 'q' (0x71), so one range check covers both cases.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is refused.
bool IsToken(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// A header value may not break the line it is sent on.
bool IsHeaderValue(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init must run once per process before handles are made; call_once keeps concurrent
  // first sends from racing on it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* out;
  // Appends until the body holds kMaxAnswer bytes, then drops the rest. It still returns the full
  // length, because returning less makes curl abort the transfer with an error.
  static size_t Write(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    if (s->out->size() < kMaxAnswer) s->out->append(data, std::min(len, kMaxAnswer - s->out->size()));
    return len;
  }
};

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. Without a flag it never
  // aborts.
  return cancel && cancel->load() ? 1 : 0;
}

}  // namespace

// Example: "x-API-key" becomes "X-Api-Key". upper is true only right after a '-' or at the start,
// so any character, a digit included, turns it off: "1abc-def" gives "1abc-Def".
std::string CanonicalHeaderKey(const std::string& name) {
  if (!IsToken(name)) return name;
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool Send(const Request& req, Response& resp, std::string* err, const std::atomic<bool>* cancel) {
  // fail returns false so each check can return it directly; err may be null.
  auto fail = [err](std::string why) {
    if (err) *err = std::move(why);
    return false;
  };
  if (req.method.empty()) return fail("no request method");
  if (!IsToken(req.method)) return fail("invalid request method \"" + req.method + "\"");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return fail("invalid header field name \"" + name + "\"");
    if (!IsHeaderValue(value)) return fail("invalid header field value for \"" + name + "\"");
  }
  GlobalInit();
  // The unique_ptr cleans up the handle on every return path below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot create a request");
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Resetting resp means a failed call leaves no status or body from an earlier use.
  resp = Response{};
  Sink sink{&resp.body};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // curl must not use signals for timeouts, because sends may run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // A zero timeout sets no limit at all.
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // NOBODY makes curl send HEAD without waiting for a body that a HEAD answer never has.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // The size is given explicitly, so the body is sent whole even if it contains zero bytes. curl
    // reads it from req.body, which lives until perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // curl calls the progress callback only when NOPROGRESS is 0, and the cancel check depends on
  // it.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  // curl takes a non-const pointer, but Progress only reads the flag.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.tls_verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.tls_verify ? 2L : 0L);
  if (req.tls_verify && !req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());

  // curl adds "Expect: 100-continue" to larger bodies and a form content type
  // to every body: both are switched off unless the caller sets them.
  bool has_type = false;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // The check ignores case, so a caller's content-type in any spelling suppresses the blank
    // Content-Type line.
    if (curl_strequal(name.c_str(), "Content-Type")) has_type = true;
    // "Name;" sends a header with an empty value; "Name:" would drop it
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request cancelled");
    // errbuf usually holds a more specific message than the generic text for the code.
    return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return true;
}

}  // namespace right::outputs::HTTP::manager
