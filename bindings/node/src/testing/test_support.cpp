// Test build only: exports after the module's own that let tests reach into the frame.
//   probe.<type>(value)   runs one conversion from JavaScript and back
//   faults.*              the fault-injection seam in the Node-API table, call traces, the
//                         construction marker, and a capture of what the frame writes to
//                         standard error
//   finalised()           how many wrap finalisers have run, per class
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "../class.h"
#include "../convert.h"
#include "../radio/config/enum_binding.h"
#include "../registry.h"
#include "fault_injection.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zelk {

namespace {

#ifdef _WIN32
int duplicate(int fd) {
  return _dup(fd);
}
// _dup2 gives 0 on success where dup2 gives the target descriptor, and both give -1 on failure, so
// a caller has to test for >= 0, not for equality with `to`.
int redirect(int from, int to) {
  return _dup2(from, to);
}
void close_fd(int fd) {
  _close(fd);
}
int file_fd(std::FILE* file) {
  return _fileno(file);
}
#else
int duplicate(int fd) {
  return dup(fd);
}
int redirect(int from, int to) {
  return dup2(from, to);
}
void close_fd(int fd) {
  close(fd);
}
int file_fd(std::FILE* file) {
  return fileno(file);
}
#endif

// Fills the place of the native object that convert_and_run passes as the first argument. The
// probes are free functions with no state, so it is empty.
struct Unbound {};

// One Node-API callback for each probe function. The argument and return types are taken from the
// signature of Op, so a new probe needs just its function and an entry in build_probe(). There is
// no FaultSuspension here, unlike in the faults functions: the Node-API calls of a probe are the
// ones a test wants counted and made to fail.
template <auto Op>
napi_value probe_callback(napi_env env, napi_callback_info info) {
  using Traits = detail::Operation<decltype(Op)>;
  // The tuple pointer is null and is never dereferenced. It is there so that the lambda can deduce
  // Args as a pack.
  return [&]<typename... Args>(std::tuple<Args...>*) {
    Result<CallContext<sizeof...(Args)>> context = fetch<sizeof...(Args)>(env, info);
    if (!context) return fail(env, context.take_error());
    Unbound target;
    return detail::convert_and_run<Op, typename Traits::Ret, Args...>(
        env, target, context->args, std::index_sequence_for<Args...>{});
  }(static_cast<typename Traits::Args*>(nullptr));
}

std::uint8_t probe_u8(Unbound&, std::uint8_t value) {
  return value;
}
std::int8_t probe_i8(Unbound&, std::int8_t value) {
  return value;
}
std::int32_t probe_i32(Unbound&, std::int32_t value) {
  return value;
}
// Takes a double and returns a float, so the way back to JavaScript starts from a value already
// rounded to single precision: 0.1 becomes about 0.100000001.
float probe_f64(Unbound&, double value) {
  return static_cast<float>(value);
}
bool probe_bool(Unbound&, bool value) {
  return value;
}
// Returns an owning copy, so the result does not depend on how long the storage behind the view
// lives.
std::string probe_string(Unbound&, std::string_view value) {
  return std::string(value);
}
std::vector<std::uint8_t> probe_bytes(Unbound&, std::span<const std::uint8_t> value) {
  return {value.begin(), value.end()};
}
// Takes no argument and gives an empty optional, which runs the conversion of a missing value.
std::optional<std::int32_t> probe_absent(Unbound&) {
  return std::nullopt;
}
radio::PaLevel probe_pa_level(Unbound&, radio::PaLevel value) {
  return value;
}
radio::DataRate probe_data_rate(Unbound&, radio::DataRate value) {
  return value;
}
radio::CrcLength probe_crc_length(Unbound&, radio::CrcLength value) {
  return value;
}

// Calls with a declared count of two, to see that a failure of the first argument stops the call.
std::int32_t probe_pair(Unbound&, std::uint8_t first, std::string_view second) {
  // The uint8_t is promoted to int before the addition, so the sum does not wrap at 255: 255 and
  // "ab" give 257.
  return first + static_cast<std::int32_t>(second.size());
}

// Finaliser counts per class, without a lock: finalisers run on every worker thread at once.
struct FinalisedCount {
  // Null marks a free entry. A key, once set, is never changed or cleared, and entries are claimed
  // from the front.
  std::atomic<ClassKey> key{nullptr};
  std::atomic<long> count{0};
};
std::array<FinalisedCount, 16> finalised_counts{};  // more entries than the module has classes

// A class with no entry has had no finaliser counted, so it reads as 0 and not as an error.
long finalised_count(ClassKey key) {
  for (const FinalisedCount& entry : finalised_counts) {
    if (entry.key.load() == key) return entry.count.load();
  }
  return 0;
}

struct Function {
  // Used twice by make_object(): as the name of the function and as the property it is stored
  // under.
  const char* name;
  napi_callback callback;
};

// Builds an object with one function property for each table entry, and returns at the first
// failing status. The seam is suspended throughout, so that building the exports neither uses up
// an armed call nor changes the counts.
Result<napi_value> make_object(napi_env env, std::span<const Function> functions) {
  const host::FaultSuspension unfaulted;
  napi_value object = nullptr;
  if (const napi_status status = host::napi_create_object(env, &object); status != napi_ok) {
    return failed(status, "Failed to create napi object");
  }
  for (const Function& function : functions) {
    napi_value value = nullptr;
    if (const napi_status status = host::napi_create_function(env, function.name, NAPI_AUTO_LENGTH,
                                                              function.callback, nullptr, &value);
        status != napi_ok) {
      return failed(status, "Failed to create test function");
    }
    if (const napi_status status = host::napi_set_named_property(env, object, function.name, value);
        status != napi_ok) {
      return failed(status, "Failed to set test function");
    }
  }
  return object;
}

Result<napi_value> build_probe(napi_env env) {
  static constexpr Function functions[] = {
      {"u8", &probe_callback<&probe_u8>},
      {"i8", &probe_callback<&probe_i8>},
      {"i32", &probe_callback<&probe_i32>},
      {"f32", &probe_callback<&probe_f64>},
      {"bool", &probe_callback<&probe_bool>},
      {"string", &probe_callback<&probe_string>},
      {"bytes", &probe_callback<&probe_bytes>},
      {"absent", &probe_callback<&probe_absent>},
      {"pair", &probe_callback<&probe_pair>},
      {"paLevel", &probe_callback<&probe_pa_level>},
      {"dataRate", &probe_callback<&probe_data_rate>},
      {"crcLength", &probe_callback<&probe_crc_length>},
  };
  return make_object(env, functions);
}

// faults.arm(name, nth, status, throwFirst) -> whether the name is a bound Node-API function
napi_value faults_arm(napi_env env, napi_callback_info info) {
  Result<CallContext<4>> context = [&] {
    const host::FaultSuspension unfaulted;
    return fetch<4>(env, info);
  }();
  if (!context) return fail(env, context.take_error());
  // Held until the return. With nth 1, the call that makes the returned boolean could otherwise be
  // the very one that fails, if it is the function just armed.
  const host::FaultSuspension unfaulted;
  // The arguments are read in order and the first that does not convert ends the call, so a fault
  // is armed only once all four are valid.
  Result<std::string> name = FromJs<std::string>::read(env, context->args[0]);
  if (!name) return fail(env, name.take_error());
  Result<std::int32_t> nth = FromJs<std::int32_t>::read(env, context->args[1]);
  if (!nth) return fail(env, nth.take_error());
  Result<std::int32_t> status = FromJs<std::int32_t>::read(env, context->args[2]);
  if (!status) return fail(env, status.take_error());
  Result<bool> throw_first = FromJs<bool>::read(env, context->args[3]);
  if (!throw_first) return fail(env, throw_first.take_error());
  const bool known = host::arm_fault(*name, *nth, static_cast<napi_status>(*status), *throw_first);
  return finish(env, ToJs<bool>::make(env, known));
}

napi_value faults_disarm(napi_env env, napi_callback_info) {
  host::disarm_fault();
  const host::FaultSuspension unfaulted;
  return finish(env, ToJs<Nothing>::make(env));
}

napi_value faults_fired(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  return finish(env, ToJs<std::int32_t>::make(env, host::fault_fired()));
}

napi_value faults_calls(napi_env env, napi_callback_info info) {
  // Suspended before the argument is read, so that asking for a count does not change it.
  const host::FaultSuspension unfaulted;
  Result<CallContext<1>> context = fetch<1>(env, info);
  if (!context) return fail(env, context.take_error());
  Result<std::string> name = FromJs<std::string>::read(env, context->args[0]);
  if (!name) return fail(env, name.take_error());
  napi_value count = nullptr;
  // A double holds whole numbers exactly up to 2^53, well past the 32-bit conversion that
  // faults_fired() uses.
  host::napi_create_double(env, static_cast<double>(host::call_count(*name)), &count);
  return count;
}

// faults.sites() -> "file:line function" of every Node-API call site that has run
napi_value faults_sites(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  // Each site is followed by a newline, the last one too: two sites give "a\nb\n", which splits
  // into three pieces, the last empty. With no sites the string is empty.
  std::string joined;
  for (const std::string& site : host::sites_reached()) {
    joined += site;
    joined += '\n';
  }
  return finish(env, ToJs<std::string_view>::make(env, joined));
}

// faults.trace() starts recording calls; faults.traced() stops and gives them, one a line, as
// "file:line function caller" in the order in which they ran.
napi_value faults_trace(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  host::start_trace();
  return finish(env, ToJs<Nothing>::make(env));
}

napi_value faults_traced(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  std::string joined;
  // stop_trace() runs once, before the first pass, so recording has ended by the time the result
  // string is made.
  for (const std::string& call : host::stop_trace()) {
    joined += call;
    joined += '\n';
  }
  return finish(env, ToJs<std::string_view>::make(env, joined));
}

// What the frame writes to standard error (file descriptor 2, from any thread) between
// faults.captureStderr() and faults.capturedStderr(), which gives it as a string and puts the
// descriptor back. A temporary file takes it, so that no amount of text can block the writer.
struct StderrCapture {
  // Non-null exactly while a capture is under way; both functions below test it.
  std::FILE* file = nullptr;
  // A duplicate of the original descriptor 2, needed to put it back.
  int saved = -1;
};
// One for the whole process, because descriptor 2 is shared by the whole process too.
StderrCapture stderr_capture;

napi_value faults_capture_stderr(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  bool started = false;
  // A second capture is refused: it would save the temporary file's descriptor as the original and
  // lose the real one.
  if (stderr_capture.file == nullptr) {
    // Text buffered before the capture goes to the real standard error, not into the file.
    std::fflush(stderr);
    std::FILE* const file = std::tmpfile();
    // Each step runs only if the one before it succeeded: without a file, saved stays -1 and the
    // redirection is not tried.
    const int saved = file != nullptr ? duplicate(2) : -1;
    if (saved >= 0 && redirect(file_fd(file), 2) >= 0) {
      stderr_capture = {file, saved};
      started = true;
    } else {
      // Releases only what was opened here; descriptor 2 still refers to the original.
      if (saved >= 0) close_fd(saved);
      if (file != nullptr) std::fclose(file);
    }
  }
  if (!started) return fail(env, Error(Status::generic_failure, "Cannot capture standard error"));
  return finish(env, ToJs<Nothing>::make(env));
}

napi_value faults_captured_stderr(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  if (stderr_capture.file == nullptr) {
    return fail(env, Error(Status::generic_failure, "Standard error is not being captured"));
  }
  // Must come before the descriptor is put back, so that text still in the buffer ends up in the
  // capture.
  std::fflush(stderr);
  // Restored before the duplicate is closed, as the duplicate is the only way back to the
  // original.
  redirect(stderr_capture.saved, 2);
  close_fd(stderr_capture.saved);
  std::string text;
  // The redirected descriptor shares its file position with this stream, and the writes left it at
  // the end. Without the rewind nothing would be read.
  std::rewind(stderr_capture.file);
  std::array<char, 4096> chunk{};
  // fread gives 0 at the end, which ends the loop: 10000 bytes come as 4096, 4096 and 1808.
  // Appending by length keeps zero bytes in the text.
  for (std::size_t read = 0;
       (read = std::fread(chunk.data(), 1, chunk.size(), stderr_capture.file)) > 0;) {
    text.append(chunk.data(), read);
  }
  std::fclose(stderr_capture.file);
  // Clears the marker, so that a new capture can start.
  stderr_capture = {};
  return finish(env, ToJs<std::string_view>::make(env, text));
}

// faults.constructing() -> whether this thread's construction marker is set
napi_value faults_constructing(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  return finish(env, ToJs<bool>::make(env, constructing_natively()));
}

// Gives the entries of kSlotNames in table order, one a line, so that a test can go through them
// without a list of its own.
napi_value faults_names(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  std::string joined;
  for (const char* name : host::kSlotNames) {
    joined += name;
    joined += '\n';
  }
  return finish(env, ToJs<std::string_view>::make(env, joined));
}

Result<napi_value> build_faults(napi_env env) {
  static constexpr Function functions[] = {
      {"arm", &faults_arm},
      {"disarm", &faults_disarm},
      {"fired", &faults_fired},
      {"calls", &faults_calls},
      {"sites", &faults_sites},
      {"names", &faults_names},
      {"trace", &faults_trace},
      {"traced", &faults_traced},
      {"constructing", &faults_constructing},
      {"captureStderr", &faults_capture_stderr},
      {"capturedStderr", &faults_captured_stderr},
  };
  return make_object(env, functions);
}

// finalised() -> { ClassName: count } over the whole process
napi_value finalised(napi_env env, napi_callback_info) {
  const host::FaultSuspension unfaulted;
  napi_value result = nullptr;
  if (const napi_status status = host::napi_create_object(env, &result); status != napi_ok) {
    return fail(env, failed(status, "Failed to create napi object"));
  }
  // Goes through the registered classes and not the counters, so a class without a finalised
  // object still appears, with 0. Finalisers on other threads may run meanwhile, so the counts are
  // not a snapshot of one moment.
  for (const ClassEntry* entry : registry().classes_in_definition_order()) {
    napi_value count = nullptr;
    host::napi_create_double(env, static_cast<double>(finalised_count(entry->key)), &count);
    host::napi_set_named_property(env, result, entry->name.c_str(), count);
  }
  return result;
}

// Exports the function itself, not an object holding it, so make_object() is not used.
Result<napi_value> build_finalised(napi_env env) {
  const host::FaultSuspension unfaulted;
  napi_value function = nullptr;
  if (const napi_status status = host::napi_create_function(env, "finalised", NAPI_AUTO_LENGTH,
                                                            &finalised, nullptr, &function);
      status != napi_ok) {
    return failed(status, "Failed to create test function");
  }
  return function;
}

}  // namespace

// Finds the entry of the class or claims the first free one, without a lock. If every entry
// belongs to another class, the call is not counted.
void count_finalised(ClassKey key) {
  for (FinalisedCount& entry : finalised_counts) {
    ClassKey seen = entry.key.load();
    // When another thread claims the entry first, the exchange fails and puts that thread's key in
    // `seen`. The same class is then counted here, and a different one moves on to the next entry,
    // so no class gets two. The strong form matters: a spurious failure of the weak one would
    // leave `seen` null and skip a free entry.
    if (seen == nullptr && entry.key.compare_exchange_strong(seen, key)) seen = key;
    if (seen == key) {
      // Relaxed is enough, since the total is all that matters and no other data is published
      // through it.
      entry.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

void register_ble_payload_maker(Registry& registry);

void register_test_support(Registry& registry) {
  registry.add_trailing_export("probe", &build_probe);
  registry.add_trailing_export("faults", &build_faults);
  registry.add_trailing_export("finalised", &build_finalised);
  register_ble_payload_maker(registry);
}

}  // namespace zelk
