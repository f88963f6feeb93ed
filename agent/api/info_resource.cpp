// "/info": the body, kept per thread between requests.
#include "agent/api/info_resource.h"

#include <nlohmann/json.hpp>
#include <string>

#include "foundation/crypto/sodium_crypto.h"
#include "foundation/log.h"
#include "foundation/storage/file_device_state.h"

namespace deviceapi {

namespace {

using infrastructure::storage::fileDeviceState;

// The "/info" body. It changes only with the address or the device key, yet it is the request
// peers send most, and copying the record and building JSON for each one cost more than the rest
// of the request together. So each thread keeps the body it made last, with the two texts it was
// made from: a request compares them under the shared lock and renders again only on a
// difference. Comparing contents rather than counting changes also follows records replaced
// wholesale (update, tests).
const std::string& infoText() {
  struct Rendered {
    bool made = false;
    std::string address;
    std::string publicKey;
    std::string text;
  };
  thread_local Rendered last;
  const std::string& publicKey = infrastructure::crypto::deviceCrypto().publicSignHex();
  const bool current = fileDeviceState.read([&](const DeviceState& state) {
    if (last.made && state.address == last.address && publicKey == last.publicKey) return true;
    last.address = state.address;
    return false;
  });
  if (current) return last.text;
  last.made = false;  // until the text matches the texts again
  last.publicKey = publicKey;
  last.text = nlohmann::json{{"address", last.address}, {"publicKey", last.publicKey}}.dump();
  last.made = true;
  return last.text;
}

}  // namespace

void getInfo(const Request&, Reply* reply) {
  const std::string& text = infoText();
  logDebugLimited("deviceapi::getInfo: %s", text);
  respond(reply, kContent, text);
}

}  // namespace deviceapi
