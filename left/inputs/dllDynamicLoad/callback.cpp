/*
 * Turns what a driver library hands to its callbacks into model records and write results, and
 * passes them to one HandOver. Each Callbacks object owns two libffi closures whose code addresses
 * serve as plain C callbacks. A call from the library runs Entry::Call, then the body lambda, then
 * OnRead or OnWrite, then Deliver, then DllReadCallback or DllWriteCallback. WriteTokens keeps the
 * writes sent to the library so each result can get back the token of the write it answers.
 */
#include "left/inputs/dllDynamicLoad/callback.h"

#include <ffi.h>

#include <cstring>
#include <exception>

namespace left::inputs::dllDynamicLoad {
namespace {

// The id field holds at most 100 bytes and need not be zero-terminated.
std::string IdText(const char (&id)[100]) { return std::string(id, ::strnlen(id, sizeof id)); }

}  // namespace

void DllReadCallback(HandOver& to, int32_t n, const RecordFiled* records) {
  // A null array or a count of 0 or less delivers nothing, and Read is not called.
  if (n <= 0 || !records) return;
  model::Records list;
  list.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const RecordFiled& r = records[i];
    model::GoRecord g;
    g.Id = IdText(r.id);
    g.Status = r.status;
    g.Timestamp = static_cast<int64_t>(r.timestamp);
    // Good readings keep their value when one was given; every other status gets "0".
    if (r.status == model::QUALITY_GOOD) {
      if (r.val) g.Val = r.val;
    } else {
      g.Val = "0";
    }
    list.push_back(std::move(g));
  }
  // All records of one library call go over in a single Read.
  to.Read(model::MakeRecords(std::move(list)));
}

void WriteTokens::Add(const model::GoWriteItem& item) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lk(mu_);
  // operator[] creates an empty queue for a tag seen for the first time.
  auto& q = byTag_[item.TagId];
  while (!q.empty() && (q.size() >= kPerTagLimit || now - q.front().at >= expiry_)) q.pop_front();
  q.push_back(Entry{item.TagValue, item.Token, now});
}

model::WriteToken WriteTokens::Take(const std::string& tagId, const std::string& value) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lk(mu_);
  auto it = byTag_.find(tagId);
  // An unknown tag, such as a result for a write never added, gets token 0.
  if (it == byTag_.end()) return 0;
  auto& q = it->second;
  while (!q.empty() && now - q.front().at >= expiry_) q.pop_front();
  model::WriteToken token = 0;
  if (!q.empty()) {
    auto e = q.begin();
    while (e != q.end() && e->value != value) ++e;
    if (e == q.end()) e = q.begin();
    token = e->token;
    q.erase(e);
  }
  // Empty queues are dropped so the map holds only tags with waiting writes.
  if (q.empty()) byTag_.erase(it);
  return token;
}

size_t WriteTokens::Size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [tag, q] : byTag_) n += q.size();
  return n;
}

void DllWriteCallback(HandOver& to, int32_t n, const WriteResult* results, WriteTokens* tokens) {
  if (n <= 0 || !results) return;
  WriteResults list;
  list.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const WriteResult& r = results[i];
    // A null value becomes an empty string. The flag is true for any nonzero status.
    model::GoWriteResult g{IdText(r.id), r.val ? std::string(r.val) : std::string(), r.status != 0};
    // Without tokens the result keeps its default token.
    if (tokens) g.Token = tokens->Take(g.TagId, g.TagValue);
    list.push_back(std::move(g));
  }
  to.Results(std::move(list));
}

// One C entry point taking (int32_t, pointer): a libffi closure whose code
// address is what the library calls.
struct Callbacks::Entry {
  using Body = void (*)(void* self, int32_t n, const void* array);

  // Describes the (int32_t, pointer) arguments every Body takes.
  ffi_type* args[2] = {&ffi_type_sint32, &ffi_type_pointer};
  ffi_cif cif{};
  ffi_closure* closure = nullptr;
  // ffi_closure_alloc fills this with the executable address that the library is given.
  void* code = nullptr;
  Body body = nullptr;
  void* self = nullptr;

