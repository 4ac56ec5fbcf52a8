/*
 * Answers OPC XML-DA SOAP requests by parsing each request body with pugixml, looking tags up in
 * the registry and their values in the cache, and building a Node tree that Document turns into
 * the reply text. XmlTypeTask takes the operation name from the last field of the action string
 * and calls one Task method, which decodes the envelope, reads its operation element and writes a
 * whole envelope into out. Subscriptions live in SubHandle2Tags under mx_, and held_ is the sum of
 * their entries. Handles, HeldEntries, Subscribe, Refresh and SubscriptionCancel also drop expired
 * subscriptions while holding the lock. Time, registry, cache and write publishing come from Env
 * when it sets them, and otherwise from the process-wide instances.
 */
#include "right/outputs/opcXMLDA/parse/parse.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <pugixml.hpp>
#include <set>

#include "eventbus/eventbus.h"
#include "logger/logger.h"
#include "utils/localtime.h"

namespace right::outputs::opcXMLDA::parse {

namespace {

const logger::Logger& Log() {
  static const logger::Logger& log = *new logger::Logger("OPCXMLDA-Parse");  // never destroyed: tasks may log at exit
  return log;
}

constexpr const char* kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kXsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr const char* kOpcNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";
constexpr const char* kNoItems = "没有指明需要查询的点";
constexpr const char* kUnknownItemText =
    "The item ID is not defined in the server address space \tor no longer exists in the server address space";

// ---- request document -------------------------------------------------------

const char* LocalName(const char* name) {
  // Uses the last colon, so "soap:Body" gives "Body" and a name without a prefix is returned
  // whole. Element and attribute matching therefore ignores namespace prefixes.
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

bool Is(const pugi::xml_node& n, const char* local) {
  return n.type() == pugi::node_element && std::strcmp(LocalName(n.name()), local) == 0;
}

pugi::xml_node Child(const pugi::xml_node& n, const char* local) {
  // Returns the first matching element child. A null node has no children, so lookups on a missing
  // parent chain safely to another null node.
  for (auto c : n.children())
    if (Is(c, local)) return c;
  return {};
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& n, const char* local) {
  std::vector<pugi::xml_node> out;
  for (auto c : n.children())
    if (Is(c, local)) out.push_back(c);
  return out;
}

std::string Attr(const pugi::xml_node& n, const char* local) {
  // Returns an empty string both for an absent attribute and for an empty one, so callers cannot
  // tell the two apart.
  for (auto a : n.attributes())
    if (std::strcmp(LocalName(a.name()), local) == 0) return a.value();
  return {};
}

// Only the exact text "true" counts; "1", "TRUE" or an absent attribute all give false.
bool Flag(const pugi::xml_node& n, const char* local) { return Attr(n, local) == "true"; }

std::string Text(const pugi::xml_node& n) {
  std::string s;
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

// The request's Body, parsed without a document type (so no entity of a
// DTD is ever expanded). An error for malformed XML or another root.
struct Request {
  pugi::xml_document doc;
  pugi::xml_node body;
};

utils::Error Decode(const std::string& text, Request& req) {
  auto res =
      req.doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  // A failed parse becomes an error, which XmlTypeTask turns into the generic HTML error page
  // rather than a SOAP fault.
  if (!res) return std::string("XML syntax error: ") + res.description() + " at offset " + std::to_string(res.offset);
  auto root = req.doc.document_element();
  if (!root || !Is(root, "Envelope"))
    return std::string("expected element type <Envelope> but have <") + (root ? LocalName(root.name()) : "") + ">";
  // A missing Body is not an error: req.body stays null and each task then treats its operation
  // element as absent.
  req.body = Child(root, "Body");
  return std::nullopt;
}

struct Options {
  bool ReturnItemName = false;
  bool ReturnItemTime = false;
  std::string ClientRequestHandle;
};

// On a request with no Options element, n is null, so both flags stay false and the handle is
// empty.
Options ReadOptions(const pugi::xml_node& op) {
  Options o;
  auto n = Child(op, "Options");
  o.ReturnItemName = Flag(n, "ReturnItemName");
  o.ReturnItemTime = Flag(n, "ReturnItemTime");
  o.ClientRequestHandle = Attr(n, "ClientRequestHandle");
  return o;
}

struct ReqItem {
  std::string ItemName, ClientItemHandle, Value;
};

std::vector<ReqItem> ReadItems(const pugi::xml_node& op) {
  std::vector<ReqItem> out;
  // Only Items elements directly under ItemList are read. A missing Value gives an empty string,
  // which Write would publish as is.
  for (auto it : Children(Child(op, "ItemList"), "Items"))
    out.push_back({Attr(it, "ItemName"), Attr(it, "ClientItemHandle"), Text(Child(it, "Value"))});
  return out;
}

// ---- reply document -----------------------------------------------------------

Node Envelope(Node response) {
  Node env("soap:Envelope");
  env.Attr("xmlns:soap", kSoapNs).Attr("xmlns:xsi", kXsiNs).Attr("xmlns:xsd", kXsdNs);
  // Add returns the added child, so the response is nested inside soap:Body and not directly under
  // the envelope.
  env.Add(Node("soap:Body")).Add(std::move(response));
  return env;
}

// A SOAP fault whose code is an OPC XML-DA result code.
Node Fault(const char* code, const std::string& text) {
  Node f("soap:Fault");
  // The opc prefix is declared on faultcode itself, because the envelope declares only the soap,
  // xsi and xsd prefixes.
  f.Add(Node("faultcode")).Attr("xmlns:opc", kOpcNs).Text(std::string("opc:") + code);
  f.Add(Node("faultstring")).Text(text);
  return Envelope(std::move(f));
}

// Recognises only the exact Envelope > Body > Fault shape that Fault builds. XmlTypeTask uses it
// to tell the caller that a reply is a fault.
bool IsFault(const Node& env) {
  return env.children.size() == 1 && env.children[0].children.size() == 1 &&
         env.children[0].children[0].name == "soap:Fault";
}

Node Response(const char* name) {
  Node n(name);
  n.Attr("xmlns", kOpcNs);
  return n;
}

Node Result(const char* name, const std::string& now, const std::string& handle) {
  Node n(name);
  n.Attr("RcvTime", now).Attr("ReplyTime", now).Attr("ClientRequestHandle", handle);
  // Every result reports the same fixed locale and a running state. RcvTime and ReplyTime are both
  // the single time the task took at its start.
  n.Attr("RevisedLocaleID", "en-us").Attr("ServerState", "running");
  return n;
}

Node ValueNode(const std::string& type, const std::string& text) {
  Node v("Value");
  v.Attr("xsi:type", type).Text(text);
  return v;
}

Node QualityNode(const std::string& q) {
  Node n("Quality");
  n.Attr("QualityField", q);
  return n;
}

Node ErrorsNode(const std::string& id) {
  Node n("Errors");
  n.Attr("ID", id);
  return n;
}

// One reply item with optional attributes (ResultID, ClientItemHandle,
// Timestamp, ValueTypeQualifier, ItemName) and optional Value and Quality.
struct ItemOut {
  // Each field that is set becomes one attribute, written in this order. ToNode skips unset fields
  // entirely, so an empty string and an absent value come out differently.
  std::optional<std::string> ResultID, ClientItemHandle, Timestamp, ValueTypeQualifier, ItemName;
  std::optional<std::pair<std::string, std::string>> Value;  // type, text
  std::optional<std::string> Quality;

  Node ToNode(const char* name) const {
    Node n(name);
    if (ResultID) n.Attr("ResultID", *ResultID);
    if (ClientItemHandle) n.Attr("ClientItemHandle", *ClientItemHandle);
    if (Timestamp) n.Attr("Timestamp", *Timestamp);
    if (ValueTypeQualifier) n.Attr("ValueTypeQualifier", *ValueTypeQualifier);
    if (ItemName) n.Attr("ItemName", *ItemName);
    if (Value) n.Add(ValueNode(Value->first, Value->second));
    if (Quality) n.Add(QualityNode(*Quality));
    return n;
  }
};

// The result for an item that is rejected: only a result code and the name, with no value, quality
// or time.
ItemOut OnlyResult(const std::string& id, const std::string& name) {
  ItemOut o;
  o.ResultID = id;
  o.ItemName = name;
  return o;
}

// Time and name as the request's options ask, the client's handle when given.
void Finish(ItemOut& o, const Options& opt, const std::string& handle) {
  // Read and Write always fill Timestamp and ItemName, and this removes them unless the client
  // asked for them. A non-empty handle replaces whatever handle was there.
  if (!opt.ReturnItemTime) o.Timestamp.reset();
  if (!opt.ReturnItemName) o.ItemName.reset();
  if (!handle.empty()) o.ClientItemHandle = handle;
}

Node ErrorPage(const std::string& paragraph) {
  Node html("html");
  html.Add(Node("head")).Add(Node("title")).Text("Document Error: Data follows");
  Node& body = html.Add(Node("body"));
  body.Add(Node("h2")).Text("Access Error: Data follows");
  body.Add(Node("p")).Text(paragraph);
  return html;
}

struct Pro {
  const char* name;
  const char* description;
  const char* type;
  const char* text;
};

// The property table of GetProperties.
const Pro kPro2Ext[] = {
    {"quality", "Item Quality", "OPCQuality", ""},
    {"value", "Item Value", "xsd:string", ""},
    {"timestamp", "Item Timestamp", "xsd:dateTime", ""},
    {"dataType", "Item Canonical Data Type", "xsd:QName", "xsd:float"},
    {"accessRights", "Item Access Rights", "xsd:string", "readWritable"},
    {"scanRate", "Server Scan Rate", "xsd:float", ""},
};

const std::pair<const char*, const char*> kBrowseProperties[] = {
    {"dataType", "Item Canonical Data Type"},
    {"value", "Item Value"},
    {"quality", "Item Quality"},
    {"timestamp", "Item Timestamp"},
    {"accessRights", "Item Access Rights"},
    {"scanRate", "Server Scan Rate"},
    {"description", "Item Description"},
};

// The rate the subscriptions announce, reported as the scan rate.
constexpr const char* kScanRate = "1000";

// Each of the seven Browse properties gets an empty Value whose type attribute is "xsd:type".
void AddBrowseProperties(Node& el) {
  for (const auto& [name, desc] : kBrowseProperties) {
    Node p("Properties");
    p.Attr("Name", name).Attr("Description", desc);
    p.Add(ValueNode("xsd:type", ""));
    el.Add(std::move(p));
  }
}

}  // namespace

// Maps the model's quality text onto the three OPC levels: "Good" becomes good, "Error" becomes
// bad, and any other text becomes uncertain.
std::string OpcQuality(uint8_t status) {
  auto q = model::QualityString(status);
  if (q == "Good") return "good";
  if (q == "Error") return "bad";
  return "uncertain";
}

// Formats in local time with no zone or fraction, so the reply's times depend on the host's time
// zone.
std::string XmlTime(int64_t unix_seconds) { return utils::FormatLocalTime(unix_seconds, "%Y-%m-%dT%H:%M:%S"); }

bool Split(char c) { return c == '/' || c == '"'; }

XmlDAServerManager::XmlDAServerManager(std::string start_time, Env env)
    : startTime(std::move(start_time)), env_(std::move(env)) {}

int64_t XmlDAServerManager::Now() const {
  // An injected clock takes precedence, so every time in a reply and every expiry check can be
  // driven from Env.
  if (env_.now) return env_.now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

leftcache::IStructure& XmlDAServerManager::Structure() const {
  return env_.structure ? *env_.structure : leftcache::structure::Instance();
}

leftcache::ICache& XmlDAServerManager::Cache() const { return env_.cache ? *env_.cache : leftcache::cache::Instance(); }

void XmlDAServerManager::PublishWrite(model::WriteItemList items) const {
  if (env_.publish_write)
    env_.publish_write(std::move(items));
  else
    eventbus::PublishWrite(std::move(items));
}

std::string XmlDAServerManager::ErrorTask(const std::string& form) {
  // An empty form means the action named no operation. A non-empty one names an operation that is
  // not in the table.
  return Document(ErrorPage(form.empty() ? "Missing form name" : "Form " + form + " is not defined"));
}

std::string XmlDAServerManager::XmlTypeTask(const std::string& action, const std::string& body, bool* fault) {
  if (fault) *fault = false;
  std::string name;
  {
    std::string field;
    for (char c : action) {
      if (Split(c)) {
        if (!field.empty()) name = field;
        field.clear();
      } else {
        field += c;
      }
    }
    if (!field.empty()) name = field;
  }
  using Op = utils::Error (XmlDAServerManager::*)(const std::string&, Node&);
  // Matching is exact and case-sensitive, so "read" falls through to the "Form read is not
  // defined" page.
  static const std::pair<const char*, Op> kOps[] = {
      {"Browse", &XmlDAServerManager::BrowseTask},
      {"GetStatus", &XmlDAServerManager::GetStatusTask},
      {"GetProperties", &XmlDAServerManager::GetPropertiesTask},
      {"Read", &XmlDAServerManager::ReadTask},
      {"Write", &XmlDAServerManager::WriteTask},
      {"Subscribe", &XmlDAServerManager::SubscribeTask},
      {"SubscriptionCancel", &XmlDAServerManager::SubCancelTask},
      {"SubscriptionPolledRefresh", &XmlDAServerManager::RefreshTask},
  };
  if (name.empty()) return ErrorTask("");  // nothing names an operation
  for (const auto& [key, op] : kOps) {
    if (name != key) continue;
    Node reply("soap:Envelope");
    utils::Error err;
    // A thrown exception is handled like a returned error: it is logged, and the client gets the
    // generic error page.
    try {
      err = (this->*op)(body, reply);
    } catch (const std::exception& e) {
      err = std::string(e.what());
    }
    if (err) {
      Log().Errorf("error: %v\n", *err);
      // Errors surface as the HTML page, while faults built by a task, such as the subscription
      // limit, come back as a successful SOAP document.
      return ErrorTask("");
    }
    // Set only when the reply is a SOAP document, and reset to false at entry, so any error page
    // leaves it false.
    if (fault) *fault = IsFault(reply);
    return Document(reply);
  }
  return ErrorTask(name);
}

// ---- GetStatus ------------------------------------------------------------------

utils::Error XmlDAServerManager::GetStatusTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "GetStatus");
  // Formatted once, so RcvTime and ReplyTime always match.
  auto now = XmlTime(Now());
  Node resp = Response("GetStatusResponse");
  resp.Add(Result("GetStatusResult", now, Attr(op, "ClientRequestHandle")));
  Node& st = resp.Add(Node("Status"));
  st.Attr("ProductVersion", "Tervan Gateway").Attr("StartTime", startTime);
  st.Add(Node("StatusInfo")).Text("Running");
  st.Add(Node("VendorInfo")).Text("Tervan Industrial Edge Gateway");
  st.Add(Node("SupportedLocaleIDs")).Text("en-us");
  st.Add(Node("SupportedInterfaceVersions")).Text("XML_DA_Version_1_0");
  out = Envelope(std::move(resp));
  return std::nullopt;
}

// ---- Browse ---------------------------------------------------------------------

utils::Error XmlDAServerManager::BrowseTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "Browse");
  std::string item = op ? Attr(op, "ItemName") : std::string();
  // Only checks that at least one PropertyNames element is present; the names themselves are not
  // read.
  bool has_props = !Children(op, "PropertyNames").empty();
  auto now = XmlTime(Now());
  Node resp = Response("BrowseResponse");
  resp.Add(Result("BrowseResult", now, ""));
  auto& reg = Structure();
  // With no ItemName, the devices are listed. HasChildren is true only when the registry returns
  // at least one tag for that device.
  if (item.empty()) {
    for (const auto& dev : reg.GetDevices()) {
      std::vector<model::TagModel> tags;
      bool any = reg.GetTagsFromDevice(dev, tags) && !tags.empty();
      Node el("Elements");
      el.Attr("Name", dev).Attr("ItemName", dev).Attr("IsItem", "false").Attr("HasChildren", any ? "true" : "false");
      if (has_props) AddBrowseProperties(el);
      resp.Add(std::move(el));
    }
  } else {
    std::vector<model::TagModel> tags;
    // An unknown device returns false here, and the reply is then an empty result with no error
    // code.
    if (reg.GetTagsFromDevice(item, tags)) {
      for (const auto& t : tags) {
        // Ids built from the device code keep what follows it (from the dot
        // on); an id shorter than the code keeps the whole id.
        std::string name = t.TagId.size() >= item.size() ? t.TagId.substr(item.size()) : t.TagId;
        Node el("Elements");
        el.Attr("Name", name).Attr("ItemName", t.TagId).Attr("IsItem", "true").Attr("HasChildren", "false");
        if (!has_props) AddBrowseProperties(el);
        resp.Add(std::move(el));
      }
    }
  }
  out = Envelope(std::move(resp));
  return std::nullopt;
}

