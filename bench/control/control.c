// The benchmark's control: the same classes and members as the module, written straight against
// Node-API in plain C. Each callback makes only the Node-API calls its member needs (fetch,
// unwrap, convert, create the result) around a plain record operation, so that the module's
// figures can be read against the floor that Node-API itself sets. Never shipped.
#include <node_api.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Every record starts with its class tag: unwrapping refuses another class's record with a
// compare, not a Node-API call, as the module does.
typedef struct {
  // Holds the address of one of the static tag objects below. Only the pointer is compared, so the
  // characters behind it do not matter.
  const char* tag;
} Header;

// Five separate objects have five distinct addresses even though their values are equal, and that
// is all receiver() needs to tell the classes apart. Replacing them with equal string literals
// would let the compiler merge the addresses and make records interchangeable.
static const char radio_tag = 0, battery_tag = 0, temperature_tag = 0, url_tag = 0, payload_tag = 0;

// The Header must stay first in each record, because receiver() and construct() treat the start of
// the allocation as a Header. The byte array follows it without padding, so `header + 1` is the
// address of b. The array is indexed with the offsets below, and its last five bytes are scratch
// space for address results.
typedef struct {
  Header h;
  uint8_t b[34];
} Radio;
typedef struct {
  Header h;
  uint8_t b[5];
} Battery;
typedef struct {
  Header h;
  uint8_t b[8];
} Temperature;
typedef struct {
  Header h;
  uint8_t b[18];
} Url;
// Unlike the other records this one is no flat byte image. Each has_ flag decides whether its
// getter returns a value or null, and the lengths count the used bytes of mac and name. The three
// service arrays must stay as long as the arrays in Battery, Temperature and Url, since
// service_copy() copies them there whole.
typedef struct {
  Header h;
  uint8_t mac[16];
  size_t mac_len;
  char name[32];
  size_t name_len;
  bool has_name, has_tx, has_battery, has_temperature, has_url;
  int8_t tx;
  uint8_t battery[5], temperature[8], url[18];
} Payload;

// Byte offsets of the radio record's fields.
enum { TX = 0, PIPE0 = 5, PIPE1 = 10, LSB = 15, OPEN = 21, CRC = 22, RETRY = 23, SETUP = 24 };
// The offsets must agree with radio_defaults. TX, PIPE0 and PIPE1 are five bytes each. LSB has one
// byte for each of pipes 2 to 7, at 15 to 20, which is why OPEN starts at 21. RESULT covers bytes
// 29 to 33, where the address getters assemble what they return.
enum { FEATURES = 25, CHANNEL = 26, PAYLOAD_LEN = 27, AUTO_ACK = 28, RESULT = 29 };

// Copied whole into new records, so every entry sits at the offset the enums give it. Moving an
// offset means moving its entry here too; the five trailing zeros fill the RESULT area.
static const uint8_t radio_defaults[34] = {0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7, 0xE7,
                                           0xE7, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC3, 0xC4, 0xC5,
                                           0xC6, 0xC7, 0xC8, 0x02, 0x0C, 0x5F, 0xC7, 0x00, 76,
                                           32,   0x3F, 0,    0,    0,    0,    0};

// What one environment keeps: the constructors that native code instantiates.
typedef struct {
  // instantiate() and free_state() treat this struct as an array of five napi_ref, so the fields
  // must all stay references and keep the order of the slot enum.
  napi_ref radio, battery, temperature, url, payload;
} State;

// True only while instantiate() is inside napi_new_instance. It tells the constructor callbacks
// that the caller will wrap its own record. Being thread-local, it keeps environments that run on
// different threads, such as workers, from seeing each other's flag.
static _Thread_local bool constructing = false;

// An exception that is already pending is kept, so the first cause reaches the script instead of a
// later, vaguer one. The NULL result lets callbacks fail with a single return statement.
static napi_value fail(napi_env env, const char* code, const char* message) {
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (!pending) napi_throw_error(env, code, message);
  return NULL;
}

// Finalizer for both wrapped records and external buffers. A plain free is enough because each of
// them is one heap block that owns nothing else.
static void free_record(napi_env env, void* data, void* hint) {
  (void)env;
  (void)hint;
  free(data);
}

// Fetches `this` and argc arguments and unwraps the record of the class `tag`.
static void* receiver(napi_env env, napi_callback_info info, size_t argc, napi_value* argv,
                      const char* tag) {
  // Node-API fills the argv entries the caller left out with undefined, so callers may read all
  // argc entries; a missing argument then fails or converts in the read_ helper like any other
  // undefined.
  napi_value self = NULL;
  size_t count = argc;
  if (napi_get_cb_info(env, info, &count, argv, &self, NULL) != napi_ok) {
    fail(env, "GenericFailure", "get_cb_info");
    return NULL;
  }
  void* data = NULL;
  // The status is tested first because data is only meaningful after a successful unwrap. The tag
  // compare then stops, for example, a battery getter called on a UrlService from reading the
  // wrong layout.
  if (napi_unwrap(env, self, &data) != napi_ok || ((Header*)data)->tag != tag) {
    fail(env, "InvalidArg", "unwrap");
    return NULL;
  }
  return data;
}

// Writes to out only on success, which lets set_battery_data() pass a pointer straight into its
// record. A negative number fails the range check as well: -1 converts to 4294967295, which is
// above 255.
static bool read_u8(napi_env env, napi_value value, uint8_t* out) {
  uint32_t v = 0;
  if (napi_get_value_uint32(env, value, &v) != napi_ok) {
    fail(env, "NumberExpected", "u8");
    return false;
  }
  if (v > 255) {
    fail(env, "GenericFailure", "u8 range");
    return false;
  }
  *out = (uint8_t)v;
  return true;
}

// Takes -128 to 127 and leaves out untouched on failure. The value is read as a signed 32-bit
// number first so that the range can be checked before narrowing.
static bool read_i8(napi_env env, napi_value value, int8_t* out) {
  int32_t v = 0;
  if (napi_get_value_int32(env, value, &v) != napi_ok) {
    fail(env, "NumberExpected", "i8");
    return false;
  }
  if (v < -128 || v > 127) {
    fail(env, "GenericFailure", "i8 range");
    return false;
  }
  *out = (int8_t)v;
  return true;
}

