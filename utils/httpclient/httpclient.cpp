/*
 * Runs single HTTP(S) requests and SMTP submissions through libcurl. The library is opened at run
 * time through LazyLib into the shared curl function table, on the first call to Do or SendMail.
 * Each call checks its inputs, creates a fresh easy handle freed by EasyDeleter, and routes
 * libcurl's callbacks through a Transfer record on the stack. OnData caps the body, OnProgress
 * turns a stop request into an abort, and OnPrereq can refuse a connection that did not agree on
 * HTTP/2. Failures come back as text in Error, which is empty on success.
 */
#include "utils/httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "utils/jsonparse/jsonparse.h"
#include "utils/lazylib.h"

namespace utils::httpclient {

namespace {

// libcurl, with its TLS, Kerberos, LDAP, SSH and IDN libraries, is opened
// by the first request: a configuration without HTTP never maps it.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};
// OpenCurl fills these in. The pointers may be called only after OpenCurl has returned nullptr.
CurlApi curl;

// nullptr once libcurl is open and initialised, else why it is not.
const std::string* OpenCurl() {
  // The function-local static opens the library once and keeps any failure, so every later call
  // reports the same error.
  static const utils::LazyLib lib("libcurl.so.4", {
                                                      {"curl_global_init", &curl.global_init},
                                                      {"curl_easy_init", &curl.easy_init},
                                                      {"curl_easy_setopt", &curl.easy_setopt},
                                                      {"curl_easy_getinfo", &curl.easy_getinfo},
                                                      {"curl_easy_perform", &curl.easy_perform},
                                                      {"curl_easy_cleanup", &curl.easy_cleanup},
                                                      {"curl_easy_strerror", &curl.easy_strerror},
                                                      {"curl_slist_append", &curl.slist_append},
                                                      {"curl_slist_free_all", &curl.slist_free_all},
                                                  });
  if (!lib.ok()) return &lib.error();
  // curl_global_init runs once per process, after all symbols have resolved. Its result is not
  // inspected.
  static const bool init = [] {
    curl.global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)init;
  return nullptr;
}

// These are the HTTP token characters: letters, digits, and the fifteen marks listed below.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    // CR or LF would end the header line early and NUL would cut the C string, so any of them
    // rejects the value.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// An ASCII case-insensitive prefix test, used for the URL scheme and the Content-Type name.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// Per-transfer state shared with the libcurl callbacks. It lives in the caller's frame and must
// outlive easy_perform.
struct Transfer {
  std::string* body = nullptr;
  std::size_t max = 0;
  bool truncate = false;
  bool tooLarge = false;
  std::stop_token stop;
  CURL* easy = nullptr;
  bool requireH2 = false;
  bool notH2 = false;
};

size_t OnData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * nmemb;
  // Once a chunk would pass max, truncate keeps only the bytes up to max; for example, a 900-byte
  // body, a max of 1000 and a 300-byte chunk keep 100 bytes. Without truncate, tooLarge is set.
  if (t->body->size() + n > t->max) {
    if (t->truncate) {
      t->body->append(ptr, t->max - t->body->size());
      return n;  // the rest is read and dropped
    }
    t->tooLarge = true;
    return 0;  // aborts the transfer
  }
  t->body->append(ptr, n);
  return n;
}

// Runs once the connection is up, before the request goes out: a peer that
// did not choose HTTP/2 in the TLS handshake never sees the request.
int OnPrereq(void* userdata, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userdata);
  if (!t->requireH2) return CURL_PREREQFUNC_OK;
  curl_tlssessioninfo* info = nullptr;
  if (curl.easy_getinfo(t->easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
      info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) {
    return CURL_PREREQFUNC_OK;  // the version is checked on the answer
  }
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &len);
  // The ALPN identifier "h2" is exactly two bytes. Anything else, including no ALPN at all (len
  // 0), aborts before the request is sent.
  if (len == 2 && alpn[0] == 'h' && alpn[1] == '2') return CURL_PREREQFUNC_OK;
  t->notH2 = true;
  return CURL_PREREQFUNC_ABORT;
}

int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which the callers report
  // as a cancellation when the stop was requested.
  return t->stop.stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl.easy_cleanup(c); }
};

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // Names that are not tokens are returned unchanged.
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& ch : out) {
    auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    // A letter is uppercased only at the start or after a hyphen, so "content-TYPE" becomes
    // "Content-Type" and "x-api-key" becomes "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

std::string MaskURL(std::string_view url) {
  std::string out;
  size_t rest = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    size_t auth = scheme + 3;
    size_t end = url.find_first_of("/?#", auth);
    std::string_view authority = url.substr(auth, end == std::string_view::npos ? url.size() - auth : end - auth);
    out.append(url.substr(0, auth));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append("***@");
      authority = authority.substr(at + 1);
    }
    out.append(authority);
    rest = auth + (end == std::string_view::npos ? url.size() - auth : end - auth);
  }
  std::string_view tail = url.substr(rest);
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    out.append(tail.substr(0, q));
    out.append("?***");
  } else {
    out.append(tail);
  }
  return out;
}