// ---- GetProperties ----------------------------------------------------------------

utils::Error XmlDAServerManager::GetPropertiesTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "GetProperties");
  auto now = XmlTime(Now());
  Node resp = Response("GetPropertiesResponse");
  resp.Add(Result("GetPropertiesResult", now, ""));
  if (!op) {
    out = Envelope(std::move(resp));
    return std::nullopt;
  }
  std::vector<std::string> names;
  // Keeps a name without a colon as it is and strips one prefix, so "xsd:value" gives "value". A
  // name with two or more colons is dropped.
  for (auto pn : Children(op, "PropertyNames")) {
    std::string s = Text(pn);
    auto first = s.find(':');
    if (first == std::string::npos)
      names.push_back(s);
    else if (s.find(':', first + 1) == std::string::npos)
      names.push_back(s.substr(first + 1));
  }
  // Replaces any named properties with just these three, whatever PropertyNames asked for.
  if (Flag(op, "ReturnAllProperties")) names = {"value", "quality", "timestamp"};
  bool values = Flag(op, "ReturnPropertyValues");
  bool unknown = false;
  for (auto id_node : Children(op, "ItemIDs")) {
    std::string id = Attr(id_node, "ItemName");
    model::TagModel tag;
    Node list("PropertyLists");
    // An unknown item gets an empty ItemName and one flag. A single Errors element with the
    // explanatory text is then added after all the lists.
    if (!Structure().GetTagInfoFromTag(id, tag)) {
      list.Attr("ItemName", "").Attr("ResultID", "E_UNKNOWNITEMNAME");
      unknown = true;
      resp.Add(std::move(list));
      continue;
    }
    list.Attr("ItemName", id);
    model::GoRecord rec;
    // The cache is looked up only when values are asked for. Without a record, value, quality and
    // timestamp keep the empty text from the table.
    bool cached = values && Cache().GetCacheTag(id, rec);
    for (const auto& name : names) {
      const Pro* pro = nullptr;
      for (const auto& p : kPro2Ext)
        if (name == p.name) pro = &p;
      Node p("Properties");
      if (!pro) {
        p.Attr("Name", name).Attr("Description", "").Attr("ResultID", "E_INVALIDPID");
        p.Add(ValueNode("", ""));
        list.Add(std::move(p));
        continue;
      }
      std::string text = pro->text;
      if (values) {
        if (name == "scanRate") {
          text = kScanRate;
        } else if (cached) {
          if (name == "value") text = rec.Val;
          if (name == "quality") text = OpcQuality(rec.Status);
          if (name == "timestamp") text = XmlTime(rec.Timestamp);
        }
      }
      p.Attr("Name", pro->name).Attr("Description", pro->description);
      // Without ReturnPropertyValues the Value element still appears, but with an empty type and
      // the table's default text.
      p.Add(ValueNode(values ? pro->type : "", text));
      list.Add(std::move(p));
    }
    resp.Add(std::move(list));
  }
  if (unknown) resp.Add(ErrorsNode("E_UNKNOWNITEMNAME")).Add(Node("Text")).Text(kUnknownItemText);
  out = Envelope(std::move(resp));
  return std::nullopt;
}

