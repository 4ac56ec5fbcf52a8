// The script engine on Duktape.
//
// Duktape reports errors with longjmp. A longjmp that skips a C++ frame holding
// objects with destructors is undefined behaviour, and a C++ exception that
// reaches Duktape's C frames ends the process. So the code below keeps two kinds
// of frames apart:
//  - "trampolines" (the lambdas handed to Protected and the C functions Duktape
//    calls) hold only pointers and plain numbers; they may call any Duktape
//    function, and an error unwinds them harmlessly to the nearest catch point;
//  - ordinary C++ frames (strings, vectors, JSON) call only Duktape functions
//    that cannot throw (type tests, reading a value on the stack, pop), and do
//    everything else through Protected, which catches the error into a return
//    code; they catch every C++ exception before returning into Duktape.
#include "utils/jsengine/jsengine.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "duktape.h"
#include "logger/logger.h"

namespace utils::jsengine {

namespace {
const logger::Logger& log = *new logger::Logger("jsengine");  // never destroyed: tasks may log at exit

// Allocation header: keeps the size so the heap's use can be counted.
struct alignas(std::max_align_t) AllocHeader {
  std::size_t size;
};

constexpr const char* kRecordFields[4] = {"Id", "Status", "Val", "Timestamp"};
constexpr const char* kRecordProtoKey = "gwRecordProto";
// The engine's own Array constructor, kept where scripts cannot replace it.
constexpr const char* kArrayKey = "gwArray";
// Record lists up to this length are made by one call of the Array
// constructor with the views as its arguments (the engine moves them into an
// array of that size at once); longer ones, whose arguments would not fit
// the engine's value stack, are appended one by one.
constexpr std::size_t kPackedRecords = 100000;

// Runs `f(ctx)` as a Duktape safe call: an error thrown inside ends up on the
// stack top and a non-zero code is returned. `f` must be a trampoline (no
// objects with destructors in its frame) and returns the number of results.
template <class F>
duk_int_t Protected(duk_context* ctx, F& f, duk_idx_t nargs, duk_idx_t nrets) {
  return duk_safe_call(
      ctx, [](duk_context* c, void* u) noexcept -> duk_ret_t { return (*static_cast<F*>(u))(c); }, &f, nargs,
      nrets);
}

// Copies the string at the stack top (any value, as String()) and pops it.
std::string TakeString(duk_context* ctx) {
  auto f = [](duk_context* c) noexcept -> duk_ret_t {
    duk_safe_to_string(c, -1);
    return 1;
  };
  if (Protected(ctx, f, 1, 1) != 0) {
    duk_pop(ctx);
    return "Error";
  }
  duk_size_t n = 0;
  const char* s = duk_get_lstring(ctx, -1, &n);
  std::string out = s ? std::string(s, n) : std::string();
  duk_pop(ctx);
  return out;
}

// Runs `f` as Protected with no arguments and pops its one result; false
// with the error's text in `err` (when given) on a failure.
template <class F>
bool Call(duk_context* ctx, F& f, std::string* err) {
  if (Protected(ctx, f, 0, 1) != 0) {
    std::string e = TakeString(ctx);
    if (err) *err = std::move(e);
    return false;
  }
  duk_pop(ctx);
  return true;
}

// A structured JSON value as text for JSON.parse inside the heap.
std::string JsonText(const nlohmann::json& j) {
  if (!j.is_structured()) return {};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- trampoline helpers: pointers and numbers only ---

// Reads (GetRecordKey) or writes with the value on the stack top
// (PutRecordKey) member `i` ("id", "status", "val", "timestamp") of the
// object on the stack top (below the value).
void GetRecordKey(duk_context* ctx, int i) {
  switch (i) {
    case 0: duk_get_prop_literal(ctx, -1, "id"); return;
    case 1: duk_get_prop_literal(ctx, -1, "status"); return;
    case 2: duk_get_prop_literal(ctx, -1, "val"); return;
    default: duk_get_prop_literal(ctx, -1, "timestamp"); return;
  }
}
void PutRecordKey(duk_context* ctx, int i) {
  switch (i) {
    case 0: duk_put_prop_literal(ctx, -2, "id"); return;
    case 1: duk_put_prop_literal(ctx, -2, "status"); return;
    case 2: duk_put_prop_literal(ctx, -2, "val"); return;
    default: duk_put_prop_literal(ctx, -2, "timestamp"); return;
  }
}

// Pushes the shared record prototype (made on first use): accessors for the
// field names that read and write the JSON-key properties, not enumerable.
void PushRecordProto(duk_context* ctx) {
  duk_push_global_stash(ctx);
  if (duk_get_prop_string(ctx, -1, kRecordProtoKey)) {
    duk_remove(ctx, -2);
    return;
  }
  duk_pop(ctx);
  duk_push_object(ctx);
  for (int i = 0; i < 4; i++) {
    duk_push_string(ctx, kRecordFields[i]);
    duk_push_c_function(
        ctx,
        [](duk_context* c) -> duk_ret_t {
          duk_push_this(c);
          GetRecordKey(c, duk_get_current_magic(c));
          return 1;
        },
        0);
    duk_set_magic(ctx, -1, i);
    duk_push_c_function(
        ctx,
        [](duk_context* c) -> duk_ret_t {
          duk_push_this(c);
          duk_dup(c, 0);
          PutRecordKey(c, duk_get_current_magic(c));
          return 0;
        },
        1);
    duk_set_magic(ctx, -1, i);
    duk_def_prop(ctx, -4,
                 DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_CLEAR_ENUMERABLE |
                     DUK_DEFPROP_SET_CONFIGURABLE);
  }
  duk_dup(ctx, -1);
  duk_put_prop_string(ctx, -3, kRecordProtoKey);
  duk_remove(ctx, -2);
}

// Pushes one record view; the prototype is at `proto`. The members go onto
// an object that has no prototype yet, so no put looks for a setter along
// the chain, and the prototype is set last: the view ends up the same as a
// plain object given the four members in order. The keys are literals: the
// engine finds their interned strings without hashing them again.
void PushRecord(duk_context* ctx, const model::GoRecord& r, duk_idx_t proto) {
  duk_push_bare_object(ctx);
  duk_push_lstring(ctx, r.Id.data(), r.Id.size());
  duk_put_prop_literal(ctx, -2, "id");
  duk_push_uint(ctx, r.Status);
  duk_put_prop_literal(ctx, -2, "status");
  duk_push_lstring(ctx, r.Val.data(), r.Val.size());
  duk_put_prop_literal(ctx, -2, "val");
  duk_push_number(ctx, static_cast<double>(r.Timestamp));
  duk_put_prop_literal(ctx, -2, "timestamp");
  duk_dup(ctx, proto);
  duk_set_prototype(ctx, -2);
}

// Pushes `v`; `text` is JsonText(v.json()) for structured JSON values.
void PushValue(duk_context* ctx, const Value& v, const std::string& text) {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      duk_push_undefined(ctx);
      return;
    case Value::Kind::Record: {
      PushRecordProto(ctx);
      duk_idx_t proto = duk_get_top_index(ctx);
      PushRecord(ctx, v.records().front(), proto);
      duk_remove(ctx, proto);
      return;
    }
    case Value::Kind::Records: {
      const model::Records& rs = v.records();
      PushRecordProto(ctx);
      duk_idx_t proto = duk_get_top_index(ctx);
      if (rs.size() <= kPackedRecords) {
        duk_require_stack(ctx, static_cast<duk_idx_t>(rs.size()) + 1);
        duk_push_global_stash(ctx);
        duk_get_prop_string(ctx, -1, kArrayKey);
        duk_remove(ctx, -2);
        for (const model::GoRecord& r : rs) PushRecord(ctx, r, proto);
        duk_call(ctx, static_cast<duk_idx_t>(rs.size()));
      } else {
        duk_push_array(ctx);
        duk_uarridx_t i = 0;
        for (const model::GoRecord& r : rs) {
          PushRecord(ctx, r, proto);
          duk_put_prop_index(ctx, -2, i++);
        }
      }
      duk_remove(ctx, proto);
      return;
    }
    case Value::Kind::Json:
      break;
  }
  const nlohmann::json& j = v.json();
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      duk_push_boolean(ctx, *j.get_ptr<const nlohmann::json::boolean_t*>());
      return;
    case nlohmann::json::value_t::number_integer:
      duk_push_number(ctx, static_cast<double>(*j.get_ptr<const nlohmann::json::number_integer_t*>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      duk_push_number(ctx, static_cast<double>(*j.get_ptr<const nlohmann::json::number_unsigned_t*>()));
      return;
    case nlohmann::json::value_t::number_float:
      duk_push_number(ctx, *j.get_ptr<const nlohmann::json::number_float_t*>());
      return;
    case nlohmann::json::value_t::string: {
      const std::string* s = j.get_ptr<const std::string*>();
      duk_push_lstring(ctx, s->data(), s->size());
      return;
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      duk_push_lstring(ctx, text.data(), text.size());
      duk_json_decode(ctx, -1);
      return;
    default:
      duk_push_null(ctx);
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

Value Value::Record(model::GoRecord r) {
  Value v;
  v.kind_ = Kind::Record;
  v.records_ = model::MakeRecords(model::Records{std::move(r)});
  return v;
}

Value Value::Records(model::RecordsPtr rs) {
  Value v;
  v.kind_ = Kind::Records;
  v.records_ = rs ? std::move(rs) : model::MakeRecords({});
  return v;
}

Value Value::Records(model::Records rs) { return Records(model::MakeRecords(std::move(rs))); }

const model::Records& Value::records() const {
  static const model::Records kEmpty;
  return records_ ? *records_ : kEmpty;
}

// ---------------------------------------------------------------------------
// JsonTable

JsonTable::JsonTable(const std::map<std::string, nlohmann::json>& values) {
  auto dump = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  // Sized first, so the buffer is made once at its size and no second copy
  // of the texts is held while it fills.
  std::size_t total = 0;
  for (const auto& [key, value] : values) total += key.size() + dump(value).size();
  if (total > std::numeric_limits<uint32_t>::max()) throw std::length_error("JsonTable: more than 4 GB of text");
  text_.reserve(total);
  index_.reserve(values.size());
  // a std::map is already in key order
  for (const auto& [key, value] : values) {
    Entry e{};
    e.key = static_cast<uint32_t>(text_.size());
    e.keyLen = static_cast<uint32_t>(key.size());
    text_ += key;
    e.value = static_cast<uint32_t>(text_.size());
    text_ += dump(value);
    e.valueLen = static_cast<uint32_t>(text_.size() - e.value);
    index_.push_back(e);
  }
}

bool JsonTable::Find(std::string_view key, std::string_view& text) const {
  std::size_t lo = 0, hi = index_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (Key(mid) < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == index_.size() || Key(lo) != key) return false;
  text = Text(lo);
  return true;
}

std::vector<std::pair<std::string, std::string>> JsonTable::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back(Key(i), Text(i));
  return out;
}

// ---------------------------------------------------------------------------
// Interpreter state

struct Interpreter::Impl {
  duk_context* ctx = nullptr;
  Options options;

  // Time limit of the operation in progress (read by the executor's check).
  bool armed = false;
  bool timedOut = false;
  bool aborted = false;  // a host function ended the run
  std::string abortMessage;
  std::chrono::steady_clock::time_point deadline;

  // Bytes allocated by the heap.
  std::size_t used = 0;

  // Host functions by slot; a slot is never reused for another name.
  std::vector<HostFunction> hosts;
  std::unordered_map<std::string, int> slots;

  // Scripts compiled by earlier runs: the text and the index of its compiled
  // function in the heap stash. A few slots, reused round-robin.
  static constexpr std::size_t kCompiledSlots = 4;
  std::vector<std::string> compiled;
  std::size_t nextCompiled = 0;
  std::size_t usedAfterGc = 0;  // heap bytes after the last collection Run made

  // Shared tables behind global objects, by the index their traps carry.
  std::vector<JsonTablePtr> tables;
};

namespace {

using Impl = Interpreter::Impl;

Impl* ImplOf(duk_context* ctx) {
  duk_memory_functions funcs;
  duk_get_memory_functions(ctx, &funcs);
  return static_cast<Impl*>(funcs.udata);
}

// Arms the time limit for one operation on the heap (a run, setting a
// global, destroying the heap: any of them may run script code).
class Arm {
 public:
  explicit Arm(Impl& s) : s_(s) {
    s_.timedOut = false;
    s_.aborted = false;
    s_.abortMessage.clear();
    s_.deadline = std::chrono::steady_clock::now() + s_.options.timeLimit;
    s_.armed = true;
  }
  ~Arm() { s_.armed = false; }
  Arm(const Arm&) = delete;
  Arm& operator=(const Arm&) = delete;

 private:
  Impl& s_;
};

void* HeapAlloc(void* udata, duk_size_t size) {
  auto* s = static_cast<Impl*>(udata);
  if (size > s->options.memoryLimit - std::min(s->used, s->options.memoryLimit)) return nullptr;
  void* p = std::malloc(sizeof(AllocHeader) + size);
  if (!p) return nullptr;
  static_cast<AllocHeader*>(p)->size = size;
  s->used += size;
  return static_cast<char*>(p) + sizeof(AllocHeader);
}

void HeapFree(void* udata, void* ptr) {
  if (!ptr) return;
  auto* s = static_cast<Impl*>(udata);
  auto* h = reinterpret_cast<AllocHeader*>(static_cast<char*>(ptr) - sizeof(AllocHeader));
  s->used -= h->size;
  std::free(h);
}

void* HeapRealloc(void* udata, void* ptr, duk_size_t size) {
  if (!ptr) return HeapAlloc(udata, size);
  if (size == 0) {
    HeapFree(udata, ptr);
    return nullptr;
  }
  auto* s = static_cast<Impl*>(udata);
  auto* h = reinterpret_cast<AllocHeader*>(static_cast<char*>(ptr) - sizeof(AllocHeader));
  std::size_t old = h->size;
  if (size > old && size - old > s->options.memoryLimit - std::min(s->used, s->options.memoryLimit)) return nullptr;
  void* q = std::realloc(h, sizeof(AllocHeader) + size);
  if (!q) return nullptr;
  static_cast<AllocHeader*>(q)->size = size;
  s->used = s->used - old + size;
  return static_cast<char*>(q) + sizeof(AllocHeader);
}

// An error outside every catch point: the heap is beyond use.
void HeapFatal(void*, const char* msg) {
  try {
    log.Errorf("script engine fatal error: %s", msg ? msg : "");
  } catch (...) {
  }
  std::abort();
}

// Pushes an error object with `msg` for the host-function path; whatever
// happens, one value to throw is left on the stack.
void PushErrorObject(duk_context* ctx, ScriptError::Type type, const char* msg) noexcept {
  struct {
    duk_errcode_t code;
    const char* msg;
  } c{type == ScriptError::Type::TypeError    ? DUK_ERR_TYPE_ERROR
      : type == ScriptError::Type::RangeError ? DUK_ERR_RANGE_ERROR
                                              : DUK_ERR_ERROR,
      msg};
  auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
    duk_push_error_object(x, c.code, "%s", c.msg);
    return 1;
  };
  Protected(ctx, f, 0, 1);  // on failure the failure's own error is on top
}

// Reads argument `i` of a host call. Returns false with the error to throw on
// the stack top.
bool ReadArg(duk_context* ctx, duk_idx_t i, Value& out) {
  switch (duk_get_type(ctx, i)) {
    case DUK_TYPE_NULL:
      out = Value(nullptr);
      return true;
    case DUK_TYPE_BOOLEAN:
      out = Value(duk_get_boolean(ctx, i) != 0);
      return true;
    case DUK_TYPE_NUMBER: {
      double d = duk_get_number(ctx, i);
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        out = Value(static_cast<int64_t>(d));
      } else {
        out = Value(d);
      }
      return true;
    }
    case DUK_TYPE_STRING: {
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, i, &n);
      out = Value(std::string(s, n));
      return true;
    }
    case DUK_TYPE_OBJECT: {
      if (duk_is_function(ctx, i)) {
        out = Value();
        return true;
      }
      auto f = [i](duk_context* c) noexcept -> duk_ret_t {
        duk_dup(c, i);
        duk_json_encode(c, -1);
        return 1;
      };
      if (Protected(ctx, f, 0, 1) != 0) return false;
      if (!duk_is_string(ctx, -1)) {
        duk_pop(ctx);
        out = Value();
        return true;
      }
      duk_size_t n = 0;
      const char* s = duk_get_lstring(ctx, -1, &n);
      nlohmann::json j = nlohmann::json::parse(s, s + n, nullptr, false);
      duk_pop(ctx);
      if (j.is_discarded()) {
        PushErrorObject(ctx, ScriptError::Type::TypeError, "argument cannot be passed to a host function");
        return false;
      }
      out = Value::FromObject(std::move(j));
      return true;
    }
    default:  // undefined, buffers, pointers, lightweight functions
      out = Value();
      return true;
  }
}

// The C++ side of a host call. Leaves the result (returns true) or the value
// to throw (returns false) on the stack top. Never throws.
bool InvokeHost(duk_context* ctx, Impl* s, int slot) noexcept {
  try {
    if (slot < 0 || static_cast<std::size_t>(slot) >= s->hosts.size() || !s->hosts[slot]) {
      PushErrorObject(ctx, ScriptError::Type::TypeError, "host function is not installed");
      return false;
    }
    if (s->aborted) {  // the run is over: nothing more is done for it
      PushErrorObject(ctx, ScriptError::Type::Error, s->abortMessage.c_str());
      return false;
    }
    duk_idx_t n = duk_get_top(ctx);
    Args args;
    args.reserve(static_cast<std::size_t>(n));
    for (duk_idx_t i = 0; i < n; i++) {
      Value v;
      if (!ReadArg(ctx, i, v)) return false;
      args.push_back(std::move(v));
    }
    Value result;
    try {
      result = s->hosts[slot](args);
    } catch (const AbortRun& e) {
      s->aborted = true;
      s->abortMessage = e.what();
      PushErrorObject(ctx, ScriptError::Type::Error, e.what());
      return false;
    }
    if (s->options.limitSinceHostCall && s->armed && !s->timedOut)
      s->deadline = std::chrono::steady_clock::now() + s->options.timeLimit;
    std::string text = JsonText(result.json());
    struct {
      const Value* v;
      const std::string* text;
    } c{&result, &text};
    auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
      PushValue(x, *c.v, *c.text);
      return 1;
    };
    return Protected(ctx, f, 0, 1) == 0;
  } catch (const ScriptError& e) {
    PushErrorObject(ctx, e.type(), e.what());
  } catch (const std::exception& e) {
    PushErrorObject(ctx, ScriptError::Type::Error, e.what());
  } catch (...) {
    PushErrorObject(ctx, ScriptError::Type::Error, "host function failed");
  }
  return false;
}

// The Duktape side of every host function: the slot is the function's magic.
// Its frame holds nothing that needs destroying, so the throw may unwind it.
duk_ret_t HostCall(duk_context* ctx) {
  Impl* s = ImplOf(ctx);
  if (!InvokeHost(ctx, s, duk_get_current_magic(ctx))) return duk_throw(ctx);
  return 1;
}

// Traps of a shared table's object; the table's index is the magic. The
// frames hold nothing that needs destroying.
const JsonTable* TableOf(duk_context* ctx) {
  Impl* s = ImplOf(ctx);
  const int i = duk_get_current_magic(ctx);
  return i >= 0 && static_cast<std::size_t>(i) < s->tables.size() ? s->tables[i].get() : nullptr;
}

bool TableEntry(duk_context* ctx, duk_idx_t key, std::string_view& text) {
  const JsonTable* t = TableOf(ctx);
  if (!t || !duk_is_string(ctx, key) || duk_is_symbol(ctx, key)) return false;
  duk_size_t n = 0;
  const char* k = duk_get_lstring(ctx, key, &n);
  return t->Find(std::string_view(k, n), text);
}

// The target object at `target` gets the table's keys (null values) the
// first time something needs them: enumeration, and Object.prototype's
// methods, which answer from the target's own properties. A template that
// only reads members never makes them, so an interpreter holds nothing per
// key of a table of thousands of tags.
void FillTableTarget(duk_context* ctx, duk_idx_t target) {
  target = duk_normalize_index(ctx, target);
  if (duk_has_prop_string(ctx, target, DUK_HIDDEN_SYMBOL("keys"))) return;
  if (const JsonTable* t = TableOf(ctx)) {
    for (std::size_t i = 0; i < t->size(); ++i) {
      const std::string_view key = t->Key(i);
      duk_push_lstring(ctx, key.data(), key.size());
      duk_push_null(ctx);
      duk_put_prop(ctx, target);
    }
  }
  duk_push_true(ctx);
  duk_put_prop_string(ctx, target, DUK_HIDDEN_SYMBOL("keys"));
}

// ownKeys(target), called as a method of the handler: fills the target,
// then takes itself off the handler, so this and every later enumeration
// (for-in, Object.keys, JSON.stringify) list the target's keys, which are
// the table's in order.
duk_ret_t TableOwnKeys(duk_context* ctx) {
  FillTableTarget(ctx, 0);
  duk_push_this(ctx);
  duk_del_prop_string(ctx, -1, "ownKeys");
  duk_pop(ctx);
  duk_push_array(ctx);
  duk_uarridx_t i = 0;
  if (const JsonTable* t = TableOf(ctx)) {
    for (std::size_t k = 0; k < t->size(); ++k) {
      const std::string_view key = t->Key(k);
      duk_push_lstring(ctx, key.data(), key.size());
      duk_put_prop_index(ctx, -2, i++);
    }
  }
  return 1;
}

// get(target, key, receiver): the table's value, else the target's, so
// Object.prototype's methods stay reachable; those are bound to the target,
// which then holds the keys ("tagExt.hasOwnProperty(id)").
duk_ret_t TableGet(duk_context* ctx) {
  std::string_view text;
  if (TableEntry(ctx, 1, text)) {
    duk_push_lstring(ctx, text.data(), text.size());
    duk_json_decode(ctx, -1);
    return 1;
  }
  duk_dup(ctx, 1);
  duk_get_prop(ctx, 0);
  if (duk_is_function(ctx, -1)) {
    FillTableTarget(ctx, 0);
    duk_get_prop_string(ctx, -1, "bind");  // [fn bind]
    duk_dup(ctx, -2);
    duk_dup(ctx, 0);
    duk_call_method(ctx, 1);  // [fn bound]
  }
  return 1;
}

// has(target, key)
duk_ret_t TableHas(duk_context* ctx) {
  std::string_view text;
  bool has = TableEntry(ctx, 1, text);
  if (!has) {
    duk_dup(ctx, 1);
    has = duk_has_prop(ctx, 0);
  }
  duk_push_boolean(ctx, has);
  return 1;
}

// set and deleteProperty: refused, the table is read-only.
duk_ret_t TableRefuse(duk_context* ctx) {
  duk_push_false(ctx);
  return 1;
}

void ConsoleLine(int level, const char* text, std::size_t n) noexcept {
  try {
    std::string_view line(text, n);
    if (level >= 2) {
      log.Errorf("script: %s", line);
    } else if (level == 1) {
      log.Warningf("script: %s", line);
    } else {
      log.Debugf("script: %s", line);
    }
  } catch (...) {
  }
}

// console.log/info/debug (magic 0), console.warn (1), console.error (2).
duk_ret_t ConsoleCall(duk_context* ctx) {
  duk_idx_t n = duk_get_top(ctx);
  duk_push_string(ctx, " ");
  duk_insert(ctx, 0);
  duk_join(ctx, n);
  duk_size_t len = 0;
  const char* text = duk_get_lstring(ctx, -1, &len);
  ConsoleLine(duk_get_current_magic(ctx), text, len);
  return 0;
}

}  // namespace

}  // namespace utils::jsengine

