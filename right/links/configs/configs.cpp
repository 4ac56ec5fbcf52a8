/*
 * Decodes the advance JSON of every right_dtu row with used = 1 into a DtuConf. Keys match
 * case-insensitively, with an exact match preferred. An absent or null key leaves its field at the
 * default, and a value of the wrong type produces a "json: cannot unmarshal" message naming the
 * field and the expected type. GetConfig runs the query, rejects NULL advance values and stops at
 * the first row that cannot be read or decoded.
 */
#include "right/links/configs/configs.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "utils/gojson.h"

namespace right::links::configs {

namespace {

using Json = nlohmann::json;

// The kind word after "unmarshal" comes from JSONKindShown, and the type word is the one the
// caller expected.
std::string Refused(const Json& v, const std::string& key, const char* type) {
  return "json: cannot unmarshal " + utils::JSONKindShown(v) + " into Go struct field DtuConf." + key + " of type " +
         type;
}

// JSON keys match a field whatever their letter case; an exact match wins.
const Json* Member(const Json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  const Json* found = nullptr;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    // Keys of another length cannot match letter by letter, so they are skipped before the
    // per-character compare.
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t n = 0; n < k.size() && same; ++n) {
      same = std::tolower(static_cast<unsigned char>(k[n])) == std::tolower(static_cast<unsigned char>(key[n]));
    }
    if (same) found = &i.value();  // the last such key, as a decoder reading in order keeps it
  }
  return found;
}

bool ReadText(const Json& obj, const std::string& key, std::string& out, std::string* err) {
  const Json* v = Member(obj, key);
  // Absent or null leaves out as it was, which for the fresh DtuConf in DecodeDtuConf is the
  // field's default.
  if (!v || v->is_null()) return true;
  if (!v->is_string()) {
    *err = Refused(*v, key, "string");
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool ReadInt(const Json& obj, const std::string& key, int64_t& out, std::string* err) {
  const Json* v = Member(obj, key);
  if (!v || v->is_null()) return true;
  // Accepts any integer that fits in int64: an unsigned value above INT64_MAX, such as
  // 9223372036854775808, is refused just like a float or a string.
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(
                                                                    std::numeric_limits<int64_t>::max()))) {
    out = v->get<int64_t>();
    return true;
  }
  *err = Refused(*v, key, "int64");
  return false;
}

bool ReadBool(const Json& obj, const std::string& key, bool& out, std::string* err) {
  const Json* v = Member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) {
    *err = Refused(*v, key, "bool");
    return false;
  }
  out = v->get<bool>();
  return true;
}

}  // namespace

bool DecodeDtuConf(const std::string& text, DtuConf& out, std::string* err) {
  Json doc;
  try {
    // Bad syntax, including empty text, is reported with the parser exception's text.
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    *err = e.what();
    return false;
  }
  // A top-level null succeeds without touching out.
  if (doc.is_null()) return true;  // "null" leaves every field at zero
  if (!doc.is_object()) {
    *err = "json: cannot unmarshal " + utils::JSONKindShown(doc) + " into Go value of type configs.DtuConf";
    return false;
  }
  // Fields decode into a local copy, so out changes only when every field succeeds; the chain
  // stops at the first failing field, whose message stays in err.
  DtuConf c;
  if (!ReadText(doc, "remoteIp", c.RemoteIp, err) || !ReadInt(doc, "remotePort", c.RemotePort, err) ||
      !ReadText(doc, "localIp", c.LocalIp, err) || !ReadInt(doc, "localPort", c.LocalPort, err) ||
      !ReadBool(doc, "heartbeat", c.Heartbeat, err) ||
      !ReadInt(doc, "heartbeatInterval", c.HeartbeatInterval, err) ||
      !ReadText(doc, "registerMsg", c.RegisterMsg, err)) {
    return false;
  }
  out = std::move(c);
  return true;
}

std::vector<DtuConf> GetConfig(const std::shared_ptr<utils::sqldb::DB>& db, std::optional<std::string>* err) {
  std::vector<DtuConf> confs;
  utils::sqldb::Rows rows;
  std::string why;
  // A null database is reported as "no database" rather than queried.
  if (!db || !db->Query("SELECT advance FROM right_dtu where used=1", rows, &why)) {
    *err = "query table right_dtu occur error: " + (db ? why : std::string("no database"));
    return {};
  }
  while (rows.Next()) {
    // A NULL advance fails the whole read and discards the rows already decoded.
    if (rows.IsNull(0)) {
      *err = "scan table right_dtu field advance is not validate";
      return {};
    }
    std::string advance;
    if (!rows.Text(0, advance, &why)) {
      *err = "query table right_dtu occur error: " + why;
      // A text read failure, unlike a NULL or a decode failure, keeps the rows decoded so far.
      return confs;
    }
    DtuConf c;
    // A bad text of 400 characters is quoted in the error as its first 300 characters followed by
    // "...".
    if (!DecodeDtuConf(advance, c, &why)) {
      // A long text is cut: an error line never carries a whole outside value.
      std::string shown = advance.size() > 300 ? advance.substr(0, 300) + "..." : advance;
      *err = "dtu advance: " + shown + " is not validate JSON, error: " + why;
      return {};
    }
    confs.push_back(std::move(c));
  }
  // An error that ended the iteration is reported after the loop, and the rows read before it are
  // still returned.
  if (!rows.Err().empty()) {
    *err = "query table right_dtu occur error: " + rows.Err();
    return confs;
  }
  return confs;
}

}  // namespace right::links::configs