// ---- Read ---------------------------------------------------------------------------

utils::Error XmlDAServerManager::ReadTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "Read");
  auto opt = ReadOptions(op);
  int64_t now_s = Now();
  auto now = XmlTime(now_s);
  Node resp = Response("ReadResponse");
  resp.Add(Result("ReadResult", now, opt.ClientRequestHandle));
  if (!op) {
    out = Envelope(std::move(resp));
    return std::nullopt;
  }
  auto items = ReadItems(op);
  // Returning an error here means the client gets the HTML error page and not a SOAP result.
  if (items.empty()) return std::string(kNoItems);
  std::map<std::string, std::string> handles;
  // With a repeated item name, the last handle given wins for every copy of that item, while each
  // copy still gets its own entry in the reply.
  for (const auto& it : items) handles[it.ItemName] = it.ClientItemHandle;
  bool unknown = false;
  Node& list = resp.Add(Node("RItemList"));
  for (const auto& it : items) {
    ItemOut o;
    model::TagModel tag;
    if (!Structure().GetTagInfoFromTag(it.ItemName, tag)) {
      o = OnlyResult("E_UNKNOWNITEMNAME", it.ItemName);
      unknown = true;
    } else {
      // Defaults for a known tag with no cached record: value "0", quality uncertain, and the
      // current time.
      o.Timestamp = now;
      o.ValueTypeQualifier = "VT_BSTR";
      o.ItemName = it.ItemName;
      o.Value = {"xsd:string", "0"};
      o.Quality = "uncertain";
      model::GoRecord rec;
      // A cached record replaces all three defaults, including the timestamp, which becomes the
      // record's own time.
      if (Cache().GetCacheTag(it.ItemName, rec)) {
        o.Timestamp = XmlTime(rec.Timestamp);
        o.Value = {"xsd:string", rec.Val};
        o.Quality = OpcQuality(rec.Status);
      }
    }
    Finish(o, opt, handles[it.ItemName]);
    list.Add(o.ToNode("Items"));
  }
  // One Errors element no matter how many items were unknown.
  if (unknown) resp.Add(ErrorsNode("E_UNKNOWNITEMNAME"));
  out = Envelope(std::move(resp));
  return std::nullopt;
}