// The executor's time-limit hook (see the patched duk_config.h).
extern "C" int gw_jsengine_exec_timeout_check(void* udata) {
  auto* s = static_cast<utils::jsengine::Interpreter::Impl*>(udata);
  if (!s || !s->armed) return 0;
  if (s->timedOut || s->aborted) return 1;
  if (std::chrono::steady_clock::now() >= s->deadline) {
    s->timedOut = true;
    return 1;
  }
  return 0;
}

namespace utils::jsengine {

// ---------------------------------------------------------------------------
// Interpreter

Interpreter::Interpreter(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->ctx = duk_create_heap(HeapAlloc, HeapRealloc, HeapFree, impl_.get(), HeapFatal);
  if (!impl_->ctx) throw std::runtime_error("cannot create a script heap");
  Arm arm(*impl_);
  auto f = [](duk_context* c) noexcept -> duk_ret_t {
    duk_push_object(c);
    const char* names[] = {"log", "info", "debug", "warn", "error"};
    const int levels[] = {0, 0, 0, 1, 2};
    for (int i = 0; i < 5; i++) {
      duk_push_c_function(c, ConsoleCall, DUK_VARARGS);
      duk_set_magic(c, -1, levels[i]);
      duk_put_prop_string(c, -2, names[i]);
    }
    duk_put_global_string(c, "console");
    duk_push_global_stash(c);
    duk_get_global_string(c, "Array");
    duk_put_prop_string(c, -2, kArrayKey);
    duk_pop(c);
    return 0;
  };
  if (Protected(impl_->ctx, f, 0, 1) != 0) {
    std::string err = TakeString(impl_->ctx);
    duk_destroy_heap(impl_->ctx);
    throw std::runtime_error("cannot set up a script heap: " + err);
  }
  duk_pop(impl_->ctx);
}

Interpreter::~Interpreter() {
  std::lock_guard lock(mu_);
  Arm arm(*impl_);  // finalizers run script code
  duk_destroy_heap(impl_->ctx);
}

void Interpreter::SetTimeLimit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  impl_->options.timeLimit = limit;
}