  ~Entry() {
    // Freeing the closure makes its code address invalid, so an entry must outlive every call the
    // library makes through it.
    if (closure) ffi_closure_free(closure);
  }

  static void Call(ffi_cif*, void*, void** argv, void* data) {
    auto* e = static_cast<Entry*>(data);
    // libffi passes pointers to each argument's value, hence the extra dereference of each.
    e->body(e->self, *static_cast<int32_t*>(argv[0]), *static_cast<void**>(argv[1]));
  }

  bool Make(Body b, void* s, std::string* err) {
    body = b;
    self = s;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, 2, &ffi_type_void, args) != FFI_OK) {
      if (err) *err = "callback signature not supported";
      return false;
    }
    closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
    if (!closure) {
      if (err) *err = "no memory for a callback entry";
      return false;
    }
    // The entry itself becomes the user data that Call receives.
    if (ffi_prep_closure_loc(closure, &cif, &Call, this, code) != FFI_OK) {
      if (err) *err = "callback entry could not be prepared";
      return false;
    }
    return true;
  }
};

Callbacks::Callbacks(HandOver* to) : to_(to) {}

Callbacks::~Callbacks() = default;

std::unique_ptr<Callbacks> Callbacks::Make(HandOver* to, std::string* err) {
  std::unique_ptr<Callbacks> c(new Callbacks(to));
  c->readEntry_ = std::make_unique<Entry>();
  c->writeEntry_ = std::make_unique<Entry>();
  // Captureless lambdas convert to the plain Body function pointers.
  auto onRead = [](void* self, int32_t n, const void* a) { OnRead(self, n, static_cast<const RecordFiled*>(a)); };
  auto onWrite = [](void* self, int32_t n, const void* a) { OnWrite(self, n, static_cast<const WriteResult*>(a)); };
  // If either entry fails, the half-made object is destroyed, freeing any closure already made.
  // Null is returned with the first failure's reason.
  if (!c->readEntry_->Make(onRead, c.get(), err) || !c->writeEntry_->Make(onWrite, c.get(), err)) return nullptr;
  // The one place a closure's code address becomes a function pointer.
  c->read_ = reinterpret_cast<readCallbackFnc>(c->readEntry_->code);
  c->write_ = reinterpret_cast<writeCallbackFnc>(c->writeEntry_->code);
  return c;
}

namespace {

// Hands what a library passed to `body`, or drops it with the queue's warning
// ("<queue> queue not ready, n <items> dropped"). Called from the library's
// threads: nothing may escape into C.
template <class Item, class Body>
void Deliver(HandOver* to, bool on, int32_t n, const Item* items, Body body, const char* queue, const char* what) {
  if (n <= 0 || !items) return;
  // A null hand-over, or one turned off with Off, drops the batch with a warning.
  if (!to || !on) {
    Log().Warningf("%s queue not ready, %d %s dropped", queue, n, what);
    return;
  }
  // An exception must not unwind into the library's C frames, so it is logged and the batch is
  // dropped.
  try {
    body(*to, n, items);
  } catch (const std::exception& e) {
    Log().Errorf("%d %s from a driver library dropped: %s", n, what, e.what());
  }
}

}  // namespace

void Callbacks::OnRead(void* self, int32_t n, const RecordFiled* records) {
  auto* c = static_cast<Callbacks*>(self);
  // The acquire load pairs with the release store in Off.
  Deliver(c->to_, c->on_.load(std::memory_order_acquire), n, records, &DllReadCallback, "read", "records");
}

void Callbacks::OnWrite(void* self, int32_t n, const WriteResult* results) {
  auto* c = static_cast<Callbacks*>(self);
  Deliver(
      c->to_, c->on_.load(std::memory_order_acquire), n, results,
      [c](HandOver& to, int32_t k, const WriteResult* r) { DllWriteCallback(to, k, r, &c->tokens_); }, "write result",
      "results");
}

}  // namespace left::inputs::dllDynamicLoad