// ---- Write --------------------------------------------------------------------------

utils::Error XmlDAServerManager::WriteTask(const std::string& body, Node& out) {
  // A body that does not decode writes nothing: a cut-off request must not
  // set a device to a truncated value.
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "Write");
  auto opt = ReadOptions(op);
  auto now = XmlTime(Now());
  Node resp = Response("WriteResponse");
  resp.Add(Result("WriteResult", now, opt.ClientRequestHandle));
  if (!op) {
    out = Envelope(std::move(resp));
    return std::nullopt;
  }
  auto items = ReadItems(op);
  if (items.empty()) return std::string(kNoItems);
  bool values = Flag(op, "ReturnValuesOnReply");
  std::map<std::string, std::pair<std::string, std::string>> entries;  // name -> value, handle
  // Duplicate names collapse to the last value and handle given. The loop then runs in sorted name
  // order, not request order, so each tag is published at most once.
  for (const auto& it : items) entries[it.ItemName] = {it.Value, it.ClientItemHandle};
  bool unknown = false, readonly = false;
  Node& list = resp.Add(Node("RItemList"));
  for (const auto& [name, vh] : entries) {
    ItemOut o;
    model::TagModel tag;
    if (!Structure().GetTagInfoFromTag(name, tag)) {
      o = OnlyResult("E_UNKNOWNITEMNAME", name);
      unknown = true;
    } else if (!model::IsWritable(tag.ObjectType)) {
      o = OnlyResult("E_READONLY", name);
      readonly = true;
    } else {
      o.Value = {"xsd:string", vh.first};
      o.ValueTypeQualifier = "VT_BSTR";
      o.Timestamp = now;
      o.ItemName = name;
      // Each writable item is published separately, in the map's name order. Its quality is
      // reported as good as soon as it is published.
      PublishWrite({model::GoWriteItem{name, vh.first}});
      o.Quality = "good";
      // Without ReturnValuesOnReply, an empty Value element is still written, with an empty type
      // and text.
      if (!values) o.Value = {"", ""};
    }
    Finish(o, opt, vh.second);
    list.Add(o.ToNode("Items"));
  }
  if (unknown) resp.Add(ErrorsNode("E_UNKNOWNITEMNAME"));
  if (readonly) resp.Add(ErrorsNode("E_READONLY"));
  out = Envelope(std::move(resp));
  return std::nullopt;
}