std::chrono::milliseconds Interpreter::TimeLimit() const { return impl_->options.timeLimit; }

bool Interpreter::SetGlobal(std::string_view name, const Value& value, std::string* err) {
  std::lock_guard lock(mu_);
  Arm arm(*impl_);
  std::string text = JsonText(value.json());
  struct {
    std::string_view name;
    const Value* v;
    const std::string* text;
  } c{name, &value, &text};
  auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
    PushValue(x, *c.v, *c.text);
    duk_put_global_lstring(x, c.name.data(), c.name.size());
    return 0;
  };
  return Call(impl_->ctx, f, err);
}

bool Interpreter::SetGlobalJSON(std::string_view name, std::string_view jsonText, std::string* err) {
  std::lock_guard lock(mu_);
  Arm arm(*impl_);
  struct {
    std::string_view name;
    std::string_view text;
  } c{name, jsonText};
  auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
    duk_push_lstring(x, c.text.data(), c.text.size());
    duk_json_decode(x, -1);
    duk_put_global_lstring(x, c.name.data(), c.name.size());
    return 0;
  };
  return Call(impl_->ctx, f, err);
}

bool Interpreter::SetFunction(std::string_view name, HostFunction fn, std::string* err) {
  std::lock_guard lock(mu_);
  Arm arm(*impl_);
  std::string key(name);
  auto it = impl_->slots.find(key);
  int slot;
  if (it != impl_->slots.end()) {
    slot = it->second;
  } else {
    if (impl_->hosts.size() >= static_cast<std::size_t>(std::numeric_limits<duk_int16_t>::max())) {
      if (err) *err = "too many host functions";
      return false;
    }
    slot = static_cast<int>(impl_->hosts.size());
    impl_->hosts.emplace_back();
    impl_->slots.emplace(key, slot);
  }
  impl_->hosts[slot] = std::move(fn);
  struct {
    std::string_view name;
    int slot;
  } c{name, slot};
  auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
    duk_push_c_function(x, HostCall, DUK_VARARGS);
    duk_set_magic(x, -1, c.slot);
    duk_push_string(x, "name");
    duk_push_lstring(x, c.name.data(), c.name.size());
    duk_def_prop(x, -3, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE);
    duk_put_global_lstring(x, c.name.data(), c.name.size());
    return 0;
  };
  return Call(impl_->ctx, f, err);
}

