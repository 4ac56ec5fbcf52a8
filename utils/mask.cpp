#include "utils/mask.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "utils/lazylib.h"
#include "utils/strings.h"

namespace utils {
namespace {

bool IsUserChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '%' || c == '+';
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void MaskLiterals(std::string& s, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t p = s.find(secret); p != std::string::npos; p = s.find(secret, p + kMaskText.size()))
      s.replace(p, secret.size(), kMaskText);
  }
}

// The end of a key=value value that starts at `i`.
size_t ValueEnd(const std::string& s, size_t i) {
  if (i >= s.size()) return i;
  const char open = s[i];
  if (open == '{' || open == '"' || open == '\'') {
    const char close = open == '{' ? '}' : open;
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] != close) continue;
      if (j + 1 < s.size() && s[j + 1] == close) {
        ++j;  // doubled: part of the value
        continue;
      }
      return j + 1;
    }
    return s.size();
  }
  size_t j = i;
  while (j < s.size() && s[j] != ';' && s[j] != '&' && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
  return j;
}

void MaskKeyValues(std::string& s) {
  static const std::string_view keys[] = {"password", "passwd", "pwd"};
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')) continue;
    for (auto key : keys) {
      if (s.size() - i < key.size() || !IEquals(std::string_view(s).substr(i, key.size()), key)) continue;
      size_t j = i + key.size();
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      if (j >= s.size() || s[j] != '=') continue;
      ++j;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
      const size_t end = ValueEnd(s, j);
      if (std::string_view(s).substr(j, end - j) != kMaskText) s.replace(j, end - j, kMaskText);
      i = j + kMaskText.size() - 1;
      break;
    }
  }
}

// "user:password@" ending at the "@" at `at`: the password between the
// first ":" after a user name that starts the word and `at`.
void MaskUserInfo(std::string& s, size_t at, size_t floor) {
  for (size_t c = at; c-- > floor;) {
    if (s[c] != ':') continue;
    size_t u = c;
    while (u > floor && IsUserChar(s[u - 1])) --u;
    if (u == c) continue;  // no user name before this colon
    if (u > floor) {
      const char before = s[u - 1];
      if (!(std::isspace(static_cast<unsigned char>(before)) || before == '"' || before == '\'' || before == '(' ||
            before == '[' || before == '=' || before == ','))
        continue;  // inside the password
    }
    if (std::string_view(s).substr(c + 1, at - c - 1) != kMaskText) s.replace(c + 1, at - c - 1, kMaskText);
    return;
  }
}

void MaskUrls(std::string& s) {
  for (size_t p = s.find("://"); p != std::string::npos; p = s.find("://", p + 3)) {
    const size_t auth = p + 3;
    size_t end = s.find_first_of("/?# \t\n", auth);
    if (end == std::string::npos) end = s.size();
    const size_t at = s.rfind('@', end);
    if (at == std::string::npos || at < auth) continue;
    MaskUserInfo(s, at, auth);
  }
}

void MaskDsn(std::string& s) {
  static const std::string_view nets[] = {"@tcp(", "@unix(", "@/"};
  for (auto net : nets) {
    size_t at = s.rfind(net);
    if (at == std::string::npos) continue;
    if (s.rfind("://", at) != std::string::npos) continue;  // a URL: done above
    MaskUserInfo(s, at, 0);
    return;
  }
}

}  // namespace

std::string MaskSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  MaskLiterals(s, secrets);
  MaskUrls(s);
  MaskDsn(s);
  MaskKeyValues(s);
  return s;
}

// ---- connection texts by form -------------------------------------------