// Accepts 0 up to count - 1. The cast to unsigned folds both bounds into one compare: -1 becomes
// 4294967295 and is refused like any number that is too large.
static bool read_enum(napi_env env, napi_value value, uint32_t count, uint8_t* out) {
  int32_t v = 0;
  if (napi_get_value_int32(env, value, &v) != napi_ok) {
    fail(env, "NumberExpected", "enum");
    return false;
  }
  if ((uint32_t)v >= count) {
    fail(env, "InvalidArg", "enum range");
    return false;
  }
  *out = (uint8_t)v;
  return true;
}

// Coerces first, so any script value is taken by its truthiness: 0, null and an empty string read
// as false, an object as true. An error arises only when a Node-API call itself fails.
static bool read_bool(napi_env env, napi_value value, bool* out) {
  napi_value coerced = NULL;
  if (napi_coerce_to_bool(env, value, &coerced) != napi_ok ||
      napi_get_value_bool(env, coerced, out) != napi_ok) {
    fail(env, "BooleanExpected", "bool");
    return false;
  }
  return true;
}

// A byte-string argument is read in place while a reference holds its Buffer; `use` copies what
// it keeps before the hold is given up.
typedef void (*BytesUse)(void* record, uint8_t arg, const uint8_t* bytes, size_t length);

// Runs `use` on the bytes of a Buffer and returns false with an exception pending on failure. The
// callback gets a pointer into the script's own memory, so it must not keep that pointer. The
// record and arg are passed through untouched; arg carries the pipe number for store_rx().
static bool with_bytes(napi_env env, napi_value value, void* record, uint8_t arg, BytesUse use) {
  napi_ref ref = NULL;
  if (napi_create_reference(env, value, 1, &ref) != napi_ok) {
    fail(env, "InvalidArg", "reference");
    return false;
  }
  // The host is asked first, as the module does: older hosts abort in napi_get_buffer_info on a
  // value that is no ArrayBufferView.
  bool is_buffer = false;
  void* data = NULL;
  size_t length = 0;
  if (napi_is_buffer(env, value, &is_buffer) != napi_ok || !is_buffer ||
      napi_get_buffer_info(env, value, &data, &length) != napi_ok) {
    // The reference already exists at this point, so it has to be deleted before leaving or it
    // would keep the value alive.
    napi_delete_reference(env, ref);
    fail(env, "InvalidArg", "buffer info");
    return false;
  }
  // Without a data pointer the length is forced to 0, so a callback needs to test only the length
  // before it touches the bytes.
  use(record, arg, data, data == NULL ? 0 : length);
  uint32_t left = 0;
  // Dropping the count to zero ends the hold on the Buffer, and deleting then releases the
  // reference itself. The remaining count is required by the call but not used.
  if (napi_reference_unref(env, ref, &left) != napi_ok ||
      napi_delete_reference(env, ref) != napi_ok) {
    fail(env, "GenericFailure", "drop");
    return false;
  }
  return true;
}

static napi_value undefined(napi_env env) {
  napi_value result = NULL;
  if (napi_get_undefined(env, &result) != napi_ok) return fail(env, "GenericFailure", "undef");
  return result;
}

static napi_value make_u32(napi_env env, uint32_t v) {
  napi_value result = NULL;
  if (napi_create_uint32(env, v, &result) != napi_ok) return fail(env, "GenericFailure", "u32");
  return result;
}

static napi_value make_i32(napi_env env, int32_t v) {
  napi_value result = NULL;
  if (napi_create_int32(env, v, &result) != napi_ok) return fail(env, "GenericFailure", "i32");
  return result;
}

static napi_value make_bool(napi_env env, bool v) {
  napi_value result = NULL;
  if (napi_get_boolean(env, v, &result) != napi_ok) return fail(env, "GenericFailure", "bool");
  return result;
}

static napi_value make_null(napi_env env) {
  napi_value result = NULL;
  if (napi_get_null(env, &result) != napi_ok) return fail(env, "GenericFailure", "null");
  return result;
}

static napi_value make_string(napi_env env, const char* s, size_t length) {
  napi_value result = NULL;
  if (napi_create_string_utf8(env, s, length, &result) != napi_ok) {
    return fail(env, "GenericFailure", "string");
  }
  return result;
}

// Byte-string results: a fresh native copy handed over as an external buffer, copied only where
// the host refuses external memory.
static napi_value make_bytes(napi_env env, const uint8_t* bytes, size_t length) {
  napi_value result = NULL;
  // An empty result is handled apart because malloc(0) may return NULL, which the check below
  // would report as running out of memory.
  if (length == 0) {
    void* data = NULL;
    if (napi_create_buffer(env, 0, &data, &result) != napi_ok) {
      return fail(env, "GenericFailure", "buffer");
    }
    return result;
  }
  uint8_t* copy = malloc(length);
  if (copy == NULL) return fail(env, "GenericFailure", "malloc");
  memcpy(copy, bytes, length);
  // On success the host owns the copy and frees it through free_record once the Buffer is
  // collected, so this function must not free it. Handing over the record's own bytes instead
  // would let scripts change the record and would leave the Buffer dangling after the record is
  // freed.
  napi_status status = napi_create_external_buffer(env, length, copy, free_record, NULL, &result);
  if (status == napi_no_external_buffers_allowed) {
    // The host has made its own copy here and no finalizer will run, so the native one is freed
    // whether or not this call succeeded.
    status = napi_create_buffer_copy(env, length, copy, NULL, &result);
    free(copy);
  } else if (status != napi_ok) {
    free(copy);
  }
  if (status != napi_ok) return fail(env, "GenericFailure", "buffer");
  return result;
}

// The copying alternative, for the external-buffer comparison only.
static napi_value make_bytes_copy(napi_env env, const uint8_t* bytes, size_t length) {
  napi_value result = NULL;
  if (napi_create_buffer_copy(env, length, bytes, NULL, &result) != napi_ok) {
    return fail(env, "GenericFailure", "buffer copy");
  }
  return result;
}

// Wraps a malloc'd record onto `this`; does nothing while native code creates the instance.
static napi_value construct(napi_env env, napi_callback_info info, size_t size, const char* tag,
                            const uint8_t* init, size_t init_size) {
  // instantiate() has a filled record ready and wraps it after the constructor returns. Wrapping a
  // default record here first would make that second wrap fail, since an object can carry only
  // one.
  if (constructing) return NULL;
  napi_value self = NULL;
  size_t argc = 0;
  if (napi_get_cb_info(env, info, &argc, NULL, &self, NULL) != napi_ok) {
    return fail(env, "GenericFailure", "get_cb_info");
  }
  Header* record = malloc(size);
  if (record == NULL) return fail(env, "GenericFailure", "malloc");
  record->tag = tag;
  // `record + 1` is the first byte after the Header, where each record's byte array begins.
  // init_size must not exceed that array; the callers pass its exact length.
  memcpy(record + 1, init, init_size);
  // From a successful wrap on, the record belongs to the object and is freed by its finalizer.
  // Until then it is still ours, hence the free on failure.
  if (napi_wrap(env, self, record, free_record, NULL, NULL) != napi_ok) {
    free(record);
    return fail(env, "InvalidArg", "wrap");
  }
  return self;
}

