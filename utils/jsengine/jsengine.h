// The script engine: user JavaScript (ECMAScript 5) for templates and scripts.
//
// An Interpreter is one isolated script heap. Make a fresh one per run, or
// keep one and reuse it: whatever a script leaves in the global scope is still
// there at the next run of the same interpreter and never visible to another.
//
//   utils::jsengine::Interpreter js;
//   js.SetGlobal("data", body);                        // text, number, JSON, ...
//   js.SetFunction("getCache", [](const Args& a) -> Value { ... });
//   auto r = js.Run(templateText);
//   if (!r) log.Errorf("%s", r.error); else use(r.text);
//
// Every run has a time limit; a script that runs past it is stopped with an
// error ("while(true){}" ends instead of hanging its caller). The heap has a
// memory limit too. Script errors never escape as C++ exceptions: they come
// back in Result::error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"

namespace utils::jsengine {

// A value passed between C++ and scripts: undefined, any JSON value (null,
// boolean, number, text, array, object), or record views.
//
// Record views show a model::GoRecord as an object whose fields read under
// their JSON keys "id", "status" (the quality as a number), "val",
// "timestamp" (number) and under their field names "Id", "Status", "Val",
// "Timestamp". Only the JSON keys are enumerable, in that order, so
// JSON.stringify prints each field once. A record view is a copy: changing it
// in a script does not change the record it came from.
class Value {
 public:
  enum class Kind { Undefined, Json, Record, Records };

  Value() = default;  // undefined
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && std::is_constructible_v<nlohmann::json, T>)
  Value(T&& v) : kind_(Kind::Json), json_(std::forward<T>(v)) {}

  static Value Undefined() { return Value(); }
  static Value Record(model::GoRecord r);
  static Value Records(model::RecordsPtr rs);
  static Value Records(model::Records rs);

  Kind kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == Kind::Undefined; }
  bool IsJson() const { return kind_ == Kind::Json; }
  bool IsString() const { return kind_ == Kind::Json && json_.is_string(); }
  bool IsNumber() const { return kind_ == Kind::Json && json_.is_number(); }
  bool IsBool() const { return kind_ == Kind::Json && json_.is_boolean(); }
  bool IsNull() const { return kind_ == Kind::Json && json_.is_null(); }

  // For arguments of host functions: true when the script passed an object
  // (a String, Number or Boolean wrapper, an array, a plain object) rather
  // than a primitive; the value then holds the object's JSON form.
  bool IsObject() const { return object_; }
  // A primitive string, number or boolean argument.
  bool IsPrimitiveString() const { return IsString() && !object_; }
  bool IsPrimitiveNumber() const { return IsNumber() && !object_; }
  bool IsPrimitiveBool() const { return IsBool() && !object_; }
  // The same value marked as passed as an object.
  static Value FromObject(nlohmann::json j) {
    Value v(std::move(j));
    v.object_ = true;
    return v;
  }

  // The JSON value (null unless kind() is Json).
  const nlohmann::json& json() const { return json_; }
  // The records of a Record or Records value (empty otherwise).
  const model::Records& records() const;

 private:
  Kind kind_ = Kind::Undefined;
  bool object_ = false;
  nlohmann::json json_;
  model::RecordsPtr records_;
};

// Arguments of a host function, as the script passed them (missing trailing
// arguments are absent, not undefined). Numbers that are whole and fit an
// int64 arrive as JSON integers, others as JSON floats (NaN and infinities
// included). Arrays and objects arrive as their JSON form (record views as
// {"id","status","val","timestamp"}); functions and other values that have no
// JSON form arrive as undefined.
using Args = std::vector<Value>;

// A C++ function installed as a global function of an interpreter. It returns
// the value the script sees, or throws ScriptError (or any std::exception) to
// raise a script exception with that message, which the script can catch.
using HostFunction = std::function<Value(const Args&)>;

// Thrown by a host function to raise a script exception.
class ScriptError : public std::runtime_error {
 public:
  enum class Type { Error, TypeError, RangeError };
  explicit ScriptError(const std::string& message, Type type = Type::Error)
      : std::runtime_error(message), type_(type) {}
  Type type() const { return type_; }

 private:
  Type type_;
};

// Thrown by a host function to end the whole run: the script's try/catch
// cannot stop it (every later host call of the run throws again without
// running, and the engine keeps raising until the run has left the script).
// The run's Result has `aborted` set and the message as its error.
class AbortRun : public std::runtime_error {
 public:
  explicit AbortRun(const std::string& message) : std::runtime_error(message) {}
};