namespace {

constexpr size_t npos = std::string_view::npos;

// A stretch of the text that holds a password.
struct Span {
  size_t begin, end;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// What the password spans and the passwords of one text came to.
struct Found {
  std::vector<Span> spans;
  std::vector<std::string> passwords;  // as the client reads them
  bool quote = false;                  // see Replace
};

// `text` with every non-empty span replaced by the mask text; `quote` puts
// single quotes around the mask where the next character would otherwise
// run on into it (libpq's keyword/value form).
std::string Replace(std::string_view text, std::vector<Span> spans, bool quote = false) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t at = 0;
  for (const Span& s : spans) {
    if (s.begin < at || s.end <= s.begin) continue;
    out.append(text.substr(at, s.begin - at));
    const bool runs_on = quote && s.end < text.size() && !IsSpace(text[s.end]);
    if (runs_on) out.push_back('\'');
    out.append(kMaskText);
    if (runs_on) out.push_back('\'');
    at = s.end;
  }
  out.append(text.substr(at));
  return out;
}

// ---- MySQL: user[:password]@net(addr)/db ----

bool MySqlPasswords(std::string_view s, Found& f) {
  const size_t slash = s.rfind('/');
  if (slash == npos) return false;
  const size_t at = s.substr(0, slash).rfind('@');
  if (at == npos) return true;
  const size_t colon = s.substr(0, at).find(':');
  if (colon == npos) return true;
  f.spans.push_back({colon + 1, at});
  f.passwords.emplace_back(s.substr(colon + 1, at - colon - 1));
  return true;
}

// ---- key=value; (SQL Server, ODBC) ----

bool KeyValuePasswords(std::string_view s, bool braces, Found& f) {
  std::vector<KeyValue> kvs;
  std::string err;
  if (!ReadKeyValues(s, braces, kvs, &err)) return false;
  for (const auto& kv : kvs) {
    if ((kv.key != "password" && kv.key != "pwd") || kv.value.empty()) continue;
    f.spans.push_back({kv.begin, kv.end});
    f.passwords.push_back(kv.value);
  }
  return true;
}

// ---- URL: scheme://[user[:password]@]host[:port][/path] ----

bool UrlPasswords(std::string_view s, Found& f) {
  const size_t scheme = s.find("://");
  if (scheme == npos) return false;
  const size_t auth = scheme + 3;
  const size_t auth_end = std::min(s.find_first_of("/?#", auth), s.size());
  const std::string_view authority = s.substr(auth, auth_end - auth);
  const size_t at = authority.rfind('@');
  // An "@" further on with none in the authority: a password that holds "/",
  // "?" or "#" unencoded, which the URL reader takes for the path.
  if (at == npos && s.find('@', auth_end) != npos) return false;
  std::string_view host = authority;
  if (at != npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    std::string user, password;
    const size_t colon = userinfo.find(':');
    if (!PercentDecode(userinfo.substr(0, colon), user)) return false;
    if (colon != npos) {
      if (!PercentDecode(userinfo.substr(colon + 1), password)) return false;
      f.spans.push_back({auth + colon + 1, auth + at});
      f.passwords.push_back(std::move(password));
    }
  }
  // host[:port] or [v6][:port]: a port of digits only
  size_t colon = npos;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == npos) return false;
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else {
    colon = host.rfind(':');
  }
  if (colon != npos)
    for (char c : host.substr(colon + 1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// ---- libpq: keyword=value pairs or a postgresql:// URI ----

// libpq is opened by the first text of its form: a gateway without a
// PostgreSQL storage never maps it.
decltype(&::PQconninfoParse) p_PQconninfoParse = nullptr;
decltype(&::PQconninfoFree) p_PQconninfoFree = nullptr;

bool OpenLibpq() {
  static const LazyLib lib("libpq.so.5", {{"PQconninfoParse", &p_PQconninfoParse}, {"PQconninfoFree", &p_PQconninfoFree}});
  return lib.ok();
}

constexpr const char* kPgSecretKeys[] = {"password", "sslpassword"};

bool IsPgSecretKey(std::string_view k) {
  return std::any_of(std::begin(kPgSecretKeys), std::end(kPgSecretKeys), [&](const char* s) { return k == s; });
}

// The secret options (password, sslpassword) libpq reads from `text`, by
// keyword, unset ones empty; nothing when libpq refuses the text.
std::optional<std::vector<std::string>> PgSecrets(const std::string& text) {
  if (!OpenLibpq()) return std::nullopt;
  PQconninfoOption* opts = p_PQconninfoParse(text.c_str(), nullptr);
  if (!opts) return std::nullopt;
  std::vector<std::string> out(std::size(kPgSecretKeys));
  for (const PQconninfoOption* o = opts; o->keyword; ++o)
    for (size_t k = 0; k < out.size(); ++k)
      if (o->val && std::string_view(o->keyword) == kPgSecretKeys[k]) out[k] = o->val;
  p_PQconninfoFree(opts);
  return out;
}

size_t PgUriPrefix(std::string_view s) {
  for (std::string_view p : {std::string_view("postgresql://"), std::string_view("postgres://")})
    if (s.substr(0, p.size()) == p) return p.size();
  return 0;
}

// Whether a keyword/value value as written (in quotes or not) reads as a
// text of at least one character: a backslash stands for the character after
// it and is nothing at the end.
bool PgValueHasText(std::string_view v) {
  if (!v.empty() && v.front() == '\'') v = v.substr(1, v.size() >= 2 ? v.size() - 2 : 0);
  return !v.empty() && !(v.size() == 1 && v[0] == '\\');
}

// Where libpq's keyword/value reader finds the values of the secret
// keywords; false where it would refuse the text's shape.
bool PgKeywordSpans(std::string_view s, std::vector<Span>& spans) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (IsSpace(s[i])) {
      ++i;
      continue;
    }
    const size_t k = i;
    while (i < n && s[i] != '=' && !IsSpace(s[i])) ++i;
    const std::string_view key = s.substr(k, i - k);
    while (i < n && IsSpace(s[i])) ++i;
    if (i >= n || s[i] != '=') return false;
    ++i;
    while (i < n && IsSpace(s[i])) ++i;
    const size_t b = i;
    if (i < n && s[i] == '\'') {
      for (++i;; ++i) {
        if (i >= n) return false;  // unterminated
        if (s[i] == '\\') {
          if (++i >= n) return false;
        } else if (s[i] == '\'') {
          ++i;
          break;
        }
      }
    } else {
      while (i < n && !IsSpace(s[i])) i += s[i] == '\\' && i + 1 < n ? 2 : 1;
    }
    // a value that reads empty ('', a lone backslash) hides nothing and stays
    if (IsPgSecretKey(key) && PgValueHasText(s.substr(b, i - b))) spans.push_back({b, i});
  }
  return true;
}

// Where libpq's URI reader finds the password of the user information and
// the secret query parameters.
void PgUriSpans(std::string_view s, size_t prefix, std::vector<Span>& spans) {
  size_t p = prefix;
  const size_t at = s.find_first_of("@/", p);
  if (at != npos && s[at] == '@') {
    const size_t colon = s.find(':', p);
    if (colon < at) spans.push_back({colon + 1, at});
    p = at + 1;
  }
  const size_t q = s.find('?', p);
  if (q == npos) return;
  for (size_t b = q + 1; b <= s.size();) {
    const size_t e = std::min(s.find('&', b), s.size());
    const std::string_view param = s.substr(b, e - b);
    const size_t eq = param.find('=');
    if (eq != npos && IsPgSecretKey(param.substr(0, eq))) spans.push_back({b + eq + 1, e});
    b = e + 1;
  }
}

bool LibpqPasswords(std::string_view s, Found& f) {
  if (s.find('\0') != npos) return false;  // libpq would read only up to it
  const auto orig = PgSecrets(std::string(s));
  if (!orig) return false;
  const size_t prefix = PgUriPrefix(s);
  if (prefix) {
    PgUriSpans(s, prefix, f.spans);
  } else if (!PgKeywordSpans(s, f.spans)) {
    return false;
  }
  // libpq reads the masked text again: each secret it finds must be the
  // mask, else the spans were not where libpq reads the secrets.
  f.quote = !prefix;
  const auto again = PgSecrets(Replace(s, f.spans, f.quote));
  if (!again) return false;
  for (size_t k = 0; k < orig->size(); ++k) {
    if ((*orig)[k].empty()) continue;
    if ((*again)[k] != kMaskText) return false;
    f.passwords.push_back((*orig)[k]);
  }
  return true;
}

// ---- a text that does not read ----

// Where the user name of a text of `form` ends (with its separator), or
// where the part that may hold secrets starts when there is no user name.
size_t KeepBeforeSecrets(ConnForm form, std::string_view s) {
  const bool url = form == ConnForm::kUrl || (form == ConnForm::kLibpq && PgUriPrefix(s));
  size_t keep = 0;
  if (url || form == ConnForm::kMySql) {
    size_t start = 0;
    if (url) {
      const size_t scheme = s.find("://");
      start = keep = scheme == npos ? 0 : scheme + 3;
    }
    const size_t end = s.find_first_of(":@", start);
    if (end != npos && s.find('@', end) != npos) keep = end + 1;
  } else {
    // a "user", "uid", "user id" or "username" key starting a part
    const bool blanks = form == ConnForm::kLibpq;
    for (size_t i = 0; i < s.size() && !keep; ++i) {
      if (i > 0 && !(IsSpace(s[i - 1]) || (!blanks && s[i - 1] == ';'))) continue;
      for (std::string_view k : {"user id", "username", "user", "uid"}) {
        if (Lower(std::string(s.substr(i, k.size()))) != k) continue;
        size_t j = i + k.size();
        while (j < s.size() && IsBlank(s[j])) ++j;
        if (j >= s.size() || s[j] != '=') continue;
        ++j;
        while (j < s.size() && IsBlank(s[j])) ++j;
        while (j < s.size() && (blanks ? !IsSpace(s[j]) : s[j] != ';')) ++j;
        keep = std::min(j + 1, s.size());
        break;
      }
    }
  }
  // never past anything that names a password
  const std::string lower = Lower(std::string(s));
  for (std::string_view k : {"pass", "pwd"}) keep = std::min(keep, lower.find(k));
  return keep;
}

}  // namespace