bool Interpreter::SetGlobalTable(std::string_view name, JsonTablePtr table, std::string* err) {
  std::lock_guard lock(mu_);
  if (!table) table = std::make_shared<JsonTable>();
  Arm arm(*impl_);
  if (impl_->tables.size() >= static_cast<std::size_t>(std::numeric_limits<duk_int16_t>::max())) {
    if (err) *err = "too many tables";
    return false;
  }
  const int index = static_cast<int>(impl_->tables.size());
  impl_->tables.push_back(std::move(table));
  struct {
    std::string_view name;
    int index;
    const JsonTable* table;
  } c{name, index, impl_->tables.back().get()};
  auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
    // The target holds the keys only, and only once needed (enumeration and
    // hasOwnProperty look at its own properties: see FillTableTarget); the
    // values come from the table at each read.
    duk_push_object(x);
    duk_push_object(x);  // handler
    const struct {
      const char* trap;
      duk_c_function fn;
      duk_idx_t nargs;
    } traps[] = {{"get", TableGet, 3},
                 {"has", TableHas, 2},
                 {"ownKeys", TableOwnKeys, 1},
                 {"set", TableRefuse, 4},
                 {"deleteProperty", TableRefuse, 2}};
    for (const auto& t : traps) {
      duk_push_c_function(x, t.fn, t.nargs);
      duk_set_magic(x, -1, c.index);
      duk_put_prop_string(x, -2, t.trap);
    }
    duk_push_proxy(x, 0);
    duk_put_global_lstring(x, c.name.data(), c.name.size());
    return 0;
  };
  return Call(impl_->ctx, f, err);
}