// Creates an instance through the environment's constructor and wraps `record` (owned) onto it.
static napi_value instantiate(napi_env env, size_t which, void* record) {
  State* state = NULL;
  napi_value constructor = NULL, instance = NULL;
  // The instance data is set as the last step of registration, so it can be read here as a
  // complete State.
  if (napi_get_instance_data(env, (void**)&state) != napi_ok || state == NULL) {
    free(record);
    return fail(env, "InvalidArg", "no constructor");
  }
  // Reads field number `which` of State as an array element, for example 0 for radio and 4 for
  // payload. This holds only while the slot enum and the struct share one order.
  if (napi_get_reference_value(env, ((napi_ref*)state)[which], &constructor) != napi_ok) {
    free(record);
    return fail(env, "GenericFailure", "constructor reference");
  }
  // The flag spans just this one call. It is cleared before the status is examined so that a
  // failed construction cannot leave it set and make later `new` calls from scripts return objects
  // without a record.
  constructing = true;
  napi_status status = napi_new_instance(env, constructor, 0, NULL, &instance);
  constructing = false;
  if (status != napi_ok) {
    free(record);
    return fail(env, "GenericFailure", "new instance");
  }
  if (napi_wrap(env, instance, record, free_record, NULL, NULL) != napi_ok) {
    free(record);
    return fail(env, "GenericFailure", "wrap");
  }
  return instance;
}

// Indexes into State, in the order of its fields. A new class needs an entry in both, and the
// count in free_state() raised.
enum { RADIO_SLOT, BATTERY_SLOT, TEMPERATURE_SLOT, URL_SLOT, PAYLOAD_SLOT };

// ---- RadioConfig

#define RADIO_GETTER(fn, make, expr)                            \
  static napi_value fn(napi_env env, napi_callback_info info) { \
    Radio* r = receiver(env, info, 0, NULL, &radio_tag);        \
    if (r == NULL) return NULL;                                 \
    const uint8_t* b = r->b;                                    \
    return make(env, expr);                                     \
  }

// The arguments are pasted into the body and rely on its names: `read` uses env, argv and &v, and
// `stmt` uses b and v. The conversion runs before the statement, so a refused argument leaves the
// record as it was.
#define RADIO_SETTER(fn, type, read, stmt)                      \
  static napi_value fn(napi_env env, napi_callback_info info) { \
    napi_value argv[1];                                         \
    Radio* r = receiver(env, info, 1, argv, &radio_tag);        \
    if (r == NULL) return NULL;                                 \
    type v;                                                     \
    if (!(read)) return NULL;                                   \
    uint8_t* b = r->b;                                          \
    stmt;                                                       \
    return undefined(env);                                      \
  }

// Expects a byte pointer named b in scope, as RADIO_SETTER provides. Some setters below touch more
// than their own bit: turning dynamic payloads off also clears the ack payload bit, while turning
// ack payloads on also sets the dynamic bit and sets AUTO_ACK to 0xFF. The three setters on CRC
// bits 0x40, 0x20 and 0x10 pass !v, because a set bit there means off.
#define SET_BIT(byte, bit, on) ((on) ? (b[byte] |= (uint8_t)(bit)) : (b[byte] &= (uint8_t) ~(bit)))

// Several fields share a byte and are unpacked here. The address length is the top two bits of
// SETUP plus 2, so 0xC0 reads as 5, and its setter clamps to 2 to 5 before packing. A RETRY byte
// of 0x53 reads as delay 5 and count 3. For the CRC length bit 4 wins and gives 2, bit 8 alone
// gives 1, and neither gives 0. Flag getters pass a masked byte, which the bool parameter turns
// into true for any nonzero value.
RADIO_GETTER(get_channel, make_u32, b[CHANNEL])
RADIO_GETTER(get_payload_length, make_u32, b[PAYLOAD_LEN])
RADIO_GETTER(get_address_length, make_u32, (uint32_t)(b[SETUP] >> 6) + 2)
RADIO_GETTER(get_auto_ack, make_u32, b[AUTO_ACK])
RADIO_GETTER(get_retry_delay, make_u32, b[RETRY] >> 4)
RADIO_GETTER(get_retry_count, make_u32, b[RETRY] & 15)
RADIO_GETTER(get_crc_length, make_i32, !(b[CRC] & 8) && !(b[CRC] & 4) ? 0 : (b[CRC] & 4) ? 2 : 1)
RADIO_GETTER(get_pa_level, make_i32, (b[SETUP] >> 1) & 3)
RADIO_GETTER(get_data_rate, make_i32,
             (b[SETUP] & 0x28) == 0x08   ? 1
             : (b[SETUP] & 0x28) == 0x20 ? 2
                                         : 0)
RADIO_GETTER(get_lna, make_bool, b[SETUP] & 1)
RADIO_GETTER(get_dynamic, make_bool, b[FEATURES] & 4)
RADIO_GETTER(get_ack_payloads, make_bool, b[FEATURES] & 2)
RADIO_GETTER(get_ask_no_ack, make_bool, b[FEATURES] & 1)
RADIO_GETTER(get_rx_dr, make_bool, !(b[CRC] & 0x40))
RADIO_GETTER(get_tx_ds, make_bool, !(b[CRC] & 0x20))
RADIO_GETTER(get_tx_df, make_bool, !(b[CRC] & 0x10))

RADIO_SETTER(set_channel, uint8_t, read_u8(env, argv[0], &v), b[CHANNEL] = v < 125 ? v : 125)
RADIO_SETTER(set_payload_length, uint8_t, read_u8(env, argv[0], &v), b[PAYLOAD_LEN] = v)
RADIO_SETTER(set_address_length, uint8_t, read_u8(env, argv[0], &v),
             b[SETUP] = (uint8_t)((b[SETUP] & 0x3F) | ((v < 2   ? 0
                                                        : v > 5 ? 3
                                                                : v - 2)
                                                       << 6)))
