// The texts the message builders take from the device state and the node (addresses, amounts,
// versions) on arbitrary bytes: each is refused with its documented exception or accepted with a
// result that agrees with the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ton/address.h"
#include "ton/messages.h"

namespace {

using namespace infrastructure::ton;

std::string decimal(U128 v) {
  unsigned __int128 n = (static_cast<unsigned __int128>(v.high) << 64) | v.low;
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return out;
}

void checkAmount(const std::string& text) {
  try {
    const std::string printed = decimal(parseU128Dec(text));
    const size_t first = text.find_first_not_of('0');
    const std::string stripped = first == std::string::npos ? "0" : text.substr(first);
    if (printed != stripped) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

void checkAddress(const std::string& text) {
  try {
    const StdAddress address = parseAddress(text);
    Cell cell;
    cell.storeAddress(address.workchain, address.hash);
    if (cell.bitLength() != 267 || cell.data()[0] >> 5 != 0b100) std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

// The whole builder, with the input split into its texts at the first two NUL bytes.
void checkBuilder(const std::string& text) {
  const size_t a = text.find('\0');
  const size_t b = a == std::string::npos ? std::string::npos : text.find('\0', a + 1);
  const std::string contract = text.substr(0, a);
  const std::string dtype = a == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
  const std::string version = b == std::string::npos ? "" : text.substr(b + 1);
  const std::string key(64, 'a');
  int calls = 0;
  const Signer signer = [&calls](const std::vector<uint8_t>& digest) {
    if (digest.size() != 32) std::abort();
    ++calls;
    return std::vector<uint8_t>(64, 0);
  };
  try {
    const auto record = buildSignedRegisterInfo(contract, dtype, version, key, 1, 2, signer);
    if (calls != 1 || record.signature.size() != 88 || dtype.size() > 127 || version.size() > 127)
      std::abort();
  } catch (const std::invalid_argument&) {
    if (calls != 0) std::abort();
  } catch (const std::out_of_range&) {
    if (calls != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkAmount(text);
  checkAddress(text);
  checkBuilder(text);
  return 0;
}