std::size_t Interpreter::HeapBytes() {
  std::lock_guard lk(mu_);
  return impl_->used;
}

Result Interpreter::Run(std::string_view script, Output output) {
  std::lock_guard lock(mu_);
  Result res;
  Arm arm(*impl_);
  // A script run before is called again from its compiled function; a new
  // one is compiled once and kept (in place of the oldest when all slots are
  // taken). Running compiled eval code from C is the same as evaluating the
  // text again in the global scope.
  auto& cache = impl_->compiled;
  int slot = -1;
  bool have = false;
  for (std::size_t i = 0; i < cache.size() && !script.empty(); ++i) {
    if (cache[i] == script) {
      slot = static_cast<int>(i);
      have = true;
      break;
    }
  }
  if (!have) {
    if (cache.size() < Impl::kCompiledSlots) {
      slot = static_cast<int>(cache.size());
      cache.emplace_back();
    } else {
      slot = static_cast<int>(impl_->nextCompiled);
      impl_->nextCompiled = (impl_->nextCompiled + 1) % Impl::kCompiledSlots;
    }
    cache[slot].clear();  // holds no script until the compile below succeeds
  }
  struct {
    std::string_view src;
    bool json;
    int slot;
    bool have;
    bool stored;
  } c{script, output == Output::Json, slot, have, false};
  auto f = [&c](duk_context* x) noexcept -> duk_ret_t {
    duk_push_heap_stash(x);
    if (!duk_get_prop_string(x, -1, "gwCompiled")) {
      duk_pop(x);
      duk_push_array(x);
      duk_dup_top(x);
      duk_put_prop_string(x, -3, "gwCompiled");
    }
    duk_remove(x, -2);  // [compiled]
    if (c.have) {
      duk_get_prop_index(x, -1, static_cast<duk_uarridx_t>(c.slot));
    } else {
      duk_compile_lstring(x, DUK_COMPILE_EVAL, c.src.data(), c.src.size());
      duk_dup_top(x);
      duk_put_prop_index(x, -3, static_cast<duk_uarridx_t>(c.slot));
      c.stored = true;
    }
    duk_remove(x, -2);  // [fn]
    duk_call(x, 0);
    if (c.json && !duk_is_undefined(x, -1)) duk_json_encode(x, -1);
    duk_to_string(x, -1);
    return 1;
  };
  duk_context* ctx = impl_->ctx;
  const duk_int_t rc = Protected(ctx, f, 0, 1);
  // Garbage in reference cycles (functions a run makes, for one) waits for
  // the engine's own collection, which counts allocations: runs of a kept
  // compiled script allocate little, so it comes late and at times that
  // drift from cycle to cycle, after a megabyte of garbage or more. Collect
  // once the heap has doubled since the last collection plus a little: a
  // kept interpreter's garbage stays below its live heap plus kGarbageSlack,
  // the same at every cycle.
  if (impl_->used > 2 * impl_->usedAfterGc + kGarbageSlack) {
    duk_gc(ctx, 0);
    impl_->usedAfterGc = impl_->used;
  }
  if (c.stored) cache[slot].assign(script.data(), script.size());
  if (rc == 0) {
    duk_size_t n = 0;
    const char* s = duk_get_lstring(ctx, -1, &n);
    res.text.assign(s ? s : "", s ? n : 0);
    duk_pop(ctx);
    if (impl_->aborted) {  // the script caught the end and finished all the same
      res.text.clear();
      res.aborted = true;
      res.error = impl_->abortMessage;
      return res;
    }
    res.ok = true;
    return res;
  }
  res.timedOut = impl_->timedOut;
  res.error = TakeString(ctx);
  if (impl_->aborted) {
    res.aborted = true;
    res.timedOut = false;
    res.error = impl_->abortMessage;
    return res;
  }
  if (res.timedOut) {
    res.error = logger::Sprintf("RangeError: execution timeout: the script ran longer than %d ms",
                                static_cast<long long>(impl_->options.timeLimit.count()));
  }
  return res;
}

Result RunOnce(std::string_view script, const std::vector<std::pair<std::string, Value>>& globals, Options options,
               Output output) {
  std::unique_ptr<Interpreter> js;
  try {
    js = std::make_unique<Interpreter>(options);
  } catch (const std::exception& e) {
    Result r;
    r.error = e.what();
    return r;
  }
  for (const auto& [name, value] : globals) {
    std::string err;
    if (!js->SetGlobal(name, value, &err)) {
      Result r;
      r.error = err;
      return r;
    }
  }
  return js->Run(script, output);
}

}  // namespace utils::jsengine