// A read-only table of JSON values keyed by text, made once and shared by any
// number of interpreters and threads. Each value is kept as its JSON text
// (invalid UTF-8 replaced), keys in ascending order.
class JsonTable {
 public:
  JsonTable() = default;
  explicit JsonTable(const std::map<std::string, nlohmann::json>& values);

  std::size_t size() const { return index_.size(); }
  // Entry i (0 <= i < size()), in key order.
  std::string_view Key(std::size_t i) const { return {text_.data() + index_[i].key, index_[i].keyLen}; }
  std::string_view Text(std::size_t i) const { return {text_.data() + index_[i].value, index_[i].valueLen}; }
  // The JSON text of `key`'s value; false when the table has no such key.
  bool Find(std::string_view key, std::string_view& text) const;
  // A copy of every (key, JSON text) pair, for tests and diagnostics.
  std::vector<std::pair<std::string, std::string>> entries() const;

 private:
  // All keys and texts back to back in one buffer (a table may have tens of
  // thousands of entries): an entry is where its two parts lie.
  struct Entry {
    uint32_t key, keyLen, value, valueLen;
  };
  std::string text_;
  std::vector<Entry> index_;
};
using JsonTablePtr = std::shared_ptr<const JsonTable>;

struct Options {
  // Longest run of one script, conversions of its result included.
  std::chrono::milliseconds timeLimit{3000};
  // When set, the time limit counts from the latest return of a host
  // function (or the start of the run): a script that keeps calling host
  // functions (pauses, requests) runs as long as it likes, one that loops
  // without calling any ends at the limit.
  bool limitSinceHostCall = false;
  // Upper bound of the interpreter's heap, in bytes.
  std::size_t memoryLimit = 128u << 20;
};

// How a run's completion value is turned into text.
enum class Output {
  String,  // the ECMAScript String() of the value: objects as "[object Object]"
  Json,    // JSON.stringify of the value; "undefined" when it has no JSON form
};

struct Result {
  bool ok = false;
  std::string text;   // the completion value as text ("undefined" when none)
  std::string error;  // the script error's text ("ReferenceError: ...") when !ok
  bool timedOut = false;
  bool aborted = false;  // a host function ended the run (AbortRun)
  explicit operator bool() const { return ok; }
};

class Interpreter {
 public:
  // Throws std::runtime_error when the heap cannot be made (memory).
  explicit Interpreter(Options options = {});
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  void SetTimeLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds TimeLimit() const;

  // Sets a global variable, replacing an earlier value. On failure (out of
  // memory, a name the script made read-only) returns false with `err` set.
  bool SetGlobal(std::string_view name, const Value& value, std::string* err = nullptr);
  // Sets a global variable to the value of a JSON text; text that is not JSON
  // fails with the parser's error.
  bool SetGlobalJSON(std::string_view name, std::string_view jsonText, std::string* err = nullptr);
  // Sets global `name` to a read-only object over `table`: its members are
  // the table's keys in order, and reading one gives a new object made from
  // that key's JSON text. The interpreter keeps only the shared table, not a
  // copy; writes to the object and to what a read gave are not kept.
  bool SetGlobalTable(std::string_view name, JsonTablePtr table, std::string* err = nullptr);
  // Installs `fn` as the global function `name`. Installing again under the
  // same name replaces the binding, also for functions a script already keeps.
  bool SetFunction(std::string_view name, HostFunction fn, std::string* err = nullptr);

  // Runs `script` in the global scope and returns its completion value (the
  // value of the last expression statement evaluated) as text. The script is
  // compiled at its first run and its compiled function is kept with the
  // interpreter: running the same text again calls it without compiling (a
  // few distinct texts are kept; more than that are compiled again in turn).
  Result Run(std::string_view script, Output output = Output::String);
  // The bytes the heap holds now: what scripts keep and the garbage not yet
  // collected. Run collects once they pass twice what the last collection
  // left plus kGarbageSlack.
  std::size_t HeapBytes();
  static constexpr std::size_t kGarbageSlack = 256u << 10;

  // Internal state, shared with the engine's C callbacks.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;  // one caller at a time; host functions must not re-enter
};

// One run in a fresh interpreter with the given globals; a heap that cannot
// be made is a failed run.
Result RunOnce(std::string_view script, const std::vector<std::pair<std::string, Value>>& globals,
               Options options = {}, Output output = Output::String);

}  // namespace utils::jsengine