// ---- subscriptions ------------------------------------------------------------------

std::map<std::string, XmlDAServerManager::Subscription>::iterator XmlDAServerManager::EraseLocked(
    std::map<std::string, Subscription>::iterator it) {
  // The caller must hold mx_. Subtracting here keeps held_ equal to the total of Entries over all
  // stored subscriptions.
  held_ -= Entries(it->second);
  // Returns the iterator after the erased one, so ExpireLocked can keep walking the map.
  return SubHandle2Tags.erase(it);
}

void XmlDAServerManager::ExpireLocked(int64_t now) {
  // An expiry of zero or less turns expiry off, and subscriptions then last until they are
  // cancelled.
  if (env_.subscription_expiry <= 0) return;
  for (auto it = SubHandle2Tags.begin(); it != SubHandle2Tags.end();) {
    // With an expiry of 60 and last_used of 100, the subscription is dropped at now 160 or later.
    // Only Refresh renews last_used.
    if (now - it->second.last_used >= env_.subscription_expiry)
      it = EraseLocked(it);
    else
      ++it;
  }
}

std::vector<std::string> XmlDAServerManager::Handles() {
  std::lock_guard lk(mx_);
  ExpireLocked(Now());
  std::vector<std::string> out;
  for (const auto& [h, s] : SubHandle2Tags) out.push_back(h);
  return out;
}