Error Do(const Request& req, Response& resp, std::stop_token stop) {
  // resp is reset first, so an early return leaves no data from an earlier call.
  resp = Response{};
  if (const std::string* err = OpenCurl()) return "HTTP client unavailable: " + *err;

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return "invalid method \"" + method + "\"";
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k)) return "invalid header field name \"" + k + "\"";
    if (!ValidHeaderValue(v)) return "invalid header field value for \"" + k + "\"";
  }
  const bool https = StartsWithNoCase(req.url, "https://");
  // Http2TLS depends on TLS negotiation, so a plain http URL cannot satisfy it.
  if (req.protocol == Protocol::Http2TLS && !https) return "unsupported protocol scheme: HTTP/2 needs an https URL";

  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
  if (!easy) return "cannot create an HTTP client";
  CURL* c = easy.get();

  Transfer t;
  t.body = &resp.body;
  t.max = req.maxBody;
  t.truncate = req.truncateBody;
  t.stop = stop;
  t.easy = c;
  t.requireH2 = req.protocol == Protocol::Http2TLS;
  // errbuf must outlive every curl call that may write to it, and it does, since it lives in this
  // frame.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The handle is destroyed after this call, and FORBID_REUSE also keeps the connection out of
  // curl's pool.
  curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (req.followRedirects) {
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // A zero or negative timeout becomes 1000 ms, never an unbounded wait.
  const auto timeout = req.timeout.count() > 0 ? req.timeout : std::chrono::milliseconds(1000);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (!req.username.empty()) {
    curl.easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl.easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    curl.easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress callbacks run only while NOPROGRESS is cleared, and OnProgress needs them to see stop
  // requests.
  curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl.easy_setopt(c, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl.easy_setopt(c, CURLOPT_PREREQDATA, &t);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.tlsVerify ? 1L : 0L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.tlsVerify ? 2L : 0L);
  if (req.tlsVerify && !req.caFile.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  // Any protocol other than Http11 asks for HTTP/2 over TLS. The server may still answer over
  // HTTP/1.1, which is checked after the transfer.
  curl.easy_setopt(c, CURLOPT_HTTP_VERSION,
                   req.protocol == Protocol::Http11 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);

  // The method and the body.
  if (method == "HEAD") {
    curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || !req.body.empty()) {
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The headers, as given; curl's own Content-Type of form posts and its
  // "Expect: 100-continue" are left out.
  struct SList {
    curl_slist* p = nullptr;
    ~SList() { curl.slist_free_all(p); }
  } list;
  bool hasContentType = false;
  auto add = [&list](const std::string& line) {
    curl_slist* n = curl.slist_append(list.p, line.c_str());
    // On failure slist_append gives null, and the list built so far stays in list, whose
    // destructor frees it.
    if (n) list.p = n;
    return n != nullptr;
  };
  for (const auto& [k, v] : req.headers) {
    // The size check turns the prefix test into an exact, case-insensitive name match.
    if (k.size() == 12 && StartsWithNoCase(k, "content-type")) hasContentType = true;
    // "Name;" is curl's way of sending a header with an empty value.
    if (!add(v.empty() ? k + ";" : k + ": " + v)) return "out of memory";
  }
  if (!hasContentType && !add("Content-Type:")) return "out of memory";
  if (!add("Expect:")) return "out of memory";
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.p);

  CURLcode rc = curl.easy_perform(c);
  long version = 0;
  curl.easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  // The version is read even after a failure. It maps to 10, 11 or 20, and any other value gives
  // 0.
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      resp.httpVersion = 10;
      break;
    case CURL_HTTP_VERSION_1_1:
      resp.httpVersion = 11;
      break;
    case CURL_HTTP_VERSION_2_0:
      resp.httpVersion = 20;
      break;
    default:
      resp.httpVersion = 0;
      break;
  }
  // An ALPN refusal and an oversized body both end as callback aborts, so their flags are checked
  // before the stop token and the generic message.
  if (rc != CURLE_OK) {
    if (t.notH2) return "the server did not negotiate HTTP/2";
    if (t.tooLarge) return "response body larger than " + std::to_string(req.maxBody) + " bytes";
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return "request cancelled";
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
  }
  // status is filled only after a successful transfer. A failed one leaves Response's default.
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  // This covers a server that answered in another version after OnPrereq could not inspect ALPN.
  // Any version other than 10 is shown as 1.1.
  if (req.protocol == Protocol::Http2TLS && resp.httpVersion != 20) {
    return "the server did not negotiate HTTP/2 (answered over HTTP/" +
           std::string(resp.httpVersion == 10 ? "1.0" : "1.1") + ")";
  }
  return std::nullopt;
}

namespace {

// A read cursor over the message text for OnRead. pos only grows.
struct Upload {
  const std::string* text = nullptr;
  size_t pos = 0;
};

size_t OnRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<Upload*>(userdata);
  // Copies no more than libcurl's buffer holds. Returning 0 once pos reaches the end tells libcurl
  // the upload is complete.
  size_t n = std::min(size * nitems, u->text->size() - u->pos);
  std::memcpy(buf, u->text->data() + u->pos, n);
  u->pos += n;
  return n;
}

bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    // Only letters, digits and the characters of names, ports and IPv6 brackets are allowed.
    // Characters such as '/' or '@' would change the URL built from the host.
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_')) return false;
  }
  return true;
}

}  // namespace