RADIO_SETTER(set_auto_ack, uint8_t, read_u8(env, argv[0], &v), b[AUTO_ACK] = v)
RADIO_SETTER(set_crc_length, uint8_t, read_enum(env, argv[0], 3, &v),
             b[CRC] = (uint8_t)((b[CRC] & ~0x0C) | (v == 0   ? 0
                                                    : v == 1 ? 8
                                                             : 12)))
RADIO_SETTER(set_pa_level, uint8_t, read_enum(env, argv[0], 4, &v),
             b[SETUP] = (uint8_t)((b[SETUP] & ~0x06) | (v << 1)))
RADIO_SETTER(set_data_rate, uint8_t, read_enum(env, argv[0], 3, &v),
             b[SETUP] = (uint8_t)((b[SETUP] & ~0x28) | (v == 1   ? 0x08
                                                        : v == 2 ? 0x20
                                                                 : 0)))
RADIO_SETTER(set_lna, bool, read_bool(env, argv[0], &v), SET_BIT(SETUP, 1, v))
RADIO_SETTER(set_dynamic, bool, read_bool(env, argv[0], &v),
             v ? (b[FEATURES] |= 4) : (b[FEATURES] &= (uint8_t)~6))
RADIO_SETTER(set_ack_payloads, bool, read_bool(env, argv[0], &v),
             v ? (b[FEATURES] |= 6, b[AUTO_ACK] = 0xFF) : (b[FEATURES] &= (uint8_t)~2))
RADIO_SETTER(set_ask_no_ack, bool, read_bool(env, argv[0], &v), SET_BIT(FEATURES, 1, v))
RADIO_SETTER(set_rx_dr, bool, read_bool(env, argv[0], &v), SET_BIT(CRC, 0x40, !v))
RADIO_SETTER(set_tx_ds, bool, read_bool(env, argv[0], &v), SET_BIT(CRC, 0x20, !v))
RADIO_SETTER(set_tx_df, bool, read_bool(env, argv[0], &v), SET_BIT(CRC, 0x10, !v))

static napi_value get_tx_address(napi_env env, napi_callback_info info) {
  Radio* r = receiver(env, info, 0, NULL, &radio_tag);
  if (r == NULL) return NULL;
  // The address is first placed in the RESULT area and make_bytes() then copies it again, so a
  // Buffer handed out earlier is not affected by the next read.
  memcpy(r->b + RESULT, r->b + TX, 5);
  return make_bytes(env, r->b + RESULT, 5);
}

// At most five bytes are taken. A shorter Buffer replaces only the leading ones: three bytes leave
// the last two of the old address in place.
static void store_tx(void* record, uint8_t unused, const uint8_t* bytes, size_t length) {
  (void)unused;
  // An empty Buffer may come without a data pointer, which memcpy must not be given.
  if (length > 0) memcpy(((Radio*)record)->b + TX, bytes, length < 5 ? length : 5);
}

static napi_value set_tx_address(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Radio* r = receiver(env, info, 1, argv, &radio_tag);
  if (r == NULL || !with_bytes(env, argv[0], r, 0, store_tx)) return NULL;
  return undefined(env);
}

// Both arguments are converted before the byte is written, so a bad second one changes nothing.
// Each is capped at 15 to fit its four bits: a delay of 20 with a count of 3 is stored as 0xF3.
static napi_value set_auto_retries(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  Radio* r = receiver(env, info, 2, argv, &radio_tag);
  uint8_t delay = 0, count = 0;
  if (r == NULL || !read_u8(env, argv[0], &delay) || !read_u8(env, argv[1], &count)) return NULL;
  r->b[RETRY] = (uint8_t)((delay < 15 ? delay : 15) << 4 | (count < 15 ? count : 15));
  return undefined(env);
}

static napi_value is_rx_pipe_enabled(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Radio* r = receiver(env, info, 1, argv, &radio_tag);
  uint8_t pipe = 0;
  if (r == NULL || !read_u8(env, argv[0], &pipe)) return NULL;
  // The bound comes first so that the shift stays within the byte; a pipe above 7 simply reads as
  // not enabled.
  return make_bool(env, pipe < 8 && (r->b[OPEN] >> pipe) & 1);
}

static napi_value close_rx_pipe(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Radio* r = receiver(env, info, 1, argv, &radio_tag);
  uint8_t pipe = 0;
  if (r == NULL || !read_u8(env, argv[0], &pipe)) return NULL;
  // A pipe above 7 is ignored without an error. Only the enable bit is cleared, so the stored
  // address survives and can still be read.
  if (pipe < 8) r->b[OPEN] &= (uint8_t) ~(1u << pipe);
  return undefined(env);
}

// Storing an address also enables the pipe. A pipe above 7 or an empty Buffer does neither, and
// the script sees no error. Pipes 0 and 1 take up to five bytes, while the others take just the
// first one: pipe 4 writes offset 17.
static void store_rx(void* record, uint8_t pipe, const uint8_t* bytes, size_t length) {
  uint8_t* b = ((Radio*)record)->b;
  if (pipe > 7 || length == 0) return;
  b[OPEN] |= (uint8_t)(1u << pipe);
  if (pipe < 2) {
    memcpy(b + (pipe == 0 ? PIPE0 : PIPE1), bytes, length < 5 ? length : 5);
  } else {
    b[LSB + pipe - 2] = bytes[0];
  }
}

static napi_value set_rx_address(napi_env env, napi_callback_info info) {
  napi_value argv[2];
  Radio* r = receiver(env, info, 2, argv, &radio_tag);
  uint8_t pipe = 0;
  // The pipe is converted first since it travels to store_rx() as the arg byte of with_bytes().
  if (r == NULL || !read_u8(env, argv[0], &pipe) || !with_bytes(env, argv[1], r, pipe, store_rx)) {
    return NULL;
  }
  return undefined(env);
}

static napi_value get_rx_address(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Radio* r = receiver(env, info, 1, argv, &radio_tag);
  uint8_t pipe = 0;
  if (r == NULL || !read_u8(env, argv[0], &pipe)) return NULL;
  uint8_t* b = r->b;
  // Pipes 0 and 1 have full addresses. The others store one byte of their own and share the
  // remaining four with pipe 1, so their address is put together in RESULT: the own byte first,
  // then bytes 1 to 4 of PIPE1. The bound in the inner test keeps the index inside the six LSB
  // bytes.
  if (pipe < 2) {
    memcpy(b + RESULT, b + (pipe == 0 ? PIPE0 : PIPE1), 5);
  } else {
    if (pipe < 8) b[RESULT] = b[LSB + pipe - 2];
    memcpy(b + RESULT + 1, b + PIPE1 + 1, 4);
  }
  return make_bytes(env, b + RESULT, 5);
}