int64_t XmlDAServerManager::HeldEntries() {
  std::lock_guard lk(mx_);
  ExpireLocked(Now());
  return held_;
}

utils::Error XmlDAServerManager::SubscribeTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "Subscribe");
  auto opt = ReadOptions(op);
  int64_t now_s = Now();
  auto now = XmlTime(now_s);
  bool values = Flag(op, "ReturnValuesOnReply");
  // A null op yields no items. The reply is still built, and a handle is still issued.
  auto items = ReadItems(op);

  // The reply's items and the entries the subscription keeps, worked out
  // before the table is touched. An item the registry does not know is
  // kept only when the cache holds a record of it: no later refresh could
  // show any other, and the registry does not change while the process runs.
  bool unknown = false;
  Node rlist("RItemList");
  rlist.Attr("RevisedSamplingRate", "1000");
  Subscription sub;
  sub.last_used = now_s;
  if (op) {
    std::map<std::string, std::string> handles;
    // Deduplicates by name, keeping the last handle; the reply then follows sorted name order.
    for (const auto& it : items) handles[it.ItemName] = it.ClientItemHandle;
    for (const auto& [name, ch] : handles) {
      ItemOut o;
      o.ClientItemHandle = ch;
      o.Timestamp = now;
      o.ValueTypeQualifier = "VT_R4";
      o.ItemName = name;
      o.Value = {"xsd:string", "0"};
      o.Quality = "uncertain";
      model::TagModel tag;
      model::GoRecord rec;
      if (!Structure().GetTagInfoFromTag(name, tag)) {
        o = ItemOut{};
        o.ResultID = "E_UNKNOWNITEMNAME";
        o.ClientItemHandle = ch;
        o.ItemName = name;
        unknown = true;
        if (Cache().GetCacheTag(name, rec)) sub.items.emplace(name, SubGoRecord{});
      } else if (Cache().GetCacheTag(name, rec)) {
        // Keyed by the record's own Id, and stores a snapshot of quality text, value, time and
        // client handle. Refresh compares against this snapshot to find changes.
        sub.items.emplace(
            rec.Id, SubGoRecord{rec.Id, std::string(model::QualityString(rec.Status)), rec.Val, rec.Timestamp, ch});
        o.Timestamp = XmlTime(rec.Timestamp);
        o.Value = {"xsd:float", rec.Val};
        o.Quality = OpcQuality(rec.Status);
      } else {
        // A known tag with no cached record is kept with an empty snapshot, so its first cached
        // value counts as a change on the next refresh.
        sub.items.emplace(name, SubGoRecord{});
      }
      if (!opt.ReturnItemTime) o.Timestamp.reset();
      if (!opt.ReturnItemName) o.ItemName.reset();
      // Only replies with a value blank it, so unknown items, which have no Value, still have no
      // Value element.
      if (!values && o.Value) o.Value = {"", ""};
      Node wrap("Items");
      // Each item's attributes sit on an inner ItemValue element that is wrapped in Items, unlike
      // the flat Items of Read and Write.
      wrap.Add(o.ToNode("ItemValue"));
      rlist.Add(std::move(wrap));
    }
  }

  std::string handle;
  {
    std::lock_guard lk(mx_);
    // Expires first, so subscriptions that have lapsed free their entries before the limit is
    // checked.
    ExpireLocked(now_s);
    const int64_t entries = Entries(sub);
    // Only subscriptions with an op element are checked. With 90 held, 20 new and a limit of 100,
    // the subscription is refused.
    if (op && held_ + entries > env_.max_subscription_items) {
      refused_log_.Errorf(Log(), "Subscribe of %d items refused: the subscriptions hold %d of at most %d", entries,
                          held_, env_.max_subscription_items);
      out =
          Fault("E_OUTOFMEMORY", "Not enough memory to complete the requested operation: the subscriptions may hold " +
                                     std::to_string(env_.max_subscription_items) + " items in all");
      // The refusal is a SOAP fault but returns no error, so XmlTypeTask sends it and reports it
      // as a fault.
      return std::nullopt;
    }
    // Handles are numbers from the current second, never handed out twice.
    int64_t h = std::max(now_s, last_handle_ + 1);
    while (SubHandle2Tags.count(std::to_string(h))) ++h;  // a clock set back
    last_handle_ = h;
    handle = std::to_string(h);
    // Without an op the handle is issued but nothing is stored, so refreshing it later reports it
    // as invalid.
    if (op) {
      SubHandle2Tags.emplace(handle, std::move(sub));
      held_ += entries;
    }
  }
  Node resp("SubscribeResponse");
  resp.Attr("ServerSubHandle", handle).Attr("xmlns", kOpcNs);
  resp.Add(Result("SubscribeResult", now, opt.ClientRequestHandle));
  if (op) resp.Add(std::move(rlist));
  if (unknown) resp.Add(ErrorsNode("E_UNKNOWNITEMNAME"));
  out = Envelope(std::move(resp));
  return std::nullopt;
}

