/*
 * Converts the device record to the contract file's JSON object and back. The writer leaves some
 * empty texts and zero numbers out, and the reader turns missing or null members back into empty
 * or zero values. Every number read passes through numberValue, which refuses any value its field
 * cannot hold. Owner keys are normalised only when read, not when written.
 */
#include "foundation/storage/device_state_json.h"

#include <cmath>
#include <limits>
#include <utility>

#include "foundation/helpers.h"
#include "platform/system_info.h"

namespace infrastructure::storage {

namespace {

using nlohmann::json;

// A null context means the error message alone carries the field's name and the dumped value.
[[noreturn]] void rangeError(const char* name, const json& value) {
  throw json::type_error::create(
      302, std::string("value of ") + name + " does not fit its field: " + value.dump(), nullptr);
}

// A JSON number (or boolean, as 1 or 0) converted to T. A fraction is cut toward zero. A value
// that T cannot hold, or that is not finite, is a type error: a silent wrap-around or an
// undefined cast would put a different number into the record than the file holds.
template <typename T>
T numberValue(const char* name, const json& value) {
  using limits = std::numeric_limits<T>;
  // The parser stores non-negative integers as number_unsigned and negative ones as
  // number_integer, so each kind is range-checked from its own 64-bit type.
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_unsigned: {
      const auto n = value.get<uint64_t>();
      // std::in_range compares the values themselves: 300 for a uint8_t field, or -1 (the branch
      // below) for an unsigned one, is an error rather than a wrap.
      if (!std::in_range<T>(n)) rangeError(name, value);
      return static_cast<T>(n);
    }
    case json::value_t::number_integer: {
      const auto n = value.get<int64_t>();
      if (!std::in_range<T>(n)) rangeError(name, value);
      return static_cast<T>(n);
    }
    case json::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) rangeError(name, value);
      // For uint32_t the upper bound is 2^32, so 4294967295.9 becomes 4294967295. Both -0.5 and
      // 0.7 cut to zero, and -0.0 is not below the lower bound of 0.0.
      const double cut = std::trunc(d);
      // Bounds as powers of two, which doubles hold exactly: [-2^digits, 2^digits) for a signed
      // type, [0, 2^digits) for an unsigned one.
      const double upper = std::ldexp(1.0, limits::digits);
      const double lower = limits::is_signed ? -upper : 0.0;
      // For int64_t, digits is 63: -2^63 is accepted exactly, while 2^63 and beyond are errors.
      if (cut < lower || cut >= upper) rangeError(name, value);
      return static_cast<T>(cut);
    }
    default:
      // Strings, arrays and objects end up here, with the value passed as the error's context.
      throw json::type_error::create(
          302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
}

// Assigns the member `name` of `object` to *field when it is present and not null.
template <typename T>
void readNumber(const json& object, const char* name, T* field) {
  // A field that is not read keeps whatever value it already had.
  if (!object.is_object()) return;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return;
  *field = numberValue<T>(name, *it);
}

void putText(json& out, const char* name, const std::string& value, bool always) {
  // With always set, an empty text is written as "" rather than left out.
  if (always || !value.empty()) out[name] = value;
}

}  // namespace

json deviceStateToJson(const DeviceState& s) {
  // The object's members come out sorted by name whatever order they are set in, which gives the
  // file its byte order.
  json out = json::object();
  putText(out, "name", s.name, false);
  putText(out, "address", s.address, false);
  putText(out, "group", s.group, false);
  putText(out, "node", s.node, false);
  putText(out, "elector", s.elector, true);
  putText(out, "vendor", s.vendor, true);
  putText(out, "deviceAPI", s.deviceAPI, true);
  putText(out, "devicePublicKey", s.devicePublicKey, true);
  putText(out, "walletPublicKey", s.walletPublicKey, true);
  json owners = json::object();
  // Keys are written as stored; normalisation happens only when the file is read.
  for (const auto& [key, value] : s.ownerPublicKeys) owners[key] = value;
  out["ownerPublicKeys"] = std::move(owners);
  // lock, stat, events, regEpoch and stateVerified are written even when false or 0.
  out["lock"] = s.lock;
  out["stat"] = s.stat;
  out["events"] = s.events;
  putText(out, "dtype", s.dtype, false);
  putText(out, "version", s.version, false);
  putText(out, "lastRegisterTime", s.lastRegisterTime, false);
  putText(out, "lastStampedDtype", s.lastStampedDtype, false);
  putText(out, "lastStampedVersion", s.lastStampedVersion, false);
  putText(out, "hash", s.hash, true);
  putText(out, "nodeIpPort", s.nodeIpPort, false);
  putText(out, "nodePubKey", s.nodePubKey, false);
  // A zero number is left out, and reading a missing member gives 0, so the value survives a write
  // and a read.
  if (s.nodePinWindowUntil != 0) out["nodePinWindowUntil"] = s.nodePinWindowUntil;
  putText(out, "cronSchedule", s.cronSchedule, false);
  out["regEpoch"] = s.regEpoch;
  if (s.paidUntil != 0) out["paidUntil"] = s.paidUntil;
  putText(out, "tariffFee", s.tariffFee, false);
  if (s.tariffPeriod != 0) out["tariffPeriod"] = s.tariffPeriod;
  if (s.tariffProfitShare != 0) out["tariffProfitShare"] = s.tariffProfitShare;
  if (s.tariffValidUntil != 0) out["tariffValidUntil"] = s.tariffValidUntil;
  putText(out, "tariffMinBalance", s.tariffMinBalance, false);
  putText(out, "tariffSignature", s.tariffSignature, false);
  out["stateVerified"] = s.stateVerified;
  return out;
}