static napi_value new_radio(napi_env env, napi_callback_info info) {
  return construct(env, info, sizeof(Radio), &radio_tag, radio_defaults, 34);
}

static napi_value ble_config(napi_env env, napi_callback_info info) {
  (void)info;
  // The record is built before any object exists and then goes through instantiate(), so the
  // new_radio() callback leaves its own default record out. Fields not overwritten below keep
  // their defaults.
  Radio* r = malloc(sizeof(Radio));
  if (r == NULL) return fail(env, "GenericFailure", "malloc");
  r->h.tag = &radio_tag;
  memcpy(r->b, radio_defaults, 34);
  static const uint8_t access[4] = {0x71, 0x91, 0x7D, 0x6B};
  // Only four bytes are replaced, so the fifth byte of both addresses keeps its default.
  memcpy(r->b + TX, access, 4);
  memcpy(r->b + PIPE1, access, 4);
  r->b[CHANNEL] = 2;
  r->b[CRC] = 0;
  // The top two bits of 0x87 are 2, which get_address_length() reports as 4, in line with the four
  // address bytes copied above.
  r->b[SETUP] = 0x87;
  r->b[AUTO_ACK] = 0;
  r->b[RETRY] = 0;
  return instantiate(env, RADIO_SLOT, r);
}

// ---- BatteryService

static const uint8_t battery_init[5] = {0x04, 0x16, 0x0F, 0x18, 0x00};

static napi_value new_battery(napi_env env, napi_callback_info info) {
  return construct(env, info, sizeof(Battery), &battery_tag, battery_init, 5);
}

// Only the last byte changes after construction; the four before it are a fixed prefix that
// appears in the buffer getters.
static napi_value get_battery_data(napi_env env, napi_callback_info info) {
  Battery* r = receiver(env, info, 0, NULL, &battery_tag);
  return r == NULL ? NULL : make_u32(env, r->b[4]);
}

static napi_value set_battery_data(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Battery* r = receiver(env, info, 1, argv, &battery_tag);
  // Converts straight into the record, which is sound because read_u8() writes nothing when it
  // fails.
  if (r == NULL || !read_u8(env, argv[0], &r->b[4])) return NULL;
  return undefined(env);
}

static napi_value get_battery_buffer(napi_env env, napi_callback_info info) {
  Battery* r = receiver(env, info, 0, NULL, &battery_tag);
  return r == NULL ? NULL : make_bytes(env, r->b, 5);
}

static napi_value get_battery_buffer_copy(napi_env env, napi_callback_info info) {
  Battery* r = receiver(env, info, 0, NULL, &battery_tag);
  return r == NULL ? NULL : make_bytes_copy(env, r->b, 5);
}

// ---- TemperatureService

static const uint8_t temperature_init[8] = {0x07, 0x16, 0x09, 0x18, 0, 0, 0, 0xFE};

static napi_value new_temperature(napi_env env, napi_callback_info info) {
  return construct(env, info, sizeof(Temperature), &temperature_tag, temperature_init, 8);
}

static napi_value get_temperature_data(napi_env env, napi_callback_info info) {
  Temperature* r = receiver(env, info, 0, NULL, &temperature_tag);
  if (r == NULL) return NULL;
  // Bytes 4 to 6 hold hundredths as a 24-bit number, lowest byte first: 0x66, 0x08, 0x00 is 2150
  // and reads as 21.5. The division is done in float and only then widened, so the script gets the
  // float's rounding; 0.1, for instance, does not come back as the double 0.1.
  uint32_t m = r->b[4] | (uint32_t)r->b[5] << 8 | (uint32_t)r->b[6] << 16;
  napi_value result = NULL;
  if (napi_create_double(env, (double)((float)m / 100.0f), &result) != napi_ok) {
    return fail(env, "GenericFailure", "double");
  }
  return result;
}

static napi_value set_temperature_data(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Temperature* r = receiver(env, info, 1, argv, &temperature_tag);
  double v = 0;
  if (r == NULL) return NULL;
  if (napi_get_value_double(env, argv[0], &v) != napi_ok) {
    return fail(env, "NumberExpected", "double");
  }
  float p = (float)v * 100.0f;
  // Written as !(p >= 1) so that NaN, for which every ordered compare is false, becomes 0 along
  // with negatives and anything below one hundredth. The upper test is needed because converting a
  // float of 2^32 or more to uint32_t is undefined in C.
  uint32_t m = !(p >= 1.0f) ? 0 : p >= 4294967296.0f ? 0xFFFFFFFFu : (uint32_t)p;
  // Only the low 24 bits are stored, and byte 7 keeps its initial value. An input of 21.5 gives
  // 2150, or 0x0866, and so the bytes 0x66, 0x08, 0x00.
  r->b[4] = (uint8_t)m;
  r->b[5] = (uint8_t)(m >> 8);
  r->b[6] = (uint8_t)(m >> 16);
  return undefined(env);
}

static napi_value get_temperature_buffer(napi_env env, napi_callback_info info) {
  Temperature* r = receiver(env, info, 0, NULL, &temperature_tag);
  return r == NULL ? NULL : make_bytes(env, r->b, 8);
}

// ---- UrlService

static const uint8_t url_init[18] = {0x00, 0x16, 0xAA, 0xFE, 0x10, 0xE7};
static const char* const schemes[4] = {"http://www.", "https://www.", "http://", "https://"};
// Again the index is the stored byte. The forms with a slash come first, so that .com/ becomes the
// single byte 0 instead of 7 followed by a slash.
static const char* const expansions[14] = {".com/", ".org/", ".edu/", ".net/", ".info/",
                                           ".biz/", ".gov/", ".com",  ".org",  ".edu",
                                           ".net",  ".info", ".biz",  ".gov"};

// The length is checked before the compare, so no byte past n is read and s needs no terminator.
static bool starts_with(const char* s, size_t n, const char* prefix) {
  size_t k = strlen(prefix);
  return k <= n && memcmp(s, prefix, k) == 0;
}