Error SendMail(const Mail& mail, std::stop_token stop) {
  if (const std::string* err = OpenCurl()) return "mail client unavailable: " + *err;
  if (!ValidHost(mail.host)) return "invalid mail host \"" + mail.host + "\"";
  if (mail.port <= 0 || mail.port > 65535) return "invalid mail port " + std::to_string(mail.port);
  // The sender is wrapped in angle brackets for MAIL FROM, so brackets and line breaks inside it
  // are rejected.
  for (const auto& a : std::vector<std::string>{mail.from}) {
    if (!ValidHeaderValue(a) || a.find_first_of("<>") != std::string::npos) return "invalid address \"" + a + "\"";
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init());
  if (!easy) return "cannot create a mail client";
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.stop = stop;
  t.easy = c;
  Upload up{&mail.message, 0};
  // Port 465 uses TLS from the first byte (smtps). Other ports start in plain text.
  const bool implicitTLS = mail.port == 465;
  const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + mail.host + ":" + std::to_string(mail.port);
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mail.connectTimeout.count()));
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(mail.timeout.count()));
  // With a password, STARTTLS is required, so credentials never cross in the clear. Without one,
  // STARTTLS is tried but not required.
  if (!implicitTLS) curl.easy_setopt(c, CURLOPT_USE_SSL, mail.password.empty() ? (long)CURLUSESSL_TRY : (long)CURLUSESSL_ALL);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, mail.tlsVerify ? 1L : 0L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, mail.tlsVerify ? 2L : 0L);
  if (mail.tlsVerify && !mail.caFile.empty()) curl.easy_setopt(c, CURLOPT_CAINFO, mail.caFile.c_str());
  if (!mail.password.empty()) {
    curl.easy_setopt(c, CURLOPT_USERNAME, mail.user.c_str());
    curl.easy_setopt(c, CURLOPT_PASSWORD, mail.password.c_str());
  }
  const std::string from = "<" + mail.from + ">";
  curl.easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  struct SList {
    curl_slist* p = nullptr;
    ~SList() { curl.slist_free_all(p); }
  } rcpt;
  for (const auto& to : mail.to) {
    // Each recipient is checked as it is added. A bad one returns early, and rcpt's destructor
    // frees the partial list.
    if (!ValidHeaderValue(to) || to.find_first_of("<>") != std::string::npos) return "invalid address \"" + to + "\"";
    curl_slist* n = curl.slist_append(rcpt.p, ("<" + to + ">").c_str());
    if (!n) return "out of memory";
    rcpt.p = n;
  }
  curl.easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.p);
  // UPLOAD together with OnRead streams mail.message as the message body.
  curl.easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl.easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl.easy_setopt(c, CURLOPT_READDATA, &up);
  curl.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl.easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return "mail cancelled";
    return errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
  }
  return std::nullopt;
}

Error CheckJSONAnswer(std::string_view body) {
  // A body of exactly kMaxJSONAnswer bytes still passes.
  if (body.size() <= kMaxJSONAnswer) return std::nullopt;
  return "answer of " + std::to_string(body.size()) + " bytes is larger than " + std::to_string(kMaxJSONAnswer) +
         " bytes, not parsed as JSON";
}

std::string BodyForLog(std::string_view body) {
  if (body.size() <= kMaxLoggedBody) return std::string(body);
  // A long body is cut by jsonparse::Cut to kMaxLoggedBody and followed by its full byte count.
  return utils::jsonparse::Cut(body, kMaxLoggedBody) + " (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace utils::httpclient