bool ReadKeyValues(std::string_view text, bool braces, std::vector<KeyValue>& out, std::string* err) {
  out.clear();
  const size_t n = text.size();
  auto trimmed = [&](size_t b, size_t e) {
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return Span{b, e};
  };
  size_t i = 0;
  while (i < n) {
    const size_t eq = text.find('=', i);
    const size_t semi = text.find(';', i);
    if (eq == npos || (semi != npos && semi < eq)) {
      const Span part = trimmed(i, semi == npos ? n : semi);
      if (part.end > part.begin) {
        *err = "invalid connection text: a part without \"=\"";
        return false;
      }
      if (semi == npos) break;
      i = semi + 1;
      continue;
    }
    KeyValue kv;
    const Span key = trimmed(i, eq);
    kv.key = Lower(std::string(text.substr(key.begin, key.end - key.begin)));
    i = eq + 1;
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    const char open = i < n ? text[i] : '\0';
    const char close = braces ? (open == '{' ? '}' : '\0') : (open == '"' || open == '\'' ? open : '\0');
    if (close) {
      kv.begin = i++;
      bool closed = false;
      while (i < n) {
        if (text[i] == close) {
          if (i + 1 < n && text[i + 1] == close) {
            kv.value += close;
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        kv.value += text[i++];
      }
      if (!closed) {
        *err = "invalid connection text: unterminated quote";
        return false;
      }
      kv.end = i;
      while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < n && text[i] != ';') {
        *err = "invalid connection text: text after a quoted value";
        return false;
      }
    } else {
      const size_t end = std::min(text.find(';', i), n);
      const Span v = trimmed(i, end);
      kv.begin = v.begin;
      kv.end = v.end;
      kv.value = std::string(text.substr(v.begin, v.end - v.begin));
      i = end;
    }
    if (i < n && text[i] == ';') ++i;
    if (kv.key.empty()) {
      *err = "invalid connection text: empty key";
      return false;
    }
    out.push_back(std::move(kv));
  }
  return true;
}

std::string MaskConnection(ConnForm form, std::string_view text, std::vector<std::string>* secrets) {
  Found f;
  bool read = false;
  switch (form) {
    case ConnForm::kMySql:
      read = MySqlPasswords(text, f);
      break;
    case ConnForm::kLibpq:
      read = LibpqPasswords(text, f);
      break;
    case ConnForm::kKeyValues:
    case ConnForm::kOdbc:
      read = KeyValuePasswords(text, form == ConnForm::kOdbc, f);
      break;
    case ConnForm::kUrl:
      read = UrlPasswords(text, f);
      break;
  }
  if (!read) return std::string(text.substr(0, KeepBeforeSecrets(form, text))) + std::string(kMaskText);
  if (secrets)
    for (auto& p : f.passwords)
      if (!p.empty()) secrets->push_back(std::move(p));
  return Replace(text, f.spans, f.quote);
}

}  // namespace utils