static void compress_url(uint8_t* b, const char* s, size_t n) {
  size_t w = 6, c = 0, p = 0;
  for (uint8_t k = 0; k < 4; k++) {
    if (starts_with(s, n, schemes[k])) {
      b[6] = k;
      w = 7;
      c = strlen(schemes[k]);
      break;
    }
  }
  // Stopping at 18 keeps writes inside the record; input that does not fit is dropped without an
  // error.
  while (p < n && w < 18) {
    uint8_t lead = (uint8_t)s[p];
    // The width of the UTF-8 sequence is taken from its lead byte, so p moves by whole characters.
    size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // While p is behind c, the character belongs to the scheme or to an expansion already written
    // as one byte, and is only stepped over.
    if (p >= c) {
      uint8_t k = 0;
      while (k < 14 && !starts_with(s + p, n - p, expansions[k])) k++;
      if (k < 14) {
        b[w++] = k;
        c += strlen(expansions[k]);
      } else {
        // Rebuilds the code point from its sequence and stores the low byte. The bytes C3 A9 give
        // 0xC0 | 0x29, stored as 0xE9. The bound in the loop below keeps a sequence cut off at the
        // end from being read past n.
        uint32_t cp = width == 1 ? lead : (uint32_t)(lead & (0x7F >> width)) << 6 * (width - 1);
        for (size_t i = 1; i < width && p + i < n; i++) {
          cp |= (uint32_t)((uint8_t)s[p + i] & 0x3F) << 6 * (width - 1 - i);
        }
        b[w++] = (uint8_t)cp;
        c += width;
      }
    }
    p += width;
  }
  // The length byte counts what follows it. An empty string leaves w at 6 and stores 5, which
  // decompress_url() reads back as empty.
  b[0] = (uint8_t)(w - 1);
}

// Returns the number of bytes written to out, with no terminator. A length byte outside 5 to 17
// yields an empty text; this covers a fresh record, whose length is 0, and keeps the loop inside
// the 18 bytes.
static size_t decompress_url(const uint8_t* b, char* out) {
  size_t L = b[0], o = 0, i = 6;
  if (L < 5 || L > 17) return 0;
  // The scheme byte is looked at only if the length says that it is there. Otherwise i stays at 6
  // and that byte is decoded as ordinary text.
  if (L >= 6 && b[6] <= 3) {
    o = strlen(schemes[b[6]]);
    memcpy(out, schemes[b[6]], o);
    i = 7;
  }
  for (; i <= L; i++) {
    uint8_t c = b[i];
    if (c < 14) {
      size_t k = strlen(expansions[c]);
      memcpy(out + o, expansions[c], k);
      o += k;
    } else if (c < 0x80) {
      out[o++] = (char)c;
    } else {
      // A stored byte from 0x80 up is a code point that takes two bytes in UTF-8: 0xE9 is written
      // as C3 A9, undoing what compress_url() did.
      out[o++] = (char)(0xC0 | c >> 6);
      out[o++] = (char)(0x80 | (c & 0x3F));
    }
  }
  return o;
}

static napi_value new_url(napi_env env, napi_callback_info info) {
  return construct(env, info, sizeof(Url), &url_tag, url_init, 18);
}

static napi_value get_url_buffer(napi_env env, napi_callback_info info) {
  Url* r = receiver(env, info, 0, NULL, &url_tag);
  // The length byte does not count itself, hence the extra one. A fresh record has length 0 and
  // gives a one-byte Buffer.
  return r == NULL ? NULL : make_bytes(env, r->b, (size_t)r->b[0] + 1);
}

static napi_value get_url_data(napi_env env, napi_callback_info info) {
  Url* r = receiver(env, info, 0, NULL, &url_tag);
  if (r == NULL) return NULL;
  // The longest text is a 12-character scheme followed by 11 bytes that each expand to six
  // characters, 78 in all, so 100 bytes are enough. Longer table entries would need this checked
  // again.
  char text[12 * 7 + 16];
  return make_string(env, text, decompress_url(r->b, text));
}

// Strings are read twice (length, then content); short ones land on the stack.
static napi_value set_url_data(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Url* r = receiver(env, info, 1, argv, &url_tag);
  if (r == NULL) return NULL;
  size_t length = 0;
  // With a NULL buffer the call reports only the length in bytes, without the terminator, and it
  // refuses anything that is no string.
  if (napi_get_value_string_utf8(env, argv[0], NULL, 0, &length) != napi_ok) {
    return fail(env, "StringExpected", "string");
  }
  char stack[256];
  // The strict compare leaves room for the terminator that the second read writes: 255 bytes still
  // fit on the stack, while 256 go to the heap.
  char* s = length < sizeof stack ? stack : calloc(length + 1, 1);
  if (s == NULL) return fail(env, "GenericFailure", "malloc");
  napi_status status = napi_get_value_string_utf8(env, argv[0], s, length + 1, &length);
  // The record is changed only after the content was read in full, so a failed read keeps the old
  // URL. The heap copy is then freed on both outcomes before any return.
  if (status == napi_ok) compress_url(r->b, s, length);
  if (s != stack) free(s);
  if (status != napi_ok) return fail(env, "StringExpected", "string");
  return undefined(env);
}

static napi_value get_url_pa_level(napi_env env, napi_callback_info info) {
  Url* r = receiver(env, info, 0, NULL, &url_tag);
  // The byte holds a signed level. Setting -20 stores 0xEC, and the cast to int8_t turns it back
  // into -20 instead of 236.
  return r == NULL ? NULL : make_i32(env, (int8_t)r->b[5]);
}

static napi_value set_url_pa_level(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  Url* r = receiver(env, info, 1, argv, &url_tag);
  int8_t v = 0;
  if (r == NULL || !read_i8(env, argv[0], &v)) return NULL;
  r->b[5] = (uint8_t)v;
  return undefined(env);
}

// ---- BlePayload

static napi_value no_constructor(napi_env env, napi_callback_info info) {
  (void)info;
  // Scripts cannot create a BlePayload with `new`; only instantiate(), which sets the flag around
  // its call, gets through. make_payload() is the path that uses it.
  if (!constructing) napi_throw_error(env, NULL, "no constructor");
  return NULL;
}

// Present service records go out as new instances around a copy.
static napi_value service_copy(napi_env env, bool present, size_t slot, size_t size,
                               const char* tag, const uint8_t* bytes, size_t length) {
  // Each read of the property makes a new object with its own record, so changing the returned
  // service does not alter the payload. `length` must match the byte array of the class behind
  // `slot`, and instantiate() takes ownership of the copy even when it fails.
  if (!present) return make_null(env);
  Header* copy = malloc(size);
  if (copy == NULL) return fail(env, "GenericFailure", "malloc");
  copy->tag = tag;
  memcpy(copy + 1, bytes, length);
  return instantiate(env, slot, copy);
}