namespace {
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  // Strips only spaces, tabs, CR and LF at both ends, so " 12 \n" gives "12" and text that is all
  // whitespace gives an empty string.
  return s.substr(b, e - b + 1);
}
}  // namespace

utils::Error XmlDAServerManager::RefreshTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "SubscriptionPolledRefresh");
  auto opt = ReadOptions(op);
  int64_t now_s = Now();
  auto now = XmlTime(now_s);
  Node resp = Response("SubscriptionPolledRefreshResponse");
  resp.Add(Result("SubscriptionPolledRefreshResult", now, opt.ClientRequestHandle));
  if (!op) {
    out = Envelope(std::move(resp));
    return std::nullopt;
  }
  bool all = Flag(op, "ReturnAllItems");
  std::vector<Node> lists;
  {
    std::lock_guard lk(mx_);
    ExpireLocked(now_s);
    for (auto hn : Children(op, "ServerSubHandles")) {
      // Handles are trimmed so that a handle written with newlines or indentation still matches
      // the key Subscribe stored.
      std::string h = Trim(Text(hn));
      auto it = SubHandle2Tags.find(h);
      if (it == SubHandle2Tags.end()) {
        // An unknown or expired handle is named back to the client, and the remaining handles are
        // still processed.
        resp.Add(Node("InvalidServerSubHandles")).Text(h);
        continue;
      }
      // Refreshing renews the subscription, which keeps it from expiring.
      it->second.last_used = now_s;
      Node list("RItemList");
      list.Attr("SubscriptionHandle", h);
      for (auto& [id, snap] : it->second.items) {
        model::GoRecord rec;
        // Items still missing from the cache are left out of the reply even when ReturnAllItems is
        // set.
        if (!Cache().GetCacheTag(id, rec)) continue;
        std::string qtext(model::QualityString(rec.Status));
        ItemOut o;
        if (!snap.Handle.empty()) o.ClientItemHandle = snap.Handle;
        if (opt.ReturnItemTime) o.Timestamp = XmlTime(rec.Timestamp);
        o.ValueTypeQualifier = "VT_BSTR";
        if (opt.ReturnItemName) o.ItemName = id;
        o.Value = {"xsd:float", rec.Val};
        // Every answer carries the cached record's quality.
        o.Quality = OpcQuality(rec.Status);
        // Without ReturnAllItems an item is sent only when its quality text or value differs from
        // the snapshot, and the snapshot is then updated. A snapshot of "Good"/"5" and a record of
        // "Good"/"5" send nothing.
        if (!all) {
          if (qtext == snap.Status) {
            if (rec.Val == snap.Val) continue;
            snap.Val = rec.Val;
          } else {
            snap.Status = qtext;
          }
        }
        list.Add(o.ToNode("Items"));
      }
      lists.push_back(std::move(list));
    }
  }
  // The lists are built under mx_ and attached only after the lock is released.
  for (auto& l : lists) resp.Add(std::move(l));
  out = Envelope(std::move(resp));
  return std::nullopt;
}

utils::Error XmlDAServerManager::SubCancelTask(const std::string& body, Node& out) {
  Request req;
  if (auto err = Decode(body, req)) return err;
  auto op = Child(req.body, "SubscriptionCancel");
  std::string client;
  if (op) {
    client = Attr(op, "ClientRequestHandle");
    std::string h = Attr(op, "ServerSubHandle");
    std::lock_guard lk(mx_);
    // An unknown or empty handle is ignored. The reply is the same whether or not anything was
    // removed.
    if (auto it = SubHandle2Tags.find(h); it != SubHandle2Tags.end()) EraseLocked(it);
    // Runs after the erase, so a cancel also clears out any other expired subscriptions.
    ExpireLocked(Now());
  }
  Node resp("SubCancelResponse");
  resp.Attr("ClientRequestHandle", client).Attr("xmlns", kOpcNs);
  out = Envelope(std::move(resp));
  return std::nullopt;
}

}  // namespace right::outputs::opcXMLDA::parse