DeviceState deviceStateFromJson(const json& j) {
  DeviceState s;
  s.name = jsonStringOr(j, "name");
  s.address = jsonStringOr(j, "address");
  s.group = jsonStringOr(j, "group");
  s.node = jsonStringOr(j, "node");
  s.elector = jsonStringOr(j, "elector");
  s.vendor = jsonStringOr(j, "vendor");
  s.deviceAPI = jsonStringOr(j, "deviceAPI");
  s.devicePublicKey = jsonStringOr(j, "devicePublicKey");
  s.walletPublicKey = jsonStringOr(j, "walletPublicKey");
  s.lock = jsonBoolOr(j, "lock");
  s.stat = jsonBoolOr(j, "stat");
  s.events = jsonBoolOr(j, "events");
  s.dtype = jsonStringOr(j, "dtype");
  s.version = jsonStringOr(j, "version");
  s.lastRegisterTime = jsonStringOr(j, "lastRegisterTime");
  s.lastStampedDtype = jsonStringOr(j, "lastStampedDtype");
  s.lastStampedVersion = jsonStringOr(j, "lastStampedVersion");
  s.hash = jsonStringOr(j, "hash");
  s.nodeIpPort = jsonStringOr(j, "nodeIpPort");
  s.nodePubKey = jsonStringOr(j, "nodePubKey");
  s.cronSchedule = jsonStringOr(j, "cronSchedule");
  s.tariffFee = jsonStringOr(j, "tariffFee");
  s.tariffMinBalance = jsonStringOr(j, "tariffMinBalance");
  s.tariffSignature = jsonStringOr(j, "tariffSignature");
  s.stateVerified = jsonBoolOr(j, "stateVerified");
  // T is deduced from the field, so each number is checked against that field's own limits.
  readNumber(j, "nodePinWindowUntil", &s.nodePinWindowUntil);
  readNumber(j, "paidUntil", &s.paidUntil);
  readNumber(j, "regEpoch", &s.regEpoch);
  readNumber(j, "tariffPeriod", &s.tariffPeriod);
  readNumber(j, "tariffValidUntil", &s.tariffValidUntil);
  readNumber(j, "tariffProfitShare", &s.tariffProfitShare);
  if (j.is_object()) {
    const auto owners = j.find("ownerPublicKeys");
    if (owners != j.end() && owners->is_object()) {
      // nlohmann keeps object members in ascending byte order, so of two names that normalise
      // alike the one later in that order wins.
      for (const auto& [name, value] : owners->items()) {
        // get<std::string> throws type_error 302 for a value that is not a string. The names "
        // 0xAB" and "ab" both normalise to "ab"; the space sorts first, so the value of "ab" is
        // the one kept.
        s.ownerPublicKeys[normalizeKey(name)] = value.get<std::string>();
      }
    }
  }
  return s;
}

int64_t jsonInt64(const json& value, const char* name) { return numberValue<int64_t>(name, value); }

bool jsonBoolOr(const json& object, const char* name) {
  if (!object.is_object()) return false;
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return false;
  // get<bool> throws for a non-boolean, so unlike numberValue a 1 is not taken as true.
  return it->get<bool>();
}

// For example, "  0XABcd\n" is trimmed to "0XABcd", lower-cased to "0xabcd" and returned as
// "abcd". Only one prefix goes, so "0x0xab" gives "0xab".
std::string normalizeKey(const std::string& key) {
  const char* blanks = " \t\r\n";
  const auto first = key.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  const auto last = key.find_last_not_of(blanks);
  // last is found whenever first is, since both searches stop at the same kind of character.
  std::string out = key.substr(first, last - first + 1);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.size() >= 2 && out[0] == '0' && out[1] == 'x') out.erase(0, 2);
  return out;
}

std::string resolveStatePath(const std::string& configured) {
  if (configured.empty()) return "";
  if (configured[0] == '/') return configured;
  // "state.json" becomes "./state.json", and "./x" becomes "././x".
  return "./" + configured;
}

DeviceState defaultDeviceState() {
  DeviceState s;
  std::string host;
  // When hostName reports failure, or gives an empty name, the fixed default name is used instead.
  if (platform::hostName(&host) && !host.empty()) {
    s.name = host;
  } else {
    s.name = "corvane-device";
  }
  return s;
}

}  // namespace infrastructure::storage