static napi_value get_payload_battery(napi_env env, napi_callback_info info) {
  Payload* r = receiver(env, info, 0, NULL, &payload_tag);
  return r == NULL ? NULL
                   : service_copy(env, r->has_battery, BATTERY_SLOT, sizeof(Battery), &battery_tag,
                                  r->battery, 5);
}

static napi_value get_payload_temperature(napi_env env, napi_callback_info info) {
  Payload* r = receiver(env, info, 0, NULL, &payload_tag);
  return r == NULL ? NULL
                   : service_copy(env, r->has_temperature, TEMPERATURE_SLOT, sizeof(Temperature),
                                  &temperature_tag, r->temperature, 8);
}

static napi_value get_payload_url(napi_env env, napi_callback_info info) {
  Payload* r = receiver(env, info, 0, NULL, &payload_tag);
  return r == NULL ? NULL
                   : service_copy(env, r->has_url, URL_SLOT, sizeof(Url), &url_tag, r->url, 18);
}

static napi_value get_payload_mac(napi_env env, napi_callback_info info) {
  Payload* r = receiver(env, info, 0, NULL, &payload_tag);
  // A payload made without a macAddress has length 0 and returns an empty Buffer, not null as the
  // optional members do.
  return r == NULL ? NULL : make_bytes(env, r->mac, r->mac_len);
}

static napi_value get_payload_name(napi_env env, napi_callback_info info) {
  Payload* r = receiver(env, info, 0, NULL, &payload_tag);
  if (r == NULL) return NULL;
  return r->has_name ? make_string(env, r->name, r->name_len) : make_null(env);
}

static napi_value get_payload_tx(napi_env env, napi_callback_info info) {
  Payload* r = receiver(env, info, 0, NULL, &payload_tag);
  if (r == NULL) return NULL;
  return r->has_tx ? make_i32(env, r->tx) : make_null(env);
}

// Reads the optional Buffer property `name` of `options` into `out` (at most `size` bytes).
static bool option_bytes(napi_env env, napi_value options, const char* name, uint8_t* out,
                         size_t size, size_t* length) {
  // Returns whether the property was read. Longer input is cut to `size`, and shorter input leaves
  // the rest of out as it was, which is zero for the record make_payload() passes.
  napi_value value = NULL;
  napi_valuetype type = napi_undefined;
  void* data = NULL;
  size_t n = 0;
  if (napi_get_named_property(env, options, name, &value) != napi_ok ||
      napi_typeof(env, value, &type) != napi_ok || type == napi_undefined ||
      napi_get_buffer_info(env, value, &data, &n) != napi_ok) {
    return false;
  }
  if (n > size) n = size;
  memcpy(out, data, n);
  if (length != NULL) *length = n;
  return true;
}

// makeBlePayload({ macAddress, shortName?, txPower?, batteryCharge?, temperature?, url? })
static napi_value make_payload(napi_env env, napi_callback_info info) {
  napi_value options = NULL;
  size_t argc = 1;
  // argc goes in as the capacity of options and comes back as the number of arguments actually
  // passed, which is how a call without arguments is caught.
  if (napi_get_cb_info(env, info, &argc, &options, NULL, NULL) != napi_ok || argc < 1) {
    return fail(env, "InvalidArg", "options");
  }
  // Zeroed memory makes every optional member absent and every length 0 until it is read below.
  Payload* p = calloc(1, sizeof(Payload));
  if (p == NULL) return fail(env, "GenericFailure", "malloc");
  p->h.tag = &payload_tag;
  // The result is not checked, so a missing address raises no error here and just leaves mac_len
  // at 0.
  option_bytes(env, options, "macAddress", p->mac, sizeof p->mac, &p->mac_len);
  p->has_battery = option_bytes(env, options, "batteryCharge", p->battery, 5, NULL);
  p->has_temperature = option_bytes(env, options, "temperature", p->temperature, 8, NULL);
  p->has_url = option_bytes(env, options, "url", p->url, 18, NULL);
  napi_value value = NULL;
  napi_valuetype type = napi_undefined;
  if (napi_get_named_property(env, options, "shortName", &value) == napi_ok &&
      napi_typeof(env, value, &type) == napi_ok && type == napi_string) {
    // The call writes a terminator within the 32 bytes, so at most 31 bytes of the name are kept;
    // name_len receives the count actually copied.
    p->has_name =
        napi_get_value_string_utf8(env, value, p->name, sizeof p->name, &p->name_len) == napi_ok;
  }
  int32_t tx = 0;
  // A txPower that is missing or no number leaves has_tx false, so the getter returns null. The
  // flag is needed because 0 is a valid value.
  if (napi_get_named_property(env, options, "txPower", &value) == napi_ok &&
      napi_typeof(env, value, &type) == napi_ok && type == napi_number &&
      napi_get_value_int32(env, value, &tx) == napi_ok) {
    p->has_tx = true;
    p->tx = (int8_t)tx;
  }
  // Ownership of the record moves to instantiate(), which frees it on each of its failure paths.
  return instantiate(env, PAYLOAD_SLOT, p);
}

// ---- Instruction counts

// The harness runs under callgrind with --dump-before on this function, so every call closes one
// counting interval. Kept out of line and under a name of its own for that.
__attribute__((noinline, used)) napi_value zelk_bench_callgrind_mark(napi_env env,
                                                                     napi_callback_info info) {
  (void)info;
  // Does nothing but return undefined, which keeps its own share of the counted instructions
  // small.
  return undefined(env);
}

// ---- Registration

#define GETTER(n, g) \
  { n, NULL, NULL, g, NULL, NULL, napi_default_jsproperty, NULL }
// The initialisers are positional and follow the field order of napi_property_descriptor: name,
// symbol name, method, getter, setter, value, attributes, data.
#define ACCESSOR(n, g, s) \
  { n, NULL, NULL, g, s, NULL, napi_default_jsproperty, NULL }
// Puts the callback into the method field, from which define() takes it to create a function.
#define METHOD(n, m) \
  { n, NULL, m, NULL, NULL, NULL, napi_default_jsproperty, NULL }

static void free_state(napi_env env, void* data, void* hint) {
  (void)hint;
  // Runs only for a State that was handed over after all classes were defined, so all five
  // references are set. They must be deleted before the memory that holds them is freed.
  napi_ref* refs = data;
  for (size_t i = 0; i < 5; i++) napi_delete_reference(env, refs[i]);
  free(data);
}

