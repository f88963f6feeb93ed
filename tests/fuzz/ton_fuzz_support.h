// Shared by the TON fuzz targets.
#pragma once

#include "ton/boc/errors.h"

namespace tonfuzz {

// Runs fn and swallows the TON code's own exceptions, the only ones hostile input may cause; any
// other exception escapes and libFuzzer reports it.
template <class Fn>
void expectOwnErrors(Fn&& fn) {
  using namespace infrastructure::ton::boc;
  try {
    fn();
  } catch (const BocParseError&) {
  } catch (const CellSliceError&) {
  } catch (const HashmapError&) {
  } catch (const DeviceLayoutError&) {
  }
}

}  // namespace tonfuzz