// Methods go on the prototype as plain functions, as the module puts them, so that the host adds
// no receiver check of its own to their calls.
static bool define(napi_env env, napi_value exports, const char* name, napi_callback constructor,
                   const napi_property_descriptor* accessors, size_t accessor_count,
                   const napi_property_descriptor* methods, size_t method_count, napi_ref* ref) {
  // The strong reference keeps the constructor alive even if a script removes it from the exports,
  // so that instantiate() can still use it.
  napi_value cls = NULL, prototype = NULL;
  if (napi_define_class(env, name, NAPI_AUTO_LENGTH, constructor, NULL, accessor_count, accessors,
                        &cls) != napi_ok ||
      napi_create_reference(env, cls, 1, ref) != napi_ok ||
      napi_set_named_property(env, exports, name, cls) != napi_ok) {
    return false;
  }
  if (method_count == 0) return true;
  // Holds at most eight methods per class; the largest table passes five, and a longer one needs
  // this array enlarged.
  napi_property_descriptor plain[8];
  for (size_t i = 0; i < method_count; i++) {
    plain[i] = methods[i];
    // The function goes into `value`, and Node-API uses that field only when method, getter and
    // setter are empty.
    plain[i].method = NULL;
    if (napi_create_function(env, methods[i].utf8name, NAPI_AUTO_LENGTH, methods[i].method, NULL,
                             &plain[i].value) != napi_ok) {
      return false;
    }
  }
  // The prototype is fetched from the finished class, so the methods are added next to the
  // accessors that napi_define_class put there.
  return napi_get_named_property(env, cls, "prototype", &prototype) == napi_ok &&
         napi_define_properties(env, prototype, method_count, plain) == napi_ok;
}

NAPI_MODULE_INIT() {
  // The tables are static, but their lengths are written by hand in the define() calls below: 17
  // here, 5 for the methods. Adding or removing an entry means changing that number as well.
  static const napi_property_descriptor radio[] = {
      ACCESSOR("ackPayloads", get_ack_payloads, set_ack_payloads),
      ACCESSOR("addressLength", get_address_length, set_address_length),
      ACCESSOR("askNoAck", get_ask_no_ack, set_ask_no_ack),
      ACCESSOR("autoAck", get_auto_ack, set_auto_ack),
      GETTER("autoRetryCount", get_retry_count),
      GETTER("autoRetryDelay", get_retry_delay),
      ACCESSOR("channel", get_channel, set_channel),
      ACCESSOR("crcLength", get_crc_length, set_crc_length),
      ACCESSOR("dataRate", get_data_rate, set_data_rate),
      ACCESSOR("dynamicPayloads", get_dynamic, set_dynamic),
      ACCESSOR("lnaEnable", get_lna, set_lna),
      ACCESSOR("paLevel", get_pa_level, set_pa_level),
      ACCESSOR("payloadLength", get_payload_length, set_payload_length),
      ACCESSOR("rxDr", get_rx_dr, set_rx_dr),
      ACCESSOR("txAddress", get_tx_address, set_tx_address),
      ACCESSOR("txDf", get_tx_df, set_tx_df),
      ACCESSOR("txDs", get_tx_ds, set_tx_ds),
  };
  static const napi_property_descriptor radio_methods[] = {
      METHOD("closeRxPipe", close_rx_pipe),          METHOD("getRxAddress", get_rx_address),
      METHOD("isRxPipeEnabled", is_rx_pipe_enabled), METHOD("setAutoRetries", set_auto_retries),
      METHOD("setRxAddress", set_rx_address),
  };
  // bufferCopy returns the same five bytes as buffer but through make_bytes_copy(), so the two
  // ways of creating a Buffer can be measured side by side.
  static const napi_property_descriptor battery[] = {
      GETTER("buffer", get_battery_buffer),
      ACCESSOR("data", get_battery_data, set_battery_data),
      GETTER("bufferCopy", get_battery_buffer_copy),
  };
  static const napi_property_descriptor temperature[] = {
      GETTER("buffer", get_temperature_buffer),
      ACCESSOR("data", get_temperature_data, set_temperature_data),
  };
  static const napi_property_descriptor url[] = {
      GETTER("buffer", get_url_buffer),
      ACCESSOR("data", get_url_data, set_url_data),
      ACCESSOR("paLevel", get_url_pa_level, set_url_pa_level),
  };
  // Getters only, so a payload cannot be reassigned from a script after make_payload() built it.
  static const napi_property_descriptor payload[] = {
      GETTER("batteryCharge", get_payload_battery),
      GETTER("macAddress", get_payload_mac),
      GETTER("shortName", get_payload_name),
      GETTER("temperature", get_payload_temperature),
      GETTER("txPower", get_payload_tx),
      GETTER("url", get_payload_url),
  };
  State* state = calloc(1, sizeof(State));
  napi_value fn = NULL;
  // The chain stops at the first failure. Setting the instance data comes last on purpose: only
  // then does the environment own the state and call free_state() on it, so every earlier failure
  // leaves it to be freed here.
  if (state == NULL ||
      napi_create_function(env, "bleConfig", NAPI_AUTO_LENGTH, ble_config, NULL, &fn) != napi_ok ||
      napi_set_named_property(env, exports, "bleConfig", fn) != napi_ok ||
      napi_create_function(env, "makeBlePayload", NAPI_AUTO_LENGTH, make_payload, NULL, &fn) !=
          napi_ok ||
      napi_set_named_property(env, exports, "makeBlePayload", fn) != napi_ok ||
      napi_create_function(env, "mark", NAPI_AUTO_LENGTH, zelk_bench_callgrind_mark, NULL, &fn) !=
          napi_ok ||
      napi_set_named_property(env, exports, "mark", fn) != napi_ok ||
      !define(env, exports, "BatteryService", new_battery, battery, 3, NULL, 0, &state->battery) ||
      !define(env, exports, "BlePayload", no_constructor, payload, 6, NULL, 0, &state->payload) ||
      !define(env, exports, "RadioConfig", new_radio, radio, 17, radio_methods, 5, &state->radio) ||
      !define(env, exports, "TemperatureService", new_temperature, temperature, 2, NULL, 0,
              &state->temperature) ||
      !define(env, exports, "UrlService", new_url, url, 3, NULL, 0, &state->url) ||
      napi_set_instance_data(env, state, free_state, NULL) != napi_ok) {
    free(state);  // the environment never took it
    // fail() keeps an exception that a Node-API call has already raised. The exports are returned
    // either way, but the pending exception makes loading the module throw.
    fail(env, "GenericFailure", "Failed to register the control module");
  }
  return exports;
}
